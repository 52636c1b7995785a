/*
 * Provides two sources of TLS configurations behind one interface: a single stored value, or
 * whatever arrives on a channel. The caller awaits next until it yields none.
 */
#include "platform/http/tls_config.h"

namespace platform::http {

namespace {
class FixedStream final : public TlsConfigStream {
 public:
  explicit FixedStream(TlsConfig c) : config_(std::move(c)) {}
  runtime::Task<std::optional<TlsConfig>> next() override {
    std::optional<TlsConfig> out = std::move(config_);
    // A moved-from optional still counts as holding a value, so without the reset a second call
    // would yield an emptied configuration instead of the end.
    config_.reset();
    co_return out;
  }

 private:
  std::optional<TlsConfig> config_;
};

class ChannelStream final : public TlsConfigStream {
 public:
  explicit ChannelStream(runtime::mpsc::Receiver<TlsConfig> rx) : rx_(std::move(rx)) {}
  runtime::Task<std::optional<TlsConfig>> next() override { co_return co_await rx_.recv(); }

 private:
  runtime::mpsc::Receiver<TlsConfig> rx_;
};
}  // namespace

TlsConfigStreamPtr fixed_config_stream(TlsConfig config) { return std::make_unique<FixedStream>(std::move(config)); }

TlsConfigStreamPtr channel_config_stream(runtime::mpsc::Receiver<TlsConfig> rx) {
  return std::make_unique<ChannelStream>(std::move(rx));
}

}  // namespace platform::http

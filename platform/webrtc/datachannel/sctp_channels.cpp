#include "platform/webrtc/datachannel/sctp_channels.h"

#include <atomic>
#include <utility>

#include "platform/runtime/select.h"

namespace platform::webrtc::datachannel {

namespace rt = platform::runtime;

class SctpChannels::Transport final : public StreamTransport {
 public:
  explicit Transport(sctp::SctpTransport& sctp) : sctp_(sctp) {}

  rt::Task<Result<void>> send(std::uint16_t stream, std::uint32_t ppid, Bytes message, bool unordered,
                              sctp::ReliabilityLimit limit) override {
    return sctp_.send_admitted(stream, ppid, std::move(message), unordered, limit);
  }
  Result<void> send_control(std::uint16_t stream, ByteView message) override {
    return sctp_.send(stream, kPpidDcep, message, /*unordered=*/false);
  }
  Result<void> reset_stream(std::uint16_t stream) override { return sctp_.reset_streams({stream}); }

 private:
  sctp::SctpTransport& sctp_;
};

struct SctpChannels::Done {
  rt::Notify notify;
  std::atomic<bool> finished{false};
};

namespace {

rt::Task<void> read(sctp::SctpTransport* sctp, ChannelRegistry* registry, std::shared_ptr<SctpChannels::Done> done) {
  if (co_await sctp->established()) {
    registry->handle_established();
    for (;;) {
      auto resets = sctp->reset_news();
      // Messages first: a stream's last messages come before its reset.
      auto ev = co_await rt::select_biased(sctp->recv(), resets);
      if (ev.index() == 0) {
        auto& m = std::get<0>(ev);
        if (!m) break;
        registry->handle_message(std::move(*m));
        continue;
      }
      registry->handle_peer_reset(sctp->take_reset_streams());
      registry->handle_reset_completed(sctp->take_completed_resets());
    }
  }
  registry->handle_ended();
  done->finished.store(true);
  done->notify.notify_waiters();
}

}  // namespace

std::unique_ptr<SctpChannels> SctpChannels::start(sctp::SctpTransport& sctp, RegistryConfig config) {
  std::unique_ptr<SctpChannels> c(new SctpChannels());
  c->sctp_ = &sctp;
  c->transport_ = std::make_unique<Transport>(sctp);
  c->registry_ = std::make_unique<ChannelRegistry>(config, *c->transport_);
  c->done_ = std::make_shared<Done>();
  c->task_ = rt::AbortOnDrop<void>(rt::spawn(read(&sctp, c->registry_.get(), c->done_)));
  return c;
}

SctpChannels::~SctpChannels() = default;

rt::Task<void> SctpChannels::ended() {
  std::shared_ptr<Done> done = done_;
  for (;;) {
    auto n = done->notify.notified();
    n.enable();
    if (done->finished.load()) co_return;
    co_await n;
  }
}

}  // namespace platform::webrtc::datachannel

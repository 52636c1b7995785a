#include "platform/webrtc/datachannel/sctp_channels.h"

#include <atomic>
#include <optional>
#include <utility>

#include "platform/runtime/select.h"

namespace platform::webrtc::datachannel {

namespace rt = platform::runtime;

class SctpChannels::Transport final : public StreamTransport {
 public:
  void attach(sctp::SctpTransport& sctp) { sctp_.store(&sctp); }

  rt::Task<Result<void>> send(std::uint16_t stream, std::uint32_t ppid, Bytes message, bool unordered,
                              sctp::ReliabilityLimit limit) override {
    sctp::SctpTransport* t = sctp_.load();
    if (t == nullptr) co_return not_yet();
    co_return co_await t->send_admitted(stream, ppid, std::move(message), unordered, limit);
  }
  Result<void> send_control(std::uint16_t stream, ByteView message) override {
    sctp::SctpTransport* t = sctp_.load();
    return t ? t->send(stream, kPpidDcep, message, /*unordered=*/false) : not_yet();
  }
  Result<void> reset_stream(std::uint16_t stream) override {
    sctp::SctpTransport* t = sctp_.load();
    return t ? t->reset_streams({stream}) : not_yet();
  }

 private:
  static std::unexpected<Error> not_yet() {
    return fail(ErrorCode::not_connected, "The data channels' association is not up yet.");
  }
  std::atomic<sctp::SctpTransport*> sctp_{nullptr};
};

// What the reader uses: the registry and the transport under it (which the
// registry sends through, so it goes last).
struct SctpChannels::Parts {
  Transport transport;
  std::optional<ChannelRegistry> registry;
};

struct SctpChannels::Done {
  rt::Notify notify;
  std::atomic<bool> finished{false};
};

namespace {

// `held` keeps a shared association for as long as the reader runs.
rt::Task<void> read(sctp::SctpTransport* sctp, [[maybe_unused]] std::shared_ptr<sctp::SctpTransport> held,
                    std::shared_ptr<SctpChannels::Parts> parts, std::shared_ptr<SctpChannels::Done> done) {
  ChannelRegistry* registry = &*parts->registry;
  // Held before any wait on it, so it outlives each one.
  const std::shared_ptr<const void> waited = sctp->waited_state();
  if (co_await sctp->established()) {
    registry->handle_established();
    for (;;) {
      auto resets = sctp->reset_news();
      // Messages first: a stream's last messages come before its reset.
      auto ev = co_await rt::select_biased(sctp->recv(), sctp->recv_refused(), resets);
      if (ev.index() == 0) {
        auto& m = std::get<0>(ev);
        if (!m) break;
        registry->handle_message(std::move(*m));
        continue;
      }
      if (ev.index() == 1) {
        // Ended with the messages, whose end the next turn reads.
        if (auto& r = std::get<1>(ev)) registry->handle_refused(*r);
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
  auto c = create(config);
  c->attach(sctp);
  return c;
}

std::unique_ptr<SctpChannels> SctpChannels::create(RegistryConfig config) {
  std::unique_ptr<SctpChannels> c(new SctpChannels());
  c->parts_ = std::make_shared<Parts>();
  c->parts_->registry.emplace(config, c->parts_->transport);
  c->done_ = std::make_shared<Done>();
  return c;
}

ChannelRegistry& SctpChannels::registry() { return *parts_->registry; }

void SctpChannels::attach(sctp::SctpTransport& sctp) { start_reader(sctp, nullptr); }

void SctpChannels::attach(std::shared_ptr<sctp::SctpTransport> sctp) {
  if (!sctp) return;
  sctp::SctpTransport& association = *sctp;
  start_reader(association, std::move(sctp));
}

void SctpChannels::start_reader(sctp::SctpTransport& sctp, std::shared_ptr<sctp::SctpTransport> held) {
  if (sctp_ != nullptr || done_->finished.load()) return;
  sctp_ = &sctp;
  parts_->transport.attach(sctp);
  task_ = rt::AbortOnDrop<void>(rt::spawn(read(&sctp, std::move(held), parts_, done_)));
}

void SctpChannels::abandon() {
  if (sctp_ != nullptr) return;  // the reader ends them
  parts_->registry->handle_ended();
  done_->finished.store(true);
  done_->notify.notify_waiters();
}

SctpChannels::~SctpChannels() {
  // Aborting does not wait for a reader in the middle of a step on another
  // thread: it finishes that step with its own references to the parts.
  task_ = {};
  // Channels others still hold close now, whoever lets go of the parts last.
  parts_->registry->handle_ended();
}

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

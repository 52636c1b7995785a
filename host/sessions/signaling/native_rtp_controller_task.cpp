// The controller's wait loop on the runtime: one outstanding RTCP read of the
// video sender (re-armed after each), TWCC from the RTX reader, the tick and
// the liveness deadline, polled from a random branch each wake-up so none
// starves.
#include <utility>

#include "host/policy/adaptive/hevc.h"
#include "host/sessions/signaling/native_rtp_controller.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {

namespace {

namespace rt = platform::runtime;
using ReadResult = std::expected<std::vector<rtcp::Packet>, std::string>;

// Runs one read as a task of its own, so ticks and TWCC can wake the loop without cancelling it.
// Both parameters are held by value because the coroutine outlives the call that starts it.
rt::Task<void> read_once(std::shared_ptr<RtcpReader> reader, rt::mpsc::Sender<ReadResult> out) {
  auto result = co_await reader->read();
  (void)out.try_send(std::move(result));
}

}  // namespace

rt::Task<std::string> native_rtp_controller_with_reader(
    std::shared_ptr<NativeRtpSession> session, std::shared_ptr<RtcpReader> reader,
    std::shared_ptr<rt::mpsc::Receiver<rtcp::TransportFeedback>> twcc, ControllerSwitches switches,
    ControllerLease lease) {
  // Given back when the task ends or is dropped.
  const ControllerLease held = std::move(lease);
  NativeRtpController controller(session, switches, rt::now());
  // One slot is enough, since the next read starts only after this channel has delivered the last
  // result. The loop keeps `read_tx` itself, so the channel stays open between reads.
  auto [read_tx, read_rx] = rt::mpsc::channel<ReadResult>(1);
  bool twcc_open = twcc != nullptr;
  // `twcc->recv()` is evaluated each turn even when its branch is switched off, so a null receiver
  // must be replaced by a real one.
  if (!twcc) {
    auto [dead_tx, dead_rx] = rt::mpsc::unbounded_channel<rtcp::TransportFeedback>();
    twcc = std::make_shared<rt::mpsc::Receiver<rtcp::TransportFeedback>>(std::move(dead_rx));
  }
  std::optional<rt::AbortOnDrop<void>> pending;
  std::shared_ptr<KeyClaim> claim;
  for (;;) {
    if (const auto end = controller.game_check()) co_return std::string(*end);
    if (!pending) {
      // Prepared before the read starts and handed over with that read's batch, so a tick in
      // between leaves it alone. It can go stale meanwhile, which `arm` reports.
      claim = session->has_feedback() ? session->prepare_key_claim() : nullptr;
      pending.emplace(rt::spawn(read_once(reader, read_tx)));
    }
    const bool tick = controller.tick_enabled();
    const Duration period = controller.tick_period();
    const Instant deadline = controller.liveness_deadline();
    auto woke = co_await rt::select_random(rt::when(twcc_open, twcc->recv()), rt::when(tick, rt::sleep(period)),
                                           read_rx.recv(), rt::sleep_until(deadline));
    const Instant now = rt::now();
    RtcpBatch batch;
    switch (woke.index()) {
      case 0: {
        auto& feedback = std::get<0>(woke);
        if (!feedback) {
          // A closed channel is ready at once each time; left on, this branch would wake the loop
          // without end.
          twcc_open = false;
          continue;
        }
        batch.packets.emplace_back(std::move(*feedback));
        break;
      }
      // The empty batch still goes to `handle`, which does the work that depends on time alone.
      case 1: break;
      case 2: {
        auto& read = std::get<2>(woke);
        pending.reset();
        if (!read) co_return std::string(kEndReaderPrefix) + "reader closed";
        if (!*read) co_return std::string(kEndReaderPrefix) + read->error();
        batch.packets = std::move(**read);
        batch.from_media_reader = true;
        batch.claim = std::exchange(claim, nullptr);
        break;
      }
      default:
        // The deadline was computed before the wait, and RTCP heard on another reader may have
        // moved it since. In that case the next turn computes a new one.
        if (!controller.liveness_expired(now)) continue;
        TAVRIC_INFO("tavric_host::signaling", "native RTP: no RTCP for 15s — reaping dead session");
        co_await session->close_peer();
        co_return std::string(kEndLiveness);
    }
    controller.handle(std::move(batch), now);
  }
}

rt::Task<std::string> native_rtp_controller(std::shared_ptr<NativeRtpSession> session,
                                            std::shared_ptr<RtcpReader> reader,
                                            std::shared_ptr<rt::mpsc::Receiver<rtcp::TransportFeedback>> twcc,
                                            bool hevc_capable, std::shared_ptr<adaptive::HevcRegistry> hevc,
                                            std::function<void()> end_policy) {
  if (!hevc) hevc = std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), nullptr);
  // This function is no coroutine, so the viewer is registered during the call, before the
  // returned task first runs.
  const std::uint64_t viewer = hevc->register_viewer(hevc_capable);
  // The closure owns the registry, keeping it alive until the viewer is deregistered, even when
  // the task is dropped unstarted.
  ControllerLease lease([hevc = std::move(hevc), viewer, end = std::move(end_policy)] {
    hevc->deregister_viewer(viewer);
    if (end) end();
  });
  return native_rtp_controller_with_reader(std::move(session), std::move(reader), std::move(twcc),
                                           ControllerSwitches::from_environment(), std::move(lease));
}

}  // namespace tavric_host::signaling

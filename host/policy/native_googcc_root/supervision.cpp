#include "host/policy/native_googcc_root/supervision.h"

#include <optional>
#include <utility>

#include "platform/runtime/select.h"

namespace tavric_host::native_googcc_root {

namespace {

namespace coordinator = native_googcc_coordinator;
using Outcome = std::expected<void, std::string>;
using platform::runtime::Task;

// The RTP/RTCP controller to its end, kept in `ended`; then the coordinator
// is asked to stop, and this branch waits for good so that the supervision
// ends with the coordinator.
Task<Outcome> controller_then_stop(Task<Outcome> rtcp, coordinator::Handle handle, std::optional<Outcome>& ended) {
  ended = co_await std::move(rtcp);
  handle.request_stop(*ended ? "explicit-stop" : "rtcp-controller-failed");
  co_await platform::runtime::pending();
  co_return Outcome{};
}

// The coordinator to its end, then the controller session closed: nobody
// writes through it any more.
Task<coordinator::Result<coordinator::Ending>> coordinate_then_close(
    Task<coordinator::Result<coordinator::Ending>> future, tavric_googcc::session::Session session) {
  coordinator::Result<coordinator::Ending> ended = co_await std::move(future);
  session.close();
  co_return ended;
}

}  // namespace

Task<Supervised> supervise_children(coordinator::Prepared prepared, Task<Outcome> rtcp,
                                    tavric_googcc::session::Session session) {
  // Its own task: dropping the supervision detaches it, it is not cut short.
  platform::runtime::JoinHandle<coordinator::Result<coordinator::Ending>> coordinating =
      platform::runtime::spawn(coordinate_then_close(std::move(prepared.future), std::move(session)));
  std::optional<Outcome> rtcp_ended;
  auto chosen = co_await platform::runtime::select_random(
      controller_then_stop(std::move(rtcp), prepared.handle, rtcp_ended), coordinating);
  if (rtcp_ended) co_return Supervised{.outcome = std::move(*rtcp_ended), .rtcp_first = true};
  Supervised ended{.outcome = Outcome{}, .rtcp_first = false};
  if (chosen.index() == 1) {
    auto& joined = std::get<1>(chosen);
    if (!joined) {
      ended.outcome = std::unexpected(std::string("native sender owner task ended abnormally"));
    } else if (!joined->has_value()) {
      ended.outcome = std::unexpected(joined->error().message);
    } else {
      ended.explicit_stop = **joined == coordinator::Ending::Stopped && prepared.handle.stopped_explicitly();
    }
  }
  co_return ended;
}

}  // namespace tavric_host::native_googcc_root

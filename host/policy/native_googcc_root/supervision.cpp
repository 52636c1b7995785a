#include "host/policy/native_googcc_root/supervision.h"

#include <optional>
#include <utility>

#include "platform/runtime/select.h"

namespace tavric_host::native_googcc_root {

namespace {

using Outcome = std::expected<void, std::string>;
using platform::runtime::Task;

// The RTP/RTCP controller to its end, kept in `ended`; then the coordinator
// is asked to stop, and this branch waits for good so that the supervision
// ends with the coordinator.
Task<Outcome> controller_then_stop(Task<Outcome> rtcp, native_googcc_coordinator::Handle handle,
                                   std::optional<Outcome>& ended) {
  ended = co_await std::move(rtcp);
  handle.request_stop(*ended ? "explicit-stop" : "rtcp-controller-failed");
  co_await platform::runtime::pending();
  co_return Outcome{};
}

}  // namespace

Task<Supervised> supervise_children(native_googcc_coordinator::Prepared prepared, Task<Outcome> rtcp) {
  std::optional<Outcome> rtcp_ended;
  auto chosen = co_await platform::runtime::select_random(
      controller_then_stop(std::move(rtcp), prepared.handle, rtcp_ended), std::move(prepared.future));
  if (rtcp_ended) co_return Supervised{.outcome = std::move(*rtcp_ended), .rtcp_first = true};
  Supervised ended{.outcome = Outcome{}, .rtcp_first = false};
  if (chosen.index() == 1) {
    auto& result = std::get<1>(chosen);
    if (!result) ended.outcome = std::unexpected(result.error().message);
  }
  co_return ended;
}

}  // namespace tavric_host::native_googcc_root

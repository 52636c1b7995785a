// The root's two children: the coordinator of the session's congestion
// controller and the session's RTP/RTCP controller. Whichever ends first
// ends the session. The coordinator is never dropped in the middle of an
// operation: it runs as a task of its own, and when the RTP/RTCP controller
// goes first (the viewer left, the transport closed) it is asked to stop and
// awaited, so the write in hand finishes and what the pacer released
// unwritten goes back to the controller before the root's final summary is
// taken. Dropped itself (the session torn down around it), the supervision
// leaves that task to end on the stop its owner requests; the controller
// session is closed once the coordinator has ended. The coordinator bounds
// its stop (`kStopGraceUs` for the operation in hand, as long again for
// each answer of the return).
//
//   auto ended = co_await supervise_children(std::move(prepared), rtcp_controller(), session);
//   if (ended.rtcp_first) ...   // ended.outcome is the RTP/RTCP controller's
#pragma once

#include <expected>
#include <string>

#include "googcc/src/session.h"
#include "host/policy/native_googcc_coordinator/coordinator.h"
#include "platform/runtime/task.h"

namespace tavric_host::native_googcc_root {

struct Supervised {
  // The RTP/RTCP controller's outcome when it ended first, the
  // coordinator's otherwise (its error text, or none).
  std::expected<void, std::string> outcome;
  bool rtcp_first = false;
  // The coordinator ended first, stopped explicitly: the stack unbound the
  // stream as the connection closed, before the RTP/RTCP controller saw the
  // close. The session's ordinary end, as the controller's own clean end.
  bool explicit_stop = false;
};

platform::runtime::Task<Supervised> supervise_children(native_googcc_coordinator::Prepared prepared,
                                                       platform::runtime::Task<std::expected<void, std::string>> rtcp,
                                                       tavric_googcc::session::Session session);

}  // namespace tavric_host::native_googcc_root

// The owner's "Stop extra screens" and the list of screens shared beside the
// primary, for either host-control mode: in the actor mode through the
// host-stop capability the actor composition installs, in the reference mode
// through the one the reference host holds installed while it serves
// (otherwise from the process's stream registry). Both are called from the
// desktop shell's own threads; `stop_extra_streams` blocks until the actor
// has answered, or the reference host's streams have closed.
//
//   auto outcome = host_stop::stop_extra_streams();
//   if (!outcome.complete) show(outcome.remaining);
//   std::vector<std::string> shared = host_stop::extra_stream_labels();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host-control/ids/ids.h"
#include "host-control/outcome/decision.h"
#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::host_control_facade {
struct HostStopCapability;
}

namespace tavric_host::host_stop {

inline constexpr std::string_view kTarget = "tavric_host::host_stop";

using Row = tavric_host_control::outcome::publication::WorkspaceRow;
using StreamId = tavric_host_control::ids::StreamId;

// Stops every extra screen stream; the primary keeps running. Logs "host
// Stop" with the outcome. In the actor mode before the capability is
// installed: nothing stopped, and not complete. In the reference mode the
// serving host's streams are closed, whoever owns them, and what it closed
// and what is left are reported; while no reference host serves nothing is
// stopped and what the stream registry still lists is named as remaining.
stream_mgr::StopOutcome stop_extra_streams();
// The actor-mode stop through `capability` (`stop_extra_streams` passes the
// installed one): the actor is asked to stop its extra streams and the rows
// it leaves open are named. When it cannot be asked or does not answer,
// nothing counts as stopped and every extra stream it showed before is
// named. Blocks until the actor answers; a call from a task of the
// capability's runtime is a fatal fault (it could park the thread the
// answer needs).
stream_mgr::StopOutcome stop_through(const host_control_facade::HostStopCapability& capability);
// The labels of the extra streams shared now, with their state when it is
// not running ("Display 2 (starting)", "Notes (paused: minimized)"); in the
// reference mode the serving host's, else the stream registry's.
std::vector<std::string> extra_stream_labels();

// The outcome of an actor stop: the streams left open (but the primary) by
// their labels after the stop, else before it, else "stream <id>"; complete
// when none is left (otherwise a warning names them).
stream_mgr::StopOutcome actor_stop(const std::vector<Row>& before, std::uint64_t stopped,
                                   const std::vector<StreamId>& remaining, const std::vector<Row>& after);
// A row's label as the shell lists it.
std::string row_label(const Row& row);
// The stream registry's extra streams as the shell lists them: by label,
// with their state when it is not running ("Notes (starting)", "Notes
// (failed: capture producer exited)").
std::vector<std::string> registry_labels();

}  // namespace tavric_host::host_stop

/*
 * Stops the host's extra streams and names those left open, through either of two routes chosen by
 * the selected mode. In actor mode the stop is spawned on the host's runtime while the calling
 * thread blocks on a future, and workspace rows read before and after supply the labels. In the
 * other mode the reference host's callbacks answer, with the stream registry as the fallback. Both
 * routes end in the same outcome shape.
 */
#include "host/assembly/host_control_facade/host_stop.h"

#include <future>
#include <utility>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/mode.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::host_stop {
namespace {

namespace hc = tavric_host_control;
namespace rt = platform::runtime;
using StopResult = std::expected<hc::outcome::StopFinished, hc::actor_loop::StopRefused>;

bool actor_mode() { return host_control_facade::selected_mode() == host_control_facade::HostControlMode::Actor; }

// Copies the rows out of the borrowed publication, so callers hold no borrow while they wait.
// Before the first publication the result is empty.
std::vector<Row> rows_of(const host_control_facade::HostStopCapability& cap) {
  const auto published = cap.watches.workspace.borrow();
  if (!*published) return {};
  return (*published)->rows;
}

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& label : labels) out += (out.empty() ? "" : ", ") + label;
  return out;
}

// Takes the door and the promise by value, so the coroutine's frame owns both while the caller is
// parked. If the frame is destroyed before set_value, the promise breaks and the waiting future
// throws instead of hanging.
rt::Task<void> stop_into(hc::actor_loop::StopDoor door, std::promise<StopResult> done) {
  auto result = co_await hc::actor_loop::stop_host(std::move(door));
  done.set_value(std::move(result));
}

}  // namespace

// Runs the stop on the host's runtime and parks this (shell) thread until
// the actor answers; there is no time-out.
stream_mgr::StopOutcome stop_through(const host_control_facade::HostStopCapability& cap) {
  // Parking a thread of the runtime that must answer could leave nothing to
  // run the actor's reply: a caller there is a fault, not a wait.
  if (const auto current = rt::Handle::try_current(); current && &current->core() == &cap.runtime.core()) {
    rt::panic("host Stop was called from a task of the host's runtime; call it from a shell thread");
  }
  // Read before the spawn: a stream may be gone from the later rows, and these still hold its
  // label.
  const std::vector<Row> before = rows_of(cap);
  std::promise<StopResult> done;
  std::future<StopResult> answer = done.get_future();
  (void)cap.runtime.spawn(stop_into(cap.door, std::move(done)));
  std::uint64_t stopped = 0;
  std::vector<StreamId> remaining;
  // Starts as a refusal, so a broken promise takes the same path below as a refusal by the actor.
  StopResult result = std::unexpected(hc::actor_loop::StopRefused::NotAnswered);
  try {
    result = answer.get();
  } catch (const std::future_error&) {
    // The runtime dropped the stop unfinished: nothing counts as stopped.
  }
  if (result) {
    stopped = result->stopped;
    remaining = std::move(result->remaining);
  } else {
    // On a refusal every row seen beforehand counts as remaining. The primary may be among them;
    // actor_stop drops it.
    for (const Row& row : before) remaining.push_back(row.sid);
  }
  return actor_stop(before, stopped, remaining, rows_of(cap));
}

// State 5 gives the bare label. Numbers without a case, such as 6, 7 or 9, read as not responding,
// so a new state needs its own case here.
std::string row_label(const Row& row) {
  switch (row.state) {
    case 0: return row.label + " (paused: capture-paused)";
    case 1: return row.label + " (paused: minimized)";
    case 2: return row.label + " (paused: not-visible)";
    case 3: return row.label + " (paused: secure-desktop)";
    case 4: return row.label + " (starting)";
    case 5: return row.label;
    case 8: return row.label + " (stopping)";
    default: return row.label + " (not responding)";
  }
}

std::vector<std::string> registry_labels() {
  using Kind = stream_mgr::StreamState::Kind;
  std::vector<std::string> labels;
  for (const stream_mgr::StreamDesc& row : stream_mgr::snapshot()) {
    // The primary is not an extra stream, so it is left out.
    if (row.sid.is_primary()) continue;
    switch (row.state.kind) {
      case Kind::Active: labels.push_back(row.label); break;
      case Kind::Starting: labels.push_back(row.label + " (starting)"); break;
      case Kind::Paused: labels.push_back(row.label + " (paused)"); break;
      case Kind::Stopping: labels.push_back(row.label + " (stopping)"); break;
      case Kind::Failed: labels.push_back(row.label + " (failed: " + row.state.reason + ")"); break;
    }
  }
  return labels;
}

// Builds the outcome from ids and two sets of rows. For example, if remaining holds the primary, 4
// and 9, only `before` has 4 as "Mail", and neither has 9, the result lists "Mail" and "stream 9"
// and is not complete.
stream_mgr::StopOutcome actor_stop(const std::vector<Row>& before, std::uint64_t stopped,
                                   const std::vector<StreamId>& remaining, const std::vector<Row>& after) {
  const auto find = [](const std::vector<Row>& rows, StreamId sid) -> const Row* {
    for (const Row& row : rows) {
      if (row.sid == sid) return &row;
    }
    return nullptr;
  };
  stream_mgr::StopOutcome outcome;
  outcome.stopped = static_cast<std::size_t>(stopped);
  for (const StreamId sid : remaining) {
    if (sid == hc::ids::kPrimaryStream) continue;
    const Row* row = find(after, sid);
    // The newer row wins, so a label changed during the stop is reported as it now stands.
    if (row == nullptr) row = find(before, sid);
    outcome.remaining.push_back(row != nullptr ? row->label : "stream " + std::to_string(sid.value()));
  }
  // Completeness rests on the remaining list alone; the stopped count plays no part in it.
  outcome.complete = outcome.remaining.empty();
  if (!outcome.complete) {
    TAVRIC_WARN(kTarget, "actor Stop could not close every extra stream", {"remaining", joined(outcome.remaining)},
                {"stopped", stopped});
  }
  return outcome;
}

stream_mgr::StopOutcome stop_extra_streams() {
  stream_mgr::StopOutcome outcome;
  if (!actor_mode()) {
    if (const auto reference = host_control_facade::reference_stop(); reference && reference->stop) {
      outcome = reference->stop();
    } else {
      // No reference host serves: nothing was stopped, and what the
      // registry still lists stays open, and is said to.
      outcome.remaining = stream_mgr::extra_stream_labels();
      outcome.complete = outcome.remaining.empty();
    }
  } else if (const auto* cap = host_control_facade::actor_stop()) {
    outcome = stop_through(*cap);
  } else {
    // The actor has not installed its capability: nothing was asked to stop,
    // which is not a success.
    outcome.complete = false;
  }
  TAVRIC_INFO(kTarget, "host Stop", {"ok", outcome.complete}, {"stopped", outcome.stopped},
              {"remaining", joined(outcome.remaining)});
  return outcome;
}

// Lists the extra streams without stopping any. In actor mode the labels carry their state, as in
// "Mail (starting)", unlike the bare labels in a stop's outcome; with no capability installed or
// no rows published the list is empty.
std::vector<std::string> extra_stream_labels() {
  if (!actor_mode()) {
    const auto reference = host_control_facade::reference_stop();
    if (reference && reference->labels) return reference->labels();
    return stream_mgr::extra_stream_labels();
  }
  const auto* cap = host_control_facade::actor_stop();
  if (cap == nullptr) return {};
  std::vector<std::string> labels;
  for (const Row& row : rows_of(*cap)) {
    if (row.sid != hc::ids::kPrimaryStream) labels.push_back(row_label(row));
  }
  return labels;
}

}  // namespace tavric_host::host_stop

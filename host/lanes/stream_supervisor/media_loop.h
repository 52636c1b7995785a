// The task that supervises one viewer session's media: it owns the session's
// link estimator and audio tasks, hears every lane forwarder's end, applies
// the viewer's subscription changes, and turns whatever ends first into one
// `MediaOutcome`. Then it tears every child down within fixed bounds (the
// consequences' `shutdown`, the estimator and the audio task 2 s each, what
// misses its bound parked in the lane reaper), logs one "session media ended"
// record and returns the session's media result: success, or one error text
// that says why the session ended.
//
// Each pass waits on the lane failure latch, the estimator, the audio task,
// the forwarders' completions and the next subscription request at once, in
// a random order, so no source wins a tie by rule. Absent children and a
// closed completion channel drop out of the wait.
//
//   MediaLoopInputs in{.done = *set.take_completions(), .failure = failure, .reaper = set.reaper()};
//   in.audio = run_audio(...);
//   Result r = co_await run_media_loop(std::move(consequences), std::move(in));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/lane_pump/lane_gate.h"
#include "host/lanes/stream_supervisor/child.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/lanes/stream_supervisor/media_outcome.h"
#include "host/viewer_feedback/link_tick/estimator_end.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

inline constexpr platform::runtime::Duration kChildReapBound = std::chrono::seconds(2);

struct MediaLoopInputs {
  CompletionReceiver done;  // taken once from the forwarder set
  std::optional<platform::runtime::Task<lane_pump::audio::AudioEnd>> audio;
  lane_pump::lane_gate::LaneFailure failure;  // the session's latch
  std::optional<platform::runtime::Task<link_tick::EstimatorEnd>> estimator;
  LaneReaper reaper;  // the forwarder set's, shared
  // Ends the process's key-saver frame-rate cap when the session's media ends.
  std::function<void()> end_key_saver;
};

// The debug forms the summary record prints.
std::string describe(const MediaOutcome& outcome);
template <typename T>
std::string describe(const ChildOutcome<T>& outcome) {
  using K = typename ChildOutcome<T>::Kind;
  switch (outcome.kind) {
    case K::NotRun: return "NotRun";
    case K::Consumed: return "Consumed";
    case K::Completed: return "Completed(" + describe_child_value(*outcome.value) + ")";
    case K::Cancelled: return "Cancelled";
    case K::Panicked: return "Panicked(\"" + outcome.panic + "\")";
    case K::Wedged: return "Wedged";
  }
  return "Unknown";
}

platform::runtime::Task<Result> run_media_loop(std::unique_ptr<MediaConsequences> consequences, MediaLoopInputs in);

// The session's media result for an outcome, given what teardown found (see
// the header comment of the source file for the rules).
struct TeardownFindings {
  Result teardown;  // the first forwarder stop error
  ChildOutcome<link_tick::EstimatorEnd> estimator;
  ChildOutcome<lane_pump::audio::AudioEnd> audio;
  std::optional<std::string> late_fatal;
};
Result media_result(const MediaOutcome& outcome, const TeardownFindings& found);

}  // namespace tavric_host::stream_supervisor

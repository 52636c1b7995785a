// The end of a session whose video ran as one unsupervised pump (the primary
// base lane, without the forwarder set): its link estimator and audio child
// are reaped one after the other, each within 2 s (a child that misses its
// bound is parked in the session's reaper), and the session gets one result:
// the pump's own error, else the estimator's, else the audio child's, else a
// transport-class failure latched too late to end the session, else success.
//
//   Result r = co_await finish_unsupervised_pump(pump_result, estimator, audio, failure, reaper);
//
// `run_unsupervised_pump` is the whole of such a session's video: the pump
// (the primary lane, not yet started) run to its end inside the caller's
// task, then the same reaping.
//
//   Result r = co_await run_unsupervised_pump(run_primary_lane(lane), estimator, audio, failure, reaper);
#pragma once

#include <optional>

#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/lane_pump/lane_gate.h"
#include "host/lanes/stream_supervisor/child.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/viewer_feedback/link_tick/estimator_end.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {

platform::runtime::Task<Result> finish_unsupervised_pump(Result pump,
                                                         std::optional<ChildHandle<link_tick::EstimatorEnd>> estimator,
                                                         std::optional<ChildHandle<lane_pump::audio::AudioEnd>> audio,
                                                         lane_pump::lane_gate::LaneFailure failure, LaneReaper reaper);

// `pump_ended`, when given, receives the moment the pump returned.
platform::runtime::Task<Result> run_unsupervised_pump(platform::runtime::Task<Result> pump,
                                                      std::optional<ChildHandle<link_tick::EstimatorEnd>> estimator,
                                                      std::optional<ChildHandle<lane_pump::audio::AudioEnd>> audio,
                                                      lane_pump::lane_gate::LaneFailure failure, LaneReaper reaper,
                                                      platform::runtime::Instant* pump_ended = nullptr);

}  // namespace tavric_host::stream_supervisor

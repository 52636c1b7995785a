// A reference session's media body cut down to its primary lane, for tests
// over the in-memory carriers: the primary base lane runs once, then the
// session's estimator and audio child are reaped and the session gets its
// one result. The real reference session body does the same with its own
// children and hub; until it starts the lane, this is what drives it.
//
//   Result session = co_await run_reference_primary_body(std::move(lane), estimator, audio, reaper, &pump_end);
#pragma once

#include <optional>
#include <utility>

#include "host/lanes/stream_supervisor/primary_lane.h"
#include "host/lanes/stream_supervisor/unsupervised_finish.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor::testing {

// `pump_ended`, when given, receives the moment the primary lane returned.
template <carrier::MediaCarrier C>
platform::runtime::Task<Result> run_reference_primary_body(
    PrimaryLane<C> lane, std::optional<ChildHandle<lane_pump::link_tick::EstimatorEnd>> estimator,
    std::optional<ChildHandle<lane_pump::audio::AudioEnd>> audio, LaneReaper reaper,
    platform::runtime::Instant* pump_ended = nullptr) {
  lane_pump::lane_gate::LaneFailure failure = lane.failure;
  Result pump = co_await run_primary_lane(std::move(lane));
  if (pump_ended) *pump_ended = platform::runtime::now();
  auto finishing =
      finish_unsupervised_pump(std::move(pump), std::move(estimator), std::move(audio), std::move(failure), reaper);
  co_return co_await std::move(finishing);
}

}  // namespace tavric_host::stream_supervisor::testing

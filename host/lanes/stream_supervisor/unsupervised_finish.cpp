#include "host/lanes/stream_supervisor/unsupervised_finish.h"

#include <chrono>
#include <string>
#include <utility>

#include "host/lanes/stream_supervisor/media_loop.h"
#include "host/lanes/stream_supervisor/media_outcome.h"
#include "platform/log/log.h"

namespace tavric_host::stream_supervisor {

namespace rt = platform::runtime;
using lane_pump::audio::AudioEnd;
using link_tick::EstimatorEnd;

rt::Task<Result> finish_unsupervised_pump(Result pump, std::optional<ChildHandle<EstimatorEnd>> estimator,
                                          std::optional<ChildHandle<AudioEnd>> audio,
                                          lane_pump::lane_gate::LaneFailure failure, LaneReaper reaper) {
  constexpr rt::Duration kBound = std::chrono::seconds(2);
  auto reaping_estimator = reap_child(kBound, "estimator", std::move(estimator), reaper);
  const ChildOutcome<EstimatorEnd> est_end = co_await std::move(reaping_estimator);
  auto reaping_audio = reap_child(kBound, "audio", std::move(audio), reaper);
  const ChildOutcome<AudioEnd> audio_end = co_await std::move(reaping_audio);
  const std::optional<std::string> late_fatal = failure.failed();
  TAVRIC_INFO(kSupervisorTarget, "unsupervised pump children joined", {"est_end", describe(est_end)},
              {"audio_end", describe(audio_end)}, {"late_fatal", late_fatal.value_or("none")},
              {"parked", reaper.parked_len()});
  if (!pump) co_return pump;
  if (Result r = fold_estimator_end(est_end); !r) co_return r;
  if (Result r = fold_audio_end(audio_end); !r) co_return r;
  if (late_fatal) {
    co_return fail("a transport-class lane failure was latched but lost the terminal race: " + *late_fatal);
  }
  co_return Result{};
}

rt::Task<Result> run_unsupervised_pump(rt::Task<Result> pump, std::optional<ChildHandle<EstimatorEnd>> estimator,
                                       std::optional<ChildHandle<AudioEnd>> audio,
                                       lane_pump::lane_gate::LaneFailure failure, LaneReaper reaper,
                                       rt::Instant* pump_ended) {
  Result pumped = co_await std::move(pump);
  if (pump_ended) *pump_ended = rt::now();
  auto finishing =
      finish_unsupervised_pump(std::move(pumped), std::move(estimator), std::move(audio), std::move(failure), reaper);
  co_return co_await std::move(finishing);
}

}  // namespace tavric_host::stream_supervisor

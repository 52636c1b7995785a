#include "host/sessions/media_session/reference_modes.h"

#include <memory>
#include <utility>
#include <vector>

#include "host/lanes/stream_supervisor/media_loop.h"
#include "host/lanes/stream_supervisor/unsupervised_finish.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/watch.h"

namespace tavric_host::media_session {

namespace {
namespace rt = platform::runtime;
namespace ss = stream_supervisor;

// The lanes of one session under its media loop. `desired` is the
// receiver the loop applies; `applied` where applied revisions go.
struct LaneRun {
  std::shared_ptr<ss::AuSource> source;
  rt::watch::Receiver<ss::DesiredSubs> desired;
  rt::watch::Sender<std::uint64_t> applied;
  ss::LaneReaper reaper;
};

rt::Task<Result> run_lanes(const LaneModeParts& parts, LaneRun run) {
  // The book starts out with the unsupervised primary's lane; here a stream
  // has a lane only once the set starts its forwarder, so a viewer that
  // never asks for stream 0 leaves no phantom lane in the book's
  // measurements.
  if (parts.feedback) parts.feedback->enter_supervised();
  auto set = std::make_unique<ss::ForwarderSet>(std::move(run.source), parts.feedback, parts.lanes, run.reaper);
  if (parts.chroma) set->with_chroma(*parts.chroma);
  if (parts.keys) set->set_reference_keys(parts.keys);
  auto done = set->take_completions();
  if (!done) rt::panic("the completion stream is taken exactly once, by the session that owns the set");
  lane_pump::lane_gate::LaneFailure failure;
  ss::MediaLoopInputs in{.done = std::move(*done), .failure = failure, .reaper = std::move(run.reaper)};
  if (parts.audio) in.audio = parts.audio(failure);
  std::shared_ptr<rt::Notify> wake;
  if (parts.estimator) {
    if (std::optional<ModeEstimator> estimator = parts.estimator()) {
      in.estimator.emplace(std::move(estimator->task));
      wake = std::move(estimator->kick);
    }
  }
  // The current set applies at once, even if the control task has not
  // published since the session started.
  run.desired.mark_changed();
  auto consequences = std::make_unique<ss::ReferenceMediaConsequences>(
      std::move(set), parts.mark_failed, std::move(run.desired), std::move(run.applied), std::move(wake));
  auto loop = ss::run_media_loop(std::move(consequences), std::move(in));
  co_return co_await std::move(loop);
}

// The estimator ends right after it sets its reaped flag: its end wakes the
// lane, which otherwise reads the flag only when its next unit comes.
rt::Task<link_tick::EstimatorEnd> waking_on_end(rt::Task<link_tick::EstimatorEnd> estimator,
                                                std::shared_ptr<rt::Notify> wake) {
  link_tick::EstimatorEnd end = co_await std::move(estimator);
  wake->notify_one();
  co_return end;
}

}  // namespace

void PrimaryFeedSource::publish_bound(std::uint32_t sid, std::uint32_t epoch, const ss::AuSubscription& sub) {
  if (chains_) chains_->publish_bound(sid, epoch, sub);
}

bool PrimaryFeedSource::av1_exclusive(std::uint32_t sid) { return sid != 0 && chains_ && chains_->av1_exclusive(sid); }

std::optional<ss::AuSubscription> PrimaryFeedSource::subscribe_bound(std::uint32_t sid,
                                                                     std::optional<std::uint32_t> expected_gen) {
  if (sid != 0) return chains_ ? chains_->subscribe_bound(sid, expected_gen) : std::nullopt;
  const std::uint32_t gen = confirm_gen(0);
  if (expected_gen && *expected_gen != gen) return std::nullopt;
  ss::AuSubscription sub{.source = source(0), .base = feed_.base.resubscribe(), .gen = gen};
  if (feed_.chroma) sub.chroma = feed_.chroma->resubscribe();
  return sub;
}

std::optional<rt::broadcast::Receiver<video_au::ChromaAu>> PrimaryFeedSource::subscribe_chroma(std::uint32_t sid) {
  if (sid == 0) return feed_.chroma ? std::optional(feed_.chroma->resubscribe()) : std::nullopt;
  return chains_ ? chains_->subscribe_chroma(sid) : std::nullopt;
}

std::optional<rt::broadcast::Receiver<video_au::BaseAu>> PrimaryFeedSource::subscribe(std::uint32_t sid) {
  if (sid == 0) return feed_.base.resubscribe();
  return chains_ ? chains_->subscribe(sid) : std::nullopt;
}

std::optional<wire::SourceIdent> PrimaryFeedSource::source(std::uint32_t sid) {
  return chains_ ? chains_->source(sid) : std::nullopt;
}

std::uint32_t PrimaryFeedSource::confirm_gen(std::uint32_t sid) {
  const std::uint32_t gen = chains_ ? chains_->confirm_gen(sid) : 0;
  return sid == 0 && gen == 0 ? 1 : gen;
}

std::uint64_t PrimaryFeedSource::expected_src_gen(std::uint32_t sid) {
  return chains_ ? chains_->expected_src_gen(sid) : 0;
}

rt::Task<Result> LaneReferenceModes::native(CaptureFeed feed, MediaBodyStart start) {
  (void)feed;
  (void)start;
  co_return ss::fail(std::string(kNativeNotServed));
}

rt::Task<Result> LaneReferenceModes::supervised(CaptureFeed feed, MediaBodyStart start) {
  auto source = std::make_shared<PrimaryFeedSource>(std::move(feed), parts_.chains);
  auto running = run_lanes(parts_, LaneRun{.source = std::move(source),
                                           .desired = std::move(start.desired_subs),
                                           .applied = std::move(start.applied_gen),
                                           .reaper = std::move(start.reaper)});
  co_return co_await std::move(running);
}

rt::Task<Result> LaneReferenceModes::unsupervised(CaptureFeed feed, MediaBodyStart start) {
  if (!parts_.primary) co_return ss::fail(std::string(kNoPrimaryLane));
  // The viewer's requests are not applied and nothing is confirmed to the
  // control task: `start` keeps both channels open until the body ends.
  lane_pump::lane_gate::LaneFailure failure;
  std::optional<ss::ChildHandle<lane_pump::audio::AudioEnd>> audio;
  if (parts_.audio) {
    if (auto task = parts_.audio(failure)) audio.emplace(rt::spawn(std::move(*task)));
  }
  std::optional<ss::ChildHandle<link_tick::EstimatorEnd>> estimator;
  // Nothing in this mode triggers the lane's stop but the lane's own end
  // and the carrier's close, which the lane watches.
  UnsupervisedLane lane{.feed = std::move(feed), .stop = ss::StopSignal::create(), .failure = failure};
  if (parts_.estimator) {
    // Nobody wakes the estimator in this mode. Its reap reaches the lane
    // through `reaped`: the estimator is joined only once the lane ended.
    if (std::optional<ModeEstimator> e = parts_.estimator()) {
      lane.reaped = std::move(e->reaped);
      lane.painted = std::move(e->painted);
      lane.reaped_wake = std::make_shared<rt::Notify>();
      estimator.emplace(rt::spawn(waking_on_end(std::move(e->task), lane.reaped_wake)));
    }
  }
  rt::Task<Result> pump = parts_.primary(std::move(lane));
  auto running =
      ss::run_unsupervised_pump(std::move(pump), std::move(estimator), std::move(audio), failure, start.reaper);
  co_return co_await std::move(running);
}

}  // namespace tavric_host::media_session

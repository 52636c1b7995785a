/*
 * Decides what a child's end or a forwarder's completion means for the session. The two folds turn
 * a reaped child's state into success or an error, and the media loop's clean ends use them. The
 * reference consequences connect the loop to a `ForwarderSet`: requests come from a watch channel,
 * `apply` reconciles the set and announces the revision, and `shutdown` empties it.
 */
#include "host/lanes/stream_supervisor/media_outcome.h"

namespace tavric_host::stream_supervisor {

using lane_pump::audio::AudioEnd;
using link_tick::EstimatorEnd;

Result fold_audio_end(const ChildOutcome<AudioEnd>& outcome) {
  using K = ChildOutcome<AudioEnd>::Kind;
  switch (outcome.kind) {
    case K::NotRun:
    case K::Consumed:
    // A cancelled child is the expected result of teardown, and a consumed one was already judged
    // in the loop.
    case K::Cancelled: return {};
    case K::Completed:
      if (outcome.value->kind == AudioEnd::Kind::LaneFailed) return fail(outcome.value->text);
      TAVRIC_INFO(kSupervisorTarget, "session audio singleton ended — video is unaffected",
                  {"end", lane_pump::audio::describe_child_value(*outcome.value)});
      return {};
    case K::Panicked: return fail("the session's audio task did not complete normally: " + outcome.panic);
    case K::Wedged: break;
  }
  return fail(
      "the session's audio task did not stop within the teardown bound; its handle is parked for the "
      "post-carrier-close reap");
}

Result fold_estimator_end(const ChildOutcome<EstimatorEnd>& outcome) {
  using K = ChildOutcome<EstimatorEnd>::Kind;
  switch (outcome.kind) {
    case K::NotRun:
    case K::Consumed:
    case K::Cancelled: return {};
    // The estimator finished before teardown could cancel it. As in the loop, that is a warning
    // and not an error.
    case K::Completed:
      TAVRIC_WARN(kSupervisorTarget, "the link estimator reaped this session (observed at teardown)",
                  {"why", outcome.value->why});
      return {};
    case K::Panicked:
      return fail("the session's link estimator did not complete normally (" + outcome.panic +
                  ") — the session can no longer measure its link or constrain any chain");
    case K::Wedged: break;
  }
  return fail(
      "the session's link estimator did not stop within the teardown bound; its handle is parked for the "
      "post-carrier-close reap");
}

std::optional<MediaOutcome> ReferenceMediaConsequences::completed(const Completion& done) {
  const Live* entry = set_->live(done.sid);
  // Without the epoch test, a late completion with epoch 1 would remove the forwarder now live
  // with epoch 2 under the same sid.
  if (entry == nullptr || entry->epoch != done.epoch) return std::nullopt;
  // The lookup above just found this entry and nothing suspends in between, so the optional holds
  // a value. `entry` is not used after this point.
  Live gone = *set_->take_live(done.sid);
  if (done.sid == 0) return MediaOutcome{MediaOutcome::Primary{done.end}};
  if (done.end.kind != ForwarderEnd::Kind::SourceClosed) {
    return MediaOutcome{
        MediaOutcome::Secondary{done.sid, done.end.kind == ForwarderEnd::Kind::TransportFailed, done.end.text}};
  }
  TAVRIC_INFO(kSupervisorTarget, "secondary stream ended — its chain closed", {"sid", done.sid}, {"epoch", done.epoch});
  if (mark_failed_) mark_failed_(done.sid, "its capture chain ended", gone.confirm_gen);
  return std::nullopt;
}

platform::runtime::Task<std::optional<DesiredSubs>> ReferenceMediaConsequences::next_request() {
  if (!desired_) co_return std::nullopt;
  if (!(co_await desired_->changed())) co_return std::nullopt;
  // Nothing suspends between the change and this copy, so a dropped wait cannot lose a value it
  // has marked seen.
  DesiredSubs current = *desired_->borrow_and_update();
  co_return current;
}

platform::runtime::Task<Result> ReferenceMediaConsequences::apply(DesiredSubs request) {
  Result r = co_await set_->reconcile(request.sids);
  if (!r) co_return r;
  // Sent before the notify, so whoever wakes finds the new revision already published.
  if (applied_) (void)applied_->send(request.revision);
  if (wake_) wake_->notify_one();
  co_return Result{};
}

platform::runtime::Task<Result> ReferenceMediaConsequences::shutdown() {
  Result first;
  for (std::uint32_t sid : set_->live_sids()) {
    Result r = co_await set_->stop_one(sid);
    // A failed stop does not end the walk. If sids 1 and 2 both fail, both are tried and sid 1's
    // error is returned.
    if (!r && first) first = std::move(r);
  }
  co_return first;
}

}  // namespace tavric_host::stream_supervisor

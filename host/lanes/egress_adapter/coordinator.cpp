/*
 * Applies the actor's reconcile requests to one session's forwarders and keeps account of who must
 * be told when a lane ends. The media loop calls `next_request`, which parks a request in
 * `current_`, then `apply`, which plans it, installs gates, starts or stops forwarders and answers
 * the actor. Lanes with a running forwarder sit in `held_`, the others in `unheld_`, so that
 * teardown can reach both. The gates are shared with callbacks given to the forwarder set and the
 * feedback book, and a gate has to be installed before its forwarder is built. Either `shutdown`
 * or the destructor gives the reservation back.
 */
#include "host/lanes/egress_adapter/coordinator.h"

#include <algorithm>
#include <utility>

#include "host/lanes/lane_pump/lane_gate.h"
#include "host/lanes/stream_supervisor/media_loop.h"
#include "host/media/game_mode/game_mode.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"

namespace tavric_host::egress_adapter {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;

namespace {

constexpr std::string_view kCoordinatorTarget = "tavric_host::egress_adapter";
const LaneEndReason kSourceClosed{LaneEndReason::Kind::SourceClosed, {}};

// A closed source drops the forwarder's text, while the other two kinds carry it to the actor.
// Aborted leaves the switch so that the last return also covers a value outside the enumerators.
LaneEndReason end_reason_of(const ss::ForwarderEnd& end) {
  switch (end.kind) {
    case ss::ForwarderEnd::Kind::SourceClosed: return kSourceClosed;
    case ss::ForwarderEnd::Kind::TransportFailed: return {LaneEndReason::Kind::TransportFailed, end.text};
    case ss::ForwarderEnd::Kind::Aborted: break;
  }
  return {LaneEndReason::Kind::Aborted, end.text};
}

void report_closed(std::string_view site, std::uint32_t sid) {
  TAVRIC_INFO(kCoordinatorTarget, "egress lane ended SourceClosed", {"sid", sid}, {"site", site});
}

// Concerns this one request, apart from the session's own `stop_`; a stopped request gets no
// answer, neither applied nor failed.
bool stopped(const PendingReconcile& pending) { return pending.completer.stop().is_stopped(); }

// The lanes this request minted that are not live because the actor has
// withdrawn their admission since it sent the request: a newer subscription
// or target that drops the stream was committed while the request was on its
// way, so the stream's gate refused the forwarder on purpose. That is the
// actor's own change, queued behind this request, not a missing source.
std::vector<std::uint32_t> withdrawn_lanes(const dispatch::ReconcileEgressRequest& request,
                                           const std::vector<std::uint32_t>& live) {
  std::vector<std::uint32_t> out;
  // Without an admission nothing can be shown to be withdrawn, so a lane that did not start then
  // counts as missing.
  if (!request.admission) return out;
  const fences::EgressApplyCheck admission(request.admission);
  for (const auto& lane : request.lanes) {
    const std::uint32_t sid = lane.sid.value();
    if (std::find(live.begin(), live.end(), sid) != live.end()) continue;
    // With lanes 0@10 and 2@11 minted, stream 0 live and the admission holding 0@10 alone, the
    // result is {2}. A stream that is still admitted but did not start is left out here, and
    // `reconcile` reports it as an error.
    if (!admission.retains(lane.sid, lane.generation, lane.lane_epoch)) out.push_back(sid);
  }
  return out;
}

}  // namespace

// Order is kept because it decides the order of forwarder starts and of the lanes in the answer:
// {2, 2, 0} becomes {2, 0}.
std::vector<ids::StreamId> desired_streams(const dispatch::ReconcileEgressRequest& request) {
  // A stream named twice is wanted once, where it first appears.
  std::vector<ids::StreamId> out;
  out.reserve(request.desired.size());
  for (ids::StreamId sid : request.desired) {
    if (std::find(out.begin(), out.end(), sid) == out.end()) out.push_back(sid);
  }
  return out;
}

std::unique_ptr<EgressCoordinator> ReservedEgress::attach(EgressAttachment attachment) {
  RequestReceiver requests = take_requests();
  return std::make_unique<EgressCoordinator>(book_, root_, lease_, std::move(requests), std::move(attachment));
}

EgressCoordinator::EgressCoordinator(std::shared_ptr<internal::DispatchBook> book, ids::SessionId root,
                                     ids::SessionTaskLease lease, RequestReceiver requests, EgressAttachment attachment)
    : book_(std::move(book)),
      requests_(std::move(requests)),
      stop_(std::move(attachment.stop)),
      gates_(std::make_shared<LaneGates>()),
      stamp_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      feedback_(std::move(attachment.feedback)),
      root_(root),
      lease_(lease) {
  // `stamp_` is shared with the wrapped source, so the value that `with_native_video` stores after
  // construction still reaches it.
  auto stamped = std::make_shared<StampedAuSource>(std::move(attachment.source), gates_, stamp_);
  set_ = std::make_unique<ss::ForwarderSet>(stamped, feedback_, std::move(attachment.factory));
  set_->set_chains(std::move(attachment.chains));
  // The callback captures the shared gates and not `this`. Finding no gate is a broken order of
  // steps, not a refusal, hence the panic: `reconcile` installs the gates first.
  set_->set_gate_factory([gates = gates_](std::uint32_t sid) -> std::shared_ptr<ss::LaneGate> {
    auto gate = gates->clone(sid);
    if (!gate) rt::panic("validated binding installed before forwarder construction");
    return std::make_shared<ActorLaneGate>(std::move(*gate));
  });

  // The book runs per lane, and a lane may carry video only while its gate
  // admits it with the epoch the book records for the stream.
  feedback_->enter_supervised();
  // The book stores this callback, so it may hold the book only weakly; a shared pointer would
  // make the book keep itself alive.
  feedback_->video_permission().attach([gates = gates_, book = std::weak_ptr<feedback::SessionFeedback>(feedback_)](
                                           std::uint32_t sid, std::uint32_t epoch) {
    auto alive = book.lock();
    if (!alive) return false;
    const auto epochs = alive->epochs();
    auto recorded = epochs.find(sid);
    // Both sides are forwarder epochs. If the book records epoch 2 for a stream, a question about
    // epoch 1 is answered no, even while the gate is open.
    if (recorded == epochs.end() || recorded->second != epoch) return false;
    auto gate = gates->clone(sid);
    return gate && gate->live();
  });
  // The book's recovery paths reach a stream's live forwarder through the
  // producer its gate recorded, with the forwarder's epoch.
  (void)feedback_->actor_recovery_slot().attach_actor_recovery(
      [gates = gates_](
          std::uint32_t sid) -> std::optional<std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>> {
        auto gate = gates->clone(sid);
        // Two cases give nothing: no gate for the stream yet, or a gate to which no producer was
        // bound, as when the stream's subscription carries none.
        if (!gate || !gate->bound()) return std::nullopt;
        return std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>(gate->bound()->forwarder_epoch,
                                                                                      gate->bound()->producer);
      });
}

// A coordinator dropped without its run's shutdown (never run, or its run
// cancelled) still ends what it holds and gives the reservation back, as a
// dropped reservation does; otherwise the session and lease could never be
// reserved again.
EgressCoordinator::~EgressCoordinator() {
  // `shutdown` has already ended the lanes and released the reservation, and neither may happen
  // twice.
  if (shut_down_) return;
  // Closing comes before draining, so that no request can slip in behind the drain and lose its
  // lanes unreported. Dropping the pending requests leaves them unanswered.
  requests_.close();
  if (current_) {
    keep_unheld(current_->request.lanes);
    current_.reset();
  }
  while (auto pending = requests_.try_recv()) keep_unheld(pending->request.lanes);
  for (auto& [sid, lane] : held_) lane.end(kSourceClosed);
  held_.clear();
  for (auto& lane : unheld_) {
    if (lane.sink) (void)lane.sink->lane_terminated(kSourceClosed);
  }
  unheld_.clear();
  // Released last, when the held and unheld lanes have been told of their end. Forwarders are not
  // awaited here, since a destructor cannot suspend; `set_` goes with the other members
  // afterwards.
  EgressHandle(book_).release_media_task(root_, lease_);
}

EgressCoordinator& EgressCoordinator::with_chroma(ss::ChromaConfig chroma) {
  set_->with_chroma(std::move(chroma));
  return *this;
}

EgressCoordinator& EgressCoordinator::with_fixed_av1_caps(ss::FixedAv1Caps caps) {
  set_->with_fixed_av1_caps(std::move(caps));
  return *this;
}

EgressCoordinator& EgressCoordinator::with_codec_policy(ss::CodecPolicy policy) {
  set_->set_codec_policy(std::move(policy));
  return *this;
}

// `applied` is notified by `apply` after each request it is called for, including refused ones.
EgressCoordinator& EgressCoordinator::with_estimator(Estimator estimator, std::shared_ptr<rt::Notify> applied) {
  estimator_.emplace(std::move(estimator));
  applied_ = std::move(applied);
  return *this;
}

EgressCoordinator& EgressCoordinator::with_native_video(const std::shared_ptr<NativeVideo>& video,
                                                        std::shared_ptr<std::atomic<bool>> flag,
                                                        const game_mode::GameMode* game_mode) {
  // Without a ready stamp the shared value keeps its initial 0.
  if (auto stamp = video->ready_source_stamp()) stamp_->store(*stamp, std::memory_order_release);
  NativeAdmissionProvider admission = [gates = gates_]() -> std::shared_ptr<ActorLaneGate> {
    // The gate is looked up when the native path asks for admission, not now: at this point no
    // request has installed one for stream 0.
    auto gate = gates->clone(0);
    if (!gate) rt::panic("validated native binding installed before forwarder construction");
    return std::make_shared<ActorLaneGate>(std::move(*gate));
  };
  // The same decision goes to the native factory and to the forwarder set, so the two agree. A
  // wanted cache with game mode on gives false.
  const bool startup_cache = video->startup_cache_wanted() && !game_mode::on(game_mode);
  set_->with_native_video(video->factory({std::move(admission), std::move(flag), startup_cache}), startup_cache);
  return *this;
}

EgressCoordinator& EgressCoordinator::with_quality_policy(std::shared_ptr<actor_quality::PolicyState> policy) {
  policy_ = std::move(policy);
  return *this;
}

std::vector<std::uint32_t> EgressCoordinator::held_sids() const {
  std::vector<std::uint32_t> out;
  out.reserve(held_.size());
  for (const auto& [sid, _] : held_) out.push_back(sid);
  return out;
}

rt::Task<ss::Result> EgressCoordinator::run(std::unique_ptr<EgressCoordinator> coordinator) {
  auto done = coordinator->set_->take_completions();
  if (!done) rt::panic("the completion stream is taken exactly once, by the session that owns the set");
  // Everything the loop needs from the coordinator is taken out here, before the next statement
  // moves the coordinator into the loop. The estimator is swapped for an empty optional, so it has
  // a single owner.
  ss::MediaLoopInputs in{.done = std::move(*done),
                         .audio = std::nullopt,
                         .failure = lane_pump::lane_gate::LaneFailure(),
                         .estimator = std::exchange(coordinator->estimator_, std::nullopt),
                         .reaper = coordinator->set_->reaper(),
                         .end_key_saver = {}};
  co_return co_await ss::run_media_loop(std::move(coordinator), std::move(in));
}

rt::Task<std::optional<ss::DesiredSubs>> EgressCoordinator::next_request() {
  // A parked request is handed out again even after the stop is set; `reconcile` then notices the
  // stop and leaves it unanswered.
  if (current_ || stop_->is_set()) {
    // A request taken by an earlier call whose turn was lost to another event
    // is handed out again rather than dropped.
    if (!current_) co_return std::nullopt;
  } else {
    // The stop is listed first, so it wins when a request is ready at the same moment.
    auto won = co_await rt::select_biased(stop_->wait(), requests_.recv());
    if (won.index() == 0) co_return std::nullopt;
    auto pending = std::get<1>(std::move(won));
    if (!pending) co_return std::nullopt;  // the port's book dropped the queue
    current_.emplace(std::move(*pending));
    ++requests_taken_;
  }
  ss::DesiredSubs subs;
  for (ids::StreamId sid : desired_streams(current_->request)) subs.sids.push_back(sid.value());
  // The revision is the count of requests taken, so a request handed out twice keeps its number.
  subs.revision = requests_taken_;
  co_return subs;
}

// The argument is ignored: it carries just stream ids, while the lanes and the reply channel are
// in `current_`. A refusal goes to the actor and the loop still gets success, so a refused plan
// does not end the media task from here.
rt::Task<ss::Result> EgressCoordinator::apply(ss::DesiredSubs /*request*/) {
  if (current_) {
    PendingReconcile pending = std::move(*current_);
    // Moving out of an optional leaves it engaged; without the reset `next_request` would hand out
    // the emptied request again.
    current_.reset();
    co_await reconcile(std::move(pending));
  }
  if (applied_) applied_->notify_one();
  co_return ss::Result{};
}

// Lanes parked here have their sinks told at teardown. The source list is cleared, so a second
// call with the same request adds nothing.
void EgressCoordinator::keep_unheld(std::vector<dispatch::EgressLaneBinding>& lanes) {
  for (auto& lane : lanes) unheld_.push_back(std::move(lane));
  lanes.clear();
}

void EgressCoordinator::refuse(PendingReconcile& pending, const std::string& reason) {
  // Parked before the stop check, so that the lanes are ended later even if nobody is waiting for
  // the answer.
  keep_unheld(pending.request.lanes);
  if (stopped(pending)) return;
  TAVRIC_WARN(kCoordinatorTarget, "egress reconcile failed — session will terminalize",
              {"session", pending.request.session.value()}, {"task", pending.request.task.value()}, {"reason", reason});
  std::move(pending.completer).send(dispatch::EgressFailed{reason});
}

// Works in two halves. Up to the stop check after validation, a refusal changes no gate, forwarder
// or held lane. Beyond it changes are made and not rolled back: a later error is still answered as
// a failure, but what was started stays.
rt::Task<void> EgressCoordinator::reconcile(PendingReconcile pending) {
  auto& request = pending.request;
  const std::vector<ids::StreamId> desired = desired_streams(request);

  std::vector<LaneIdentity> retained;
  retained.reserve(held_.size());
  for (const auto& [sid, lane] : held_) retained.push_back({root_, lane.sid(), lane.generation(), lane.epoch()});
  std::vector<LaneIdentity> minted;
  minted.reserve(request.lanes.size());
  for (const auto& lane : request.lanes) minted.push_back({root_, lane.sid, lane.generation, lane.lane_epoch});

  // Compares what is wanted with what is held and newly minted. Holding 0@12 and 2@11, a request
  // that mints 2@11 again is refused as re-minted, and one that wants stream 5 without minting it
  // is refused as missing.
  auto plan = plan_egress_apply(request.session, desired, retained, minted);
  if (!plan) {
    refuse(pending, plan.error().reason());
    co_return;
  }
  // Here a returned value means refusal, the opposite of the plan above.
  if (auto invalid = validate_egress_report(request.session, desired, *plan, *plan)) {
    refuse(pending, *invalid);
    co_return;
  }
  if (stopped(pending) || stop_->is_set()) {
    keep_unheld(request.lanes);
    co_return;
  }

  // Weak because the book's callbacks own the gates; gates owning the book in turn would be a
  // cycle that is never freed.
  std::weak_ptr<feedback::SessionFeedback> book = feedback_;
  // Has to precede `set_->reconcile`, whose gate factory panics on a stream without a gate.
  for (const auto& lane : request.lanes) {
    gates_->install(ActorLaneGate({root_, request.task, lane.sid, lane.generation, lane.lane_epoch}, request.admission,
                                  request.ingress, book));
  }

  std::optional<std::string> error;
  std::vector<std::uint32_t> wanted;
  wanted.reserve(desired.size());
  for (ids::StreamId sid : desired) wanted.push_back(sid.value());
  // A failure is noted and not returned at once, because the held lanes below must still be
  // brought into line with the forwarders that did start.
  if (ss::Result started = co_await set_->reconcile(wanted); !started) error = started.error().text;

  for (auto& [sid, opened] : set_->take_pending_opens()) {
    auto won = co_await rt::select_biased(stop_->wait(), std::move(opened));
    // On a stop the request ends without an answer, and forwarders already started are left to
    // `shutdown`.
    if (won.index() == 0) {
      keep_unheld(request.lanes);
      co_return;
    }
    auto& receipt = std::get<1>(won);
    // The receipt has two layers: the outer is empty if the forwarder ended without sending one,
    // the inner tells whether the lane opened. The refused forwarder is joined before the live
    // streams are read below.
    if (receipt && *receipt) continue;
    co_await set_->join_refused_open(sid);
    error = receipt ? receipt->error() : std::string("forwarder ended before its uni-open receipt");
  }

  const std::vector<std::uint32_t> live = set_->live_sids();
  const std::vector<std::uint32_t> withdrawn = withdrawn_lanes(request, live);
  // Wanted {0, 2} with 0 live and 2 withdrawn is complete. Wanted {0, 9} with 9 still admitted but
  // not started is not, and its text then replaces any earlier error.
  const bool complete = std::all_of(wanted.begin(), wanted.end(), [&](std::uint32_t sid) {
    return std::find(live.begin(), live.end(), sid) != live.end() ||
           std::find(withdrawn.begin(), withdrawn.end(), sid) != withdrawn.end();
  });
  if (!complete) error = "target source unavailable: complete physical set was not installed";

  for (auto it = held_.begin(); it != held_.end();) {
    if (std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
      ++it;
      continue;
    }
    report_closed("snapshot-removed", it->first);
    it->second.end(kSourceClosed);
    // `erase` returns the next element, which is why the loop header does not advance the
    // iterator.
    it = held_.erase(it);
  }

  for (auto& lane : request.lanes) {
    const std::uint32_t sid = lane.sid.value();
    if (std::find(live.begin(), live.end(), sid) != live.end()) {
      // A rebinding: stream 0 held as 0@10 and minted as 0@12 keeps its running forwarder but
      // changes lanes. The old lane must be ended and erased first, since `emplace` does nothing
      // when the key exists.
      auto replaced = held_.find(sid);
      if (replaced != held_.end()) {
        replaced->second.end(kSourceClosed);
        held_.erase(replaced);
      }
      held_.emplace(sid, HeldLane(lane));
      continue;
    }
    // Reached by withdrawn streams and by ones that failed to start; either way the lane's sink
    // hears of it now and not at teardown.
    report_closed("not-live", sid);
    if (lane.sink) (void)lane.sink->lane_terminated(kSourceClosed);
    unheld_.push_back(lane);
  }
  // Each lane has its place by now; clearing the list keeps `refuse` below from parking them a
  // second time.
  request.lanes.clear();

  // Runs before the error check, so the table follows the live lanes on a refused request too.
  refresh_policy_lanes();

  if (stopped(pending) || stop_->is_set()) co_return;
  if (error) {
    refuse(pending, *error);
    co_return;
  }
  // A withdrawn lane was never bound: the applied outcome leaves it out, so
  // the change the actor queued behind this request finds it unbound.
  std::erase_if(*plan, [&withdrawn](const AppliedBinding& lane) {
    return std::find(withdrawn.begin(), withdrawn.end(), lane.sid.value()) != withdrawn.end();
  });
  std::move(pending.completer).send(dispatch::EgressApplied{std::move(*plan)});
}

// Every live lane of the book with an installed gate becomes a policy lane,
// fenced by the admission its gate was issued under. The book's lanes are
// read before the gates' lock is taken: the book's video permission takes
// the gates' lock from the lanes, so the two are never nested here.
void EgressCoordinator::refresh_policy_lanes() {
  if (!policy_ || !feedback_) return;
  const auto live = feedback_->live_lanes();
  actor_quality::LaneTable table = gates_->read_locked([&live](const std::map<std::uint32_t, ActorLaneGate>& gates) {
    actor_quality::LaneTable out;
    for (const auto& [sid, slot] : live) {
      auto gate = gates.find(sid);
      if (gate == gates.end()) continue;
      const auto& b = gate->second.binding();
      // Two epochs meet in one row: `slot` is the forwarder's, `b.epoch` the lane's. After 0@10 is
      // rebound to 0@12 the row for stream 0 holds 1 and 12.
      out.emplace(b.sid, actor_quality::PolicyLane{gate->second.admission(), b.generation, slot, b.epoch});
    }
    return out;
  });
  // Handed over once `read_locked` has returned, so the policy is not called from inside the
  // gates' callback.
  policy_->install_lanes(std::move(table));
}

// Returns no outcome on any path, because the end of one lane does not end the session.
std::optional<ss::MediaOutcome> EgressCoordinator::completed(const ss::Completion& done) {
  const ss::Live* live = set_->live(done.sid);
  // A stream may already run again under epoch 2 when the end of epoch 1 arrives; acting on it
  // would end the new forwarder's lane.
  if (live == nullptr || live->epoch != done.epoch) return std::nullopt;  // an older forwarder's end
  (void)set_->take_live(done.sid);
  if (auto held = held_.find(done.sid); held != held_.end()) {
    held->second.end(end_reason_of(done.end));
    held_.erase(held);
  } else {
    TAVRIC_WARN(kCoordinatorTarget, "egress lane ended before the session held it", {"sid", done.sid});
  }
  return std::nullopt;
}

rt::Task<ss::Result> EgressCoordinator::shutdown() {
  if (shut_down_) co_return ss::Result{};
  // Set before the first suspension, so a second call returns at once and the destructor skips its
  // own teardown.
  shut_down_ = true;
  requests_.close();
  if (current_) {
    keep_unheld(current_->request.lanes);
    current_.reset();
  }
  while (auto pending = requests_.try_recv()) keep_unheld(pending->request.lanes);  // replies dropped unanswered

  ss::Result first;
  for (std::uint32_t sid : set_->live_sids()) {
    ss::Result stopped_one = co_await set_->stop_one(sid);
    // One failed stop does not keep the remaining forwarders from being stopped; the first failure
    // is the one returned.
    if (!stopped_one && first) first = std::move(stopped_one);
  }
  // The lanes are ended after the forwarders have been stopped, and the reservation is released
  // after both.
  for (auto& [sid, lane] : held_) {
    report_closed("adapter-shutdown", sid);
    lane.end(kSourceClosed);
  }
  held_.clear();
  for (auto& lane : unheld_) {
    if (lane.sink) (void)lane.sink->lane_terminated(kSourceClosed);
  }
  unheld_.clear();
  EgressHandle(book_).release_media_task(root_, lease_);
  co_return first;
}

}  // namespace tavric_host::egress_adapter

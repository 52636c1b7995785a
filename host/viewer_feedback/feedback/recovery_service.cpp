/*
 * Watches the media work noted for one data-channel lane and stops the lane when a work is not
 * delivered in time. A note queues a work with a snapshot of the ledger's delivery evidence; each
 * poll compares a fresh reading with those snapshots, drops what has settled and turns the
 * earliest overdue work into the terminal, which a reported failure or an exhausted source can
 * also set. The terminal is announced to the viewer, and the lane closes kStopAfterCutoff past its
 * cutoff. Polls run one at a time under poll_mutex_, while mutex_ guards the state shared with the
 * notes; checks, ledger readings and notices run outside mutex_. The free functions build the
 * notices and tie capacity trials to the current route.
 */
#include "host/viewer_feedback/feedback/recovery_service.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "host/viewer_feedback/feedback/json_text.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"

namespace tavric_host::feedback::dc_recovery_service {
namespace {

namespace rt = platform::runtime;

// `"key":"decimal"` and `"key":number`, each after a comma.
void text_member(std::string& out, std::string_view key, std::uint64_t value) {
  // Quoting keeps a 64-bit value exact for a reader that holds JSON numbers as doubles, which are
  // exact only up to 2^53. The key goes out unescaped, so it has to be a plain literal.
  out += ",\"";
  out += key;
  out += "\":\"";
  out += std::to_string(value);
  out += '"';
}
void number_member(std::string& out, std::string_view key, std::uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

// A data-channel lane notice (`MediaLane`, `Exhausted`), its keys in byte
// order as the viewer's strict reader expects them: the head up to the
// label, the media members, and the close from the session to the type.
template <typename Notice>
std::string lane_notice_head(std::uint64_t reporter, const Notice& n) {
  std::string out = R"({"clock":")" + std::to_string(reporter) + '"';
  number_member(out, "dc_id", n.channel_id);
  number_member(out, "epoch", n.epoch);
  number_member(out, "fid", n.fid);
  out += R"(,"label":)";
  append_json_string(out, n.label);
  return out;
}
template <typename Notice>
void media_members(std::string& out, const Notice& n) {
  text_member(out, "media_incarnation", n.media_incarnation);
  text_member(out, "media_revision", n.media_revision);
}
template <typename Notice>
void close_lane_notice(std::string& out, std::uint64_t reporter, const Notice& n, std::string_view type) {
  text_member(out, "session", reporter);
  // The constant matches the senders: both notices go out for stream 0 only.
  number_member(out, "sid", 0);
  text_member(out, "source_gen", n.source_gen);
  if (n.source_owner) text_member(out, "source_owner", *n.source_owner);
  out += R"(,"t":")";
  out += type;
  out += R"("})";
}

// A sum that cannot be represented becomes the latest instant, so an overflow never yields a
// deadline in the past.
Instant deadline_after(Instant base, rt::Duration d) { return rt::checked_add(base, d).value_or(Instant::max()); }

std::int64_t stamp_us(Instant at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

std::int64_t overdue_ms(Instant from, Instant now) {
  return now <= from ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
}

// A missing or empty check counts as wanted; only a check that answers false withdraws a work.
bool wanted(const std::shared_ptr<const Check>& check) { return !check || !*check || (*check)(); }

bool same_unit(const Work& w, std::uint32_t fid, std::uint64_t source_gen, std::optional<std::uint64_t> owner) {
  return w.fid == fid && w.source_gen == source_gen && w.owner == owner;
}

// The signed difference orders ids across the 32-bit wrap: id 2 against fid 0xFFFFFFFE gives 4, so
// it is later, and the reverse gives -4. This holds while the two are less than 2^31 apart.
bool wrapping_at_or_after(std::uint32_t id, std::uint32_t fid) { return static_cast<std::int32_t>(id - fid) >= 0; }

}  // namespace

std::string dc_media_lane_json(std::uint64_t reporter, const MediaLane& lane) {
  std::string out = lane_notice_head(reporter, lane);
  media_members(out, lane);
  close_lane_notice(out, reporter, lane, "dc_media_lane");
  return out;
}

bool notify_dc_media_lane(SessionFeedback& hub, const SharedLedger& ledger, const MediaLane& lane) {
  if (lane.sid != 0) return false;
  if (const VideoPermission permitted = hub.video_permission().get(); permitted && !permitted(0, lane.epoch)) {
    return false;
  }
  // The ledger must still be the one registered for the stream and epoch; a caller holding a
  // replaced ledger may not speak for its successor.
  if (!ledger || hub.ledger_for(0, lane.epoch) != ledger) return false;
  return hub.carriers().queue_notice(dc_media_lane_json(hub.context().reporter_id, lane));
}

std::string dc_recovery_exhausted_json(std::uint64_t reporter, const Exhausted& notice) {
  std::string out = lane_notice_head(reporter, notice);
  // The optional member has to go exactly here: "lane_inc" sorts after "label" and before
  // "media_incarnation", just as "reason" below sorts between "media_revision" and "session".
  if (notice.lane_inc) text_member(out, "lane_inc", *notice.lane_inc);
  media_members(out, notice);
  out += notice.source_exhausted ? R"(,"reason":"source-service-exhausted")" : R"(,"reason":"recovery-exhausted")";
  close_lane_notice(out, reporter, notice, "dc_recovery_exhausted");
  return out;
}

// Reports the trial's source as exhausted at the end of the trial's window. The trial must have
// been opened on the route in use now, and its service must belong to this hub's reporter and
// serve the trial's stream and epoch; otherwise the answer is kExhaustRefused.
std::uint8_t exhaust_dc_source_trial(SessionFeedback& hub, const dc_capacity::DcSourceTrial& trial,
                                     std::uint64_t owner) {
  const std::optional<DcRouteIdentity> route = hub.carriers().dc_route();
  const DcRouteIdentity opened{trial.binding.a, trial.binding.b, trial.binding.c};
  if (!route || *route != opened) return kExhaustRefused;
  const std::shared_ptr<Handle> service = trial.recovery.lock();
  if (!service || service->reporter_id() != hub.context().reporter_id ||
      !service->serves(trial.key.sid, trial.key.epoch)) {
    return kExhaustRefused;
  }
  // The service stores this check and asks it again on later polls, so it holds the hub weakly and
  // turns false once the hub is gone or the route has changed.
  Check same_route = [weak = hub.weak_from_this(), opened] {
    const auto book = weak.lock();
    return book && book->carriers().dc_route() == opened;
  };
  return service->exhaust_source(owner, trial.window.end, std::move(same_route), false);
}

std::optional<dc_capacity::DcSourceTrial> dc_active_trial(SessionFeedback& hub, Instant now) {
  const std::optional<DcRouteIdentity> route = hub.carriers().dc_route();
  if (!route) return std::nullopt;
  CapacityPlanState& plans = hub.capacity_plan();
  const std::optional<CapacityPlan> plan = plans.plan();
  const std::shared_ptr<std::atomic<std::uint64_t>>& counter = plans.revision();
  const std::uint64_t revision = counter->load(std::memory_order_acquire);
  const std::optional<ActiveTrial> begun = plans.trial();
  // The begun trial must be the plan's own, by id and by target; one left from another plan yields
  // nothing.
  if (!plan || !begun || begun->trial_id != plan->trial_id || begun->target_bps != plan->target_bps) {
    return std::nullopt;
  }
  // The trial can outlive this call, so the predicate owns neither hub nor counter. It fails when
  // either is gone, when the plan revision has moved past the one read above, or when the route
  // differs.
  auto binding = std::make_shared<const std::function<bool()>>(
      [weak = hub.weak_from_this(), opened = *route, revisions = std::weak_ptr(counter), revision] {
        const auto book = weak.lock();
        const auto at = revisions.lock();
        return book && at && at->load(std::memory_order_acquire) == revision && book->carriers().dc_route() == opened;
      });
  std::optional<dc_capacity::DcSourceTrial> trial =
      hub.with_capacity_book([&](const std::optional<dc_capacity::DcCapacityBook>& book) {
        std::optional<dc_capacity::DcSourceTrial> found;
        if (!book || book->key().epoch != begun->epoch) return found;
        const std::optional<dc_capacity::SourceBinding>& on = book->source_binding();
        if (!on || *route != DcRouteIdentity{on->a, on->b, on->c}) return found;
        found = book->source_trial(plan->trial_id, plan->target_bps, revision, begun->window, binding);
        return found;
      });
  if (!trial || !hub.ledger_for(trial->key.sid, trial->key.epoch)) return std::nullopt;
  // The frame window is half open: with start 100 and frames_end 200, a trial is active at 100 and
  // at 199 but not at 200.
  if (now < trial->window.start || now >= trial->window.frames_end || !trial->binding_current()) return std::nullopt;
  return trial;
}

std::optional<dc_capacity::NormalizedCapacity> dc_payload_capacity_history(SessionFeedback& hub) {
  std::optional<dc_capacity::NormalizedCapacity> measured = hub.route_evidence().payload_capacity();
  if (!measured || !hub.ledger_for(measured->key.sid, measured->key.epoch)) return std::nullopt;
  const std::optional<DcRouteIdentity> route = hub.carriers().dc_route();
  const dc_capacity::SourceBinding& on = measured->binding;
  if (!route || *route != DcRouteIdentity{on.a, on.b, on.c}) return std::nullopt;
  // Stricter than wanted(): here a missing or empty predicate fails, and one failing predicate
  // discards the whole measurement. An empty list passes.
  const auto holds = [](const dc_capacity::SharedPredicate& p) { return p && *p && (*p)(); };
  if (!std::ranges::all_of(measured->ones, holds) || !std::ranges::all_of(measured->twos, holds)) return std::nullopt;
  return measured;
}

Service::Service(LaneSetup setup, std::uint64_t incarnation)
    : feedback_(std::move(setup.feedback)),
      ledger_(std::move(setup.ledger)),
      closed_(std::move(setup.closed)),
      clock_(std::move(setup.clock)),
      label_(std::move(setup.label)),
      incarnation_(incarnation),
      sid_(setup.sid),
      epoch_(setup.epoch),
      channel_id_(setup.channel_id) {}

std::shared_ptr<Service> Service::create(LaneSetup setup, std::atomic<std::uint64_t>& next_physical) {
  // Relaxed order is enough: the counter only has to hand each service a different number, and no
  // other data is published through it.
  const std::uint64_t incarnation = next_physical.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Service> service(new Service(std::move(setup), incarnation));
  if (service->feedback_) service->feedback_->carriers().set_dc_recovery(service);
  return service;
}

Instant Service::clock_now() const { return clock_ ? clock_() : rt::now(); }

std::uint64_t Service::reporter_id() const { return feedback_ ? feedback_->context().reporter_id : 0; }

std::size_t Service::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Registration decides which service speaks for the lane: once the carriers hold another handle,
// this one is no longer current. The lane must also be open, video still permitted, and the ledger
// unchanged for the stream and epoch.
bool Service::current() const {
  if (!feedback_ || !ledger_) return false;
  if (feedback_->carriers().dc_recovery().get() != static_cast<const Handle*>(this)) return false;
  if (closed_ && closed_->is_set()) return false;
  if (const VideoPermission permitted = feedback_->video_permission().get(); permitted && !permitted(sid_, epoch_)) {
    return false;
  }
  return feedback_->ledger_for(sid_, epoch_) == ledger_;
}

// Reads the ledger without a null test, so callers ask current() first.
bool Service::settled(const Work& work) const {
  if (!wanted(work.check)) return true;
  return settled_by(work, ledger_->lock().ledger.feedback().delivery_evidence());
}

// Decides from a later reading `e` whether the work was delivered since its snapshot `s`. An
// unchanged serial means no news. The reading must reach the work's fid, and after an owner switch
// its mark must also exceed the mark at the switch: with 40 recorded, 40 does not settle the work
// and 41 can.
bool Service::settled_by(const Work& work, const DeliveryEvidence& e) {
  const DeliveryEvidence& s = work.evidence;
  if (e.serial == s.serial) return false;
  bool g1 = true;
  // The snapshot already showed this very frame in full, so seeing it again proves nothing new.
  // With count 3 in the snapshot, a reading with the same mark needs count 4 or more, and to be
  // full.
  if (s.present && s.fid == work.fid && s.mark == e.mark && s.full) g1 = e.count > s.count && e.full;
  bool g2 = true;
  if (std::holds_alternative<SwitchWithMark>(work.switch_mark)) g2 = s.full && e.full && e.count > s.count;
  const bool past = g1 && g2 && e.present && wrapping_at_or_after(e.fid, work.fid);
  if (std::holds_alternative<NoSwitch>(work.switch_mark)) return past;
  if (const auto* with = std::get_if<SwitchWithMark>(&work.switch_mark)) return past && e.mark && *e.mark > with->mark;
  return false;  // an owner switch with no mark to compare: only the check ends it
}

bool Service::note(std::uint32_t fid, std::uint64_t source_gen, std::optional<std::uint64_t> owner, Instant base,
                   Check check) {
  if (!check || !check()) return false;
  // Read before the work is queued: a delivery that lands in between shows up as a new serial, so
  // the work can still settle on it.
  const DeliveryEvidence snapshot = ledger_->lock().ledger.feedback().delivery_evidence();
  const Instant now = clock_now();
  {
    std::lock_guard lock(mutex_);
    // The first note or poll after a spell of not being current marks when the service became
    // current again. The same `now` becomes this work's noted_at, so exhaust_source does not take
    // the work for an older one.
    if (stamp_pending_) {
      stamp_pending_ = false;
      current_since_ = now;
    }
    // A repeated note is accepted but changes nothing: the queued work keeps its first deadline,
    // evidence and check.
    if (std::ranges::any_of(queue_, [&](const Work& w) { return same_unit(w, fid, source_gen, owner); })) return true;
    if (queue_.size() >= kQueueCap) return false;
    if (owner) {
      // A switch is a change between two known owners; the first owner is none, and a work without
      // an owner leaves last_owner_ alone. Later works carry the same switch_mark_ until the next
      // change.
      if (last_owner_ && *last_owner_ != *owner) {
        switch_mark_ = snapshot.mark ? SwitchMark{SwitchWithMark{*snapshot.mark}} : SwitchMark{SwitchWithoutMark{}};
      }
      last_owner_ = owner;
    }
    if (serials_ == std::numeric_limits<std::uint64_t>::max()) return false;
    ++serials_;
    Work work{.owner = owner,
              .evidence = snapshot,
              .switch_mark = switch_mark_,
              .noted_at = now,
              .deadline = deadline_after(base, kWorkDeadline),
              .check = std::make_shared<const Check>(std::move(check)),
              .serial = serials_,
              .source_gen = source_gen,
              .fid = fid};
    // The anchor is the first work of a run with one owner. For owners 1, 1, 2 the first and third
    // notes set it. anchor_owner_ outlasts the anchor itself, so when the anchor settles, further
    // works of that owner do not start another.
    const bool same_anchor = owner ? (std::holds_alternative<std::uint64_t>(anchor_owner_) &&
                                      std::get<std::uint64_t>(anchor_owner_) == *owner)
                                   : std::holds_alternative<std::nullopt_t>(anchor_owner_);
    if (!same_anchor) {
      anchor_owner_ = owner ? AnchorOwner{*owner} : AnchorOwner{std::nullopt};
      anchor_ = Anchor{work, false};
    }
    latest_ = work;
    earliest_deadline_ = earliest_deadline_ ? std::min(*earliest_deadline_, work.deadline) : work.deadline;
    // Moved last, because the anchor, latest_ and the deadline above are taken from `work`.
    queue_.push_back(std::move(work));
  }
  notify_.notify_one();
  return true;
}

void Service::fail(std::uint32_t fid, std::uint64_t source_gen, std::optional<std::uint64_t> owner) {
  const Instant now = clock_now();
  {
    std::lock_guard lock(mutex_);
    if (!terminal_) {
      const auto it = std::ranges::find_if(queue_, [&](const Work& w) { return same_unit(w, fid, source_gen, owner); });
      // The cutoff is never later than the work's deadline: with a deadline of 80, a failure at 50
      // cuts at 50 and one at 90 cuts at 80. A unit no longer queued, or a terminal already set,
      // leaves things as they are.
      if (it != queue_.end()) terminal_ = Terminal{.work = *it, .cutoff = std::min(it->deadline, now)};
    }
  }
  notify_.notify_one();
}

// Answers kExhaustTaken when a source-exhausted terminal is in place, and kExhaustNothing when
// there is no work from the current spell to end. `claim` only chooses the answer when the latest
// work has another owner or is no longer wanted.
std::uint8_t Service::exhaust_source(std::uint64_t owner, Instant at, Check check, bool claim) {
  if (clock_now() < at || !current() || !check || !check()) return kExhaustRefused;
  Work latest;
  {
    std::lock_guard lock(mutex_);
    if (!latest_) return kExhaustNothing;
    if (current_since_ && latest_->noted_at < *current_since_) return kExhaustNothing;
    latest = *latest_;
  }
  if (latest.owner != owner || !wanted(latest.check)) return claim ? kExhaustNothing : kExhaustRefused;
  auto second = std::make_shared<const Check>(std::move(check));
  {
    std::lock_guard lock(mutex_);
    // The latest work was judged without the lock, so a note may have replaced it meanwhile; the
    // verdict then no longer applies.
    if (!latest_ || latest_->serial != latest.serial) return kExhaustRefused;
    if (!terminal_) {
      terminal_ = Terminal{.work = *latest_, .cutoff = at, .second_check = std::move(second), .source_exhausted = true};
    } else if (!(terminal_->source_exhausted && terminal_->cutoff <= at)) {
      const Instant cutoff = std::min(terminal_->cutoff, at);
      terminal_ =
          Terminal{.work = *latest_, .cutoff = cutoff, .second_check = std::move(second), .source_exhausted = true};
    }
  }
  notify_.notify_one();
  return kExhaustTaken;
}

void Service::settle_queue(Instant now) {
  judged_.clear();
  done_.clear();
  {
    std::lock_guard lock(mutex_);
    if (stamp_pending_) {
      stamp_pending_ = false;
      current_since_ = now;
    }
    for (const Work& w : queue_) judged_.push_back(&w);
  }
  // One reading of the ledger judges every work of this poll. The works are
  // read in place: a deque keeps its elements where they are when a note
  // appends, and nothing but this poll removes them.
  const DeliveryEvidence evidence = ledger_->lock().ledger.feedback().delivery_evidence();
  // The earliest deadline of the works that stay (the first in queue order
  // on a tie) is the next wake-up's, and, once it has come, the terminal's.
  const Work* earliest = nullptr;
  Instant earliest_at{};
  const auto consider = [&](const Work& w) {
    if (!earliest || w.deadline < earliest_at) {
      earliest = &w;
      earliest_at = w.deadline;
    }
  };
  for (const Work* w : judged_) {
    if (settled_by(*w, evidence) || !wanted(w->check)) {
      done_.push_back(w->serial);
    } else {
      consider(*w);
    }
  }
  const std::size_t judged = judged_.size();
  // These pointers must not survive the erase below, which moves or destroys the works they point
  // to.
  judged_.clear();
  const auto is_done = [this](std::uint64_t serial) { return std::ranges::find(done_, serial) != done_.end(); };
  std::lock_guard lock(mutex_);
  // With nothing removed, the earliest judged work is still valid, and only the works appended
  // since have to be weighed.
  if (done_.empty()) {
    // The queue is the works judged and what notes appended since.
    for (std::size_t i = judged; i < queue_.size(); ++i) consider(queue_[i]);
  } else {
    std::erase_if(queue_, [&](const Work& w) { return is_done(w.serial); });
    // Delivery withdraws a terminal set for late or failed delivery, but not one for an exhausted
    // source; terminal_stands judges that one by its checks and owner.
    if (terminal_ && !terminal_->source_exhausted && is_done(terminal_->work.serial)) terminal_.reset();
    if (anchor_ && is_done(anchor_->work.serial)) anchor_.reset();
    // The erase may have moved the work this pointed to, so the search starts again over the whole
    // queue.
    earliest = nullptr;
    for (const Work& w : queue_) consider(w);
  }
  earliest_deadline_ = earliest ? std::optional(earliest_at) : std::nullopt;
  // The cutoff is the deadline, not the time of the poll: a poll at 130 that finds a deadline of
  // 100 cuts at 100, so a late wake-up does not postpone the stop.
  if (!terminal_ && earliest && earliest_at <= now) terminal_ = Terminal{.work = *earliest, .cutoff = earliest_at};
}

bool Service::terminal_stands(const Terminal& t) const {
  if (!current()) return false;
  if (!t.source_exhausted) return !settled(t.work);
  if (!wanted(t.work.check) || !wanted(t.second_check)) return false;
  // Locked only now, because the checks and current() above run without the mutex. A newer owner
  // noted since ends the claim against the old source.
  std::lock_guard lock(mutex_);
  return t.work.owner == last_owner_;
}

bool Service::send_media_lane(const Work& work) const {
  return notify_dc_media_lane(*feedback_, ledger_,
                              MediaLane{.sid = sid_,
                                        .epoch = epoch_,
                                        .label = label_,
                                        .channel_id = channel_id_,
                                        .fid = work.fid,
                                        .source_gen = work.source_gen,
                                        .source_owner = work.owner,
                                        .media_revision = work.serial,
                                        .media_incarnation = incarnation_});
}

bool Service::send_exhausted(const Terminal& t) const {
  const std::uint64_t reporter = feedback_->context().reporter_id;
  std::optional<std::uint64_t> lane_inc;
  std::shared_ptr<dc_repair::Handle> repair = ledger_->lock().ledger.repair_handle();
  if (repair) {
    const dc_repair::Identity id = repair->identity();
    // The repair lane is named only when it belongs to this reporter, epoch and source generation;
    // otherwise the notice goes out without the member.
    if (id.feedback_inc == reporter && id.epoch == epoch_ && id.source_gen == t.work.source_gen) lane_inc = id.lane_inc;
  }
  const Exhausted notice{.source_exhausted = t.source_exhausted,
                         .channel_id = channel_id_,
                         .label = label_,
                         .epoch = epoch_,
                         .source_gen = t.work.source_gen,
                         .fid = t.work.fid,
                         .media_revision = t.work.serial,
                         .media_incarnation = incarnation_,
                         .source_owner = t.work.owner,
                         .lane_inc = lane_inc};
  return feedback_->carriers().queue_notice(dc_recovery_exhausted_json(reporter, notice));
}

// The caller holds mutex_. Serial and cutoff together show whether the stored terminal is still
// the one copied earlier, so that a flag or a reset does not hit a replacement.
bool Service::is_terminal(const Terminal& t) const {
  return terminal_ && terminal_->work.serial == t.work.serial && terminal_->cutoff == t.cutoff;
}

// An exhausted source needs its media-lane notice accepted before the exhausted notice may follow;
// a delivery terminal goes straight to the second. A flag is set only after success, so a refused
// notice is tried again on the next poll.
void Service::announce_terminal(const Terminal& t) {
  const bool media_due = t.source_exhausted && !t.announced;
  const bool media_sent = media_due && send_media_lane(t.work);
  if (!media_due || media_sent) {
    std::lock_guard lock(mutex_);
    if (is_terminal(t)) terminal_->announced = true;
  }
  if ((!media_due || media_sent) && !t.queued && sid_ == 0 && send_exhausted(t)) {
    std::lock_guard lock(mutex_);
    if (is_terminal(t)) terminal_->queued = true;
  }
}

Service::Poll Service::stop_lane(const Terminal& t, Instant now) {
  Terminal seen = t;
  {
    // Polls on two threads may both find the cutoff passed: one closes.
    std::lock_guard lock(mutex_);
    if (stopped_) return Poll{};
    stopped_ = true;
    // `t` was copied before announce_terminal set its flags; the stored terminal gives the log
    // their present values.
    if (is_terminal(t)) seen = *terminal_;
  }
  TAVRIC_INFO("tavric_host::feedback", "DC recovery service triggering physical lane stop", {"reporter", reporter_id()},
              {"sid", sid_}, {"epoch", epoch_}, {"channel_id", channel_id_}, {"channel_label", label_},
              {"incarnation", incarnation_}, {"work_id", seen.work.serial}, {"fid", seen.work.fid},
              {"source_gen", seen.work.source_gen},
              {"source_owner", seen.work.owner ? std::to_string(*seen.work.owner) : std::string("none")},
              {"cause", "terminal-delivery-deadline"},
              {"reason", seen.source_exhausted ? "source-service-exhausted" : "recovery-exhausted"},
              {"terminal_queued", seen.queued}, {"terminal_announced", seen.announced},
              {"original_work_cutoff", stamp_us(seen.work.deadline)}, {"terminal_cutoff", stamp_us(seen.cutoff)},
              {"observed_at", stamp_us(now)}, {"cutoff_precedes_work", seen.cutoff < seen.work.deadline},
              {"work_overdue_ms", overdue_ms(seen.work.deadline, now)},
              {"terminal_overdue_ms", overdue_ms(seen.cutoff, now)});
  if (closed_) closed_->close();
  return Poll{.next = std::nullopt, .stop = true};
}

void Service::announce_anchor(Instant now) {
  std::optional<Work> anchor;
  {
    std::lock_guard lock(mutex_);
    if (terminal_ || !anchor_ || anchor_->announced || now >= anchor_->work.deadline) return;
    anchor = anchor_->work;
  }
  // Run on a copy without the mutex, so a note may set another anchor meanwhile; the serial test
  // below keeps that one unannounced. If the send fails, a later poll tries again until the
  // deadline.
  if (!current() || settled(*anchor) || !send_media_lane(*anchor)) return;
  std::lock_guard lock(mutex_);
  if (anchor_ && anchor_->work.serial == anchor->serial) anchor_->announced = true;
}

Service::Poll Service::next_wake(Instant now) const {
  std::optional<Instant> next;
  {
    std::lock_guard lock(mutex_);
    if (terminal_) {
      next = deadline_after(terminal_->cutoff, kStopAfterCutoff);
    } else {
      next = earliest_deadline_;
    }
  }
  // The cap makes polls recur while work is waiting, so a check that turns false without any
  // notification is still noticed. With no terminal and no deadline there is no timed wake-up.
  if (next) next = std::min(*next, deadline_after(now, kLongestWake));
  return Poll{.next = next, .stop = false};
}

Service::Poll Service::poll(Instant now) {
  std::lock_guard polling(poll_mutex_);
  if (!current()) {
    std::lock_guard lock(mutex_);
    // Nothing noted so far may end a lane this service no longer speaks for. The owner history
    // stays, and the pending stamp makes the next note or current poll begin a new spell.
    queue_.clear();
    earliest_deadline_.reset();
    terminal_.reset();
    anchor_.reset();
    latest_.reset();
    stamp_pending_ = true;
    return Poll{};
  }
  // Settling comes before the terminal is copied, since it can both withdraw one and set one.
  settle_queue(now);
  std::optional<Terminal> t;
  {
    std::lock_guard lock(mutex_);
    t = terminal_;
  }
  if (t && !terminal_stands(*t)) {
    std::lock_guard lock(mutex_);
    if (is_terminal(*t)) terminal_.reset();
    t.reset();
  }
  if (t) {
    // Announced before the stop is considered, so even a poll that arrives past the stop time
    // first tries to tell the viewer why the lane ends.
    announce_terminal(*t);
    if (now >= deadline_after(t->cutoff, kStopAfterCutoff)) return stop_lane(*t, now);
  }
  announce_anchor(now);
  return next_wake(now);
}

}  // namespace tavric_host::feedback::dc_recovery_service

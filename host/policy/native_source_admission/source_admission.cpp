/*
 * Decides whether a source frame may be encoded for the primary works of a stream, and reserves
 * its bytes in all of them or in none. reserve_source fixes the time and the plan, retires a spent
 * grant, may obtain a new one, and picks which budget rule applies. finish then has reserve_all
 * lock, check and commit the works, attaches limits and receipt to the new frames, and compares
 * the plan's revision with the one it started from. The caller gets the reservations, a deferral
 * with a due time and the controls observed, or word that the stream is unmanaged.
 */
#include "host/policy/native_source_admission/source_admission.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/native_source_admission/internal/inline_list.h"
#include "host/policy/native_source_admission/revalidation.h"

namespace tavric_host::native_source_admission {

namespace {

using native_source_work::Encoding;
using native_source_work::SourceFrame;
using native_source_work::State;
using source_plan::AdmissionRestriction;
using O = AdmissionOutcome;

constexpr std::size_t kInsertionSortWorks = 20;
constexpr std::uint32_t kCountingTailFrames = 7;

// Gives nothing when the sum overflows. The callers then fall back on a nearer time, in the end on
// now itself, so an extreme duration cannot produce a wrapped due time.
std::optional<Instant> due_after(Instant at, Duration d) {
  Instant::rep out = 0;
  if (__builtin_add_overflow(at.time_since_epoch().count(), d.count(), &out)) return std::nullopt;
  return Instant(Duration(out));
}

bool open_restriction(AdmissionRestriction r) {
  return r == AdmissionRestriction::Open || r == AdmissionRestriction::EnhancementBlocked;
}

// One blocked service is enough to count the whole plan as blocked; a plan without a service list
// is not.
bool media_blocked(const SourcePlan& plan) {
  if (!plan.services) return false;
  return std::any_of(plan.services->begin(), plan.services->end(), [](const source_plan::ServiceIdentity& s) {
    return s.restriction == AdmissionRestriction::MediaBlocked;
  });
}

// Leaves the token's second member out; granted() compares that itself. Owners are compared by
// pointer.
bool same_token(const source_plan::Token& a, const source_plan::Token& b) {
  return a.owner == b.owner && a.ids == b.ids;
}

// Grant charges the limits of the plan's revalidation grant, Plan runs on the plan's recovery
// while no base is offered, and Service uses the work's published service with the plan's caps.
// reserve_source prefers them in the order Grant, Plan, Service.
enum class Mode : std::uint8_t { Grant, Plan, Service };

// The claim a reservation may bind as a work's bootstrap claim.
struct ClaimDeadline {
  Instant deadline{};
  std::shared_ptr<const void> owner;
  // Taken from the grant token's second member or from the first recovery handle, and null when
  // there are no handles.
  std::shared_ptr<const void> sender;
};

// Everything the reservation reads, fixed before any work is locked. Built
// member by member: the decision runs on every primary frame, and filling a
// record of this size with zeros first costs more than the rest of it.
struct Inputs {
  Inputs(AdmissionPorts& ports, std::uint32_t sid, std::uint64_t source, const Budget& budget, const SourcePlan& plan,
         const SelectionLink* selection, Mode mode, bool token_current, const std::vector<WorkCap>* caps,
         std::optional<Instant> capped_deadline, std::optional<ClaimDeadline> claim, Instant now)
      : ports(ports),
        sid(sid),
        source(source),
        budget(budget),
        plan(plan),
        selection(selection),
        mode(mode),
        token_current(token_current),
        caps(caps),
        capped_deadline(capped_deadline),
        claim(std::move(claim)),
        now(now) {}
  AdmissionPorts& ports;
  std::uint32_t sid;
  std::uint64_t source;
  Budget budget;
  // Refers to the plan inside Context, so c.plan must not be replaced once Inputs has been built.
  const SourcePlan& plan;
  const SelectionLink* selection;
  Mode mode;
  bool token_current;
  // The network plan's caps; none when the plan's budget lists none.
  const std::vector<WorkCap>* caps;
  // Read by quote_service alone. It is the end of a marker that contains now, set when the plan is
  // capped and holds no grant.
  std::optional<Instant> capped_deadline;
  std::optional<ClaimDeadline> claim;
  Instant now;
};

// One work's entry, built while every work is locked.
struct Entry {
  // Points into the caller's works list, which therefore has to stay unchanged while entries
  // exist.
  const Work* work = nullptr;
  native_source_work::pushback::Pushback pushback = native_source_work::pushback::Pushback::off();
  std::uint64_t cost = 0;
  std::uint64_t total_after = 0;
  std::uint32_t open_after = 0;
  std::uint32_t frames_after = 0;
  // Set in Plan mode for a work without a video allowance; commit_locked then stores the claim in
  // the work.
  bool bind_claim = false;
};

struct Refusal {
  explicit Refusal(O code, std::optional<Instant> due = std::nullopt, bool wake_notifiers = false)
      : code(code), due(due), wake_notifiers(wake_notifiers) {}
  O code = O::Refused;
  // When a better moment to retry is known it goes here; without one, finish waits the budget's
  // normal recheck time.
  std::optional<Instant> due;
  bool wake_notifiers = false;
};

const native_source_work::RecoveryLimit* grant_limit(const SourcePlan& plan,
                                                     const ladder_alloc::network::NativeVideoAllowance& allowance) {
  if (!plan.native_revalidation || !plan.native_revalidation->limits) return nullptr;
  for (const auto& limit : *plan.native_revalidation->limits) {
    // The root is the key between grant and work. A work whose allowance has another root gets no
    // limit, and quote_grant reports that as stale.
    if (limit.allowance.root == allowance.root) return &limit;
  }
  return nullptr;
}

using QuoteResult = std::expected<Quote, O>;

// Takes the snapshot by value because it lowers the encoder rate in it before quoting; the work's
// own state is untouched.
QuoteResult quote_grant(const Inputs& in, native_source_work::Snapshot s) {
  if (!in.plan.native_revalidation || !s.video_allowance) return std::unexpected(O::MissingService);
  const auto* limit = grant_limit(in.plan, s.video_allowance->allowance);
  if (limit == nullptr) return std::unexpected(O::Stale);
  // Every refusal of the recovery limit's own check reads as a stale grant.
  const auto maximum = limit->checked_maximum(s, in.now);
  if (!maximum) return std::unexpected(O::Stale);
  if (!s.source_service) return std::unexpected(O::MissingService);
  // The frame is sized at the lowest of four rates, so a service published at 5 Mbit/s under a 3
  // Mbit/s grant is quoted at 3.
  s.source_service->encoder_bps =
      std::min({s.source_service->encoder_bps, limit->original_rate_bps,
                std::uint64_t{s.video_allowance->allowance.ip_bps}, s.video_allowance->rate_ceiling_bps});
  auto quote = in.budget.quote_observed_capped(s, in.now, false, 0, std::nullopt);
  if (!quote) return quote;
  const std::uint64_t committed = limit->committed->load(std::memory_order_acquire);
  // Bytes already committed may have passed the maximum, in which case nothing is left; a plain
  // subtraction would wrap. With a maximum of 67'500 and 60'001 committed, 7'499 remain, and a
  // quantum of 7'500 is refused.
  const std::uint64_t left = *maximum > committed ? *maximum - committed : 0;
  if (left < quote->quantum) return std::unexpected(O::OverCeiling);
  // check_work compares the total before this frame with the ceiling, so room for the frame is
  // taken off here: 67'500 - 7'500 allows a total of up to 60'000. The test above ensures that the
  // maximum is at least one quantum.
  quote->ceiling = std::min(quote->ceiling, *maximum - quote->quantum);
  return quote;
}

bool allowance_in_plan(const SourcePlan& plan, const ladder_alloc::network::NativeVideoAllowance& a) {
  if (!plan.services) return false;
  return std::any_of(plan.services->begin(), plan.services->end(), [&](const source_plan::ServiceIdentity& svc) {
    return !svc.trial_key && svc.envelope && open_restriction(svc.restriction) && svc.timeline == a.root &&
           envelope_matches(*svc.envelope, a);
  });
}

// The counterpart of allowance_in_plan: here the service must have no envelope. Once the plan
// gives that timeline an envelope, a configured allowance no longer carries the frame.
bool configured_in_plan(const SourcePlan& plan, const ladder_alloc::network::ConfiguredVideoAllowance& a) {
  if (!plan.services) return false;
  return std::any_of(plan.services->begin(), plan.services->end(), [&](const source_plan::ServiceIdentity& svc) {
    return !svc.trial_key && !svc.envelope && open_restriction(svc.restriction) && svc.timeline == a.root;
  });
}

QuoteResult quote_plan(const Inputs& in, native_source_work::Snapshot s) {
  if (!in.plan.recovery) return std::unexpected(O::MissingService);
  // The deadline is exclusive: at exactly that instant the recovery is already stale.
  if (in.now >= in.plan.recovery->deadline) return std::unexpected(O::Stale);
  std::uint64_t rate = 0;
  // A video allowance takes precedence, and if it is stale the frame is refused without trying the
  // configured allocation.
  if (s.video_allowance) {
    const auto& a = s.video_allowance->allowance;
    // The allowance's own timeline learns why it no longer carries the frame.
    if (!ladder_alloc::network::is_live(a.live)) {
      native_recovery_timeline::record(a.root, 38, 130, {1});
    } else if (!a.scope_current()) {
      native_recovery_timeline::record(a.root, 38, 130, {2});
    }
    // The records above just note a reason; this test is what refuses.
    if (a.sid != in.sid || !a.current(in.now) || !allowance_in_plan(in.plan, a)) return std::unexpected(O::Stale);
    rate = s.video_allowance->current_video_ip_bps();
  } else if (s.configured_allocation) {
    const auto& a = s.configured_allocation->allowance;
    // An allowance without a fence has nothing that could go out of date and counts as current.
    const bool fence_current = !a.fence || a.fence->current();
    if (a.sid != in.sid || !ladder_alloc::network::is_live(a.live) || !fence_current ||
        !configured_in_plan(in.plan, a)) {
      return std::unexpected(O::Stale);
    }
    rate = std::min(a.ceiling_ip_bps, a.ip_bps);
  } else {
    return std::unexpected(O::MissingService);
  }
  if (!s.source_service) return std::unexpected(O::MissingService);
  // Replaces the published encoder rate outright, upwards as well as downwards, whereas
  // quote_grant can only lower it.
  s.source_service->encoder_bps = rate;
  return in.budget.quote_observed_capped(s, in.now, false, 0, std::nullopt);
}

// A null caps pointer means uncapped, while a list that lacks this work caps it at 0. Those two
// must stay distinct.
QuoteResult quote_service(const Inputs& in, const Work& work, const native_source_work::Snapshot& s) {
  if (!in.caps) return in.budget.quote_observed_capped(s, in.now, false, 0, in.capped_deadline);
  std::optional<std::uint64_t> cap;
  for (const auto& [w, c] : *in.caps) {
    // A work listed more than once gets its smallest cap: 500 and 300 give 300.
    if (w.same(work)) cap = cap ? std::min(*cap, c) : c;
  }
  return in.budget.quote_observed_capped(s, in.now, true, cap.value_or(0), in.capped_deadline);
}

// Compares owner and sender by pointer and ignores the deadline, so the same claim with a moved
// deadline still matches.
bool same_claim(const native_source_work::BootstrapClaim& bound, const ClaimDeadline& claim) {
  return bound.owner_state == claim.owner && bound.deadline_sender == claim.sender;
}

// Steps of one locked work; nothing is written.
std::expected<Entry, Refusal> check_work(const Inputs& in, const Work& work) {
  // Reads the state without locking; reserve_all holds the lock of every work around this call.
  const State& state = work.state_unlocked();
  if (state.closed) return std::unexpected(Refusal{O::Refused});
  const auto s = native_source_work::Snapshot::of(state);
  if (s.dependency_limit && !in.token_current) {
    // For kind 2 the tail and the unsent frames together may reach 7: a tail of 5 passes with 2
    // unsent frames and fails with 3. The count is tested before the subtraction, which is
    // unsigned and would otherwise wrap.
    const bool passes = s.loss_tail_kind == 1 || (s.loss_tail_kind == 2 && s.loss_tail_count <= kCountingTailFrames &&
                                                  s.unsent_frames <= kCountingTailFrames - s.loss_tail_count);
    if (!passes) return std::unexpected(Refusal{O::DependencyLimit, std::nullopt, true});
  }
  QuoteResult quote = in.mode == Mode::Grant  ? quote_grant(in, s)
                      : in.mode == Mode::Plan ? quote_plan(in, s)
                                              : quote_service(in, work, s);
  if (!quote) {
    Refusal r{quote.error()};
    if (r.code == O::PushbackHold && s.last_admitted_at) {
      // A frame held by pushback can go once the pushback interval since the last admission has
      // passed, so that time is returned in place of the general recheck.
      r.due = due_after(*s.last_admitted_at, s.pushback.interval(in.budget.frame_interval));
    }
    return std::unexpected(r);
  }
  const bool over = s.total > quote->ceiling;
  Entry e;
  e.work = &work;
  e.pushback = s.pushback;
  e.cost = quote->quantum;
  // Such a work runs on its configured allocation and needs a claim to bind. The clock is read
  // afresh, as waiting for the locks may have outlasted the deadline since in.now.
  if (in.mode == Mode::Plan && !s.video_allowance) {
    const O code = over ? O::OverCeiling : O::Refused;
    const auto now = in.ports.now();
    if (!in.claim || now >= in.claim->deadline) return std::unexpected(Refusal{code});
    // A work already bound to this same claim may go on; one bound to a different claim may not be
    // taken over.
    if (s.bootstrap_claim && !same_claim(*s.bootstrap_claim, *in.claim)) return std::unexpected(Refusal{code});
    e.bind_claim = true;
  }
  const O code = over ? O::OverCeiling : O::Refused;
  if (quote->quantum == 0 || over) return std::unexpected(Refusal{code});
  const auto total = native_source_work::checked_add(s.total, quote->quantum);
  // Refuses a frame whose bytes or counts no longer fit their types, so the additions below cannot
  // wrap.
  if (!total || s.open_encodings == UINT32_MAX || s.unsent_frames == UINT32_MAX) return std::unexpected(Refusal{code});
  e.total_after = *total;
  e.open_after = s.open_encodings + 1;
  e.frames_after = s.unsent_frames + 1;
  return e;
}

using internal::InlineList;

// Two calls over the same works hand them to MultiLock in the same order, however their own lists
// are arranged. Sorting also brings duplicates together, which reserve_all relies on to find them.
void sort_by_address(std::span<const Work*> order) {
  const auto less = [](const Work* a, const Work* b) { return a->address() < b->address(); };
  if (order.size() <= kInsertionSortWorks) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
    }
  } else {
    std::sort(order.begin(), order.end(), less);
  }
}

struct Reservation {
  explicit Reservation(std::size_t works) : revisions(works), allocators(works) {}
  std::vector<Encoding> encodings;  // in the works list's order
  // When this is set by reserve_all, encodings is still empty, because nothing is reserved until
  // every work has passed.
  std::optional<Refusal> refusal;
  InlineList<std::uint64_t> revisions;
  // The committed works' diagnostic allocators, read under their locks.
  InlineList<std::uint64_t> allocators;
  // The last examined work's figures, for the receipt.
  std::uint64_t last_total = 0;
  std::uint32_t last_open_encodings = 0;
};

void commit_locked(const Inputs& in, const Entry& e) {
  State& s = e.work->state_unlocked();
  // A claim bound earlier is kept. The casts drop const because the stored claim holds plain void
  // pointers.
  if (e.bind_claim && !s.bootstrap_claim && in.claim) {
    s.bootstrap_claim = native_source_work::BootstrapClaim{std::const_pointer_cast<void>(in.claim->owner),
                                                           std::const_pointer_cast<void>(in.claim->sender)};
  }
  // This is the time from which check_work measures the next pushback interval.
  s.last_admitted_at = in.now;
}

// Locks every work, checks each and commits all or none.
Reservation reserve_all(const Inputs& in, const std::vector<Work>& works) {
  Reservation out(works.size());
  InlineList<const Work*> order(works.size());
  for (const auto& w : works) order.push_back(&w);
  sort_by_address(order.span());
  for (std::size_t i = 1; i < order.size(); ++i) {
    // A work listed twice is refused before any locking: the list A, B, A sorts to A, A, B and the
    // neighbours match. No lock is held yet, so the revisions are read through control_revision.
    if (order[i]->address() == order[i - 1]->address()) {
      for (const auto& w : works) out.revisions.push_back(control_revision(w));
      out.refusal = Refusal{O::Refused};
      return out;
    }
  }
  InlineList<Entry> entries(order.size());
  {
    // The locks last until the end of this block, across both the checks and the commits, so no
    // total can change between the two.
    native_source_work::MultiLock lock(order.span());
    // The revisions a deferral from here on waits past, read with every
    // work held, so none can move between the read and the checks.
    for (const auto& w : works) out.revisions.push_back(w.state_unlocked().control_revision);
    for (const Work* w : order.span()) {
      // The first refusal ends the loop. Nothing has been written to any work so far, so there is
      // nothing to undo.
      auto entry = check_work(in, *w);
      out.last_total = w->state_unlocked().total;
      out.last_open_encodings = w->state_unlocked().open_encodings;
      if (!entry) {
        out.refusal = entry.error();
        return out;
      }
      entries.push_back(*entry);
    }
    // The deadline may have passed while the works were being checked. This is the last point at
    // which refusing leaves every work untouched, and it covers the grant's claim as well.
    if (in.claim && in.ports.now() >= in.claim->deadline) {
      out.refusal = Refusal{O::Refused};
      return out;
    }
    // Committed in the works list's order, which is the order of the result.
    out.encodings.reserve(works.size());
    for (const auto& w : works) {
      const auto list = entries.span();
      // Entries are in address order, not list order, hence the search. It finds a match because
      // each listed work got an entry above.
      const Entry& e = *std::find_if(list.begin(), list.end(), [&](const Entry& x) { return x.work->same(w); });
      commit_locked(in, e);
      State& s = e.work->state_unlocked();
      if (s.diagnostic_allocator) out.allocators.push_back(*s.diagnostic_allocator);
      auto frame = SourceFrame::make_locked(*e.work, s);
      out.encodings.push_back(Encoding::reserve_locked(*e.work, s, e.cost, e.pushback, std::move(frame)));
    }
  }
  return out;
}

// Gives each reservation's frame its grant limit and receipt; a failure
// returns every reservation.
std::optional<O> bind_frames(const Inputs& in, std::vector<Encoding>& encodings, const Receipt& receipt) {
  // The locks are released by now, so each work's allowance is read again and its limit checked
  // again before the frame is tied to it.
  if (in.mode == Mode::Grant) {
    for (auto& e : encodings) {
      const auto s = e.work()->snapshot();
      const auto* limit = s.video_allowance ? grant_limit(in.plan, s.video_allowance->allowance) : nullptr;
      if (limit == nullptr || !limit->checked_maximum(s, in.now)) return O::Stale;
      e.source_frame()->set_recovery_limit(*limit);
    }
  }
  if (!receipt) return std::nullopt;
  const auto ledger_receipt = receipt->ledger_receipt();
  for (auto& e : encodings) {
    if (!e.source_frame()->set_native_receipt(ledger_receipt)) return O::Refused;
  }
  return std::nullopt;
}

Deferred deferred(Instant now, Duration recheck, ControlObservation controls) {
  return Deferred{Deferral{due_after(now, recheck).value_or(now), std::move(controls)}};
}

struct Context {
  const std::shared_ptr<AdmissionPorts>& ports_handle;
  AdmissionPorts& ports;
  std::uint32_t sid;
  std::uint64_t source;
  // A reference to the caller's handle: finish resets it on a refusal and moves it out on success.
  SelectionHandle& selection;
  Receipt receipt;
  // Read once and used throughout, apart from the claim deadline checks, which ask the clock
  // again.
  Instant now;
  // Read again after a grant is retired or adopted, since either can change the plan.
  std::optional<SourcePlan> plan;
};

void record(const Context& c, PlanObservationKind kind) {
  record_source_plan(c.receipt, kind, c.plan, c.selection.get(), c.now);
}

// The claim of the selection whose receipt the stream's recovery owner made.
std::optional<SourceClaim> owned_claim(const Context& c) {
  if (!c.selection) return std::nullopt;
  auto claim = c.selection->native_source_claim(c.source);
  if (!claim || !claim->receipt) return std::nullopt;
  const auto owner = claim->receipt->owner();
  // A missing owner is rejected by itself; otherwise it would equal a missing recovery owner and
  // the claim would pass as owned.
  if (!owner || owner != c.ports.recovery_owner(c.sid)) return std::nullopt;
  return claim;
}

void retire_grant(Context& c) {
  if (!c.plan || !c.plan->native_revalidation) return;
  const auto claim = owned_claim(c);
  if (!claim) return;
  const ReceiptFacts facts = claim->receipt->facts();
  // A settled or presented claim is spent, so its grant goes at once. For any other claim the
  // ports decide whether the grant expired unused, and the plan is read again only if they retired
  // it.
  if (facts.settled || facts.presented_at) {
    c.ports.retire_native_grant_of_spent_claim(c.sid, c.source);
    c.plan = c.ports.source_plan(c.sid);
  } else if (c.ports.retire_unused_expired_native_grant(c.sid, c.source, c.now)) {
    c.plan = c.ports.source_plan(c.sid);
  }
}

bool full_source(const Context& c) {
  if (!c.plan || media_blocked(*c.plan) || !c.plan->recovery) return false;
  const auto& recovery = *c.plan->recovery;
  if (recovery.deadline <= c.now) return false;
  // Tests the pointer, then the callable in it, and calls it last; calling an empty function would
  // throw.
  if (!recovery.gate || !*recovery.gate || !(*recovery.gate)()) return false;
  return c.selection && c.selection->full_source_admission(c.source, recovery);
}

bool granted(const Context& c) {
  if (!c.plan || !c.plan->native_revalidation) return false;
  const auto& grant = *c.plan->native_revalidation;
  const auto claim = owned_claim(c);
  // The second member is compared here because same_token leaves it out.
  if (!claim || !same_token(claim->token, grant.token) || claim->token.second != grant.token.second) return false;
  // A grant without a limits list still selects Grant mode, where grant_limit finds nothing and
  // the frame is refused as stale.
  if (!grant.limits) return true;
  // One limit whose sending time is over ends the grant for all works, which fits a reservation
  // made for all or none.
  return std::none_of(grant.limits->begin(), grant.limits->end(),
                      [&](const native_source_work::RecoveryLimit& l) { return l.send_until <= c.now; });
}

std::optional<ClaimDeadline> claim_deadline(const SourcePlan& plan, Mode mode) {
  if (mode == Mode::Grant) {
    // Needs no check for a missing grant, as Grant mode is chosen only after granted() has seen
    // one.
    const auto& grant = *plan.native_revalidation;
    if (!grant.token.owner || !grant.limits || grant.limits->empty()) return std::nullopt;
    Instant earliest = grant.limits->front().send_until;
    // The claim lasts as long as its shortest limit: with ends 200 ms and 250 ms away it is over
    // in 200.
    for (const auto& l : *grant.limits) earliest = std::min(earliest, l.send_until);
    return ClaimDeadline{earliest, grant.token.owner, grant.token.second};
  }
  if (mode == Mode::Plan && plan.recovery) {
    const auto& r = *plan.recovery;
    return ClaimDeadline{r.deadline, r.owner, r.handles.empty() ? nullptr : r.handles.front()};
  }
  return std::nullopt;
}

// Expects c.plan to be set, which reserve_source ensures by deferring earlier without one.
Admission finish(Context& c, const Inputs& in, const std::vector<Work>& works,
                 std::optional<ControlObservation::PlanPart> plan_part) {
  const std::optional<std::uint64_t> revision = plan_part ? std::optional(plan_part->revision) : std::nullopt;
  Reservation r = reserve_all(in, works);
  if (!r.refusal) {
    if (const auto code = bind_frames(in, r.encodings, c.receipt)) {
      // Dropping the encodings gives up every reservation, so a failure in one frame leaves none
      // of the works charged.
      r.encodings.clear();
      r.refusal = Refusal{*code};
    }
  }
  const O code = r.refusal ? r.refusal->code : O::Reserved;
  // Counts the result of the reservation itself. A plan change found further down defers the call
  // but does not alter this count.
  c.ports.outcomes().count(static_cast<std::uint8_t>(code));
  if (c.receipt) {
    SourceObservation o{PlanObservationKind::Outcome,
                        source_plan_observation(*c.plan, c.selection.get()),
                        c.now,
                        static_cast<std::uint8_t>(code),
                        r.last_total,
                        r.last_open_encodings};
    c.receipt->source_observation(o);
  }
  const Duration recheck = in.budget.recheck;
  // Uses the revisions read during the reservation, not newer ones, so a control that moved since
  // then still shows as changed to whoever waits on the deferral.
  const auto observed = [&] { return ControlObservation::of(works, r.revisions.span(), plan_part, c.ports_handle); };
  if (r.refusal) {
    if (r.refusal->wake_notifiers) {
      for (const auto& w : works) w.notify().notify_one();
    }
    c.selection.reset();
    // If the plan moved meanwhile, the refusal was judged against an old one. Its own due time is
    // dropped and the normal recheck applies.
    if (c.ports.source_plan_revision(c.sid) != revision) {
      record(c, PlanObservationKind::Changed);
      return {deferred(c.now, recheck, observed()), nullptr};
    }
    const Instant due = r.refusal->due.value_or(due_after(c.now, recheck).value_or(c.now));
    return {Deferred{Deferral{due, observed()}}, nullptr};
  }
  // Each result is built in place: the decision runs on every primary frame.
  SelectionHandle selection = std::move(c.selection);
  // The locks cover the works but not the plan, so its revision is compared again before the
  // reservations are handed out.
  if (c.ports.source_plan_revision(c.sid) != revision) {
    r.encodings.clear();  // drops the reservations first
    record(c, PlanObservationKind::Changed);
    selection.reset();
    return {deferred(c.now, recheck, observed()), nullptr};
  }
  // The allocators were collected under the locks and are recorded here, after release.
  for (const std::uint64_t allocator : r.allocators.span()) {
    native_recovery_timeline::record(allocator, 8, 23, {c.sid, c.source});
  }
  c.ports.note_source_admitted(c.sid, c.source);
  return {Reserved{std::move(r.encodings)}, std::move(selection)};
}

}  // namespace

Admission reserve_source(const std::shared_ptr<AdmissionPorts>& ports, std::uint32_t sid, std::uint64_t source,
                         Duration frame_interval, SelectionHandle selection) {
  AdmissionPorts& p = *ports;
  const std::vector<Work> works = bounded_primary_owners(p, sid);
  // Taken before the selection can be reset or moved, so finish can still report to the receipt.
  Receipt receipt = selection ? selection->diagnostic_receipt() : nullptr;
  Context c{ports, p, sid, source, selection, std::move(receipt), p.now(), p.source_plan(sid)};
  if (works.empty() && !(c.plan && has_trial(*c.plan))) {
    record(c, PlanObservationKind::Unmanaged);
    return {Unmanaged{}, std::move(selection)};
  }
  record(c, PlanObservationKind::Start);
  const Budget budget = Budget::source(frame_interval);
  // Comes before the request for a new grant, so that a spent one is not still in the plan when
  // native_revalidation looks at it.
  retire_grant(c);
  if (c.plan && selection &&
      native_revalidation(budget, p, works, sid, source, *c.plan, *selection, c.now, p.denials())) {
    c.plan = p.source_plan(sid);
  }
  // Taken after the last reading of the plan; this is the revision that finish compares with.
  const std::optional<std::uint64_t> revision = c.plan ? std::optional(c.plan->revision) : std::nullopt;
  const auto plan_part = c.plan ? std::optional(ControlObservation::PlanPart{sid, *revision}) : std::nullopt;
  // The observation a deferral before the reservation carries; the plan
  // alone decides those, so it is taken only when one is needed.
  const auto controls = [&] { return ControlObservation::capture(works, plan_part, ports); };
  const bool full = full_source(c);
  const bool grant = granted(c);
  if (!c.plan || c.plan->source != source) {
    record(c, PlanObservationKind::Refused);
    return {deferred(c.now, budget.recheck, controls()), nullptr};
  }
  const std::uint32_t base = c.plan->base_for_admission(c.now);
  if (!grant && base == 0 && !full) {
    record(c, PlanObservationKind::Refused);
    return {deferred(c.now, budget.recheck, controls()), nullptr};
  }
  // Reached when the plan has a trial but there are no works. With nothing to reserve, comparing
  // the revision once more does the job that finish does otherwise.
  if (works.empty()) {
    const auto again = p.source_plan_revision(sid);
    if (again && *again == *revision) {
      p.note_source_admitted(sid, source);
      return {Unmanaged{}, std::move(selection)};
    }
    record(c, PlanObservationKind::Changed);
    return {deferred(c.now, budget.recheck, controls()), nullptr};
  }
  std::vector<WorkCap> caps;
  const bool capped = c.plan->budget.kind != source_plan::Budget::Kind::LegacyBaseOnly;
  if (capped) caps = p.primary_source_caps(base);
  std::optional<Instant> capped_deadline;
  if (capped && !c.plan->native_revalidation && c.plan->marker && c.plan->marker->contains(c.now)) {
    capped_deadline = c.plan->marker->end;
  }
  // An offered base wins over full recovery: with a base of 2'000'000 and full set, the mode is
  // Service. Plan mode needs a base of 0.
  const Mode mode = grant ? Mode::Grant : (full && base == 0) ? Mode::Plan : Mode::Service;
  const bool token_current = c.receipt && selection && !selection->excluded() && selection->token_current();
  const Inputs in(p, sid, source, budget, *c.plan, selection.get(), mode, token_current, capped ? &caps : nullptr,
                  capped_deadline, claim_deadline(*c.plan, mode), c.now);
  return finish(c, in, works, plan_part);
}

std::chrono::microseconds estimated_frame_interval(std::uint32_t fps_cap) noexcept {
  // A cap of 0 stands for no cap and counts as 60, and higher caps stop at 120. The division
  // truncates: 0 gives 16'666 microseconds and 144 gives 8'333.
  const std::uint32_t fps = fps_cap == 0 ? 60 : std::min<std::uint32_t>(fps_cap, 120);
  return std::chrono::microseconds(1'000'000 / fps);
}

}  // namespace tavric_host::native_source_admission

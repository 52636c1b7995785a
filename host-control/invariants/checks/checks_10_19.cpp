/*
 * Compares the host state with itself and, when a snapshot is given, with the runtime's books of
 * fences, tasks, timers, slots and outcome targets. A check gathers what the state claims to own,
 * tests the rules that need nothing else, then matches those claims against the snapshot, often in
 * both directions so that neither side holds an entry the other lacks. The checks keep no state
 * between calls and return at their first broken rule, so the order of tests inside one decides
 * which sentence is reported. Several later steps lean on earlier ones, for example on duplicates
 * having been ruled out or on lists being sorted.
 */
#include "host-control/invariants/checks/checks.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "host-control/invariants/checks/check_support.h"

namespace tavric_host_control::invariants {

using namespace check_support;  // this module's own helpers

// ---- 10-19 --------------------------------------------------------------------------------

Finding check_10_fence_ordering(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_10_fence_ordering";
  const auto& cached = state.input_fence;
  // With a snapshot, the cached projection must first match the last committed one in controller,
  // epoch and routes; only then is it compared with the model. Without one, the check goes
  // straight to the recompute below.
  if (snapshot != nullptr) {
    const auto& committed = snapshot->committed_input_projection;
    if (!cached) {
      // Having no cached projection is legal only while nothing has been committed and no session
      // exists.
      if (committed) return violation(10, kCheck, "cached input projection was never committed");
      if (!state.sessions.empty()) return violation(10, kCheck, "input projection absent after admission");
      return std::nullopt;
    }
    if (!committed || committed->controller != cached->controller || committed->epoch != cached->authority_epoch ||
        !same_routes(committed->aimable, cached->aimable)) {
      return violation(10, kCheck, "cached input projection was never committed");
    }
    // A halting runtime must have a cache with no controller and no routes. The return skips the
    // recompute, since the state may still name a controller and aimable streams that an emptied
    // cache would not match.
    if (snapshot->halting) {
      if (cached->controller || !cached->aimable.empty()) {
        return violation(10, kCheck, "a halted runtime's cache is not the terminal form");
      }
      return std::nullopt;
    }
  } else if (!cached) {
    if (!state.sessions.empty()) return violation(10, kCheck, "input projection absent after admission");
    return std::nullopt;
  }
  const auto recomputed = aimable_routes(state);
  // Outside a transfer the cache must match exactly: same epoch, same controller, same routes.
  if (!state.control.is_transferring()) {
    if (cached->authority_epoch != state.control.authority_epoch) {
      return violation(10, kCheck, "cached fence epoch behind the authority");
    }
    // When control is vacant the expected holder is empty, so a cache that still names a
    // controller fails here.
    const std::optional<ids::SessionId> holder = state.control.is_stable() ? state.control.controller : std::nullopt;
    if (cached->controller != holder) return violation(10, kCheck, "cached fence controller disagrees");
    if (!same_routes(cached->aimable, recomputed)) {
      return violation(10, kCheck, "cached admissible set diverges from the recompute");
    }
    return std::nullopt;
  }
  // During a transfer the cache may lag but not lead. With the authority at epoch 8, a cached 7 or
  // 8 passes and a cached 9 fails. The cached controller is not compared in this phase.
  if (cached->authority_epoch > state.control.authority_epoch) {
    return violation(10, kCheck, "cached fence epoch ahead of the authority");
  }
  // Mid-transfer the cached routes need only be a subset of the recomputed ones. Given a recompute
  // of stream 2 at generation 5 and stream 4 at generation 1, a cache holding just stream 2 at 5
  // passes, while stream 2 at 4 fails. The binary search needs the recomputed routes in stream id
  // order.
  for (const auto& [sid, generation] : cached->aimable) {
    const auto found = std::lower_bound(recomputed.begin(), recomputed.end(), sid,
                                        [](const auto& entry, ids::StreamId s) { return entry.first < s; });
    if (found == recomputed.end() || found->first != sid || found->second != generation) {
      return violation(10, kCheck, "a non-admissible route still cached mid-transfer");
    }
  }
  return std::nullopt;
}

Finding check_11_controller_liveness(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_11_controller_liveness";
  const auto& control = state.control;
  if (control.is_vacant()) return std::nullopt;
  if (control.is_stable()) {
    // A stable control without a controller id maps to end(), so it fails the same way as an id
    // with no session record.
    const auto found = control.controller ? state.sessions.find(*control.controller) : state.sessions.end();
    if (found == state.sessions.end() || !found->second.is_live() || !found->second.visible) {
      return violation(11, kCheck, "stable controller not live and visible");
    }
    return std::nullopt;
  }
  // A transfer that has not chosen a destination has nobody whose liveness could be tested.
  if (!control.desired) return std::nullopt;
  const auto found = state.sessions.find(*control.desired);
  if (found != state.sessions.end() && found->second.visible && found->second.is_live()) return std::nullopt;
  // A desired controller may still be activating, provided it is visible. The state alone cannot
  // show that the activation is really under way, so the snapshot must supply the proof: a Pending
  // fence, a registered task and, in the grant stage, a binding.
  if (found != state.sessions.end() && found->second.visible && found->second.phase == SessionPhase::Activating) {
    if (snapshot == nullptr) return std::nullopt;
    if (fence_of(snapshot, found->first) != IngressFence::Pending) {
      return violation(11, kCheck, "activating desired controller without its Pending fence");
    }
    if (!has_task(snapshot, found->second.task)) {
      return violation(11, kCheck, "activating desired controller without its registered task");
    }
    const auto* grant = std::get_if<model::host::GrantStage>(&control.stage);
    // The binding rule applies only in the grant stage and only if the snapshot carries the
    // bindings; otherwise the fence and the task are enough.
    if (grant != nullptr && snapshot->admission_grant_bindings) {
      const auto& record = found->second;
      // The binding has to match on every part. One left from an earlier incarnation, task, epoch
      // or grant revision does not count, and if control has no transfer id nothing can match,
      // which is reported as a missing binding.
      const auto bound = [&](const AdmissionGrantBinding& b) {
        return b.session == found->first && b.incarnation == record.incarnation && b.task == record.task &&
               control.transfer && b.transfer == std::pair(*control.transfer, control.authority_epoch) &&
               b.grant == std::pair(grant->effect, grant->revision);
      };
      const auto& bindings = *snapshot->admission_grant_bindings;
      if (std::none_of(bindings.begin(), bindings.end(), bound)) {
        return violation(11, kCheck, "activating desired controller without its admission grant binding");
      }
    }
    return std::nullopt;
  }
  return violation(11, kCheck, "desired controller not live and visible");
}

Finding check_12_transfer_agreement(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_12_transfer_agreement";
  const auto& control = state.control;
  if (!control.is_transferring()) return std::nullopt;
  // The grant stage keeps one route revision, the one its grant carries,
  // so the stage and its grant cannot disagree about it.
  if (const auto* grant = std::get_if<model::host::GrantStage>(&control.stage)) {
    // A grant may be older than the transfer but not newer. With the authority at epoch 7, a grant
    // of epoch 6 may name any controller, one of epoch 7 must name the desired controller, and one
    // of epoch 8 fails.
    if (grant->epoch > control.authority_epoch)
      return violation(12, kCheck, "grant snapshot epoch ahead of the transfer");
    if (grant->epoch == control.authority_epoch && control.desired != grant->controller) {
      return violation(12, kCheck, "current-epoch grant naming a controller other than the desired");
    }
  }
  // The timer rules are meaningful only if the snapshot's deadline books were filled in; without
  // them a missing timer proves nothing.
  if (snapshot == nullptr || !snapshot->deadline_books_gathered) return std::nullopt;
  const bool timed = std::any_of(snapshot->timers.begin(), snapshot->timers.end(),
                                 [&](const auto& timer) { return timer.first == control.deadline; });
  const bool staged = !std::holds_alternative<std::monostate>(control.stage) || control.desired.has_value();
  // Once a destination or a stage is set, a running timer is required, and an entry among the
  // elapsed deadlines does not stand in for it.
  if (staged && !timed) return violation(12, kCheck, "a destination or grant stage without its live renewed timer");
  // A transfer with neither destination nor stage may outlive its timer, as long as the deadline
  // is recorded as elapsed. Check 14 makes the same exception.
  if (!staged && !timed && !snapshot->elapsed_deadlines.contains(control.deadline)) {
    return violation(12, kCheck, "transfer timeout without a supervised timer");
  }
  return std::nullopt;
}

// Focus must name an existing stream row whatever the session's phase, and this holds without a
// snapshot. The fence rule applies only to live focused sessions.
Finding check_13_feedback_binding(const HostState& state, Snapshot snapshot) {
  // Built on the first focused Live session that needs it.
  std::optional<FirstFences> fences;
  for (const auto& [session, record] : state.sessions) {
    if (!record.focus) continue;
    if (!state.streams.contains(*record.focus)) {
      return violation(13, "check_13_feedback_binding", "focus names an absent row");
    }
    if (snapshot == nullptr || !record.is_live()) continue;
    if (!fences) fences.emplace(snapshot);
    const auto fence = find_fence(fences->get(), session);
    // While the runtime is halting, fences may already be Revoked although the records still say
    // live, so Revoked is accepted then and only then.
    if (fence != IngressFence::Open && !(snapshot->halting && fence == IngressFence::Revoked)) {
      return violation(13, "check_13_feedback_binding", "a live focused session without an Open fence");
    }
  }
  return std::nullopt;
}

// Matches deadlines in both directions: a stored deadline needs its one timer under the right
// owner, and a timer needs a stored deadline or a release in progress.
Finding check_14_deadline_ownership(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_14_deadline_ownership";
  const auto owned = state_deadlines(state);
  std::vector<ids::DeadlineId> ids;
  ids.reserve(owned.size());
  for (const auto& d : owned) ids.push_back(d.deadline);
  // This must come before the timer matching: with duplicates ruled out, a deadline has a single
  // owner to compare its timer with.
  if (dup(ids)) return violation(14, kCheck, "one deadline stored by two owners");
  if (snapshot == nullptr || !snapshot->deadline_books_gathered) return std::nullopt;
  for (const auto& d : owned) {
    // The whole timer list is walked so that a second timer for the same id is noticed. The owner
    // pointer ends on the last match and stays null when there is none, so it may be read only
    // after the count is known to be one.
    std::size_t timers = 0;
    const effect::DeadlineOwner* owner = nullptr;
    for (const auto& [id, timer_owner] : snapshot->timers) {
      if (id == d.deadline) {
        ++timers;
        owner = &timer_owner;
      }
    }
    if (timers > 1) return violation(14, kCheck, "one deadline with two supervised timers");
    if (timers == 1 && !(*owner == d.owner)) return violation(14, kCheck, "a supervised timer with the wrong owner");
    if (timers == 0) {
      // The one deadline allowed to lack a timer is that of a control transfer which has no
      // destination and no stage and whose deadline is listed as elapsed.
      const bool fired_transfer = std::holds_alternative<effect::owner::ControlTransfer>(d.owner) &&
                                  !state.control.desired &&
                                  std::holds_alternative<std::monostate>(state.control.stage) &&
                                  snapshot->elapsed_deadlines.contains(d.deadline);
      if (!fired_transfer) return violation(14, kCheck, "a stored deadline without its timer");
    }
  }
  // The reverse direction looks up timers by binary search, which needs this sorted copy. A timer
  // whose deadline the state no longer stores is accepted while that deadline is listed as
  // releasing.
  std::vector<ids::DeadlineId> stored = ids;
  std::sort(stored.begin(), stored.end());
  for (const auto& [id, owner] : snapshot->timers) {
    if (!std::binary_search(stored.begin(), stored.end(), id) && !snapshot->releasing_deadlines.contains(id)) {
      return violation(14, kCheck, "an orphan supervised timer");
    }
  }
  return std::nullopt;
}

Finding check_15_stop_completeness(const HostState& state, Snapshot) {
  const auto& stopping = state.stop.stopping;
  if (!stopping) return std::nullopt;
  // Streams a stop still waits for must have rows; an id whose row is gone has to leave the
  // pending set too. The snapshot is not needed here.
  for (const auto sid : stopping->pending) {
    if (!state.streams.contains(sid)) {
      return violation(15, "check_15_stop_completeness", "stop pending names an absent row");
    }
  }
  if (stopping->waiters.size() > model::policy::StopWaiters::kCapacity) {
    return violation(15, "check_15_stop_completeness", "stop waiters exceed the pre-reserved bound");
  }
  return std::nullopt;
}

Finding check_16_no_unrequested_capture(const HostState& state, Snapshot) {
  const auto primary = state.streams.find(ids::StreamId{0});
  // The rule covers stream 0 only, and only in its starting phase with an attempt recorded. An
  // attempt equal to the demand revision passes; attempt 5 against demand 4 fails.
  if (primary != state.streams.end() && as<ph::PrimaryStarting>(primary->second) != nullptr &&
      state.bootstrap_attempt && *state.bootstrap_attempt > state.demand_revision) {
    return violation(16, "check_16_no_unrequested_capture", "a primary attempt above the demand watermark");
  }
  return std::nullopt;
}

// Slots are conserved, tasks match records one to one, and fences follow phases. Tasks and fences
// may also exist without a record if a reserved admission accounts for them.
Finding check_17_session_custody(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_17_session_custody";
  // One walk over the session records; the rules below read this copy.
  struct Facts {
    ids::SessionId session;
    ids::SessionTaskLease task;
    SessionPhase phase;
  };
  // Kept in the order the sessions are walked. The two forward merges with the fences below depend
  // on that being ascending session order.
  std::vector<Facts> facts;
  facts.reserve(state.sessions.size());
  std::vector<ids::SessionTaskLease> tasks;
  tasks.reserve(state.sessions.size());
  for (const auto& [session, record] : state.sessions) {
    facts.push_back({session, record.task, record.phase});
    tasks.push_back(record.task);
  }
  // Sorting puts equal leases next to each other for the duplicate test and prepares the list for
  // the comparison and binary search further down. The test before it spares the sort when the
  // order is already right.
  if (!std::is_sorted(tasks.begin(), tasks.end())) std::sort(tasks.begin(), tasks.end());
  if (std::adjacent_find(tasks.begin(), tasks.end()) != tasks.end()) {
    return violation(17, kCheck, "one task lease owned by two records");
  }
  if (snapshot == nullptr) return std::nullopt;
  // A session slot is either used by a record, free or held, and the three must add up to 64. For
  // example, 10 records, 52 free and 2 held pass; a total of 63 means a slot was lost, and 65 that
  // one was counted twice.
  if (facts.size() + snapshot->session_slots_free + snapshot->session_slots_held != 64) {
    return violation(17, kCheck, "session slots not conserved");
  }
  const Sorted sorted_tasks(snapshot->task_leases, std::less<>{});
  const auto& registered = sorted_tasks.get();
  // Usually the registered tasks are exactly the records' own: then each
  // record has its one task and each task its record, with no searching.
  const bool one_to_one = registered == tasks;
  const FirstFences fences(snapshot);
  // This position only moves forward, so records and fences are matched in a single pass instead
  // of one search per record.
  auto fence_at = fences.begin();
  for (const auto& fact : facts) {  // in session order
    if (!one_to_one) {
      // The width of the range is the number of registrations: zero means the task is missing, two
      // that it was registered twice.
      const auto [from, to] = std::equal_range(registered.begin(), registered.end(), fact.task);
      if (to - from != 1) return violation(17, kCheck, "a record without exactly one registered task");
    }
    while (fence_at != fences.end() && fence_at->first < fact.session) ++fence_at;
    const std::optional<IngressFence> fence =
        fence_at != fences.end() && fence_at->first == fact.session ? std::optional(fence_at->second) : std::nullopt;
    // A phase other than Activating or Live expects Revoked.
    const IngressFence expected = fact.phase == SessionPhase::Activating ? IngressFence::Pending
                                  : fact.phase == SessionPhase::Live     ? IngressFence::Open
                                                                         : IngressFence::Revoked;
    // The fence may be revoked ahead of the phase. A Live record with a Revoked fence passes if
    // its session is listed as revoked or the runtime is halting; a record with no fence entry
    // fails in either case.
    const bool revoked_ok =
        fence == IngressFence::Revoked && (snapshot->revoked_sessions.contains(fact.session) || snapshot->halting);
    if (fence != expected && !revoked_ok)
      return violation(17, kCheck, "ingress fence disagrees with the session phase");
  }
  // A reserved admission is a pair of session and task. The task rule below matches on its second
  // half and the fence rule on its first.
  auto reserved = [&](auto match) {
    return std::any_of(snapshot->reserved_admissions.begin(), snapshot->reserved_admissions.end(), match);
  };
  // With a one-to-one match there can be no stray task, so the loop runs over an empty span.
  for (const auto task : one_to_one ? std::span<const ids::SessionTaskLease>{} : std::span(registered)) {
    if (!std::binary_search(tasks.begin(), tasks.end(), task) &&
        !reserved([&](const auto& admission) { return admission.second == task; })) {
      return violation(17, kCheck, "a registered task without its record");
    }
  }
  // The same merge in the other direction, looking for fences whose session has no record.
  auto fact = facts.begin();  // both in session order
  for (const auto& [session, fence] : fences) {
    while (fact != facts.end() && fact->session < session) ++fact;
    const bool has_record = fact != facts.end() && fact->session == session;
    // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): a structured binding captured by reference is set
    if (!has_record && !reserved([&](const auto& admission) { return admission.first == session; })) {
      return violation(17, kCheck, "an ingress fence without its session");
    }
  }
  // Check 11 demands a binding for an activating desired controller in the grant stage; this rule
  // is the other side, and forbids bindings that remain once the session is gone or has left
  // Activating.
  if (snapshot->admission_grant_bindings) {
    for (const auto& binding : *snapshot->admission_grant_bindings) {
      const auto found = state.sessions.find(binding.session);
      if (found == state.sessions.end() || found->second.phase != SessionPhase::Activating) {
        return violation(17, kCheck, "an admission grant binding outside its window");
      }
    }
  }
  return std::nullopt;
}

Finding check_18_baseline_conservation(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_18_baseline_conservation";
  // Counts the effect slots that sessions keep in their dirty delivery. They belong to the
  // optional budget, and the sum below would come up short without them.
  std::size_t parked = 0;
  for (const auto& [session, record] : state.sessions) {
    if (!record.dirty_delivery || !record.dirty_delivery->slot) continue;
    // This is tested without a snapshot, and it is what allows the lifecycle sum below to have no
    // term for parked slots.
    if (record.dirty_delivery->slot->effect_class == model::resources::EffectClass::Lifecycle) {
      return violation(18, kCheck, "parked dirty custody owns a lifecycle permit");
    }
    ++parked;
  }
  if (snapshot == nullptr) return std::nullopt;
  std::size_t optional_records = 0;
  std::size_t lifecycle_records = 0;
  for (const auto& record : snapshot->effect_records) (record.optional ? optional_records : lifecycle_records)++;
  // An optional slot is in one place at a time: parked with a session, used by an effect record,
  // free, or held with or without a cell. A total under the budget means a lost slot, one above it
  // a slot counted twice.
  if (parked + optional_records + snapshot->optional_free + snapshot->optional_held_with_cell +
          snapshot->optional_held_without_cell !=
      model::resources::EffectBudget::kOptionalSlots) {
    return violation(18, kCheck, "optional slots not conserved");
  }
  if (lifecycle_records + snapshot->lifecycle_free + snapshot->lifecycle_held_with_cell +
          snapshot->lifecycle_held_without_cell !=
      model::resources::EffectBudget::kLifecycleSlots) {
    return violation(18, kCheck, "lifecycle slots not conserved");
  }
  return std::nullopt;
}

namespace {

// The six rules one turn's resolutions keep, by turn.
struct ResolutionTexts {
  std::string_view reply_unregistered;
  std::string_view reply_unpaired;
  std::string_view off_registration;
  std::string_view off_pairing;
  std::string_view receipt_unregistered;
  std::string_view receipt_off_acceptance;
};
// The sentences are matched to the fields by position, so both tables must keep the order of the
// struct's fields.
constexpr ResolutionTexts kFatalTurn{
    "a FatalTurn reply without exactly one registration",     "a FatalTurn reply without its pairing",
    "a FatalTurn resolution diverging from its registration", "a FatalTurn resolution diverging from its pairing",
    "a FatalTurn receipt without exactly one registration",   "a FatalTurn receipt diverging from its acceptance"};
constexpr ResolutionTexts kServicingTurn{"a servicing-turn reply without exactly one registration",
                                         "a servicing-turn reply without its pairing",
                                         "a servicing-turn resolution diverging from its registration",
                                         "a servicing-turn resolution diverging from its pairing",
                                         "a servicing-turn receipt without exactly one registration",
                                         "a servicing-turn receipt diverging from its acceptance"};

// Whether an answer of this kind answers a reply registered with this class
// (3 and 4 are the reply book's host stop and admission classes).
bool answers_class(TurnResolution::Answer answer, std::uint8_t reply_class) {
  using Answer = TurnResolution::Answer;
  switch (answer) {
    case Answer::HostStop: return reply_class == 3;
    case Answer::Admission: return reply_class == 4;
    // The other answers are not tied to a single class, so any class up to kSubscriptionClass is
    // accepted for them.
    default: return reply_class <= kSubscriptionClass;
  }
}

// A reply is tested for registration, then pairing, class and operation; a receipt for
// registration, then kind. The caller supplies the pairing lookup, which returns null when there
// is none.
template <typename PairingOf>
Finding check_turn_resolutions(const CustodyInvariantSnapshot& snapshot, const std::set<ids::ReplyTarget>& replies,
                               const std::set<ids::ReceiptTarget>& receipts, const PairingOf& pairing_of) {
  constexpr std::string_view kCheck = "check_19_outcome_custody";
  using Answer = TurnResolution::Answer;
  for (const auto& resolution : snapshot.turn_resolutions) {
    const ResolutionTexts& texts = resolution.fatal ? kFatalTurn : kServicingTurn;
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&resolution.target)) {
      if (!replies.contains(*reply)) return violation(19, kCheck, texts.reply_unregistered);
      const ReplyPairing* pairing = pairing_of(*reply);
      if (pairing == nullptr) return violation(19, kCheck, texts.reply_unpaired);
      // A pairing that does not know its class cannot contradict the answer, so the test is
      // skipped.
      if (pairing->reply_class && !answers_class(resolution.answer, *pairing->reply_class)) {
        return violation(19, kCheck, texts.off_registration);
      }
      // The operation is compared only if the resolution carries one; a pairing without an
      // operation then counts as diverging.
      if (resolution.op && pairing->op != resolution.op) return violation(19, kCheck, texts.off_pairing);
      continue;
    }
    const auto receipt = std::get<ids::ReceiptTarget>(resolution.target);
    if (!receipts.contains(receipt)) return violation(19, kCheck, texts.receipt_unregistered);
    const bool catalog = snapshot.catalog_receipts.contains(receipt);
    // A Catalog answer must go to a receipt listed as a catalog one and a Decided answer to one
    // that is not. Other answers are not restricted.
    if ((resolution.answer == Answer::Catalog && !catalog) || (resolution.answer == Answer::Decided && catalog)) {
      return violation(19, kCheck, texts.receipt_off_acceptance);
    }
  }
  return std::nullopt;
}

// Owners that carry an operation, with the reply they owe.
struct OpOwner {
  ids::ReplyTarget reply;
  // Points at the owner's operation id instead of copying it, so that id must outlive the list of
  // owners.
  const ids::ClientOperationId* op;
  // Left empty when the owner names no session, in which case the pairing's session is not
  // compared.
  std::optional<ids::SessionId> session;
  std::optional<std::uint8_t> reply_class;  // the book's class of the command that owes it, when known
};

// Each reply target is paired once, and an op-carrying owner's pairing names
// its operation, session and class (`pairings` in reply order).
Finding check_op_pairings(const std::vector<ReplyPairing>& pairings, const std::vector<OpOwner>& owners) {
  constexpr std::string_view kCheck = "check_19_outcome_custody";
  // Comparing neighbours is enough because the pairings are in reply order; an empty or
  // single-entry list passes.
  for (std::size_t i = 1; i < pairings.size(); ++i) {
    if (pairings[i].reply == pairings[i - 1].reply) return violation(19, kCheck, "one reply target paired twice");
  }
  for (const auto& owner : owners) {
    const auto found = std::lower_bound(pairings.begin(), pairings.end(), owner.reply,
                                        [](const ReplyPairing& p, ids::ReplyTarget t) { return p.reply < t; });
    if (found == pairings.end() || found->reply != owner.reply) {
      return violation(19, kCheck, "a live reply target without its op pairing");
    }
    if (!found->op) return violation(19, kCheck, "an incomplete op pairing for an op-carrying owner");
    if (*found->op != owner.op->value()) return violation(19, kCheck, "an op pairing with the wrong operation");
    if (owner.session && found->session != owner.session) {
      return violation(19, kCheck, "an op pairing with the wrong session");
    }
    // The class is compared only when both sides know it, whereas a missing operation in the
    // pairing is already an error above.
    if (found->reply_class && owner.reply_class && *found->reply_class != *owner.reply_class) {
      return violation(19, kCheck, "an op pairing with the wrong reply class");
    }
  }
  return std::nullopt;
}

}  // namespace

// Collects the reply and receipt targets the state owes, then requires that a registered target
// has exactly one owner and that a target the state owns is registered. The pairings, the turn's
// resolutions and the outcome slots are tested after that.
Finding check_19_outcome_custody(const HostState& state, Snapshot snapshot) {
  constexpr std::string_view kCheck = "check_19_outcome_custody";
  std::vector<command::CommandOutcomeTarget> owned;
  std::size_t remove_waiters = 0;
  std::vector<OpOwner> op_owners;
  // Every owed outcome counts as owned, but only a reply that carries an operation also needs a
  // pairing.
  auto owe = [&owned, &op_owners](const std::optional<model::stream::OwedOutcome>& outcome,
                                  std::optional<std::uint8_t> reply_class) {
    if (!outcome) return;
    owned.push_back(outcome->target);
    const auto* reply = std::get_if<ids::ReplyTarget>(&outcome->target);
    if (reply != nullptr && outcome->op) op_owners.push_back({*reply, &*outcome->op, std::nullopt, reply_class});
  };
  std::vector<ids::ReceiptTarget> catalog_receipts;  // answered with a catalog
  for (const auto& [op, pending] : state.catalog_operations) {
    if (!pending.outcome) continue;
    owned.push_back(*pending.outcome);
    if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&*pending.outcome)) catalog_receipts.push_back(*receipt);
  }
  for (const auto& [sid, row] : state.streams) {
    visit_phase(row, [&](const auto& phase) {
      using Phase = std::decay_t<decltype(phase)>;
      // A start's outcome answers an AddStream, the rest a SwapStream.
      constexpr bool kAdds = std::is_same_v<Phase, ph::PendingStart> || std::is_same_v<Phase, ph::CancellingStart>;
      // Owners are found by member name at compile time. A new phase with a member called outcome,
      // queued, selection or waiters is counted without further change, while one that keeps a
      // target under another name would go unseen here.
      if constexpr (requires { phase.outcome; }) owe(phase.outcome, kAdds ? kAddOrRemoveClass : kSwapOrFocusClass);
      if constexpr (requires { phase.queued; }) {
        if (phase.queued) owe(phase.queued->outcome, kSwapOrFocusClass);
      }
      if constexpr (requires { phase.selection; }) {
        // No class is given for a selection's receipt, so if it turns out to be a reply its
        // pairing's class is not compared.
        if (phase.selection) owe(phase.selection->receipt, std::nullopt);
      }
      if constexpr (requires { phase.waiters; }) {
        for (const auto& waiter : phase.waiters.waiters()) {
          owned.push_back(waiter.target);
          ++remove_waiters;
        }
      }
    });
  }
  for (const auto& [session, record] : state.sessions) {
    if (record.pending_subscription && record.pending_subscription->reply) {
      owned.push_back(*record.pending_subscription->reply);
      op_owners.push_back(
          {*record.pending_subscription->reply, &record.pending_subscription->op, session, kSubscriptionClass});
    }
    // The admission reply counts as owned by the state only during Activating. It is not added to
    // the operation owners, so no pairing is demanded for it.
    if (record.phase == SessionPhase::Activating && record.admission_reply) owned.push_back(*record.admission_reply);
  }
  if (state.stop.stopping) {
    for (ids::ReplyTarget waiter : state.stop.stopping->waiters.targets()) owned.push_back(waiter);
  }
  // Tested on the list before it becomes a set, because the set would silently merge the
  // duplicates.
  if (dup(owned)) return violation(19, kCheck, "one outcome target in two owner positions");
  // One session may wait on several Removes: only the stable controller
  // removes, and a Remove of a row already stopping joins that stop's waiters,
  // so two of them from one session are the reducers' own state; the bound
  // is on them all.
  if (remove_waiters > 64) return violation(19, kCheck, "RemoveWaiters exceeds the global bound");
  if (snapshot == nullptr) return std::nullopt;
  // After the halt transfer the state must owe nothing; a target still found here would have been
  // left behind.
  if (snapshot->halt_transferred && !owned.empty()) {
    return violation(19, kCheck, "a state-owned outcome survived the halt transfer");
  }
  const std::set<command::CommandOutcomeTarget> state_owned(owned.begin(), owned.end());
  // The turn in service owns what it formed until a resolution answers it.
  const auto& formation = snapshot->formation;
  // Counts how many of three places claim a target: the state, the runtime and the turn in
  // service. The turn counts only while it owns the target and is unresolved. The result must be
  // 1: a target in both the state's and the runtime's sets gives 2 and is reported as having two
  // owners.
  auto owners = [&](const command::CommandOutcomeTarget& target, bool runtime_owned) {
    const bool servicing =
        formation && formation->servicing_owned && !formation->resolved && formation->target == target;
    return static_cast<int>(state_owned.contains(target)) + static_cast<int>(runtime_owned) +
           static_cast<int>(servicing);
  };
  for (const auto target : snapshot->live_replies) {
    const int count = owners(target, snapshot->runtime_owned_replies.contains(target));
    if (count == 0) return violation(19, kCheck, "a live registration without its owner");
    if (count > 1) return violation(19, kCheck, "a live registration with two owners");
  }
  for (const auto target : snapshot->live_receipts) {
    const int count = owners(target, snapshot->runtime_owned_receipts.contains(target));
    if (count == 0) return violation(19, kCheck, "a live registration without its owner");
    if (count > 1) return violation(19, kCheck, "a live registration with two owners");
  }
  const std::set<ids::ReplyTarget> replies(snapshot->live_replies.begin(), snapshot->live_replies.end());
  const std::set<ids::ReceiptTarget> receipts(snapshot->live_receipts.begin(), snapshot->live_receipts.end());
  // The reverse direction: a target the state still owes but nobody registered could not be found
  // by walking the live registrations.
  for (const auto& target : state_owned) {
    const bool registered = std::visit(
        [&](const auto& t) {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, ids::ReplyTarget>) {
            return replies.contains(t);
          } else {
            return receipts.contains(t);
          }
        },
        target);
    if (!registered) return violation(19, kCheck, "a state-owned target without its registration");
  }
  // A registered reply of an owner that carries an operation is paired with
  // that operation (and the owner's session, when it names one).
  const auto& pairings = snapshot->reply_pairings;
  const auto pairing_of = [&pairings](ids::ReplyTarget target) -> const ReplyPairing* {
    // The search relies on the pairings being in reply order and returns a pointer into the
    // snapshot, not a copy.
    const auto found = std::lower_bound(pairings.begin(), pairings.end(), target,
                                        [](const ReplyPairing& p, ids::ReplyTarget t) { return p.reply < t; });
    return found != pairings.end() && found->reply == target ? &*found : nullptr;
  };
  // Runs before the resolutions are tested because it rules out a reply paired twice, which makes
  // the lookup used there unambiguous.
  if (auto found = check_op_pairings(pairings, op_owners)) return found;
  if (auto found = check_turn_resolutions(*snapshot, replies, receipts, pairing_of)) return found;
  std::sort(catalog_receipts.begin(), catalog_receipts.end());
  return check_outcome_slots(*snapshot, state_owned, catalog_receipts);
}

}  // namespace tavric_host_control::invariants

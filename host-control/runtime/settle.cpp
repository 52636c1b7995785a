/*
 * Takes a committed turn's decision to its outputs, or withholds it. dispose_committed applies the
 * decision's changes to books and fences and stages it; settle_turn then publishes a custody
 * snapshot and either releases the staged list or journals why not and suppresses it. A release
 * keeps one order: receipts, publications, replies, effects, retirement, then pending activations.
 * The gather methods fill the snapshot from the state, the books and the supervisor, so that the
 * check suite can compare the three. A violation found there or in the preflight halts the engine
 * and closes the gates. BookOutlets passes the outputs on to the books and to optional callbacks.
 */
#include "host-control/runtime/settle.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

#include "host-control/actor/consequences.h"
#include "host-control/fault/fault.h"
#include "host-control/handles/fence_open.h"
#include "host-control/invariants/checks/check_support.h"
#include "host-control/invariants/checks/checks.h"
#include "host-control/runtime/release.h"
#include "platform/log/log.h"

namespace tavric_host_control::runtime {

namespace {

// The last return takes whatever is neither a microsecond count nor a backwards clock, so an
// alternative added to Measured would be journaled as a poisoned clock without a compile error.
journal::Measured to_journal(const Measured& measured) {
  if (const auto* micros = std::get_if<Micros>(&measured)) return journal::measured::Micros{micros->value};
  if (std::holds_alternative<ClockWentBackwards>(measured)) return journal::measured::ClockWentBackwards{};
  return journal::measured::ClockPoisoned{};
}

// The findings built here share invariant number 19, so only the check and detail texts tell them
// apart. Both are copied into strings, and the views need not outlive the call.
invariants::Violation custody_violation(std::string_view check, std::string_view detail) {
  return invariants::Violation{19, std::string(check), std::string(detail)};
}

// A refusal that carries no reason goes out with a default Refusal rather than failing. Committed
// leaves the switch by break, so the final return serves it and also any value outside the enum.
handles::CommitAck ack_of(const outcome::ReceiptOutcome& outcome) {
  switch (outcome.kind) {
    case outcome::ReceiptOutcome::Kind::Refused:
      return handles::DecidedIntent::refused(outcome.refusal.value_or(outcome::Refusal{}));
    case outcome::ReceiptOutcome::Kind::Completed: return handles::DecidedIntent::completed();
    case outcome::ReceiptOutcome::Kind::Committed: break;
  }
  return handles::DecidedIntent::committed();
}

constexpr std::string_view kCrossCustody = "cross-custody capture";

}  // namespace

// Reads the targets and ids out of the decisions while they are whole. settle_turn must build the
// plan before it moves the effects into the dispatch queue and before fire_receipts erases
// withheld catalog deliveries; a plan made later would be read from stripped decisions.
RetirementPlan RetirementPlan::of(const std::vector<StagedDecision>& decisions) {
  RetirementPlan plan;
  for (const auto& staged : decisions) {
    for (const auto& reply : staged.decision.replies) plan.replies.push_back(reply.first);
  }
  for (const auto& owed : release::receipts_of(decisions)) {
    // std::get throws on a target of another kind, so this relies on receipts_of yielding receipt
    // targets only.
    plan.receipts.push_back(std::get<ids::ReceiptTarget>(owed.target));
  }
  for (const auto& staged : decisions) {
    for (const auto& effect : staged.decision.effects) {
      // An effect that schedules a deadline enters the plan twice, by its deadline here and by its
      // id in the loop below: three effects, one of them a ScheduleDeadline, give one deadline and
      // three effects.
      if (const auto* deadline = std::get_if<effect::request::ScheduleDeadline>(&effect.request)) {
        plan.deadlines.push_back(deadline->deadline);
      }
    }
  }
  for (const auto& staged : decisions) {
    for (const auto& effect : staged.decision.effects) plan.effects.push_back(effect.id);
  }
  return plan;
}

Settler::Settler(SettlerParts parts) : parts_(std::move(parts)) {}

// ---- journal ----------------------------------------------------------------------------

journal::TurnCounts Settler::turn_counts() const {
  const auto& state = *parts_.state;
  const auto& budget = *parts_.budget;
  journal::TurnCounts counts;
  counts.sessions = state.sessions.size();
  counts.streams = state.streams.size();
  counts.optional_free = budget.pool(model::resources::EffectClass::Optional).free_count();
  counts.lifecycle_free = budget.pool(model::resources::EffectClass::Lifecycle).free_count();
  counts.result_cells_free = budget.cells().free_count();
  // Held at zero when more permits are in use than the capacity allows: capacity 4 with 5 in use
  // gives 0, not a negative or wrapped count.
  counts.secondary_permits_free =
      state.secondary_capacity > state.secondary_in_use ? state.secondary_capacity - state.secondary_in_use : 0;
  // Adds two kinds of work: catalog operations, and sessions with a pending subscription. Two
  // operations and three such sessions give 5.
  counts.single_flight = state.catalog_operations.size();
  for (const auto& [id, session] : state.sessions) {
    if (session.pending_subscription) ++counts.single_flight;
  }
  // Without a supervisor the slot, owned task and ready cell counts keep the defaults of
  // TurnCounts.
  if (parts_.supervisor != nullptr) {
    counts.session_slots_free = parts_.supervisor->free_session_slots();
    counts.owned_tasks = parts_.supervisor->effects().size();
    for (const auto& [id, record] : parts_.supervisor->effects()) {
      if (record.completion) ++counts.result_cells_ready;
    }
  }
  return counts;
}

// Three values come from the state, the last from the input fence as it stands. A decision
// journaled during disposal, before its runtime commits are applied, therefore shows the fence's
// earlier revision, while a staged one is journaled after its own advance.
journal::PolicyEpochs Settler::policy_epochs() const {
  const auto& state = *parts_.state;
  return journal::PolicyEpochs{state.stop.epoch, state.secure_epoch, state.control.authority_epoch,
                               parts_.books->input_fence->observe().revision};
}

// The authority a decision's effects go out under: a session command's
// session as it stands now, an admission's new session, else the host's
// lifecycle.
std::vector<journal::DispatchSummary> Settler::dispatch_summaries(const journal::JournalSeed& seed,
                                                                  const outcome::Decision& decision) const {
  // One summary is worked out and copied once per effect, so the result matches decision.effects
  // index by index, which capture_settlement relies on. A session that is no longer in the state
  // leaves the summary at its defaults.
  journal::DispatchSummary dispatch;
  const auto& command = seed.command;
  const bool session_command = command.family == journal::CommandFamily::Session;
  // An admission is known by its family and by this exact kind text. If the text changed where the
  // command is named, its effects would silently be journaled with the default summary.
  const bool admission = command.family == journal::CommandFamily::Lifecycle && command.kind == "AdmitSession";
  if ((session_command || admission) && command.session) {
    const auto found = parts_.state->sessions.find(*command.session);
    if (found != parts_.state->sessions.end()) {
      dispatch.kind =
          session_command ? journal::DispatchKind::SessionCurrent : journal::DispatchKind::AdmissionActivation;
      dispatch.session = command.session;
      dispatch.task = found->second.task;
      dispatch.authorization_revision = found->second.authorization_revision;
    }
  }
  return std::vector<journal::DispatchSummary>(decision.effects.size(), dispatch);
}

// For decisions that disposal ends without staging them: failed state checks, reducer fatals and
// shutdown. Staged decisions go through append_turn instead. Revision, epochs and counts are read
// at the time of the call, and without a ring nothing is recorded.
void Settler::journal_one(const journal::JournalSeed& seed, const outcome::Decision& decision, const Measured& reduce,
                          journal::JournalDisposition disposition) {
  if (parts_.ring == nullptr) return;
  const auto dispatches = dispatch_summaries(seed, decision);
  parts_.ring->append(seed.finalize(decision, std::move(disposition), to_journal(reduce),
                                    parts_.state->workspace_revision, policy_epochs(), turn_counts(), dispatches));
}

void Settler::append_turn(const journal::JournalDisposition& disposition) {
  if (parts_.ring == nullptr) return;
  // Read once for the whole batch, so the records of one settlement agree with each other on
  // counts and epochs.
  const auto counts = turn_counts();
  const auto policy = policy_epochs();
  std::vector<journal::DecisionRecord> records;
  for (auto& staged : staged_.decisions) {
    // The seed marks a decision as not yet journaled. It is copied out and cleared below, so
    // another call skips this decision instead of recording it a second time.
    if (!staged.seed) continue;
    auto seed = *staged.seed;
    staged.seed.reset();
    const auto dispatches = dispatch_summaries(seed, staged.decision);
    records.push_back(seed.finalize(staged.decision, disposition, to_journal(staged.reduce_time),
                                    parts_.state->workspace_revision, policy, counts, dispatches));
  }
  for (auto& record : records) parts_.ring->append(std::move(record));
}

// The join and the removal of a session task can come in different decisions and in either order,
// so each is kept as a mark and the books are retired only when both are there. If the callback
// answers "not yet", both marks stay and a later call can still finish the job.
bool Settler::retire_root_if_settled(ids::SessionTaskLease task) {
  if (!joined_.contains(task) || !removed_joined_.contains(task)) return false;
  std::optional<ids::NotificationSourceId> transport;
  if (remove_joined_session_) {
    const auto answer = remove_joined_session_(task);
    if (!answer) return false;  // not yet
    transport = *answer;
  }
  // Both marks go before the books are retired, so a repeated call for the same lease stops at the
  // first test and cannot retire the books twice.
  joined_.erase(task);
  removed_joined_.erase(task);
  parts_.books->retire_session_books(task, transport);
  return true;
}

// Fills the settlement sections without changing the settler. Lists that grow by push_back are
// cleared first, so a capture object can be filled again without keeping older rows.
void Settler::capture_settlement(journal::dump::DiagnosticCapture& capture) const {
  namespace dump = journal::dump;
  if (parts_.ring != nullptr) journal::dump::copy_journal(*parts_.ring, capture);
  capture.as_of.sequence = parts_.engine->last_sequence();
  auto& sections = capture.sections;
  sections.violations = violations_;
  sections.counts = turn_counts();
  sections.staged.suppressed = staged_.suppressed;
  sections.staged.effects.clear();
  for (const auto& staged : staged_.decisions) {
    std::vector<journal::DispatchSummary> dispatches;
    // append_turn clears the seed once a decision is journaled. From then on the dispatch list is
    // empty and the index test below gives each effect a default summary instead of reading past
    // the end.
    if (staged.seed) dispatches = dispatch_summaries(*staged.seed, staged.decision);
    for (std::size_t i = 0; i < staged.decision.effects.size(); ++i) {
      sections.staged.effects.push_back(journal::EffectSummary::of(
          staged.decision.effects[i], i < dispatches.size() ? dispatches[i] : journal::DispatchSummary{}));
    }
  }
  sections.releasing.reset();
  if (release_phase_) {
    dump::ReleasingTurnProjection releasing;
    switch (*release_phase_) {
      case ReleasePhase::Held: releasing.phase = dump::ReleasePhaseTag::Held; break;
      case ReleasePhase::OutputsReleased: releasing.phase = dump::ReleasePhaseTag::OutputsReleased; break;
      case ReleasePhase::Dispatching: releasing.phase = dump::ReleasePhaseTag::Dispatching; break;
      case ReleasePhase::RetirementPending: releasing.phase = dump::ReleasePhaseTag::RetirementPending; break;
    }
    const auto plan = RetirementPlan::of(staged_.decisions);
    releasing.retirement_replies = plan.replies.size();
    releasing.retirement_receipts = plan.receipts.size();
    releasing.retirement_deadlines = plan.deadlines.size();
    releasing.retirement_effects = plan.effects.size();
    sections.releasing = std::move(releasing);
  }
  sections.targets.fatal_turn.clear();
  // A fatal decision is never put on the staged list, so the targets it still has to answer are
  // listed here, each with a label for the kind of answer.
  if (fatal_turn_) {
    const auto& fatal = fatal_turn_->decision;
    for (const auto& reply : fatal.replies) sections.targets.fatal_turn.push_back({reply.first, "fatal turn reply"});
    for (const auto& receipt : fatal.receipts) {
      sections.targets.fatal_turn.push_back({receipt.first, "fatal turn receipt"});
    }
    for (const auto& delivery : fatal.catalog_deliveries) {
      sections.targets.fatal_turn.push_back({delivery.target, "fatal turn catalog delivery"});
    }
  }
}

// ---- violations, custody ------------------------------------------------------------------

void Settler::halt_for_violation(const invariants::Violation& violation) {
  // A violation that is already on record is neither logged nor recorded as a halt again. A suite
  // that finds the same fault on each run thus adds one entry, and the list holds distinct
  // findings in the order they were met.
  for (const auto& recorded : violations_) {
    if (recorded == violation) return;
  }
  violations_.push_back(violation);
  // The halt names only the class of fault; which check failed, on what, is here.
  TAVRIC_ERROR("tavric_host_control::runtime", "custody invariant violated", {"invariant", violation.invariant},
               {"check", violation.check}, {"detail", violation.detail});
  parts_.engine->record_halt(FatalDisposition{outcome::FatalReason::invariant_violation(kCrossCustody)});
}

// Closes the gates even when the violation was recorded before, because only the logging and the
// halt are skipped for a repeat.
void Settler::record_violation(const invariants::Violation& violation) {
  halt_for_violation(violation);
  parts_.engine->close_gates();
}

// Sorts slots and cells by where they are: free in the pools, held together with a cell, named by
// an effect record, or held by a running chain whose cell has gone back. A slot counted in two of
// these places would make the totals disagree with the budget.
void Settler::gather_slot_custody(CustodySnapshot& snapshot) const {
  const auto& budget = *parts_.budget;
  snapshot.optional_free = budget.pool(model::resources::EffectClass::Optional).free_count();
  snapshot.lifecycle_free = budget.pool(model::resources::EffectClass::Lifecycle).free_count();
  snapshot.result_cells_free = budget.cells().free_count();
  // Registrations kept for reuse hold a slot and a cell outside any record.
  snapshot.optional_held_with_cell = budget.recycled(model::resources::EffectClass::Optional).size();
  snapshot.lifecycle_held_with_cell = budget.recycled(model::resources::EffectClass::Lifecycle).size();
  // So do the effects of staged decisions: custody is published before they
  // are dispatched and the supervisor records them.
  for (const auto& staged : staged_.decisions) {
    for (const auto& effect : staged.decision.effects) {
      // The conditional picks one of two counters and the increment raises it in place: two
      // Optional effects and one Lifecycle effect add 2 and 1. This has to follow the assignments
      // from the recycled registrations, which would overwrite the sums.
      ++(effect.registration.effect_class == model::resources::EffectClass::Optional
             ? snapshot.optional_held_with_cell
             : snapshot.lifecycle_held_with_cell);
    }
  }
  gather_lane_custody(snapshot);
  // Stands only when there is no supervisor, counting one slot per session record. The block below
  // replaces it with the supervisor's own figure.
  snapshot.session_slots_free = supervisor::EffectSupervisor::kSessionSlots - parts_.state->sessions.size();
  if (const auto* supervisor = parts_.supervisor) {
    for (const auto& [id, record] : supervisor->effects()) {
      // A record without a registration is counted as Optional.
      const bool optional =
          !record.registration || record.registration->effect_class == model::resources::EffectClass::Optional;
      snapshot.effect_records.push_back({id, optional, true});
    }
    // Slots taken beyond the session records are held by admissions in flight.
    const std::size_t taken = supervisor::EffectSupervisor::kSessionSlots - supervisor->free_session_slots();
    snapshot.session_slots_free = supervisor->free_session_slots();
    // With 5 slots taken and 3 session records, 2 are held. With 3 taken and 4 records the
    // comparison gives 0, where the unsigned subtraction would wrap to a huge number.
    snapshot.session_slots_held = taken > parts_.state->sessions.size() ? taken - parts_.state->sessions.size() : 0;
    // A started chain keeps its start's slot for as long as it runs; its
    // result cell went back when the chain was taken over.
    for (const auto& chain : supervisor->physical_chains()) {
      ++(chain.registration.effect_class == model::resources::EffectClass::Optional
             ? snapshot.optional_held_without_cell
             : snapshot.lifecycle_held_without_cell);
    }
  }
}

void Settler::gather_lane_custody(CustodySnapshot& snapshot) const {
  // A halt drops the runtime commits of the turns it suppresses while their
  // state stays committed, so from then on the books may trail the cursor.
  if (parts_.engine->halt().has_value()) {
    // Lets a reader of the snapshot tell lists that were not gathered from lists that are truly
    // empty. The deadline and chain gatherers set a flag of their own for the same reason.
    snapshot.lane_books_gathered = false;
    return;
  }
  const auto& books = *parts_.books;
  // The grants are what each session's egress apply fence admits now.
  for (const auto& [session, held] : books.sessions) {
    // A session's books can exist before it has an egress fence; apply_runtime_commits creates a
    // missing one at the first egress commit for that session. Until then there are no grants to
    // list.
    if (!held.egress) continue;
    for (const auto& [sid, entry] : held.egress->observe().first) {
      snapshot.lane_grants.emplace_back(session, sid, entry.generation, entry.lane_epoch);
    }
  }
  for (const auto& [session, lanes] : books.lanes.applied) {
    for (const auto& [sid, generation, epoch] : lanes) {
      snapshot.applied_lanes.emplace_back(session, sid, generation, epoch);
    }
  }
  // dispose_committed adds an entry when it takes a ReconcileEgress effect and removes it when
  // that effect settles. The list therefore also covers reconciles that are still staged and not
  // yet dispatched.
  for (const auto& [effect, reconcile] : books.lanes.in_flight) {
    snapshot.inflight_reconciles.push_back({reconcile.session, reconcile.lanes});
  }
  // Provisional and withdrawn lanes and retired epochs stay empty: a lane's
  // epoch is reserved within the turn that grants it, and the epoch counter
  // never hands one out twice.
}

void Settler::gather_deadline_custody(CustodySnapshot& snapshot) const {
  // Without the supervisor no timer runs and the books say nothing.
  if (parts_.supervisor == nullptr) {
    snapshot.deadline_books_gathered = false;
    return;
  }
  const auto& books = parts_.books->deadlines;
  // A halt cancels every timer: none of them has an owner to answer to.
  const bool halting = parts_.engine->halt().has_value();
  for (const auto& [deadline, timer] : books.timers) {
    snapshot.timers.emplace_back(deadline, timer.owner);
    if (timer.releasing || halting) snapshot.releasing_deadlines.insert(deadline);
  }
  // publish_custody drops the elapses whose deadline the state no longer stores before it builds
  // the snapshot, so what is copied here is the pruned set. A snapshot built on its own can still
  // contain stale ones.
  snapshot.elapsed_deadlines = books.elapsed;
}

namespace {

// A source's identity as the checks compare it: a chain's source by its
// stream, generation and lease (kind 0), a lane's by its stream and epoch
// (kind 1), a transport's by its session and a session task's by its lease
// (kind 2).
invariants::CapturedSource identity_of(const handles::MailboxSnapshot& snap) {
  // A bound chain wins over the binding. Stream 7 at generation 2 under lease 31 becomes {0, 7, 2,
  // 31}, and a lane of stream 7 at epoch 4 becomes {1, 7, 4, 0}. gather_source_custody reads the
  // lease back from the last place, so the order of the values matters.
  if (snap.bound) return {0, snap.bound->sid.value(), snap.bound->generation.value(), snap.bound->lease.value()};
  // With neither a bound chain nor a binding, the source gets kind 2 and zeros. It is still listed
  // as a mailbox but takes no part in the chain latches.
  if (!snap.binding) return {2, 0, 0, 0};
  return std::visit(
      [](const auto& binding) -> invariants::CapturedSource {
        using B = std::decay_t<decltype(binding)>;
        if constexpr (std::is_same_v<B, notification::ChainBinding>) {
          return {0, binding.sid.value(), binding.generation.value(), binding.lease.value()};
        } else if constexpr (std::is_same_v<B, notification::EgressLaneBinding>) {
          return {1, binding.sid.value(), binding.lane_epoch.value(), 0};
        } else if constexpr (std::is_same_v<B, notification::TransportBinding>) {
          return {2, binding.session.value(), 0, 0};
        } else {
          // Takes every binding type without a branch of its own. A new type would fail to compile
          // here unless it has a task member, and would then be taken for a session task.
          return {2, binding.task.value(), 0, 0};
        }
      },
      *snap.binding);
}

}  // namespace

// Works in three steps. The mailboxes give each lease a latch of armed and held episodes, the
// supervisor gives its sources and the leases it still works on, and the stream rows then strike
// out the leases the state holds, which leaves the retiring ones.
void Settler::gather_source_custody(CustodySnapshot& snapshot) const {
  const auto* supervisor = parts_.supervisor;
  // Without the supervisor no chain runs and the books say nothing.
  if (supervisor == nullptr) {
    snapshot.chain_books_gathered = false;
    return;
  }
  // Sources the supervisor has let go of, whose mailboxes the runtime
  // closes at its next collection: neither side holds them any more.
  std::set<ids::NotificationSourceId> superseded;
  for (const auto& retired : supervisor->retired_sources()) superseded.insert(retired.source);
  for (const auto& rebound : supervisor->rebound_sources()) superseded.insert(rebound.from);
  std::map<ids::ChainLease, invariants::ChainLatch> latches;
  for (const auto& [source, mailbox] : parts_.books->mailboxes) {
    if (superseded.contains(source)) continue;
    const auto snap = mailbox->observe();
    const auto identity = identity_of(snap);
    snapshot.runtime_mailboxes.emplace_back(source, identity);
    if (identity.kind != 0) continue;
    const ids::ChainLease lease{identity.c};
    // Mailboxes with the same lease feed one latch. If one source of lease 31 is armed for episode
    // 8 and another, not armed, has an unsettled claim on episode 7, the latch ends with 8 armed
    // and 7 held.
    auto& latch = latches[lease];
    latch.lease = lease;
    const std::optional<ids::ReadinessEpisodeId> armed = snap.armed ? std::optional(snap.armed->episode) : std::nullopt;
    if (armed) latch.armed.push_back(*armed);
    // What the mailbox still holds of an episode it is no longer armed for:
    // a readiness waiting to be taken, or taken and not yet settled.
    const auto hold = [&latch, &armed](std::optional<ids::ReadinessEpisodeId> episode) {
      // Compares with this mailbox's own armed episode, and an empty optional differs from any
      // episode. Armed for 8, a readiness for 8 is skipped and one for 7 is kept, while a second 7
      // is dropped as a duplicate. Unarmed, whatever the mailbox holds counts.
      if (episode && episode != armed &&
          std::find(latch.held.begin(), latch.held.end(), *episode) == latch.held.end()) {
        latch.held.push_back(*episode);
      }
    };
    // The snapshot and the peek are two separate reads, so the episode is used only if the peek
    // still finds a readiness.
    if (snap.readiness_full) {
      if (const auto readiness = mailbox->peek_readiness()) hold(readiness->episode);
    }
    if (snap.readiness_claim && !snap.readiness_claim->settled) hold(snap.readiness_claim->episode);
    // Once set by one mailbox the flag stays set for the lease. A terminal claim counts by its
    // mere presence, while a readiness claim counts only until it is settled.
    latch.unreduced_terminal = latch.unreduced_terminal || snap.terminal_full || snap.terminal_claim.has_value();
    // An episode armed by a notification no turn has reduced yet is the
    // runtime's until that turn hands it to the state.
    if (armed && (snap.activity_full || snap.readiness_full || snap.readiness_claim || snap.terminal_full)) {
      snapshot.runtime_owned_episodes.emplace(lease, *armed);
    }
  }
  // The map hands the latches over in lease order, one per lease. They are moved out, so the map
  // must not be read after this loop.
  for (auto& [lease, latch] : latches) snapshot.chain_latches.push_back(std::move(latch));
  // The leases the supervisor still works on: its started chains, its
  // sources and the chain effects in flight.
  std::set<ids::ChainLease> supervised;
  for (const auto& [source, record] : supervisor->sources()) {
    snapshot.supervisor_sources.emplace_back(
        source, invariants::CapturedSource{0, record.binding.sid.value(), record.binding.generation.value(),
                                           record.binding.lease.value()});
    snapshot.runtime_owned_episodes.emplace(record.binding.lease, record.episode);
    supervised.insert(record.binding.lease);
  }
  for (const auto& chain : supervisor->physical_chains()) supervised.insert(chain.lease);
  for (const auto& [id, record] : supervisor->effects()) {
    // An effect can name two leases, and both stay supervised while its record exists. Leaving out
    // the second would drop a lease from the retiring ones while work on it is still in flight.
    if (record.lease) supervised.insert(*record.lease);
    if (record.from_lease) supervised.insert(*record.from_lease);
  }
  // Of those, the ones no row of the state holds any more are retiring.
  for (const auto& [sid, row] : parts_.state->streams) {
    bool terminal = false;
    // The terminal answer is not consulted: a row that holds a lease keeps it off the retiring
    // list either way. With leases 3, 5 and 9 supervised and rows holding 3 and 9, only 5 is left
    // as retiring.
    if (const auto lease = invariants::check_support::held_lease(row, &terminal)) supervised.erase(*lease);
  }
  snapshot.retiring_leases = std::move(supervised);
}

void Settler::gather_delivery_custody(CustodySnapshot& snapshot) const {
  const auto& books = *parts_.books;
  // Registrations the actor has taken into service; those still queued
  // towards it are owned by their channel.
  // Every slot the books hold is a delivery record; the accepted flag is
  // the actor's record of having taken it, with what it was minted for.
  auto& deliveries = snapshot.deliveries.emplace();
  // Both lists are engaged before either book is looked at, so a missing book gives an empty list,
  // not an absent one.
  auto& acceptances = snapshot.acceptances.emplace();
  const auto slot = [&deliveries, &acceptances](command::CommandOutcomeTarget target, const handles::LiveEntry& entry,
                                                invariants::SlotExpectation expectation) {
    // The acceptance copies the expectation and the delivery then moves it. In the other order the
    // acceptance would be written from a moved-from value.
    if (entry.accepted) acceptances.push_back({target, expectation});
    deliveries.push_back(
        {target, entry.accepted, entry.phase != handles::DeliveryPhase::Pending, std::move(expectation)});
  };
  if (books.replies) {
    for (const auto& [entry, expectation] : books.replies->live()) {
      const ids::ReplyTarget target{entry.target};
      if (entry.accepted) snapshot.live_replies.push_back(target);
      // live() walks the book in target order, so the pairings come sorted.
      auto& pairing = snapshot.reply_pairings.emplace_back();
      pairing.reply = target;
      if (expectation.op) pairing.op = expectation.op->value();
      pairing.session = expectation.session;
      pairing.reply_class = expectation.reply_class;
      // The last value is the catalog flag, which a reply never carries. For receipts it comes
      // from the expectation, and there the op is empty and the reply class is 0.
      slot(target, entry, {pairing.op, expectation.session, expectation.reply_class, false});
    }
  }
  if (books.receipts) {
    for (const auto& [entry, expectation] : books.receipts->live()) {
      const ids::ReceiptTarget target{entry.target};
      // Only accepted slots count as live. The catalog and capture lists, like the reply pairings
      // above, also take slots that are still queued.
      if (entry.accepted) snapshot.live_receipts.push_back(target);
      if (expectation.catalog) snapshot.catalog_receipts.insert(target);
      snapshot.receipt_captures.push_back({target, expectation.catalog, expectation.session, "receipt book"});
      slot(target, entry, {std::nullopt, expectation.session, 0, expectation.catalog});
    }
  }
  // What the runtime has taken in and still queues is its own until a turn
  // serves it. An item it queued without taking its slot (an admission
  // withdrawn before it was handed over) is still the transport's.
  if (queued_outcomes_) {
    for (const auto& target : queued_outcomes_()) {
      if (const auto* reply = std::get_if<ids::ReplyTarget>(&target)) {
        // binary_search needs a sorted list. The live lists are filled straight from live() and
        // not sorted here, so the books must keep walking in target order or owned targets would
        // be missed. With live replies 4 and 7, a queued 7 becomes runtime-owned and a queued 5 is
        // left out.
        if (std::binary_search(snapshot.live_replies.begin(), snapshot.live_replies.end(), *reply)) {
          snapshot.runtime_owned_replies.insert(*reply);
        }
      } else if (const auto receipt = std::get<ids::ReceiptTarget>(target);
                 std::binary_search(snapshot.live_receipts.begin(), snapshot.live_receipts.end(), receipt)) {
        snapshot.runtime_owned_receipts.insert(receipt);
      }
    }
  }
}

CustodySnapshot Settler::custody_snapshot() const {
  using invariants::IngressFence;
  CustodySnapshot snapshot;
  const auto& books = *parts_.books;
  const std::set<ids::SessionId> held_ends = held_ends_ ? held_ends_() : std::set<ids::SessionId>{};
  for (const auto& [session, held] : books.sessions) {
    if (!held.fence) continue;
    // Converts by number, so the two enums must give each state the same value. Reordering one of
    // them would still compile and would mislabel the fences.
    const auto fence = static_cast<IngressFence>(held.fence->state());
    snapshot.ingress_fences.emplace_back(session, fence);
    // A revoked fence is listed only while the session's end is among the held ones; once that end
    // is no longer held, the session drops off the list even though its fence stays revoked.
    if (fence == IngressFence::Revoked && held_ends.contains(session)) snapshot.revoked_sessions.insert(session);
  }
  for (const auto& [task, session] : books.task_sessions) snapshot.task_leases.push_back(task);
  if (reserved_admissions_) snapshot.reserved_admissions = reserved_admissions_();
  gather_slot_custody(snapshot);
  // Until the first AdvanceInputAdmission has been applied, the fence holds only its starting
  // state, so no committed projection is published for the checks to compare.
  if (input_committed_) {
    const auto committed = books.input_fence->observe();
    snapshot.committed_input_projection =
        invariants::InputProjection{committed.authority_epoch, committed.controller, committed.aimable};
  }
  gather_delivery_custody(snapshot);
  gather_deadline_custody(snapshot);
  gather_source_custody(snapshot);
  using Answer = invariants::TurnResolution::Answer;
  auto runtime_owns = [&snapshot](const outcome::Decision& decision, bool fatal) {
    for (const auto& [target, reply] : decision.replies) {
      snapshot.runtime_owned_replies.insert(target);
      auto& resolution = snapshot.turn_resolutions.emplace_back();
      resolution.fatal = fatal;
      resolution.target = target;
      // The kind of answer is read from the type the reply holds. A StreamAck is described by its
      // op alone, and a reply of any other type leaves the resolution at its defaults.
      if (std::holds_alternative<outcome::AdmissionAccepted>(reply) ||
          std::holds_alternative<outcome::AdmissionRefused>(reply)) {
        resolution.answer = Answer::Admission;
      } else if (std::holds_alternative<outcome::StopFinished>(reply)) {
        resolution.answer = Answer::HostStop;
      } else if (const auto* ack = std::get_if<outcome::StreamAck>(&reply)) {
        resolution.op = ack->op.value();
      }
    }
    for (const auto& [target, receipt] : decision.receipts) {
      snapshot.runtime_owned_receipts.insert(target);
      // Completed and Committed both become Decided; only a refusal is kept apart.
      const bool refused = receipt.kind == outcome::ReceiptOutcome::Kind::Refused;
      snapshot.turn_resolutions.push_back({fatal, target, refused ? Answer::Refusal : Answer::Decided, std::nullopt});
    }
    for (const auto& delivery : decision.catalog_deliveries) {
      snapshot.runtime_owned_receipts.insert(delivery.target);
      snapshot.turn_resolutions.push_back({fatal, delivery.target, Answer::Catalog, std::nullopt});
    }
  };
  // suppress_staged leaves its decisions on the list, so their targets still show as runtime-owned
  // in later snapshots.
  for (const auto& staged : staged_.decisions) runtime_owns(staged.decision, false);
  if (fatal_turn_) runtime_owns(fatal_turn_->decision, true);
  // What each Live session's subscription yields now, by the reducers' own derivation.
  auto& targets = snapshot.effective_targets.emplace();
  for (const auto& [session, record] : parts_.state->sessions) {
    if (record.is_live()) targets.emplace(session, actor::consequences::effective_target(*parts_.state, record));
  }
  snapshot.halting = parts_.engine->halt().has_value();
  return snapshot;
}

void Settler::publish_custody() {
  // An elapse is remembered only while its owner still stores the deadline.
  auto& elapsed = parts_.books->deadlines.elapsed;
  if (!elapsed.empty()) {
    std::set<ids::DeadlineId> stored;
    for (const auto& owned : invariants::state_deadlines(*parts_.state)) stored.insert(owned.deadline);
    // Has to run before the snapshot copies the set. With 4 and 9 elapsed and the state storing 9
    // and 12, only 9 is kept.
    std::erase_if(elapsed, [&stored](ids::DeadlineId deadline) { return !stored.contains(deadline); });
  }
  CustodySnapshot snapshot = custody_snapshot();
  ++custody_publications_;
  // The suite runs on the first and then every 64th disposed commit, and
  // only while the supervisor whose custody it checks exists.
  if (parts_.supervisor != nullptr && parts_.checks && disposed_commits_ % 64 == 0) {
    for (const auto& violation : parts_.checks(*parts_.state, snapshot)) record_violation(violation);
  }
  // Kept even when the suite found something. Its halting flag was read before the findings were
  // recorded, so the snapshot that reveals the first violation can still say the engine is not
  // halting.
  last_custody_ = std::move(snapshot);
}

// ---- disposal ---------------------------------------------------------------------------

void Settler::assert_clean(const std::vector<invariants::Violation>& findings) const {
  // Calls fault::fatal whatever it is given, an empty list included, so callers must test for
  // findings first. Both do, and both write the journal record before calling, because nothing
  // after this point can be counted on to run.
  std::ostringstream report;
  report << "invariant violation after commit: [";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i != 0) report << ", ";
    // The cast makes the invariant print as a number even if its type is a character-sized
    // integer.
    report << "Violation { invariant: " << static_cast<int>(findings[i].invariant) << ", check: \"" << findings[i].check
           << "\", detail: \"" << findings[i].detail << "\" }";
  }
  report << "]\n cached=";
  // Authority epoch 3, no controller and stream 7 aimable at generation 2 print as Some((3, None,
  // {7: 2})).
  if (const auto& fence = parts_.state->input_fence) {
    report << "Some((" << fence->authority_epoch.value() << ", ";
    if (fence->controller) {
      report << "Some(" << fence->controller->value() << ")";
    } else {
      report << "None";
    }
    report << ", {";
    bool first = true;
    for (const auto& [sid, generation] : fence->aimable) {
      report << (first ? "" : ", ") << sid.value() << ": " << generation.value();
      first = false;
    }
    report << "}))";
  } else {
    report << "None";
  }
  // What the state says now, beside what the fence cached.
  report << " recomputed={";
  bool first_recomputed = true;
  for (const auto& [sid, generation] : invariants::recompute_aimable(*parts_.state)) {
    report << (first_recomputed ? "" : ", ") << sid.value() << ": " << generation.value();
    first_recomputed = false;
  }
  report << "}";
  fault::fatal(report.str());
}

// Applies the commits in the order the decision lists them. Ingress transitions match no branch
// here and are left to transition_ingress, which needs to know the served session and the fence
// that is already locked.
void Settler::apply_runtime_commits(const outcome::Decision& decision) {
  auto& books = *parts_.books;
  for (const auto& commit : decision.runtime_commits) {
    if (const auto* input = std::get_if<outcome::runtime_commit::AdvanceInputAdmission>(&commit)) {
      // Builds a complete new state, so a stream missing from this commit is no longer aimable
      // after the advance. Nothing is merged from the previous one.
      handles::InputFenceState next{input->revision, input->authority_epoch, input->controller, {}};
      for (const auto& [sid, generation] : input->aimable) next.aimable.emplace(sid, generation);
      books.input_fence->advance(std::move(next));
      input_committed_ = true;
    } else if (const auto* egress = std::get_if<outcome::runtime_commit::AdvanceEgressAdmission>(&commit)) {
      // The subscript creates the session's books if there are none yet, so an egress commit may
      // arrive before anything else has touched them.
      auto& fence = books.sessions[egress->session].egress;
      if (!fence) fence = handles::EgressAdmissionFence::empty();
      handles::LaneMap lanes;
      for (const auto& lane : egress->lanes)
        lanes.emplace(lane.sid, handles::LaneEntry{lane.generation, lane.lane_epoch});
      fence->advance(std::move(lanes), handles::WithheldSet(egress->withheld.begin(), egress->withheld.end()));
    } else if (const auto* settle = std::get_if<outcome::runtime_commit::SettleAppliedLanes>(&commit)) {
      auto& applied = books.lanes.applied[settle->session];
      // The settled lanes replace the old list. With lanes 1 and 2 applied and a settlement naming
      // only 2, lane 1 is gone afterwards.
      applied.clear();
      for (const auto& lane : settle->lanes) applied.emplace_back(lane.sid, lane.generation, lane.lane_epoch);
    } else if (const auto* retire = std::get_if<outcome::runtime_commit::RetireRootLanes>(&commit)) {
      books.lanes.applied.erase(retire->session);
    }
  }
}

// Opens or revokes the fence each transition names, found through its task lease, and collects the
// revoked sessions for the caller. Two revocations of one session in the same decision put it in
// the list twice.
bool Settler::transition_ingress(const outcome::Decision& decision, std::optional<ids::SessionId> served,
                                 std::vector<ids::SessionId>& revoked) {
  auto& books = *parts_.books;
  for (const auto& commit : decision.runtime_commits) {
    const auto* transition = std::get_if<outcome::runtime_commit::TransitionSessionIngress>(&commit);
    if (transition == nullptr) continue;
    const auto owner = books.task_sessions.find(transition->task);
    if (owner == books.task_sessions.end()) continue;  // the lease is no longer registered
    const auto session_books = books.sessions.find(owner->second);
    if (session_books == books.sessions.end() || !session_books->second.fence) continue;
    auto& fence = *session_books->second.fence;
    // The served session's fence is already locked by the phase that serves it.
    const bool held = held_guard_ != nullptr && held_session_ == owner->second;
    if (transition->state == outcome::runtime_commit::IngressState::Revoked) {
      if (held) {
        **held_guard_ = handles::IngressState::Revoked;
      } else {
        fence.revoke();
      }
      revoked.push_back(owner->second);
      continue;
    }
    // Declared outside the test so that the lock lasts until the end of this pass; the reference
    // below points into it. It stays empty when the serving phase already holds the lock.
    std::optional<handles::SessionIngressFence::Guard> own;
    if (!held) own.emplace(fence.lock());
    handles::IngressState& guard = held ? **held_guard_ : **own;
    if (handles::open_fence(guard)) continue;
    // An empty served never equals a session, so without a served session a fence that does not
    // open is only counted as an anomaly.
    if (served == owner->second) {
      // The served session's fence cannot have moved while its own item was in service.
      fault::fatal("guard held since Pending");
    } else {
      ++ingress_anomalies_;
    }
  }
  return true;
}

bool Settler::return_session_slots(ServicingTurn& turn) {
  // The turn must be in the Absorbing phase, or std::get throws. One release directive at a time
  // is moved into the phase's permit, given back and cleared: two directives take two rounds, and
  // a third finds none and returns true. On a refusal the permit stays in the phase, so the slot
  // it names is not lost.
  auto& absorbing = std::get<phase::Absorbing>(turn.phase);
  auto& directives = absorbing.decision.directives;
  while (true) {
    if (!absorbing.permit) {
      auto next = std::find_if(directives.begin(), directives.end(), [](const effect::SupervisorDirective& d) {
        return std::holds_alternative<effect::directive::ReleaseSessionSlot>(d);
      });
      if (next == directives.end()) return true;
      absorbing.permit = std::get<effect::directive::ReleaseSessionSlot>(*next).slot;
      directives.erase(next);
    }
    auto* supervisor = parts_.supervisor;
    // A missing supervisor counts as a refusal too: a slot to return with nobody to take it is
    // recorded as a violation.
    if (supervisor == nullptr || !supervisor->holds_session_slot(absorbing.permit->slot)) {
      parts_.engine->close_gates();
      record_violation(custody_violation("a session-slot permit outlived its absorb",
                                         "the pool refused a return the record still owns"));
      return false;
    }
    supervisor->return_session_slot(absorbing.permit->slot);
    absorbing.permit.reset();
  }
}

// A turn with a claimed notification would stay Settling until its claim
// is settled; no turn here holds one, so the turn ends.
void Settler::end_turn(ServicingTurn& turn) {
  auto& held = parts_.engine->turn();
  // Compares addresses, so only the turn the engine itself holds is cleared. The reset destroys
  // that turn and leaves the reference dangling, so a caller must have moved out what it needs and
  // must not touch the turn afterwards.
  if (held && &*held == &turn) {
    held.reset();
  } else {
    turn.phase = phase::Settling{};
  }
}

std::vector<ids::SessionId> Settler::dispose_committed(ServicingTurn& turn, std::optional<ids::SessionId> served) {
  auto* committed = std::get_if<phase::Committed>(&turn.phase);
  if (committed == nullptr) return {};
  // Puts Settling in the turn while the decision is held locally, so the turn is never left with a
  // moved-from Committed phase.
  auto taken = std::get<phase::Committed>(std::exchange(turn.phase, phase::Settling{}));

  if (!taken.findings.empty()) {
    // Journaled before the decision is moved into the phase below, since the record reads it, and
    // before assert_clean ends in a fatal fault.
    journal_one(taken.seed, taken.decision, taken.reduce_time,
                journal::disposition::StateCheckViolation{taken.findings.front()});
    turn.phase = phase::StateCheckViolation{std::move(taken.decision), taken.findings};
    assert_clean(std::get<phase::StateCheckViolation>(turn.phase).findings);
  }
  // The caller must have reclaimed the rest of the reservation before handing the turn over.
  if (taken.remaining.present()) fault::unreachable("a disposed turn's reservation was reclaimed first");

  if (taken.decision.fatal) {
    // Copied now because the decision is moved into fatal_turn_ and the turn may be destroyed
    // before the halt is recorded. None of the fatal decision's runtime commits, transitions or
    // directives are applied.
    const outcome::FatalReason reason = *taken.decision.fatal;
    journal_one(taken.seed, taken.decision, taken.reduce_time, journal::disposition::ReducerFatal{});
    // Its answers stay in custody for the halt's drain.
    fatal_turn_ = StagedDecision{std::move(taken.decision),
                                 taken.sequence,
                                 taken.reduce_time,
                                 std::nullopt,
                                 std::exchange(turn.activation, std::nullopt),
                                 std::nullopt};
    end_turn(turn);
    parts_.engine->record_halt(FatalDisposition{reason});
    ++suppressed_decisions_;
    return {};
  }

  // Taken out of the turn so that it can travel with the staged decision, and put back if a
  // session slot cannot be returned.
  std::optional<ActivationDelivery> activation = std::exchange(turn.activation, std::nullopt);
  turn.phase = phase::Absorbing{std::move(taken.decision), taken.reduce_time, taken.sequence, taken.seed, std::nullopt};
  auto& decision = std::get<phase::Absorbing>(turn.phase).decision;
  // A settled effect's completion is no longer awaited; kept, every effect
  // the host ever issued would stay in the set.
  for (const auto& settled : decision.settlements) {
    outstanding_.erase(settled.effect);
    parts_.books->lanes.in_flight.erase(settled.effect);
  }
  for (const auto& effect : decision.effects) {
    outstanding_.insert(effect.id);
    if (const auto* reconcile = std::get_if<effect::request::ReconcileEgress>(&effect.request)) {
      auto& carried = parts_.books->lanes.in_flight[effect.id];
      carried.session = reconcile->owner;
      for (const auto& lane : reconcile->lanes) carried.lanes.emplace_back(lane.sid, lane.generation, lane.lane_epoch);
    }
  }
  // The books move at disposal and not at release. The state already contains this commit, and the
  // snapshot that settle_turn publishes before releasing would otherwise show books lagging behind
  // it.
  apply_runtime_commits(decision);
  std::vector<ids::SessionId> revoked;
  transition_ingress(decision, served, revoked);
  for (const auto episode : decision.closed_episodes) {
    // A closed episode comes without its source, so each mailbox is told of it.
    for (auto& [source, mailbox] : parts_.books->mailboxes) (void)mailbox->invalidate_episode(episode);
  }
  std::vector<ids::SessionTaskLease> retiring;
  for (const auto& settlement : decision.settlements) {
    if (const auto* joined = std::get_if<outcome::settlement::SessionJoined>(&settlement.disposition)) {
      joined_.insert(joined->task);
      retiring.push_back(joined->task);
    }
  }
  for (const auto& directive : decision.directives) {
    if (const auto* removal = std::get_if<effect::directive::RemoveJoinedSession>(&directive)) {
      removed_joined_.insert(removal->task);
      retiring.push_back(removal->task);
    }
  }
  // All marks are set before the first attempt, so a decision that brings both the join and the
  // removal of a task retires it at once. The task is then in the list twice, and the second
  // attempt finds the marks gone and does nothing.
  for (const auto task : retiring) (void)retire_root_if_settled(task);
  if (!return_session_slots(turn)) {
    turn.activation = std::move(activation);  // the turn stays Absorbing, whole, for the halt
    return revoked;
  }

  auto absorbed = std::get<phase::Absorbing>(std::exchange(turn.phase, phase::Settling{}));
  staged_.decisions.push_back(StagedDecision{std::move(absorbed.decision), absorbed.sequence, absorbed.reduce_time,
                                             absorbed.seed, std::move(activation), std::nullopt});
  // Counts only decisions that reached the staged list; fatal and shutdown commits do not advance
  // the rhythm of the check suite in publish_custody.
  ++disposed_commits_;
  end_turn(turn);
  return revoked;
}

// Journals and drops a commit that shutdown overtook: its runtime commits, directives and outputs
// are not carried out. Failed state checks are still fatal here, and a turn in any other phase is
// left alone.
void Settler::dispose_shutdown_commit() {
  auto& held = parts_.engine->turn();
  if (!held || !std::holds_alternative<phase::Committed>(held->phase)) return;
  auto taken = std::get<phase::Committed>(std::move(held->phase));
  held->phase.emplace<phase::Settling>();
  if (!taken.findings.empty()) {
    journal_one(taken.seed, taken.decision, taken.reduce_time,
                journal::disposition::StateCheckViolation{taken.findings.front()});
    held->phase.emplace<phase::StateCheckViolation>(std::move(taken.decision), taken.findings);
    assert_clean(taken.findings);
  }
  journal_one(taken.seed, taken.decision, taken.reduce_time, journal::disposition::Shutdown{});
  ++suppressed_decisions_;
  held.reset();  // the decision and any activation endpoint go with it, unreleased
}

// ---- settlement ---------------------------------------------------------------------------

void Settler::suppress_staged() {
  // The flag makes a second call harmless: the decisions are counted once and their receipts fired
  // once. Only receipts are answered here; the replies stay unanswered in the list.
  if (staged_.suppressed) return;
  suppressed_decisions_ += staged_.decisions.size();
  staged_.suppressed = true;
  for (const auto& owed : release::receipts_of(staged_.decisions)) {
    parts_.outlets->fire(std::get<ids::ReceiptTarget>(owed.target), handles::UncommittedAck{});
  }
}

// Looks at each receipt and catalog answer before any of them goes out, so a mismatch withholds
// the whole settlement rather than its second half. It stops at the first finding and changes
// nothing.
std::optional<invariants::Violation> Settler::release_preflight() {
  auto& outlets = *parts_.outlets;
  for (const auto& staged : staged_.decisions) {
    for (const auto& [target, outcome] : staged.decision.receipts) {
      const auto expectation = outlets.expectation_of(target);
      if (!expectation) {
        return custody_violation("receipt registration", "a receipt resolved without its registration");
      }
      // A catalog receipt may be refused like any other, but it may not be answered with a plain
      // commit: Refused passes, while Committed or Completed is a violation.
      if (expectation->catalog && outcome.kind != outcome::ReceiptOutcome::Kind::Refused) {
        return custody_violation("receipt class", "a receipt released under the wrong class");
      }
    }
    for (const auto& delivery : staged.decision.catalog_deliveries) {
      const auto expectation = outlets.expectation_of(delivery.target);
      if (!expectation) {
        return custody_violation("receipt registration", "a receipt resolved without its registration");
      }
      if (!expectation->catalog) {
        return custody_violation("receipt class", "a receipt released under the wrong class");
      }
      if (expectation->session != delivery.audience) {
        return custody_violation("receipt audience", "a catalog answer released to another session");
      }
    }
  }
  return std::nullopt;
}

// Ordinary receipts fire as decided. A catalog answer is checked once more against the fence and
// the permissions as they are now, so a session that lost either after staging gets an uncommitted
// ack instead of the catalog.
void Settler::fire_receipts(std::vector<StagedDecision>& decisions) {
  auto& outlets = *parts_.outlets;
  for (auto& staged : decisions) {
    for (const auto& [target, outcome] : staged.decision.receipts) outlets.fire(target, ack_of(outcome));
    auto& deliveries = staged.decision.catalog_deliveries;
    for (auto it = deliveries.begin(); it != deliveries.end();) {
      const auto books = parts_.books->sessions.find(it->audience);
      const auto record = parts_.state->sessions.find(it->audience);
      bool delivered = false;
      if (books != parts_.books->sessions.end() && books->second.fence && record != parts_.state->sessions.end() &&
          record->second.permissions.may_enumerate_catalog) {
        // Held across the fire so the fence cannot be revoked between the check and the delivery.
        auto guard = books->second.fence->lock();
        if (*guard == handles::IngressState::Open) {
          outlets.fire(it->target, handles::CatalogAnswer{std::move(it->catalog)});
          delivered = true;
        }
      }
      if (delivered) {
        ++it;
      } else {
        outlets.fire(it->target, handles::UncommittedAck{});
        it = deliveries.erase(it);  // withheld, never delivered elsewhere
      }
    }
  }
}

void Settler::deliver_activations() {
  for (auto it = pending_activations_.begin(); it != pending_activations_.end();) {
    const auto books = parts_.books->sessions.find(it->second.session);
    if (books == parts_.books->sessions.end() || !books->second.fence ||
        books->second.fence->state() == handles::IngressState::Revoked) {
      it = pending_activations_.erase(it);  // the endpoint completes empty
      continue;
    }
    // An open fence is not enough. If the session is absent from the state, the activation is kept
    // for a later pass as well.
    if (books->second.fence->state() == handles::IngressState::Open &&
        parts_.state->sessions.contains(it->second.session)) {
      // Taken off the list before the attempt, so an activation the outlet turns down is counted
      // as undelivered and not tried again.
      ActivationDelivery activation = std::move(it->second);
      it = pending_activations_.erase(it);
      if (!parts_.outlets->deliver(std::move(activation))) ++undelivered_;
      continue;
    }
    ++it;  // Pending: it waits for the fence to open
  }
}

// Returns true when a staged list was dealt with, whether released or suppressed, and false when
// there was nothing to do. A list once suppressed is not settled again.
bool Settler::settle_turn() {
  if (staged_.decisions.empty() || staged_.suppressed) {
    // Makes sure one snapshot exists even if no decision has been staged yet.
    if (!last_custody_) publish_custody();
    return false;
  }
  // Must come before the gate test: a violation the suite finds here closes the gates, and the
  // test below then withholds this very turn.
  publish_custody();

  if (parts_.books->gates->is_closed()) {
    // The journal names the latest recorded violation. If something else closed the gates, an
    // entry with invariant 0 says so, and back() is never called on an empty list.
    const invariants::Violation named = violations_.empty()
                                            ? invariants::Violation{0, "gates closed before this turn's capture",
                                                                    "no violation was recorded by this turn"}
                                            : violations_.back();
    append_turn(journal::disposition::SuppressedByCapture{named});
    suppress_staged();
    return true;
  }
  if (shutdown_requested_) {
    append_turn(journal::disposition::SuppressedByShutdown{});
    suppress_staged();
    return true;
  }
  if (auto violation = release_preflight()) {
    append_turn(journal::disposition::SuppressedByReleasePreflight{*violation});
    record_violation(*violation);
    suppress_staged();
    return true;
  }

  // Journaled while the decisions are whole; the steps below move effects, replies and catalogs
  // out of them.
  append_turn(journal::disposition::ReleaseAuthorized{});
  RetirementPlan plan = RetirementPlan::of(staged_.decisions);
  std::vector<StagedDecision> decisions = std::exchange(staged_.decisions, {});
  staged_.suppressed = false;
  auto& outlets = *parts_.outlets;

  for (auto& staged : decisions) {
    if (!staged.activation) continue;
    const auto incarnation = staged.activation->incarnation;
    if (pending_activations_.contains(incarnation)) {
      record_violation(custody_violation("one pending activation per session incarnation",
                                         "a second activation was staged for a live incarnation"));
    }
    pending_activations_.insert_or_assign(incarnation, std::move(*staged.activation));  // the later one stays
    staged.activation.reset();
  }
  std::deque<std::pair<effect::Effect, std::uint64_t>> queue;
  // The effects are moved out only if the outlets dispatch. Otherwise the queue stays empty and
  // they are dropped with the local list at the end.
  if (outlets.dispatches()) {
    for (auto& staged : decisions) {
      for (auto& effect : staged.decision.effects) queue.emplace_back(std::move(effect), staged.sequence);
    }
  }
  release_phase_ = ReleasePhase::Held;

  // The order is deliberate in its effect: requests are answered and publications sent before the
  // first effect is dispatched, so nothing an effect sets off can overtake the answers of its own
  // turn.
  fire_receipts(decisions);
  for (const auto& staged : decisions) {
    for (const auto& publication : staged.decision.publications) outlets.publish(publication);
  }
  for (auto& staged : decisions) {
    for (auto& [target, reply] : staged.decision.replies) outlets.release(target, std::move(reply));
  }
  released_decisions_ += decisions.size();
  release_phase_ = ReleasePhase::OutputsReleased;

  release_phase_ = ReleasePhase::Dispatching;
  // Keeps the staged order, and each effect carries the sequence of its own decision: effects a
  // and b of 12 and c of 13 go out as a, b, c. Each is off the queue before its dispatch runs.
  while (!queue.empty()) {
    auto [effect, sequence] = std::move(queue.front());
    queue.pop_front();
    outlets.dispatch(std::move(effect), sequence);
  }

  release_phase_ = ReleasePhase::RetirementPending;
  // Retired only after the whole release, from the plan made beforehand, since by now withheld
  // catalog deliveries have been erased from the decisions.
  for (const auto target : plan.replies) outlets.retire(target);
  for (const auto target : plan.receipts) outlets.retire(target);
  release_phase_.reset();

  // Also tries the activations that earlier turns left waiting for a fence to open.
  deliver_activations();
  return true;
}

// ---- books adapter -----------------------------------------------------------------------

std::optional<handles::ReceiptExpectation> BookOutlets::expectation_of(ids::ReceiptTarget target) {
  // Receipts and replies are used in this adapter without a null test, so both books must be set
  // before anything is released, although the custody gathering copes without them.
  return books_.receipts->expectation_of(target);
}
void BookOutlets::fire(ids::ReceiptTarget target, handles::CommitAck ack) {
  (void)books_.receipts->fire(target, std::move(ack));
}
void BookOutlets::publish(const outcome::Publication& publication) {
  // Without a callback the publication is dropped silently, and so is an effect in dispatch below.
  if (on_publish) on_publish(publication);
}
void BookOutlets::release(ids::ReplyTarget target, outcome::Reply reply) {
  (void)books_.replies->release(target, std::move(reply));
}
void BookOutlets::dispatch(effect::Effect effect, std::uint64_t sequence) {
  if (on_dispatch) on_dispatch(std::move(effect), sequence);
}
void BookOutlets::retire(ids::ReplyTarget target) { (void)books_.replies->retire(target); }
void BookOutlets::retire(ids::ReceiptTarget target) { (void)books_.receipts->retire(target); }
bool BookOutlets::deliver(ActivationDelivery activation) {
  // A missing callback answers false, which deliver_activations counts as undelivered.
  return on_deliver ? on_deliver(std::move(activation)) : false;
}

}  // namespace tavric_host_control::runtime

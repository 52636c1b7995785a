// The dump's forms, byte for byte: a handful of documents that between them
// hold every arm of every tagged value and every shape of every section, so
// that a change to how the document is written cannot move a byte unseen.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host-control/journal/dump/dump.h"

namespace tavric_host_control::journal::dump {
namespace {

using model::resources::EffectClass;

// The start follows the id, so effect 1 starts at 101 and effect 15 at 115. lists_capture has no
// clock reading, so render gives these effects ClockPoisoned and not a number.
EffectCustody custody(std::uint64_t effect, effect::EffectFailureBinding binding) {
  EffectCustody c;
  c.effect = ids::EffectId{effect};
  c.kind = "Family";
  c.binding = binding;
  c.state = "Registered";
  c.custody_started_at = ids::Timestamp{100 + effect};
  return c;
}

// Every failure binding, ready mark, slot class and recovery commit.
std::vector<EffectCustody> every_effect() {
  namespace b = effect::binding;
  // Ascending by effect id, as DiagnosticCapture asks. The numbers within one binding differ from
  // each other, so two ids written in the wrong order would change the text. InputRoutes and
  // Keyframe appear twice, with and without their optional last member.
  std::vector<EffectCustody> effects = {
      custody(1, b::Catalog{ids::OperationToken{2}, ids::SessionId{3}}),
      custody(2, b::ChainStart{ids::StreamId{1}, ids::Generation{2}, ids::OperationToken{3}, ids::StopEpoch{4},
                               ids::SecureEpoch{5}}),
      custody(3, b::ChainRetarget{ids::StreamId{1}, ids::ChainLease{2}, ids::Generation{3}, ids::Generation{4},
                                  ids::OperationToken{5}, ids::StopEpoch{6}, ids::SecureEpoch{7}}),
      custody(4, b::ChainStop{ids::StreamId{1}, ids::ChainLease{2}}),
      custody(5, b::Egress{ids::SessionId{1}, ids::SessionTaskLease{2}, ids::SubscriptionGeneration{3}}),
      custody(6, b::InputRoutes{ids::InputRouteRevision{1}, ids::AuthorityEpoch{2}, ids::OperationToken{3}}),
      custody(7, b::InputRoutes{ids::InputRouteRevision{1}, ids::AuthorityEpoch{2}, std::nullopt}),
      custody(8, b::InputRetire{ids::StreamId{1}, ids::Generation{2}, ids::AuthorityEpoch{3}}),
      custody(9, b::Neutralize{ids::SessionId{1}, ids::OperationToken{2}, ids::AuthorityEpoch{3}}),
      custody(10, b::Recover{ids::AuthorityEpoch{1}}),
      custody(11, b::Quality{ids::SessionId{1}, ids::QualityRevision{2}, ids::AuthorityEpoch{3}}),
      custody(12, b::SecureEpoch{ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{3}, ids::SecureEpoch{4}}),
      custody(13, b::Keyframe{ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{3}, ids::SecureEpoch{4},
                              ids::ReadinessEpisodeId{5}}),
      custody(14,
              b::Keyframe{ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{3}, ids::SecureEpoch{4}, std::nullopt}),
      custody(15, b::Deadline{ids::DeadlineId{1},
                              effect::owner::RemoveBound{ids::StreamId{1}, ids::Generation{2}, ids::EffectId{3}}}),
  };
  const InputRecoveryCommitSummary commits[] = {InputRecoveryCommitSummary::Closed, InputRecoveryCommitSummary::Pending,
                                                InputRecoveryCommitSummary::Stale,
                                                InputRecoveryCommitSummary::Accepted};
  // Effects 1 to 4 take one commit each; the other eleven keep none, which covers the absent form.
  for (std::size_t i = 0; i < 4; ++i) effects[i].input_recovery_commit = commits[i];
  // The index is one less than the id, so effects[0] is effect 1. The effects after the second
  // keep no slot.
  effects[0].slot = EffectClass::Optional;
  effects[1].slot = EffectClass::Lifecycle;
  effects[2].result_ready = true;
  // The marks sit on different effects, so a mix-up of ready and worker_ready would show in the
  // text.
  effects[3].ready = TaskReadyMark::Joined;
  effects[4].ready = TaskReadyMark::Died;
  effects[5].worker_ready = TaskReadyMark::Died;
  // Effect 7 is the one with a filled dispatch; the others keep the default summary.
  effects[6].dispatch = DispatchSummary{DispatchKind::AdmissionActivation, ids::SessionId{3}, ids::SessionTaskLease{4},
                                        ids::AuthorizationRevision{5}};
  return effects;
}

// Every list-held arm, in one document.
using Sections = decltype(DiagnosticCapture::sections);

// The activations, the releasing turn, counts, sessions and streams.
void add_activations_and_sessions(Sections& s) {
  // One entry for each kind of position, reached by casting the index. phase is Settling on all
  // seven although only Servicing gives it meaning, so the expected text also fixes what happens
  // to it under the other kinds.
  s.activations.resize(7);
  for (std::size_t i = 0; i < 7; ++i) {
    s.activations[i].position.kind = static_cast<ActivationPosition::Kind>(i);
    s.activations[i].position.phase = ServicingPhaseTag::Settling;
    s.activations[i].reserved = {ids::SessionId{i}, ids::SessionTaskLease{i + 1}, ids::ReceiptTarget{i + 2}};
    // Divisibility by 2 and by 3 yields all four pairs of flags: entry 0 has both, entry 1
    // neither, entry 2 only endpoint_open and entry 3 only envelope_retained.
    s.activations[i].endpoint_open = i % 2 == 0;
    s.activations[i].envelope_retained = i % 3 == 0;
  }
  s.releasing = ReleasingTurnProjection{ReleasePhaseTag::RetirementPending, {}, 0, 0, 0, 0};
  // Entries 0 to 3 take the four preparation classes and entry 4 has none.
  for (std::uint8_t i = 0; i < 5; ++i) {
    // 10U keeps the sum unsigned. With a plain 10 it would be an int, and braces do not allow an
    // int variable's value to narrow to the unsigned 64-bit member.
    PendingDispatchSummary p{ids::EffectId{i}, 10U + i, std::nullopt, i};
    if (i < 4) p.preparation = static_cast<PreparationClassTag>(i);
    s.releasing->pending.push_back(p);
  }
  // The counters run from 1 to 10, so two of them written under each other's keys would change the
  // text.
  s.unexpected = UnexpectedSealProjection{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, {"admissions", "policy"}};
  // The quotes and the backslash have to be escaped in JSON, so this text pins the escaping too.
  s.violations = {{3, "check_3", "with \"quotes\" and a \\ slash"}};
  // Eleven different numbers, for the same reason as the counters above.
  s.counts = TurnCounts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Session 1 has a reconcile in flight and no subscription, session 2 the reverse, and session 3
  // neither. Each has a different phase, and they ascend by id as Sections asks.
  s.sessions = {
      {ids::SessionId{1}, 0, SessionPhaseTag::Activating, false, std::nullopt, ids::EffectId{4}, true, std::nullopt},
      {ids::SessionId{2}, 8, SessionPhaseTag::Terminating, true,
       PendingSubscriptionProjection{ids::SubscriptionGeneration{1}, ids::DeadlineId{2}, ids::ReplyTarget{3}},
       std::nullopt, false, IngressFenceTag::Pending},
      {ids::SessionId{3}, 1, SessionPhaseTag::Live, true, std::nullopt, std::nullopt, false, IngressFenceTag::Revoked},
  };
  s.streams = {{ids::StreamId{1}, ids::Generation{2}, ids::SessionId{3}, "Stopping",
                model::stream::SourceSel::window(77), ids::OperationToken{5}}};
}

// Notification sources, mailboxes and owed terminals over one binding of each kind.
void add_mailboxes(Sections& s) {
  // The order matters: the index picks the source's id and its binding together in the loop below,
  // and the owed terminals reuse the same four.
  const notification::NotificationBinding bindings[] = {
      notification::ChainBinding{ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{3}},
      notification::TransportBinding{ids::SessionId{4}},
      notification::EgressLaneBinding{ids::SessionId{5}, ids::StreamId{6}, ids::Generation{7}, ids::EgressLaneEpoch{8}},
      notification::SessionTaskBinding{ids::SessionId{9}, ids::SessionTaskLease{10}},
  };
  // Each mailbox sets different flags, so a flag written under the wrong key shows. Mailbox 0 is
  // closed with a readiness present, 1 is terminated and owes an observer loss, 2 has a terminal
  // and 3 an activity.
  for (std::uint64_t i = 0; i < 4; ++i) {
    s.sources.push_back({ids::NotificationSourceId{i}, bindings[i]});
    MailboxProjection m;
    m.source = ids::NotificationSourceId{i};
    m.binding = bindings[i];
    m.closed = i == 0;
    m.terminated = i == 1;
    m.terminal_present = i == 2;
    m.activity_present = i == 3;
    m.readiness_present = i == 0;
    m.observer_loss_owed = i == 1;
    // Only one mailbox has a bound chain, and its own binding is a transport, so binding and bound
    // cannot be confused in the text.
    if (i == 1) m.bound = notification::ChainBinding{ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{3}};
    if (i == 2) m.last_sequence = ids::NotificationSequence{9};
    // Mailboxes 0 to 2 take one Qualify value each. Mailbox 3 has no armed episode and carries the
    // terminal claim instead.
    if (i < 3) m.armed = ArmedEpisode{ids::ReadinessEpisodeId{i}, static_cast<ArmedEpisode::Qualify>(i), {}};
    if (i == 3) m.terminal_claim = ClaimProjection{std::nullopt, true, false};
    s.mailboxes.push_back(m);
  }
  // A fifth mailbox with nothing set fixes how the defaults and the absent optionals are written.
  s.mailboxes.push_back(MailboxProjection{});
  // The index doubles as the kind. Kinds 0, 2 and 4 go to owed, 1 and 3 to transferred_at_halt, so
  // both lists are non-empty.
  for (std::uint8_t i = 0; i < 5; ++i) {
    OwedTerminal o{ids::NotificationSourceId{i}, std::nullopt, static_cast<OwedTerminal::Kind>(i), ""};
    // Kind 4 is Other, which takes its name from this text. It is also the entry without a
    // binding, since the array has only four.
    if (i == 4) o.other = "TransportEnded";
    if (i < 4) o.binding = bindings[i];
    (i % 2 == 0 ? s.owed_terminals.owed : s.owed_terminals.transferred_at_halt).push_back(o);
  }
}

// Refusals, held causes, result cells, staged effects, chains, reservations, deadlines and fences.
void add_books(Sections& s) {
  // One refusal without an outcome target and one with a reply target, each with its own cause.
  s.refused_trusted = {{"SessionEnded", std::nullopt, PreAcceptRefusal::GatesClosed},
                       {"HostStop", ids::ReplyTarget{4}, PreAcceptRefusal::LocalPolicyQueueFull}};
  s.held_terminal_causes = {
      {ids::SessionId{1}, model::session::SessionEndCause::transport_ended()},
      {ids::SessionId{2},
       model::session::SessionEndCause::authorization(model::session::AuthorizationEndReason::Expired)},
  };
  s.trusted_ingress_defects = {{ids::SessionId{3}, "AdmitSession", ids::ReceiptTarget{7}}};
  // Only these three members are set, so the rest of the parked completion is written from its
  // defaults. The staged effect below is filled in the same way.
  CompletionSummary parked;
  parked.kind = "ChainStopped";
  parked.effect = ids::EffectId{3};
  parked.sid = ids::StreamId{1};
  s.result_cells.parked = {parked};
  EffectSummary staged;
  staged.effect = ids::EffectId{4};
  staged.family = "StopChain";
  s.staged.effects = {staged};
  s.chains = {{ids::ChainLease{1}, ids::NotificationSourceId{2}, true, false, std::nullopt}};
  s.reservations.optional_by_effect = {ids::EffectId{1}, ids::EffectId{2}};
  s.reservations.lifecycle_by_effect = {ids::EffectId{3}};
  s.reservations.secondary_by_row = {ids::StreamId{1}};
  // One holder for each task state, ascending by task as ReservationProjection asks. Holder 1 is
  // the one with a ready mark.
  for (std::uint8_t i = 0; i < 4; ++i) {
    s.reservations.session_slots_by_task.push_back(
        {ids::SessionTaskLease{i}, ids::SessionId{i}, static_cast<SessionTaskTag>(i),
         i == 1 ? std::optional(TaskReadyMark::Joined) : std::nullopt, std::nullopt});
  }
  // Indexed by the deadline's number in the loop below, so the array and the loop's bound of 5
  // must change together.
  const effect::DeadlineOwner owners[] = {
      effect::owner::RemoveBound{ids::StreamId{1}, ids::Generation{2}, ids::EffectId{3}},
      effect::owner::HostStop{ids::OperationToken{1}, ids::StopEpoch{2}},
      effect::owner::ControlTransfer{ids::OperationToken{1}, ids::AuthorityEpoch{2}},
      effect::owner::Subscription{ids::SessionId{1}, ids::SubscriptionGeneration{2}},
      effect::owner::RetargetConfirm{ids::StreamId{1}, ids::Generation{2}},
  };
  for (std::uint64_t i = 0; i < 5; ++i) {
    // Each deadline stands out in one place: 0 has no effect, 1 is stored in state, 2 is
    // cancelling and 3 is marked Died. Deadline 4 has an effect and nothing more.
    s.deadlines.push_back({ids::DeadlineId{i}, owners[i], i == 0 ? std::nullopt : std::optional(ids::EffectId{i}),
                           i == 1, i == 2, i == 3 ? std::optional(TaskReadyMark::Died) : std::nullopt});
  }
  // The healthy case. WorkerFailed only fills the place of cause, which has no meaning while
  // quarantined is false.
  s.fences.input_recovery = {false, ids::AuthorityEpoch{1}, command::InputQuarantineCause::WorkerFailed, std::nullopt};
  s.fences.input_revision = ids::InputRouteRevision{3};
  s.fences.input_epoch = ids::AuthorityEpoch{4};
  s.fences.input_controller = ids::SessionId{5};
  // Two pairs made of four different numbers, so the order within a pair and the order of the
  // pairs are both fixed.
  s.fences.input_aimable = {{ids::StreamId{1}, ids::Generation{2}}, {ids::StreamId{3}, ids::Generation{4}}};
  // One fence for each of Pending, Open and Revoked, with the entry's number used for its ids.
  for (std::uint8_t i = 0; i < 3; ++i) {
    s.fences.ingress.push_back({ids::SessionId{i}, ids::SessionTaskLease{i}, ids::AuthorizationIncarnation{i},
                                ids::AuthorizationRevision{i}, static_cast<IngressFenceTag>(i)});
  }
  s.fences.egress = {{ids::SessionId{1}, ids::StreamId{2}, ids::Generation{3}, ids::EgressLaneEpoch{4}, false}};
}

// Every reply and receipt target form.
void add_targets(Sections& s) {
  // Must be a reference: with a copy, the pushes below would fill a local value and leave the
  // capture's targets empty.
  auto& t = s.targets;
  using delivery::DeliveryPhase;
  // Five different reply kinds, used by index. The registered replies below take the first four
  // with their phases; StopFinished, the last, is used by a transport reply.
  const ReplyKind replies[] = {
      ReplyKind{.kind = ReplyKind::Kind::WorkspaceAck, .ok = true, .reason = std::nullopt},
      ReplyKind{.kind = ReplyKind::Kind::StreamAck, .ok = false, .reason = outcome::WireReason::Busy},
      ReplyKind{.kind = ReplyKind::Kind::AdmissionAccepted},
      ReplyKind{.kind = ReplyKind::Kind::AdmissionRefused,
                .ok = false,
                .reason = std::nullopt,
                .refusal = outcome::Refusal::RateLimited},
      ReplyKind{.kind = ReplyKind::Kind::StopFinished,
                .ok = false,
                .reason = std::nullopt,
                .refusal = outcome::Refusal::NotAuthorized,
                .operation = ids::OperationToken{6},
                .stopped = 2,
                .remaining = 1},
  };
  // The index picks the reply class and, modulo 2, the origin. Entries 0, 2 and 4 have an op, 1
  // and 3 do not.
  for (std::uint8_t i = 0; i < 5; ++i) {
    RegisteredReply r{ids::ReplyTarget{i},
                      i % 2 == 0 ? std::optional<std::string>("op") : std::nullopt,
                      ids::SessionId{i},
                      static_cast<ReplyClass>(i),
                      static_cast<OutcomeOrigin>(i % 2),
                      std::nullopt,
                      std::nullopt};
    // The four delivery phases in turn, each with a summary. receiver_accepted is true for i = 1,
    // which is ReleasedAwaitingRetirement, the phase it belongs to. Entry 4 stays without a phase.
    if (i < 4) r.phase = delivery::WireDeliveryPhase{static_cast<DeliveryPhase>(i), replies[i], i == 1};
    // An explicit false, which must be written differently from the missing answer of the other
    // entries.
    if (i == 2) r.accepted = false;
    t.replies.push_back(r);
  }
  // The five release kinds all sit in ReleasedAwaitingRetirement, because the summary has meaning
  // only there. CapacityExhausted is passed to each, though it belongs to IntentRefused, which is
  // i = 2.
  for (std::uint8_t i = 0; i < 5; ++i) {
    RegisteredReceipt r{ids::ReceiptTarget{i},
                        i == 0,
                        i == 1 ? std::nullopt : std::optional(ids::SessionId{i}),
                        static_cast<OutcomeOrigin>(i % 2),
                        delivery::ReceiptDeliveryPhase{DeliveryPhase::ReleasedAwaitingRetirement,
                                                       {static_cast<delivery::ReceiptReleaseSummary::Kind>(i),
                                                        outcome::Refusal::CapacityExhausted},
                                                       i == 3},
                        i == 4 ? std::optional(true) : std::nullopt};
    t.receipts.push_back(r);
  }
  // A receipt in another phase with a default summary. It has neither a catalog nor a session, and
  // its id of 9 keeps it apart from the five above.
  t.receipts.push_back({ids::ReceiptTarget{9}, false, std::nullopt, OutcomeOrigin::Runtime,
                        delivery::ReceiptDeliveryPhase{DeliveryPhase::ClosedAwaitingRetirement, {}, false},
                        std::nullopt});
  const ReplyPairingSummary pairing{"op-1", ids::SessionId{2}, ReplyClass::Subscription};
  // The second pairing is all defaults: no op, no session and the class Stream.
  t.reply_pairings = {{ids::ReplyTarget{1}, pairing}, {ids::ReplyTarget{2}, {}}};
  t.receipt_expectations = {{ids::ReceiptTarget{3}, true, std::nullopt},
                            {ids::ReceiptTarget{4}, false, ids::SessionId{1}}};
  // The first entry has all its parts set and takes StopFinished as its summary. The second keeps
  // defaults, so its phase is Pending.
  t.transport_replies = {
      {ids::ReplyTarget{5}, pairing, OutcomeOrigin::Runtime, true,
       delivery::WireDeliveryPhase{DeliveryPhase::ReleasedAwaitingRetirement, replies[4], false}},
      {ids::ReplyTarget{6}, {}, OutcomeOrigin::CallerSupplied, false, {}},
  };
  t.transport_receipts = {
      {{ids::ReceiptTarget{7}, true, ids::SessionId{1}},
       OutcomeOrigin::Runtime,
       true,
       delivery::ReceiptDeliveryPhase{DeliveryPhase::DecidedClosedAwaitingRetirement, {}, false}},
  };
  // One receipt and one reply, since the list holds both kinds of target and the text must tell
  // them apart.
  t.queued = {ids::ReceiptTarget{1}, ids::ReplyTarget{2}};
  // The second entry has no target, op or session, only its label.
  t.transferred_at_halt = {{ids::ReplyTarget{3}, "queued", "op-3", ids::SessionId{1}},
                           {std::nullopt, "registered", std::nullopt, std::nullopt}};
  t.fatal_turn = {{ids::ReceiptTarget{4}, "servicing"}};
  // Three different numbers that only serve to tell the keys apart. They are not meant to agree
  // with the four entries below.
  t.unclaimed = {1, 2, 3, true, {}};
  // Two wire entries, with and without a pairing, then two receipts, one delivered and one
  // refused. The second wire entry also sets decided_drain, a member that belongs to receipts.
  t.unclaimed.entries = {
      UnclaimedEntry{true, 5, pairing, replies[1], false, std::nullopt, {}, false},
      UnclaimedEntry{true, 6, std::nullopt, replies[2], false, std::nullopt, {}, true},
      UnclaimedEntry{false,
                     7,
                     std::nullopt,
                     {},
                     false,
                     std::nullopt,
                     {delivery::ReceiptReleaseSummary::Kind::CatalogDelivered},
                     false},
      UnclaimedEntry{false,
                     8,
                     std::nullopt,
                     {},
                     true,
                     ids::SessionId{2},
                     {delivery::ReceiptReleaseSummary::Kind::IntentRefused, outcome::Refusal::RateLimited},
                     true},
  };
}

DiagnosticCapture lists_capture() {
  // The journal part stays empty, so this document is the one that shows a missing journal range
  // next to full sections.
  DiagnosticCapture capture;
  // Neither a sequence nor a clock reading, so the stamp is written in its absent form and render
  // marks the age of each effect ClockPoisoned.
  capture.as_of = {std::nullopt, std::nullopt};
  auto& s = capture.sections;
  // The shutdown form of the halt; the servicing documents take the fatal ones.
  s.halt = HaltSummary::shutdown_halt();
  add_activations_and_sessions(s);
  add_mailboxes(s);
  add_books(s);
  add_targets(s);
  s.lanes.applied = {{ids::SessionId{1}, ids::StreamId{2}, ids::Generation{3}}};
  s.lanes.provisional = {{ids::SessionId{4}, ids::StreamId{5}, ids::Generation{6}}};
  s.lanes.inflight_reconciles = {{ids::SessionId{7}, ids::EffectId{8}}};
  // The counts are 1 to 4, then 5 after the cause, so a shifted key shows. The list is filled in
  // the next statement.
  s.deferred = {1, 2, 3, 4, command::InputQuarantineCause::PhysicalResultUnknown, 5, {}};
  // Each entry sets only the ids its kind uses: the first two a session, the third an operation
  // and an effect.
  s.deferred.single_flight = {{SingleFlight::Kind::DirtyDelivery, ids::SessionId{1}, {}, {}},
                              {SingleFlight::Kind::PendingSubscription, ids::SessionId{2}, {}, {}},
                              {SingleFlight::Kind::PendingCatalog, {}, ids::OperationToken{3}, ids::EffectId{4}}};
  // The first is a Finalization blocker with a stream, the second a Stop with no rows and no
  // waiters.
  s.blockers = {{false, ids::SessionId{1}, "no record", ids::StreamId{2}, {}, 0}, {true, {}, {}, {}, {}, 0}};
  capture.effects = every_effect();
  return capture;
}

// The retained decision with every directive, settlement and runtime commit.
RetainedDecisionProjection every_decision_arm() {
  namespace d = effect::directive;
  namespace st = outcome::settlement;
  // Used by servicing document 0. fatal and shutdown_requested stay unset, so this decision also
  // stands for Continue.
  RetainedDecisionProjection decision;
  decision.replies = {
      {ids::ReplyTarget{1}, ReplyKind{.kind = ReplyKind::Kind::WorkspaceAck, .ok = true, .reason = std::nullopt}}};
  // A commit, a refusal without a reason and a refusal with one, so the optional refusal is seen
  // both ways.
  decision.internal_receipts = {
      {ids::ReceiptTarget{2}, ReceiptKind{ReceiptKind::Kind::Committed, std::nullopt}},
      {ids::ReceiptTarget{3}, ReceiptKind{ReceiptKind::Kind::Refused, std::nullopt}},
      {ids::ReceiptTarget{4}, ReceiptKind{ReceiptKind::Kind::Refused, outcome::Refusal::RateLimited}}};
  decision.catalog_deliveries = {{ids::ReceiptTarget{5}, ids::SessionId{6}}};
  // Slot 3 and cell 4 differ from each other and from the effect's id, so the registration's
  // numbers cannot trade places unnoticed.
  decision.effects = {{ids::EffectId{7},
                       effect::binding::ChainStop{ids::StreamId{1}, ids::ChainLease{2}},
                       {EffectClass::Optional, 3, 4}}};
  // Return, InputRecovered and Recycle carry nothing; the other three carry a lease. Both shapes
  // of a settlement are therefore written.
  decision.settlements = {{ids::EffectId{1}, st::Return{}},
                          {ids::EffectId{2}, st::TransferChain{ids::ChainLease{3}}},
                          {ids::EffectId{4}, st::RebindChain{ids::ChainLease{5}}},
                          {ids::EffectId{6}, st::InputRecovered{}},
                          {ids::EffectId{7}, st::Recycle{}},
                          {ids::EffectId{8}, st::SessionJoined{ids::SessionTaskLease{9}}}};
  // The first four name their subject by an id or a lease. ReleaseChain is included because it is
  // shown under another name, which the expected text pins.
  decision.directives = {d::CancelDeadline{ids::DeadlineId{1}},
                         d::ActivateSessionTask{ids::SessionTaskLease{2}},
                         d::StopSessionTask{ids::SessionTaskLease{3}},
                         d::ReleaseChain{ids::ChainLease{4}},
                         d::ReleaseSessionSlot{{5}},
                         d::RemoveJoinedSession{ids::SessionTaskLease{6}}};
  decision.closed_episodes = {ids::ReadinessEpisodeId{1}, ids::ReadinessEpisodeId{2}};
  // One value for each alternative of RetainedRuntimeCommitSummary, in the order in which the
  // variant declares them.
  decision.runtime_commits = {
      retained::SettleAppliedLanes{ids::SessionId{1},
                                   ids::EffectId{2},
                                   ids::SubscriptionGeneration{3},
                                   {{ids::StreamId{4}, ids::Generation{5}, ids::EgressLaneEpoch{6}}}},
      retained::TransitionSessionIngress{ids::SessionTaskLease{1}, IngressFenceTag::Pending},
      retained::AdvanceEgressAdmission{
          ids::SessionId{1}, {{{ids::StreamId{2}, ids::Generation{3}, ids::EgressLaneEpoch{4}}}, {ids::StreamId{5}}}},
      retained::RetireRootLanes{ids::SessionId{1}, ids::SessionTaskLease{2}},
      retained::AdvanceInputAdmission{{ids::InputRouteRevision{1}, ids::AuthorityEpoch{2}, ids::SessionId{3}, {}}},
  };
  // Different from each other, so the two totals cannot be swapped unseen.
  decision.publications = 2;
  decision.diagnostics = 3;
  return decision;
}

// The turn in service, the halt and the one-off tagged values: document i
// takes arm i of each (modulo its arm count).
DiagnosticCapture servicing_capture(std::size_t i) {
  namespace n = notification;
  // Indexed by i without a modulo, so these thirteen events set the number of servicing documents:
  // i must stay below 13. ChainTerminated is listed twice, once with a reason kind alone and once
  // with a text as well.
  const n::BackendNotification events[] = {
      n::ChainPauseStateChanged{model::stream::ChainActivity::paused(model::stream::BackendPauseReason::NotVisible)},
      n::ChainKeyframeObserved{ids::CaptureSourceGeneration{4}},
      n::ChainProducing{},
      n::ChainPausedProducing{ids::SecureEpoch{5}},
      n::PrimarySourceRegistered{model::stream::SourceSel::display(6), "Display label"},
      n::ChainTerminated{model::stream::FailureReason::of(model::stream::FailureReason::Kind::AutomaticDisplayRemoved)},
      n::EgressLaneTerminated{{model::stream::EgressLaneEndReason::Kind::TransportFailed, "reset"}},
      n::TransportEnded{},
      n::SessionTaskExited{},
      n::NotificationSourceLost{},
      n::EgressObserverLost{},
      n::TransportObserverLost{},
      n::ChainTerminated{model::stream::FailureReason::of(model::stream::FailureReason::Kind::EncoderFailed, "gone")},
  };
  // Taken modulo 4 and independent of the event, so some pairs would not occur together in a
  // running host: document 7 joins TransportEnded with a SessionTaskBinding. Only the written form
  // matters here.
  const n::NotificationBinding bindings[] = {
      n::ChainBinding{ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{3}},
      n::TransportBinding{ids::SessionId{4}},
      n::EgressLaneBinding{ids::SessionId{5}, ids::StreamId{6}, ids::Generation{7}, ids::EgressLaneEpoch{8}},
      n::SessionTaskBinding{ids::SessionId{9}, ids::SessionTaskLease{10}},
  };
  DiagnosticCapture capture;
  // Document 0 has sequence 0 and time 0, which must be kept apart from the missing stamp in
  // lists_capture.
  capture.as_of = {i, ids::Timestamp{i}};
  auto& s = capture.sections;
  s.halt = HaltSummary::fatal(static_cast<HaltCause>(i % 6));
  // The details are set for all causes, though each cause has its own. If the detail of another
  // cause appeared in the text, the comparison would show it.
  s.halt->reason = outcome::FatalReason::identity_space_exhausted("SessionId");
  s.halt->last = 9;
  s.halt->observed = 8;
  s.halt->identity = "DeadlineId";

  ServicingCapacityProjection v;
  // Documents 0 to 11 take the twelve phases in turn; document 12 starts over with
  // TakenNotification.
  v.phase = static_cast<ServicingPhaseTag>(i % 12);
  v.capability = {static_cast<ServicingCapability::Kind>(i % 4),
                  {ids::SessionId{1}, ids::SessionTaskLease{2}, ids::ReceiptTarget{3}},
                  i % 2 == 1};
  // Ten kinds for thirteen documents, so the last three repeat the first three. The same ids are
  // set under each kind, whether or not the kind uses them.
  v.position = {static_cast<PositionKind>(i % 10), ids::SessionId{4}, ids::EffectId{5}, ids::NotificationSourceId{6},
                i % 3 == 0 ? std::optional(ids::ReadinessEpisodeId{7}) : std::nullopt};
  // Documents 3, 7 and 11 have no call. The others choose by i modulo 3: document 4 gives 1, which
  // is Returned.
  if (i % 4 != 3) v.call = static_cast<ReducerCallTag>(i % 3);
  // Missing in the same documents as the call, with the answer again chosen by i modulo 3.
  if (i % 4 != 3) v.slot_return = SlotReturnDefectSummary{i, static_cast<SlotReturnTag>(i % 3), i % 2 == 0};
  v.claimed = i % 2 == 0;
  // Six kinds, so each occurs at least twice in thirteen documents. The numbers run from 1 to 5
  // around the effect class, which makes it visible which of them a kind writes.
  v.defect = CapacityDefectSummary{static_cast<CapacityDefectSummary::Kind>(i % 6),
                                   1,
                                   2,
                                   3,
                                   i % 2 == 0 ? EffectClass::Optional : EffectClass::Lifecycle,
                                   4,
                                   5};
  v.retained_optional = i;
  v.retained_lifecycle = i + 1;
  // The shift by 7 keeps the origin's kind different from the position's in the same document:
  // document 0 is at SessionHead and comes from ClaimedTerminal.
  v.origin = ReserveOrigin{static_cast<PositionKind>((i + 7) % 10), ids::SessionId{8}, ids::EffectId{9},
                           DisplacedNotificationSummary{ids::NotificationSourceId{1}, ids::NotificationSequence{2},
                                                        ids::ReadinessEpisodeId{3}, bindings[i % 4], events[i]}};
  // In document 1 the origin's kind is (1 + 7) modulo 10 = 8, ClaimedReadiness, so this is a
  // claimed position without its notification.
  if (i == 1) v.origin->notification.reset();
  if (i % 2 == 0) v.sequence = i;
  // Two reasons for having no duration: ClockWentBackwards in even documents, NoIngressStamp in
  // odd ones.
  v.reduce = i % 2 == 0 ? Measured{measured::ClockWentBackwards{}} : Measured{measured::NoIngressStamp{}};
  // Each member turns on a different modulus, so the absent parts fall in different documents.
  // Document 6 has no target, expects a catalog receipt, and still has a session, an op and the
  // class Workspace.
  v.formation = ServicingFormationSummary{
      i % 3 == 0 ? OutcomeTargetKind{} : OutcomeTargetKind{ids::ReceiptTarget{4}},
      i % 2 == 0,
      {i % 2 == 0, i % 3 == 0, i % 4 == 0 ? std::nullopt : std::optional(ids::SessionId{5}),
       i % 5 == 0 ? std::nullopt : std::optional<std::string>("op-5"), static_cast<ReplyClass>(i % 5)}};
  // An empty list in documents 1, 4, 7 and 10 and no value in the rest, so the two forms cannot be
  // confused.
  if (i % 3 == 1) v.state_check = std::vector<RecordedViolation>{};
  // Documents 0, 1 and 2 show the three ends of a decision: Continue, fatal and ShutdownRequested.
  // From 3 on there is no decision at all.
  if (i == 0) {
    v.decision = every_decision_arm();
  } else if (i == 1) {
    v.decision = RetainedDecisionProjection{};
    v.decision->fatal = outcome::FatalReason::invariant_violation("check");
  } else if (i == 2) {
    v.decision = RetainedDecisionProjection{};
    v.decision->shutdown_requested = true;
  }
  s.servicing_capacity = v;
  return capture;
}

// The busy document, then the halt and the turn in service of each servicing document.
std::string every_form() {
  // The first of fourteen lines. Each document ends with a line feed, so a difference can be
  // traced to a line of the expected file.
  std::string written = to_json(render(lists_capture())) + "\n";
  // The bound is the number of events in servicing_capture, which uses i as a direct index; both
  // have to change together.
  for (std::size_t i = 0; i < 13; ++i) {
    const auto text = to_json(render(servicing_capture(i)));
    // Keeps only the part from the halt up to the activations, as the sections after it are
    // covered by the first document. If this key were missing, substr would throw and the test
    // would fail.
    const auto from = text.find(R"("halt":)");
    // The marker starts at the comma, so the cut text ends right after the turn in service. The
    // line is a piece of an object and not valid JSON by itself.
    const auto to = text.find(R"(,"activations":)");
    written += text.substr(from, to - from) + "\n";
  }
  return written;
}

// Compares the whole text with the stored file, so a new key, a changed order or a different
// spelling of a value fails here. An intended change of the format needs the stored file updated
// with it.
TEST(DumpFormsTest, EveryArmKeepsItsBytes) {
  const std::string written = every_form();
  // Opened as binary so that line ends are compared as they are stored. If the file cannot be
  // opened, the expected text stays empty and the comparison fails.
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/dump_forms.jsonl", std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  // Written only on a difference, to give a file that can be compared with the stored one. The
  // temporary stream closes at the end of this statement, so the file is complete before the
  // failure is reported.
  if (written != expected.str()) std::ofstream(::testing::TempDir() + "dump_forms.jsonl") << written;
  EXPECT_EQ(written, expected.str()) << "the text written is in " << ::testing::TempDir();
}

}  // namespace
}  // namespace tavric_host_control::journal::dump

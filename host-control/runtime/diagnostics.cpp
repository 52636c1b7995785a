/*
 * Turns the runtime's live structures into plain summary values. An activation endpoint is
 * followed from the admissions through the engine's turn to the settler, and described from its
 * envelope while it still has one, afterwards from the session's record. Unclaimed replies are
 * translated from one snapshot of their table, where small numeric codes become named kinds. For a
 * turn, `form_turn_outcome` picks the target its envelope carries, and `turn_outcome_resolutions`
 * takes such a target and adds it after the answers the decision already lists.
 */
#include "host-control/runtime/diagnostics.h"

#include <algorithm>
#include <array>

#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::runtime::diagnostics {

namespace dump = journal::dump;

namespace {

// What an admission's endpoint was reserved for, from its envelope.
dump::ReservedAdmissionSummary reserved_of(const actor::LifecycleEnvelope& envelope) {
  dump::ReservedAdmissionSummary reserved;
  // Another lifecycle command leaves session and task at their defaults.
  if (const auto* admit = std::get_if<command::AdmitSession>(&envelope.command)) {
    reserved.session = admit->session;
    reserved.task = admit->task;
  }
  // The outcome is tested before it is dereferenced, as it may be empty. A receipt target gives
  // null here as well, and `reply` stays unset.
  if (const auto* reply = envelope.outcome ? std::get_if<ids::ReplyTarget>(&*envelope.outcome) : nullptr) {
    // The summary stores the number in a `ReceiptTarget` although it names a wire reply: reply 7
    // appears as receipt target 7.
    reserved.reply = ids::ReceiptTarget{reply->value()};
  }
  return reserved;
}

// The same for an endpoint a turn carries on, read from the session's record.
dump::ReservedAdmissionSummary reserved_of(const model::host::HostState& state, const ActivationDelivery& activation) {
  dump::ReservedAdmissionSummary reserved;
  // Taken from the activation itself, so the session is named even when its record is gone; task
  // and reply need the record.
  reserved.session = activation.session;
  if (const auto record = state.sessions.find(activation.session); record != state.sessions.end()) {
    reserved.task = record->second.task;
    if (record->second.admission_reply) reserved.reply = ids::ReceiptTarget{record->second.admission_reply->value()};
  }
  return reserved;
}

bool open_endpoint(const ActivationEndpoint& endpoint) {
  // The order matters: the sender pointer is tested before it is asked whether it is closed. A
  // sealed endpoint counts as not open even with a live sender.
  return !endpoint.sealed && endpoint.sender && !endpoint.sender->is_closed();
}

dump::ActivationPositionSummary position_of(dump::ActivationPosition::Kind kind,
                                            dump::ReservedAdmissionSummary reserved, bool open, bool retained) {
  // The phase starts empty; `activation_positions` fills it in for the turn in service.
  return dump::ActivationPositionSummary{dump::ActivationPosition{kind, {}}, reserved, open, retained};
}

journal::ReplyKind reply_kind_of(const handles::ReplySummary& summary) {
  using K = journal::ReplyKind::Kind;
  // In the order of outcome::Reply's alternatives.
  static constexpr std::array<K, 5> kKinds = {K::AdmissionAccepted, K::AdmissionRefused, K::StopFinished, K::StreamAck,
                                              K::WorkspaceAck};
  journal::ReplyKind kind;
  // `summary.kind` is an index into the table: 3 gives StreamAck. An index of 5 or more falls back
  // to AdmissionAccepted instead of reading past the end, so a new reply alternative needs its
  // entry here.
  kind.kind = summary.kind < kKinds.size() ? kKinds[summary.kind] : K::AdmissionAccepted;
  kind.ok = summary.ok;
  kind.reason = summary.reason;
  if (summary.refusal) kind.refusal = *summary.refusal;
  return kind;
}

// One byte carries both refusals and release codes. Values below `kRefusalCount` are taken as
// refusals first, so the other codes must stay at or above it to be recognised.
journal::delivery::ReceiptReleaseSummary receipt_release_of(std::uint8_t summary) {
  using K = journal::delivery::ReceiptReleaseSummary::Kind;
  journal::delivery::ReceiptReleaseSummary out;
  if (summary < outcome::kRefusalCount) {
    out.kind = K::IntentRefused;
    // The cast stays in range because of the test just above.
    out.refusal = static_cast<outcome::Refusal>(summary);
  } else if (summary == handles::DecidedIntent::kCommitted) {
    out.kind = K::IntentCommitted;
  } else if (summary == handles::DecidedIntent::kCompleted) {
    out.kind = K::IntentCompleted;
  } else if (summary == handles::kCatalogDelivered) {
    out.kind = K::CatalogDelivered;
  } else {
    // Also takes any code not matched above.
    out.kind = K::Uncommitted;
  }
  return out;
}

// The answers whose receivers had gone, in the order they were given up,
// with the table's counters (copied under its lock).

}  // namespace

// Class 1 has no case of its own: it comes out as Stream through the default, as does a number
// above 4.
dump::ReplyClass reply_class_of(std::uint8_t reply_class) {
  switch (reply_class) {
    case 0: return dump::ReplyClass::Workspace;
    case 2: return dump::ReplyClass::Subscription;
    case 3: return dump::ReplyClass::Stop;
    case 4: return dump::ReplyClass::Admission;
    default: return dump::ReplyClass::Stream;
  }
}

// The answer a reply summary stands for; the summary keeps no stop counts.
dump::UnclaimedProjection unclaimed_projection(handles::UnclaimedReplies& table) {
  dump::UnclaimedProjection projection;
  // The loop and the counters both read this one copy, so they describe the same moment even if
  // the table changes meanwhile.
  auto snapshot = table.snapshot();
  projection.retained = snapshot.records.size();
  projection.total = snapshot.appended;
  projection.dropped = snapshot.evicted;
  projection.total_exhausted = snapshot.overflowed;
  for (const auto& record : snapshot.records) {
    dump::UnclaimedEntry entry;
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&record.target)) {
      entry.wire = true;
      entry.target = reply->value();
      // `get_if` leaves the pairing unset when the record holds another kind of expectation, where
      // `get` would throw.
      if (const auto* expectation = std::get_if<handles::ReplyExpectation>(&record.expectation)) {
        std::optional<std::string> op;
        // Copied into a string of its own, because the snapshot ends with this function and the
        // projection outlives it.
        if (expectation->op) op = std::string(expectation->op->value());
        entry.pairing = dump::ReplyPairingSummary{op, expectation->session, reply_class_of(expectation->reply_class)};
      }
      if (const auto* summary = std::get_if<handles::ReplySummary>(&record.summary)) {
        entry.summary = reply_kind_of(*summary);
      }
    } else {
      entry.wire = false;
      // Relies on the target having just two alternatives; a third would make `std::get` throw
      // here.
      entry.target = std::get<ids::ReceiptTarget>(record.target).value();
      if (const auto* expectation = std::get_if<handles::ReceiptExpectation>(&record.expectation)) {
        entry.catalog = expectation->catalog;
        entry.session = expectation->session;
      }
      if (const auto* summary = std::get_if<std::uint8_t>(&record.summary)) {
        entry.receipt_summary = receipt_release_of(*summary);
      }
    }
    projection.entries.push_back(std::move(entry));
  }
  return projection;
}

// Every place an admission's activation endpoint can wait, in the order an
// admission passes them.
std::vector<dump::ActivationPositionSummary> activation_positions(HostRuntime& runtime) {
  std::vector<dump::ActivationPositionSummary> out;
  // Room for the admissions' own lists; the positions added from the engine and the settler may
  // still grow the vector.
  out.reserve(runtime.admissions_.handoffs().size() + runtime.admissions_.runnable().size());
  using Kind = dump::ActivationPosition::Kind;
  for (const auto& [session, handoff] : runtime.admissions_.handoffs()) {
    out.push_back(position_of(Kind::Pending, reserved_of(handoff.envelope), open_endpoint(handoff.endpoint), true));
  }
  for (const auto& runnable : runtime.admissions_.runnable()) {
    out.push_back(position_of(Kind::Runnable, reserved_of(runnable.envelope), open_endpoint(runnable.endpoint), true));
  }
  // From here on there is no envelope at hand, just the delivery, so the reservation is looked up
  // in the state. These positions are marked as not retained, unlike the two lists above.
  auto carried = [&](Kind kind, const ActivationDelivery& activation) {
    return position_of(kind, reserved_of(runtime.state_, activation), !activation.endpoint.is_closed(), false);
  };
  if (runtime.engine_) {
    // A turn without an activation adds no position.
    if (const auto& turn = runtime.engine_->turn(); turn && turn->activation) {
      auto position = carried(Kind::Servicing, *turn->activation);
      position.position.phase = turn->tag();
      out.push_back(position);
    }
  }
  if (runtime.settler_) {
    for (const auto& staged : runtime.settler_->staged().decisions) {
      if (staged.activation) out.push_back(carried(Kind::Staged, *staged.activation));
    }
    if (const auto& fatal = runtime.settler_->fatal_turn(); fatal && fatal->activation) {
      out.push_back(carried(Kind::Fatal, *fatal->activation));
    }
    for (const auto& [incarnation, activation] : runtime.settler_->pending_activations()) {
      out.push_back(carried(Kind::PendingActivation, activation));
    }
  }
  return out;
}

std::optional<command::CommandOutcomeTarget> form_turn_outcome(const actor::Envelope& envelope) {
  // A command sent without a target gives an empty result too, so the caller cannot tell it from a
  // completion.
  if (const auto* command = std::get_if<command::SessionCommandEnvelope>(&envelope)) return command->outcome;
  if (const auto* lifecycle = std::get_if<actor::LifecycleEnvelope>(&envelope)) return lifecycle->outcome;
  return std::nullopt;
}

std::vector<OwedOutcomeRecord> turn_outcome_resolutions(const outcome::Decision& decision,
                                                        const std::optional<command::CommandOutcomeTarget>& accepted,
                                                        const OutcomeLabels& labels) {
  using Kind = OwedOutcomeRecord::Kind;
  std::vector<OwedOutcomeRecord> records;
  // The extra one is room for the accepted outcome.
  records.reserve(decision.replies.size() + decision.receipts.size() + decision.catalog_deliveries.size() + 1);
  for (const auto& [target, reply] : decision.replies)
    records.push_back({Kind::Reply, target, std::nullopt, labels.reply});
  for (const auto& [target, receipt] : decision.receipts) {
    // Receipts are the one kind of record that carries a class.
    records.push_back({Kind::Receipt, target, receipt.kind, labels.receipt});
  }
  for (const auto& delivery : decision.catalog_deliveries) {
    records.push_back({Kind::CatalogDelivery, delivery.target, std::nullopt, labels.catalog_delivery});
  }
  // Whole targets are compared, kind and number, against receipts and deliveries as well as
  // replies. With reply 1, receipt 2 and delivery 3, accepting reply 1 adds nothing and leaves
  // three records, while accepting receipt 1 adds a fourth. Repeats within the decision itself are
  // kept.
  if (accepted &&
      std::none_of(records.begin(), records.end(), [&](const OwedOutcomeRecord& r) { return r.target == *accepted; })) {
    records.push_back({Kind::Accepted, *accepted, std::nullopt, labels.accepted});
  }
  return records;
}

}  // namespace tavric_host_control::runtime::diagnostics

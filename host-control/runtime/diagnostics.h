// Plain copies of what the runtime holds in owning types, for the
// diagnostics dump and the exit record: who is still owed an answer by a
// turn's outcome, where each activation endpoint waits, and the
// unclaimed-replies table. Pure over their inputs; run on the actor task.
//
//   auto owed = turn_outcome_resolutions(decision, accepted, kReducerFatalLabels);
//   // one record per reply, internal receipt and catalog delivery, then the
//   // accepted outcome unless a reply already names it
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "host-control/actor/envelope.h"
#include "host-control/command/outcome_target.h"
#include "host-control/journal/dump/dump.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::handles {
class UnclaimedReplies;
}  // namespace tavric_host_control::handles

namespace tavric_host_control::runtime {
class HostRuntime;
}  // namespace tavric_host_control::runtime

namespace tavric_host_control::runtime::diagnostics {

// One answer still owed: its target, the receipt's class for an internal
// receipt, and why it is owed (a static text).
struct OwedOutcomeRecord {
  enum class Kind : std::uint8_t { Reply, Receipt, CatalogDelivery, Accepted };
  Kind kind = Kind::Reply;
  command::CommandOutcomeTarget target;
  std::optional<outcome::ReceiptOutcome::Kind> receipt_class;
  std::string_view reason;
  friend bool operator==(const OwedOutcomeRecord&, const OwedOutcomeRecord&) = default;
};

// The reasons of a reply, an internal receipt, a catalog delivery and the
// turn's accepted outcome.
struct OutcomeLabels {
  std::string_view reply;
  std::string_view receipt;
  std::string_view catalog_delivery;
  std::string_view accepted;
};

inline constexpr OutcomeLabels kServicingRetainedLabels{
    "a servicing-retained decision's staged reply", "a servicing-retained decision's staged internal receipt",
    "a servicing-retained decision's staged catalog delivery", "the servicing turn's accepted outcome"};
inline constexpr OutcomeLabels kReducerFatalLabels{
    "a reducer-fatal decision's staged reply", "a reducer-fatal decision's staged internal receipt",
    "a reducer-fatal decision's staged catalog delivery", "the reducer-fatal turn's accepted outcome"};

// Replies, internal receipts and catalog deliveries in that order, then
// `accepted` when given and no record already has its target.
std::vector<OwedOutcomeRecord> turn_outcome_resolutions(const outcome::Decision& decision,
                                                        const std::optional<command::CommandOutcomeTarget>& accepted,
                                                        const OutcomeLabels& labels);

// The answer a turn on `envelope` owes its producer: a session command's or
// a lifecycle command's outcome target; none for a completion or a backend
// notification, which no producer awaits. The runtime notes the same target
// when it accepts the envelope, so the dump relates an accepted envelope to
// its turn's outcome.
std::optional<command::CommandOutcomeTarget> form_turn_outcome(const actor::Envelope& envelope);

// The dump's class of a reply-book registration's class number.
journal::dump::ReplyClass reply_class_of(std::uint8_t reply_class);

// The table's entries in queue order with its counters, copied under its lock.
journal::dump::UnclaimedProjection unclaimed_projection(handles::UnclaimedReplies& table);

// One position per activation endpoint the runtime holds, in the order an
// admission passes them: pending hand-overs, runnable admissions, the turn
// in service, staged decisions, the fatal turn, activations awaiting an
// open ingress.
std::vector<journal::dump::ActivationPositionSummary> activation_positions(HostRuntime& runtime);

}  // namespace tavric_host_control::runtime::diagnostics

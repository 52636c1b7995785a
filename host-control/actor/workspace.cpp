/*
 * Sends a prepared workspace plan to the reducer that applies it, and writes the answers for
 * refused commands. The arm kind chosen at prepare decides whether the payload must be a session
 * command or an effect completion; a mismatch breaks that agreement and ends in
 * fault::unreachable. The two refusal helpers append to the caller's decision and differ in
 * vocabulary: one starts from a wire reason, which only a reply can carry, the other from a
 * Refusal, which a receipt takes unchanged and a reply takes translated.
 */
#include "host-control/actor/workspace.h"

#include "host-control/actor/internal/workspace_parts.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::workspace {

using namespace internal;  // the workspace's own reducers

// The returned view points into the snapshot's own label, so it must not outlive the snapshot. An
// empty optional means the source is not listed, which differs from an entry whose label is empty.
std::optional<std::string_view> catalog_label(const effect::CatalogSnapshot& snapshot, const SourceSel& source) {
  for (const auto* list : {&snapshot.displays, &snapshot.windows}) {
    for (const auto& entry : *list) {
      if (entry.sel == source) return entry.label;
    }
  }
  return std::nullopt;
}

void refuse_ack(const cmd::CommandOutcomeTarget& target, WireReason reason, std::optional<ids::StreamId> holder,
                outcome::Decision& decision) {
  if (const auto* reply = std::get_if<ids::ReplyTarget>(&target)) {
    outcome::WorkspaceAck ack{false, {}, reason};
    // The ack names the stream that already holds the source, so the client can tell which one is
    // in the way.
    if (holder) ack.sids.push_back(*holder);
    decision.replies.emplace_back(*reply, std::move(ack));
    return;
  }
  // The receipt is still answered, so its sender is not left waiting, but the reason and the
  // holder are lost. The violation below records that a caller chose the wrong helper.
  decision.receipts.emplace_back(
      std::get<ids::ReceiptTarget>(target),
      outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, Refusal::OutcomeMismatch});
  decision.violation("ack-shaped refusal on a receipt target");
}

void refuse_catalog(const cmd::CommandOutcomeTarget& target, Refusal refusal, outcome::Decision& decision) {
  if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&target)) {
    decision.receipts.emplace_back(*receipt, outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, refusal});
    return;
  }
  WireReason reason = WireReason::Internal;
  // Translation is needed only for replies. SourceAlreadyOpen, for example, goes out as
  // AlreadyOpen with no stream ids, so a caller that wants to name the holder uses refuse_ack.
  switch (refusal) {
    case Refusal::RateLimited: reason = WireReason::RateLimited; break;
    case Refusal::NotAuthorized: reason = WireReason::NotAuthorized; break;
    case Refusal::NoSuchStream: reason = WireReason::NoSuchStream; break;
    case Refusal::PrimaryNotRemovable: reason = WireReason::PrimaryNotRemovable; break;
    case Refusal::PrimaryNotSwappable: reason = WireReason::PrimaryNotSwappable; break;
    case Refusal::Superseded: reason = WireReason::Superseded; break;
    case Refusal::SourceAlreadyOpen: reason = WireReason::AlreadyOpen; break;
    case Refusal::CapacityExhausted:
    case Refusal::IdSpaceExhausted: reason = WireReason::OverBudget; break;
    case Refusal::StreamCapExceeded: reason = WireReason::OverCap; break;
    case Refusal::HostStopping: reason = WireReason::StoppedByHost; break;
    case Refusal::SecureDesktopActive: reason = WireReason::SecureDesktop; break;
    case Refusal::SessionTerminal: reason = WireReason::SessionGone; break;
    // A Refusal newly allowed to reach a wire reply needs a case above, or it ends here.
    default: fault::fatal("internal-only refusals are never serialized (D-19)");
  }
  decision.replies.emplace_back(std::get<ids::ReplyTarget>(target), outcome::WorkspaceAck{false, {}, reason});
}

outcome::Decision commit(HostState& state, const DomainPlan& plan, ReservedRegistrations& reserved, ids::Timestamp now,
                         DomainReducers& domains) {
  // The payload holds one alternative at a time, so at most one of these two pointers is set. Each
  // arm below checks the one it needs, and a null leaves the switch for the unreachable at the
  // end.
  const auto* session = std::get_if<cmd::SessionCommandEnvelope>(&plan.payload);
  const auto* completion = std::get_if<effect::Completion>(&plan.payload);
  switch (plan.arm.kind) {
    case ArmKind::WorkspaceList:
      if (session == nullptr) break;
      return commit_list(state, *session, reserved);
    case ArmKind::WorkspaceAdd:
      if (session == nullptr) break;
      // The std::get relies on prepare having matched the arm to the command; any other command
      // type would throw std::bad_variant_access.
      return commit_add(state, *session, std::get<cmd::AddStream>(session->command), reserved, now);
    case ArmKind::PrimarySelect:
      if (session == nullptr) break;
      return commit_set_source(state, *session, std::get<cmd::SetPrimarySource>(session->command), reserved);
    case ArmKind::WorkspaceSwap:
      if (session == nullptr) break;
      return commit_swap_accept(state, *session, std::get<cmd::SwapStream>(session->command), reserved, now);
    case ArmKind::WorkspaceRemove:
      if (session == nullptr) break;
      return commit_remove(state, *session, std::get<cmd::RemoveStream>(session->command), reserved, now, domains);
    case ArmKind::CatalogReady: {
      const auto* done = completion ? std::get_if<c::CatalogReady>(completion) : nullptr;
      if (done == nullptr) fault::unreachable("prepared as CatalogReady");
      // The arm's data carries what prepare already worked out from the snapshot, so it travels to
      // the reducer together with the completion.
      return commit_catalog_ready(state, *done, std::get<CatalogReadyArm>(plan.arm.data), reserved, domains);
    }
    case ArmKind::WorkspaceSecondaryStart:
      if (completion == nullptr) break;
      return commit_secondary_start(state, *completion, reserved, domains);
    case ArmKind::WorkspaceRemoveDeadline: {
      const auto* done = completion ? std::get_if<c::DeadlineElapsed>(completion) : nullptr;
      if (done == nullptr) break;
      // This reducer receives no reservation, unlike the others here.
      return commit_remove_bound(state, *done);
    }
    default: break;
  }
  fault::unreachable("routed by prepare");
}

}  // namespace tavric_host_control::actor::workspace

// The round's notification phases: terminal and readiness notifications
// served under a claim on their mailbox, then one pass over the mailboxes'
// activity. A notification the round cannot serve now goes back where it
// came from; a terminal is never dropped.
#include <algorithm>
#include <utility>
#include <vector>

#include "host-control/fault/fault.h"
#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::runtime {

namespace {

namespace n = notification;

bool claim_is_chain_terminal(const n::BackendNotificationEnvelope& envelope) {
  return std::holds_alternative<n::ChainBinding>(envelope.binding) &&
         (std::holds_alternative<n::ChainTerminated>(envelope.event) ||
          std::holds_alternative<n::NotificationSourceLost>(envelope.event));
}

bool claim_row_starting(const model::stream::StreamPhase& phase) {
  return phase.is<model::stream::phase::PendingStart>() || phase.is<model::stream::phase::PrimaryStarting>();
}

}  // namespace

bool HostRuntime::terminal_runnable(const n::BackendNotificationEnvelope& envelope) const {
  if (!claim_is_chain_terminal(envelope) || !supervisor_) return true;
  const auto& chain = std::get<n::ChainBinding>(envelope.binding);
  for (const auto& worker : supervisor_->physical_chains()) {
    if (worker.lease == chain.lease) return true;
  }
  // A chain that ended before its start was joined: its lease is still the
  // stream's starting one.
  const auto row = state_.streams.find(chain.sid);
  return row != state_.streams.end() && claim_row_starting(row->second.phase) &&
         supervisor_->starting_lease_of(chain.sid) == chain.lease;
}

bool HostRuntime::readiness_runnable(const n::BackendNotificationEnvelope& envelope) const {
  const auto* chain = std::get_if<n::ChainBinding>(&envelope.binding);
  if (chain == nullptr || !envelope.episode) return false;
  const auto row = state_.streams.find(chain->sid);
  if (row == state_.streams.end()) return false;
  const model::stream::StreamPhase& phase = row->second.phase;
  return phase.current_lease() == chain->lease && phase.held_episode() == envelope.episode;
}

bool HostRuntime::park_claimed(handles::SourceMailbox& mailbox, handles::ClaimToken& token,
                               n::BackendNotificationEnvelope envelope) {
  const bool terminal = token.claim_class == handles::ClaimClass::Terminal;
  auto verdict = mailbox.restore_claim(token, std::move(envelope));
  switch (verdict.kind) {
    case handles::RestoreVerdict::Kind::Restored: return false;
    case handles::RestoreVerdict::Kind::Unplaceable:
      if (!terminal) return false;  // a readiness that cannot wait is dropped
      // A terminal is never dropped: the runtime halts and keeps it for the drain.
      engine_->record_halt(
          FatalDisposition{outcome::FatalReason::invariant_violation("notification terminal unplaceable"),
                           FatalDisposition::Cause::NotificationTerminalUnplaceable});
      notices_.retain(std::move(*verdict.handed_back));
      return true;
    case handles::RestoreVerdict::Kind::Foreign: notices_.retain(std::move(*verdict.handed_back)); return true;
  }
  return true;
}

HostRuntime::NoticeServed HostRuntime::serve_notification(const std::shared_ptr<handles::SourceMailbox>& mailbox,
                                                          n::BackendNotificationEnvelope envelope,
                                                          std::optional<handles::ClaimToken> token,
                                                          ServicingPosition position) {
  auto park = [&](NoticeServed verdict) {
    if (token) {
      (void)park_claimed(*mailbox, *token, std::move(envelope));
    } else {
      notices_.park(std::move(envelope));
    }
    return verdict;
  };
  auto at = clock_->sample();
  if (!at) {
    if (!halt_on_poisoned_clock()) fault::fatal("poisoned on None");
    return park(NoticeServed::NotServed);
  }
  actor::Envelope item = envelope;
  actor::ClassifiedTransition classified = actor::classify_ref(state_, item, *at, reducers_);

  // A notification for a session is served only while that session's
  // ingress is as the classification needs it; the fence stays locked
  // through the commit.
  std::optional<ids::SessionId> session;
  std::optional<handles::IngressState> required;
  if (const auto* pending = std::get_if<actor::fence::Pending>(&classified.fence)) {
    session = pending->session;
    required = handles::IngressState::Pending;
  } else if (const auto* open = std::get_if<actor::fence::Open>(&classified.fence)) {
    session = open->session;
    required = handles::IngressState::Open;
  }
  std::optional<handles::SessionIngressFence::Guard> guard;
  if (session) {
    auto books = books_.sessions.find(*session);
    if (books == books_.sessions.end() || !books->second.fence) return park(NoticeServed::NotServed);
    guard.emplace(books->second.fence->lock());
    if (**guard != *required) {
      guard.reset();
      return park(NoticeServed::NotServed);
    }
  }

  auto reserved = engine_->reserve_classified(std::move(item), std::move(classified), position, *at);
  if (!reserved) {
    guard.reset();
    if (std::holds_alternative<actor::shortage::Optional>(reserved.error())) return park(NoticeServed::NotServed);
    if (std::holds_alternative<actor::shortage::Lifecycle>(reserved.error())) {
      engine_->record_halt(LifecycleReserveExhausted{});
      return park(NoticeServed::NotServed);
    }
    return park(NoticeServed::Defect);  // sealed by the engine as a capacity defect
  }

  const std::uint8_t finished = token ? mailbox->finish_claim(*token) : 3;
  if (finished != 3) {
    // Withdrawn while the actor held it: the reservation goes back, the
    // item is dropped (or kept for the drain once the runtime halted).
    guard.reset();
    if (auto item_back = engine_->cancel_reserved(); item_back && engine_->halt()) {
      notices_.retain(std::move(*item_back));
    }
    return NoticeServed::Committed;
  }
  const std::size_t staged_before = settler_->staged().decisions.size();
  settler_->hold_served_fence(guard ? session : std::nullopt, guard ? &*guard : nullptr);
  (void)engine_->commit_reserved(*settler_, session);
  settler_->hold_served_fence(std::nullopt, nullptr);
  guard.reset();
  after_commit(staged_before);
  if (token) (void)mailbox->settle_claim(*token);
  return NoticeServed::Committed;
}

bool HostRuntime::serve_claim_phase(handles::ClaimClass claim_class) {
  const bool terminal = claim_class == handles::ClaimClass::Terminal;
  const ServicingPosition position =
      terminal ? ServicingPosition::ClaimedTerminal : ServicingPosition::ClaimedReadiness;
  bool progress = false;
  // Mailboxes whose notification could not be served this round: the scan
  // passes them by, so one that must wait does not hold up those behind it.
  std::vector<ids::NotificationSourceId> waiting;
  for (std::size_t claim = 0; claim < Budgets::kClaims; ++claim) {
    progress = settler_->settle_turn() || progress;
    if (books_.gates->is_closed()) break;
    // The scan starts at the lowest key on every pass.
    std::optional<ids::NotificationSourceId> selected;
    for (const auto& [key, mailbox] : books_.mailboxes) {
      if (std::find(waiting.begin(), waiting.end(), key) != waiting.end()) continue;
      auto peeked = terminal ? mailbox->peek_terminal() : mailbox->peek_readiness();
      if (peeked && (terminal ? terminal_runnable(*peeked) : readiness_runnable(*peeked))) {
        selected = key;
        break;
      }
    }
    if (!selected) break;
    auto found = books_.mailboxes.find(*selected);
    if (found == books_.mailboxes.end()) fault::fatal("selected");
    std::shared_ptr<handles::SourceMailbox> mailbox = found->second;
    handles::SourceMailbox::Slot slot;
    auto token = terminal ? mailbox->claim_terminal(slot) : mailbox->claim_readiness(slot);
    if (!token || !slot) break;  // taken back by its source meanwhile: the next round looks again
    const NoticeServed served = serve_notification(mailbox, std::move(*slot), token, position);
    if (served == NoticeServed::Defect) break;
    if (served == NoticeServed::NotServed) {
      waiting.push_back(*selected);
      continue;
    }
    progress = true;
    // A chain source whose chain is no longer supervised hears nothing more.
    const auto binding = mailbox->binding();
    if (terminal && binding && std::holds_alternative<n::ChainBinding>(*binding) &&
        !supervisor_->sources().contains(*selected)) {
      mailbox->close();
      books_.mailboxes.erase(*selected);
    }
  }
  return progress;
}

bool HostRuntime::serve_activity_sweep() {
  bool progress = settler_->settle_turn();
  if (books_.gates->is_closed()) return progress;
  std::vector<ids::NotificationSourceId> keys;
  for (const auto& [key, mailbox] : books_.mailboxes) {
    if (mailbox->has_activity()) keys.push_back(key);
  }
  for (const auto key : keys) {
    if (books_.gates->is_closed()) break;
    progress = settler_->settle_turn() || progress;
    auto found = books_.mailboxes.find(key);
    if (found == books_.mailboxes.end()) continue;
    std::shared_ptr<handles::SourceMailbox> mailbox = found->second;
    handles::SourceMailbox::Slot slot;
    if (!mailbox->take_activity(slot) || !slot) continue;
    const NoticeServed served =
        serve_notification(mailbox, std::move(*slot), std::nullopt, ServicingPosition::Activity);
    if (served == NoticeServed::Committed) {
      progress = true;
      continue;
    }
    notices_.put_back_activity(*mailbox, engine_->halt().has_value());
  }
  return progress;
}

}  // namespace tavric_host_control::runtime

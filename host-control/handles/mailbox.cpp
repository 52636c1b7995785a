#include "host-control/handles/mailbox.h"

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

namespace nt = notification;

NotificationClass class_of(const BackendNotification& event) noexcept {
  if (std::holds_alternative<nt::ChainPauseStateChanged>(event) ||
      std::holds_alternative<nt::ChainPausedProducing>(event)) {
    return NotificationClass::Activity;
  }
  if (std::holds_alternative<nt::ChainKeyframeObserved>(event) || std::holds_alternative<nt::ChainProducing>(event) ||
      std::holds_alternative<nt::PrimarySourceRegistered>(event)) {
    return NotificationClass::Readiness;
  }
  return NotificationClass::Terminal;
}

std::optional<ids::ReadinessEpisodeId> EpisodeAllocator::mint() {
  std::lock_guard lock(mutex_);
  auto minted = next_.mint();
  if (!minted) return std::nullopt;
  return *minted;
}

std::expected<ids::ReadinessEpisodeId, SinkRefusal> EpisodeAllocator::mint_with_sequence_room(bool sequence_room) {
  std::lock_guard lock(mutex_);
  if (!next_.has_room(1)) return std::unexpected(SinkRefusal::EpisodeExhausted);
  if (!sequence_room) return std::unexpected(SinkRefusal::SequenceExhausted);
  return *next_.mint();
}

namespace {

bool is_pause(const BackendNotification& event) {
  const auto* change = std::get_if<nt::ChainPauseStateChanged>(&event);
  return change != nullptr && change->activity.is_paused();
}

}  // namespace

// ---- core helpers (under the lock) ----------------------------------------------

void SourceMailbox::Core::invalidate_readiness() {
  if (readiness_claim && !readiness_claim->settled) readiness_claim->invalidated = true;
}

void SourceMailbox::Core::close_resume_on_pause() {
  if (!armed || armed->kind != ArmKind::Producing) return;
  armed.reset();
  readiness.reset();
  invalidate_readiness();
}

void SourceMailbox::Core::close_now() {
  closed = true;
  armed.reset();
  if (readiness_claim) readiness_claim->invalidated = true;
  if (terminal_claim) terminal_claim->invalidated = true;
}

bool SourceMailbox::Core::readiness_fits(const BackendNotification& event) const {
  if (!armed) return false;
  switch (armed->kind) {
    case ArmKind::Producing: return std::holds_alternative<nt::ChainProducing>(event);
    case ArmKind::Keyframe: {
      const auto* keyframe = std::get_if<nt::ChainKeyframeObserved>(&event);
      return keyframe != nullptr && (armed->provenance.value() == 0 || keyframe->provenance == armed->provenance);
    }
    case ArmKind::PrimaryRegistered: return std::holds_alternative<nt::PrimarySourceRegistered>(event);
  }
  return false;
}

// ---- mailbox ------------------------------------------------------------------------

SourceMailbox::SourceMailbox(ids::NotificationSourceId source, std::shared_ptr<RuntimeWake> wake)
    : source_(source), wake_(std::move(wake)) {}

SourceMailbox::Guard SourceMailbox::lock() {
  auto guard = core_.lock();
  if (!guard) fault::fatal("mailbox lock");
  return std::move(*guard);
}

std::expected<std::optional<ids::ReadinessEpisodeId>, SinkRefusal> SourceMailbox::emit(EmitMode mode,
                                                                                       BackendNotification event,
                                                                                       EpisodeAllocator* allocator) {
  std::optional<ids::ReadinessEpisodeId> episode;
  {
    auto core = lock();
    if (core->closed) return std::unexpected(SinkRefusal::Closed);
    if (!core->binding) fault::fatal("sink sources carry a binding");
    const NotificationClass event_class = class_of(event);
    switch (event_class) {
      case NotificationClass::Activity:
        if (core->disqualified) return std::unexpected(SinkRefusal::Closed);
        break;
      case NotificationClass::Terminal:
        if (core->terminal || core->terminal_claim) return std::unexpected(SinkRefusal::Occupied);
        break;
      case NotificationClass::Readiness:
        if (core->disqualified) return std::unexpected(SinkRefusal::Closed);
        if (core->readiness || core->readiness_claim) return std::unexpected(SinkRefusal::Occupied);
        break;
    }
    if (mode == EmitMode::Armed) {
      if (!core->armed) return std::unexpected(SinkRefusal::Unarmed);
      if (!core->readiness_fits(event)) return std::unexpected(SinkRefusal::Disqualified);
      episode = core->armed->episode;
    } else if (mode == EmitMode::MintAndArm) {
      if (core->armed) return std::unexpected(SinkRefusal::EpisodeHeld);
      if (allocator == nullptr) fault::fatal("MintAndArm carries the shared allocator");
      auto minted = allocator->mint_with_sequence_room(core->next_sequence.has_room(1));
      if (!minted) return std::unexpected(minted.error());
      episode = *minted;
    }
    auto sequence = core->next_sequence.mint();
    if (!sequence) return std::unexpected(SinkRefusal::SequenceExhausted);

    switch (mode) {
      case EmitMode::Terminal:
        core->armed.reset();
        core->readiness.reset();
        core->invalidate_readiness();
        break;
      case EmitMode::Pause: core->close_resume_on_pause(); break;
      case EmitMode::MintAndArm:
        if (!episode) fault::fatal("minted");
        core->armed = ArmedEpisode{*episode, ArmKind::Producing, ids::CaptureSourceGeneration{0}};
        break;
      case EmitMode::Plain:
      case EmitMode::Armed: break;
    }
    if (event_class == NotificationClass::Terminal) {
      core->disqualified = true;
      core->activity.reset();
      core->readiness.reset();
      core->invalidate_readiness();
    }
    BackendNotificationEnvelope envelope{source_, *sequence, *core->binding, episode, std::move(event)};
    switch (event_class) {
      case NotificationClass::Activity: core->activity = std::move(envelope); break;
      case NotificationClass::Readiness: core->readiness = std::move(envelope); break;
      case NotificationClass::Terminal: core->terminal = std::move(envelope); break;
    }
  }
  wake_->signal();
  return episode;
}

void SourceMailbox::note_observer_lost() {
  {
    auto core = lock();
    if (core->disqualified || core->closed || core->observer_lost) return;
    core->observer_lost = true;
  }
  wake_->signal();
}

std::expected<void, BackendNotificationEnvelope> SourceMailbox::post(BackendNotificationEnvelope envelope) {
  auto core = lock();
  if (core->closed || envelope.source != source_) return std::unexpected(std::move(envelope));
  if (core->last_accepted && envelope.sequence <= *core->last_accepted) return std::unexpected(std::move(envelope));
  // A chain-bound envelope must name this mailbox's chain.
  if (const auto* chain = std::get_if<nt::ChainBinding>(&envelope.binding);
      chain != nullptr && core->chain && *chain != *core->chain) {
    return std::unexpected(std::move(envelope));
  }
  switch (class_of(envelope.event)) {
    case NotificationClass::Terminal:
      if (core->terminal || core->terminal_claim) return std::unexpected(std::move(envelope));
      core->disqualified = true;
      core->armed.reset();
      core->activity.reset();
      core->readiness.reset();
      core->invalidate_readiness();
      core->last_accepted = envelope.sequence;
      core->terminal = std::move(envelope);
      return {};
    case NotificationClass::Readiness:
      if (core->disqualified || core->readiness || core->readiness_claim || !core->readiness_fits(envelope.event) ||
          envelope.episode != core->armed->episode) {
        return std::unexpected(std::move(envelope));
      }
      core->last_accepted = envelope.sequence;
      core->readiness = std::move(envelope);
      return {};
    case NotificationClass::Activity:
      if (core->disqualified) return std::unexpected(std::move(envelope));
      if (is_pause(envelope.event)) core->close_resume_on_pause();
      core->last_accepted = envelope.sequence;
      core->activity = std::move(envelope);
      return {};
  }
  return std::unexpected(std::move(envelope));
}

std::optional<ids::NotificationSequence> SourceMailbox::next_synthetic_sequence() {
  auto core = lock();
  auto minted = core->next_sequence.mint();
  if (!minted) return std::nullopt;
  return *minted;
}

void SourceMailbox::bind_chain(ids::StreamId sid, ids::Generation generation, ids::ChainLease lease) {
  auto core = lock();
  core->chain = nt::ChainBinding{sid, generation, lease};
  core->binding = *core->chain;
}

void SourceMailbox::set_binding(NotificationBinding binding) { lock()->binding = binding; }

std::optional<NotificationBinding> SourceMailbox::binding() { return lock()->binding; }

void SourceMailbox::arm(ids::ReadinessEpisodeId episode, ArmKind kind, ids::CaptureSourceGeneration provenance) {
  lock()->armed = ArmedEpisode{episode, kind, provenance};
}

std::optional<ArmedEpisode> SourceMailbox::armed() { return lock()->armed; }

std::expected<ids::ReadinessEpisodeId, SinkRefusal> SourceMailbox::arm_secure_resume(
    const notification::ChainBinding& chain, EpisodeAllocator& allocator) {
  auto core = lock();
  if (core->closed || core->disqualified || !core->chain || *core->chain != chain) {
    return std::unexpected(SinkRefusal::Closed);
  }
  if (core->armed) {
    if (core->armed->kind == ArmKind::Producing) return core->armed->episode;
    return std::unexpected(SinkRefusal::EpisodeHeld);
  }
  auto episode = allocator.mint();
  if (!episode) return std::unexpected(SinkRefusal::EpisodeExhausted);
  core->armed = ArmedEpisode{*episode, ArmKind::Producing, ids::CaptureSourceGeneration{0}};
  return *episode;
}

bool SourceMailbox::invalidate_episode(ids::ReadinessEpisodeId episode) {
  auto core = lock();
  bool changed = false;
  if (core->armed && core->armed->episode == episode) {
    core->armed.reset();
    changed = true;
  }
  if (core->readiness && core->readiness->episode == episode) {
    core->readiness.reset();
    changed = true;
  }
  if (core->readiness_claim && core->readiness_claim->episode == episode && !core->readiness_claim->settled &&
      !core->readiness_claim->invalidated) {
    core->readiness_claim->invalidated = true;
    changed = true;
  }
  return changed;
}

bool SourceMailbox::take_activity(Slot& slot) {
  if (slot) fault::fatal("the activity slot is empty at its take edge");
  auto core = lock();
  if (!core->activity) return false;
  slot = std::exchange(core->activity, std::nullopt);
  return true;
}

PutBack SourceMailbox::put_activity_back(Slot& slot) {
  if (!slot) return PutBack::NothingToPut;
  if (slot->source != source_) return PutBack::OtherSource;
  auto core = lock();
  if (core->closed) return PutBack::Closed;
  if (core->disqualified) return PutBack::Disqualified;
  if (core->activity) return PutBack::NewerArrived;
  core->activity = std::exchange(slot, std::nullopt);
  return PutBack::Stored;
}

bool SourceMailbox::has_activity() { return lock()->activity.has_value(); }

std::optional<ClaimToken> SourceMailbox::claim(Slot& slot, ClaimClass claim_class) {
  if (slot) fault::fatal("the claim slot is empty at its take edge");
  auto core = lock();
  Slot& held = claim_class == ClaimClass::Readiness ? core->readiness : core->terminal;
  std::optional<Claim>& outstanding =
      claim_class == ClaimClass::Readiness ? core->readiness_claim : core->terminal_claim;
  if (!held || outstanding) return std::nullopt;
  const auto episode = held->episode;
  slot = std::exchange(held, std::nullopt);
  outstanding = Claim{episode, false, false};
  return ClaimToken{source_, claim_class, ClaimTokenState::Claimed, episode};
}

std::optional<ClaimToken> SourceMailbox::claim_readiness(Slot& slot) { return claim(slot, ClaimClass::Readiness); }

std::optional<ClaimToken> SourceMailbox::claim_terminal(Slot& slot) { return claim(slot, ClaimClass::Terminal); }

std::uint8_t SourceMailbox::settle_claim(ClaimToken& token) {
  if (token.source != source_) return 4;
  if (token.state == ClaimTokenState::Claimed) return 0;
  if (token.state == ClaimTokenState::Spent) return 2;
  auto core = lock();
  (token.claim_class == ClaimClass::Readiness ? core->readiness_claim : core->terminal_claim).reset();
  token.state = ClaimTokenState::Spent;
  return 3;
}

std::uint8_t SourceMailbox::finish_claim(ClaimToken& token) {
  if (token.source != source_) return 5;
  if (token.state == ClaimTokenState::Spent) return 2;
  if (token.state == ClaimTokenState::Finished) return 1;
  auto core = lock();
  std::optional<Claim>& claim =
      token.claim_class == ClaimClass::Readiness ? core->readiness_claim : core->terminal_claim;
  if (!claim || claim->invalidated) {
    claim.reset();
    token.state = ClaimTokenState::Spent;
    return 4;
  }
  claim->settled = true;
  token.state = ClaimTokenState::Finished;
  return 3;
}

RestoreVerdict SourceMailbox::restore_claim(ClaimToken& token, BackendNotificationEnvelope envelope) {
  using Kind = RestoreVerdict::Kind;
  if (token.source != source_ || envelope.source != source_ || token.state != ClaimTokenState::Claimed) {
    return RestoreVerdict{Kind::Foreign, std::move(envelope)};
  }
  auto core = lock();
  const bool terminal = token.claim_class == ClaimClass::Terminal;
  std::optional<Claim>& claim = terminal ? core->terminal_claim : core->readiness_claim;
  const bool sound = claim.has_value() && !claim->invalidated && !core->closed;
  claim.reset();
  token.state = ClaimTokenState::Spent;
  if (sound) {
    if (terminal && !core->terminal) {
      core->terminal = std::move(envelope);
      return RestoreVerdict{Kind::Restored, std::nullopt};
    }
    if (!terminal && core->armed && envelope.episode == core->armed->episode && !core->readiness) {
      core->readiness = std::move(envelope);
      return RestoreVerdict{Kind::Restored, std::nullopt};
    }
  }
  return RestoreVerdict{Kind::Unplaceable, std::move(envelope)};
}

bool SourceMailbox::has_unreduced_terminal() {
  auto core = lock();
  return core->terminal.has_value() || core->terminal_claim.has_value();
}

SourceMailbox::Slot SourceMailbox::peek_terminal() { return lock()->terminal; }

SourceMailbox::Slot SourceMailbox::peek_readiness() { return lock()->readiness; }

std::optional<NotificationBinding> SourceMailbox::take_observer_loss() {
  auto core = lock();
  if (!core->observer_lost) return std::nullopt;
  core->observer_lost = false;
  return core->binding;
}

void SourceMailbox::close() { lock()->close_now(); }

bool SourceMailbox::close_recovered() {
  auto recovered = core_.lock_recovered();
  recovered.guard->close_now();
  return recovered.was_poisoned;
}

std::vector<BackendNotificationEnvelope> SourceMailbox::drain_for_halt() {
  auto core = lock();
  std::vector<BackendNotificationEnvelope> out;
  for (Slot* slot : {&core->terminal, &core->activity, &core->readiness}) {
    if (*slot) out.push_back(std::move(**slot));
    slot->reset();
  }
  core->close_now();
  return out;
}

MailboxSnapshot SourceMailbox::observe() {
  auto core = lock();
  auto snapshot_of = [](const std::optional<Claim>& claim) -> std::optional<ClaimSnapshot> {
    if (!claim) return std::nullopt;
    return ClaimSnapshot{claim->episode, claim->invalidated, claim->settled};
  };
  return MailboxSnapshot{source_,
                         core->next_sequence.peek(),
                         core->last_accepted,
                         core->armed,
                         core->closed,
                         core->disqualified,
                         core->terminal.has_value(),
                         core->activity.has_value(),
                         core->readiness.has_value(),
                         snapshot_of(core->readiness_claim),
                         snapshot_of(core->terminal_claim),
                         core->observer_lost,
                         core->binding,
                         core->chain,
                         core->terminal};
}

}  // namespace tavric_host_control::handles

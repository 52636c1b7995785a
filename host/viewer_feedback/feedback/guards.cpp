#include "host/viewer_feedback/feedback/guards.h"

#include <limits>
#include <utility>

#include "host/platform/process_ids/process_ids.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/panic.h"

namespace tavric_host::feedback {
PendingHandoffGuard PendingHandoffGuard::begin(SharedLedger ledger, std::uint32_t fid, std::uint8_t kind,
                                               std::uint64_t framed_bytes, std::uint64_t since_us) {
  std::uint64_t token = 0;
  {
    auto locked = ledger->lock();
    std::uint64_t& counter = locked.ledger.pending_token_counter();
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
      platform::runtime::panic("pending handoff token exhausted");
    }
    token = ++counter;
    locked.ledger.pending() = PendingHandoff{token, framed_bytes, since_us, fid, kind};
  }
  return PendingHandoffGuard(std::move(ledger), token);
}

PendingHandoffGuard::~PendingHandoffGuard() {
  if (!ledger_) return;
  auto locked = ledger_->lock();
  std::optional<PendingHandoff>& pending = locked.ledger.pending();
  if (pending && pending->token == token_) pending.reset();
}

LocalQueueLease::LocalQueueLease(LocalQueueLease&& other) noexcept
    : hub_(std::exchange(other.hub_, {})), id_(other.id_), sid_(other.sid_), epoch_(other.epoch_) {}

LocalQueueLease::~LocalQueueLease() {
  if (const std::shared_ptr<SessionFeedback> hub = hub_.lock())
    hub->local_queues().release_local_queue(sid_, epoch_, id_);
}

void LocalQueueLease::bind_sctp_diagnostic(SctpSampler sampler) {
  if (const std::shared_ptr<SessionFeedback> hub = hub_.lock()) {
    hub->local_queues().bind_sctp_sampler(sid_, epoch_, id_, std::move(sampler));
  }
}

LocalQueueLease bind_local_queue(const std::shared_ptr<SessionFeedback>& hub, std::uint32_t sid, std::uint32_t epoch,
                                 QueuePressureSampler sampler) {
  const std::uint64_t id = process_ids::next();
  hub->local_queues().bind_queue_sampler(sid, epoch, id, std::move(sampler));
  return LocalQueueLease(hub, id, sid, epoch);
}

AudioOfferGuard begin_audio_offer(std::shared_ptr<SessionFeedback> hub, AudioOfferKind kind,
                                  const dc_capacity::ProbeKey& identity) {
  hub->audio_capacity().offers_in_flight().fetch_add(1, std::memory_order_acq_rel);
  const std::uint64_t generation = hub->audio_capacity().topology_generation();
  return AudioOfferGuard(std::move(hub), kind, identity, generation);
}

AudioOfferGuard begin_audio_offer(std::shared_ptr<SessionFeedback> hub, std::uint64_t bytes, Instant now) {
  // Counted before any lock, so the audio is never quiet while an offer is being placed.
  hub->audio_capacity().offers_in_flight().fetch_add(1, std::memory_order_acq_rel);
  const AudioOfferPlace place = hub->audio_writer().place_audio_offer(bytes, now);
  return AudioOfferGuard(std::move(hub), static_cast<AudioOfferKind>(place.kind), place.identity, place.generation,
                         bytes);
}

void AudioOfferGuard::complete(Instant now) {
  if (completed_ || !hub_) return;
  completed_ = true;
  hub_->audio_writer().complete_audio_offer({static_cast<std::uint32_t>(kind_), identity_, generation_}, bytes_, now);
}

AudioOfferGuard::AudioOfferGuard(AudioOfferGuard&& other) noexcept
    : hub_(std::move(other.hub_)),
      identity_(other.identity_),
      generation_(other.generation_),
      bytes_(other.bytes_),
      kind_(other.kind_),
      completed_(other.completed_) {}

AudioOfferGuard::~AudioOfferGuard() {
  if (!hub_) return;
  if (!completed_) hub_->audio_writer().abandon_audio_offer(static_cast<std::uint32_t>(kind_), identity_, generation_);
  hub_->audio_capacity().offers_in_flight().fetch_sub(1, std::memory_order_acq_rel);
}

RecoveryConsumer::~RecoveryConsumer() {
  if (hub_) hub_->recovery_queue().release_recovery_consumer();
}

std::optional<RecoveryConsumer> recovery_consumer(std::shared_ptr<SessionFeedback> hub) {
  if (!hub || !hub->recovery_queue().attach_recovery_consumer()) return std::nullopt;
  return RecoveryConsumer(std::move(hub));
}

}  // namespace tavric_host::feedback

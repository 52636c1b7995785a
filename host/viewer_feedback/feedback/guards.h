// Guards the session feedback hub hands out; each releases what it holds
// when it is dropped.
//
//   auto pending = PendingHandoffGuard::begin(ledger, fid, kind, framed, now_us);   // a unit is on its way
//   auto lease = bind_local_queue(hub, sid, epoch, [&] { return carrier.queue_pressure(); });
//   lease.bind_sctp_diagnostic([&] { return carrier.sctp_sample(); });
//   auto consumer = recovery_consumer(hub);   // budgeted recoveries queue while it lives
//   auto offer = begin_audio_offer(hub, frame.size(), now);
//   ... offer.complete(now);   // dropped unfinished, it spoils the probe it rode on
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/local_queues.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"

namespace tavric_host::feedback {

// One unit hand-off marked pending in a lane's ledger; dropping the guard
// clears the mark unless a newer hand-off replaced it.
class PendingHandoffGuard {
 public:
  // Fatal "pending handoff token exhausted" when the ledger's tokens run out.
  static PendingHandoffGuard begin(SharedLedger ledger, std::uint32_t fid, std::uint8_t kind,
                                   std::uint64_t framed_bytes, std::uint64_t since_us);
  PendingHandoffGuard(PendingHandoffGuard&& other) noexcept = default;
  PendingHandoffGuard& operator=(PendingHandoffGuard&&) = delete;
  PendingHandoffGuard(const PendingHandoffGuard&) = delete;
  PendingHandoffGuard& operator=(const PendingHandoffGuard&) = delete;
  ~PendingHandoffGuard();

  std::uint64_t token() const noexcept { return token_; }

 private:
  PendingHandoffGuard(SharedLedger ledger, std::uint64_t token) : ledger_(std::move(ledger)), token_(token) {}
  SharedLedger ledger_;
  std::uint64_t token_;
};

// A lane's local send-queue samplers, bound while the lease lives. Dropping
// it removes its own entries only: a newer lease of the same lane stays.
class LocalQueueLease {
 public:
  LocalQueueLease(LocalQueueLease&& other) noexcept;
  LocalQueueLease& operator=(LocalQueueLease&&) = delete;
  LocalQueueLease(const LocalQueueLease&) = delete;
  LocalQueueLease& operator=(const LocalQueueLease&) = delete;
  ~LocalQueueLease();

  // Nothing happens once the hub is gone.
  void bind_sctp_diagnostic(SctpSampler sampler);
  std::uint64_t id() const noexcept { return id_; }

 private:
  friend LocalQueueLease bind_local_queue(const std::shared_ptr<SessionFeedback>& hub, std::uint32_t sid,
                                          std::uint32_t epoch, QueuePressureSampler sampler);
  LocalQueueLease(std::weak_ptr<SessionFeedback> hub, std::uint64_t id, std::uint32_t sid, std::uint32_t epoch)
      : hub_(std::move(hub)), id_(id), sid_(sid), epoch_(epoch) {}
  std::weak_ptr<SessionFeedback> hub_;
  std::uint64_t id_;
  std::uint32_t sid_;
  std::uint32_t epoch_;
};

// Binds the lane's queue-pressure sampler under a lease id unique in the
// process, replacing any earlier sampler of the lane.
LocalQueueLease bind_local_queue(const std::shared_ptr<SessionFeedback>& hub, std::uint32_t sid, std::uint32_t epoch,
                                 QueuePressureSampler sampler);

// The session's single consumer of budgeted recoveries. Dropping it detaches
// it and discards every request still queued.
class RecoveryConsumer {
 public:
  RecoveryConsumer(RecoveryConsumer&& other) noexcept = default;
  RecoveryConsumer& operator=(RecoveryConsumer&&) = delete;
  RecoveryConsumer(const RecoveryConsumer&) = delete;
  RecoveryConsumer& operator=(const RecoveryConsumer&) = delete;
  ~RecoveryConsumer();

 private:
  friend std::optional<RecoveryConsumer> recovery_consumer(std::shared_ptr<SessionFeedback> hub);
  explicit RecoveryConsumer(std::shared_ptr<SessionFeedback> hub) : hub_(std::move(hub)) {}
  std::shared_ptr<SessionFeedback> hub_;
};

// None while another consumer is attached: a second consumer would discard
// the first one's requests when dropped.
std::optional<RecoveryConsumer> recovery_consumer(std::shared_ptr<SessionFeedback> hub);

// Where an audio offer was counted.
enum class AudioOfferKind : std::uint32_t { CapacityBook = 0, WtSingleLane = 1, None = 2 };

// One audio offer in flight. Completing it books it; dropping it unfinished
// (under the same audio writer topology, with audio observed) spoils the
// probe it belonged to and the offer history. Always ends the in-flight
// count.
class AudioOfferGuard {
 public:
  AudioOfferGuard(AudioOfferGuard&& other) noexcept;
  AudioOfferGuard& operator=(AudioOfferGuard&&) = delete;
  AudioOfferGuard(const AudioOfferGuard&) = delete;
  AudioOfferGuard& operator=(const AudioOfferGuard&) = delete;
  ~AudioOfferGuard();

  // The offer was written: marks it done (nothing is booked).
  void complete() noexcept { completed_ = true; }
  // The offer was written at `now`: books its bytes against the evidence it
  // was counted in (once; a completed guard is left alone).
  void complete(dc_capacity::Instant now);

  AudioOfferKind kind() const noexcept { return kind_; }
  const dc_capacity::ProbeKey& identity() const noexcept { return identity_; }

 private:
  friend AudioOfferGuard begin_audio_offer(std::shared_ptr<SessionFeedback> hub, AudioOfferKind kind,
                                           const dc_capacity::ProbeKey& identity);
  friend AudioOfferGuard begin_audio_offer(std::shared_ptr<SessionFeedback> hub, std::uint64_t bytes,
                                           dc_capacity::Instant now);
  AudioOfferGuard(std::shared_ptr<SessionFeedback> hub, AudioOfferKind kind, const dc_capacity::ProbeKey& identity,
                  std::uint64_t generation, std::uint64_t bytes = 0)
      : hub_(std::move(hub)), identity_(identity), generation_(generation), bytes_(bytes), kind_(kind) {}
  std::shared_ptr<SessionFeedback> hub_;
  dc_capacity::ProbeKey identity_;
  std::uint64_t generation_;
  std::uint64_t bytes_;
  AudioOfferKind kind_;
  bool completed_ = false;
};

// An offer the caller ties to one capacity probe itself.
AudioOfferGuard begin_audio_offer(std::shared_ptr<SessionFeedback> hub, AudioOfferKind kind,
                                  const dc_capacity::ProbeKey& identity);
// The audio lane's offer of a frame of `bytes` about to be written: counted
// in the capacity book or the single-lane probe whose offer window (300 ms)
// is still open at `now`, or nowhere.
AudioOfferGuard begin_audio_offer(std::shared_ptr<SessionFeedback> hub, std::uint64_t bytes, dc_capacity::Instant now);

}  // namespace tavric_host::feedback

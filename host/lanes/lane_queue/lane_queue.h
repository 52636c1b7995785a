// The units a forwarder lane has received from its chain and not yet started
// on the carrier, bounded to 512 units and 16 MiB. A lane that overflows
// drops the whole queue (each unit reported to the chain's recovery owner) and
// resynchronises on the next key; units of a retired source generation are
// dropped without a report, and a recovery key that does not match the
// decoder of the last full key handed on this lane is never queued.
//
//   LaneQueue q;
//   bool ok = q.ingest_base_au(std::move(au), expected_gen, /*count_ingest=*/true, ledger.get(), now);
//   if (!ok) lose_sync("queue-limit", ...);   // the queue is empty now
//   if (q.has_key()) ...                       // a key the lane can start
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/lane_queue/lane_ports.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_queue {

inline constexpr std::size_t kQueueMaxUnits = 512;
inline constexpr std::uint64_t kQueueMaxBytes = 16ull * 1024 * 1024;

// The decoder configuration a recovery key must match: that of the last full
// key handed on the lane.
struct ReferenceIdentity {
  std::optional<std::string> codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t src_gen = 0;

  static ReferenceIdentity of(const video_au::BaseAu& au) { return {au.codec, au.width, au.height, au.src_gen}; }
  bool matches(const video_au::BaseAu& au) const noexcept {
    return au.width == width && au.height == height && au.src_gen == src_gen && au.codec == codec;
  }
};

// What a discard threw away; also the fields of the "lane forwarding lost
// sync" event.
struct DiscardRange {
  std::optional<std::uint32_t> discarded_fid_from;
  std::optional<std::uint32_t> discarded_fid_to;
  std::uint64_t discarded_aus = 0;
  std::uint64_t unknown_missed_aus = 0;
  std::uint64_t oldest_age_ms = 0;

  static DiscardRange one(std::uint32_t fid) noexcept { return {fid, fid, 1, 0, 0}; }
  // Widens the range by one more unit.
  void extend(std::uint32_t fid) noexcept;
  friend bool operator==(const DiscardRange&, const DiscardRange&) = default;
};

struct QueueEntry {
  video_au::BaseAu au;
  platform::runtime::Instant queued_at;
  // The ledger's ingested-unit counter already counted this unit.
  bool counted_at_ingest = false;
};

class LaneQueue {
 public:
  LaneQueue() = default;
  // A queue that reports its discards to `owner` under (lane key, epoch).
  LaneQueue(std::shared_ptr<RecoveryOwner> owner, std::uint64_t lane_key, std::uint32_t epoch)
      : owner_lane_(std::pair{lane_key, epoch}), owner_(std::move(owner)) {}

  // False when the queue overflowed and was emptied (the caller loses sync
  // with "queue-limit"). Units of another source generation (unless
  // `expected_source_gen` is 0) and unmatched recovery keys are dropped and
  // still answer true.
  bool ingest_base_au(video_au::BaseAu au, std::uint64_t expected_source_gen, bool count_ingest, LaneLedger* ledger,
                      platform::runtime::Instant now);

  // The whole queue as a discard at `now`; nothing is removed.
  DiscardRange discarded_range(platform::runtime::Instant now) const;

  // A startable key is queued: a full key, or a recovery key matching the
  // reference.
  bool has_key() const noexcept;
  bool has_reference_key() const noexcept;
  // `au` can start a key on this lane.
  bool is_startable_key(const video_au::BaseAu& au) const noexcept;

  // Removes the front entry; its bytes leave `queued_bytes`. Not reported.
  std::optional<QueueEntry> pop_front();
  // Removes the front entry and reports it to the recovery owner.
  void discard_front();
  // Empties the queue, reporting every entry to the recovery owner.
  void discard_all();
  // Empties the queue without reports.
  void clear() noexcept;
  // Reports one unit to the recovery owner as discarded.
  void report_discard(const video_au::BaseAu& au);

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::uint64_t queued_bytes() const noexcept { return queued_bytes_; }
  const QueueEntry& front() const { return entries_.front(); }
  const std::deque<QueueEntry>& entries() const noexcept { return entries_; }
  const std::optional<ReferenceIdentity>& reference() const noexcept { return reference_; }
  void set_reference(ReferenceIdentity ref) { reference_ = std::move(ref); }
  bool has_owner() const noexcept { return owner_ != nullptr && owner_lane_.has_value(); }

 private:
  std::optional<std::pair<std::uint64_t, std::uint32_t>> owner_lane_;
  std::deque<QueueEntry> entries_;
  std::optional<ReferenceIdentity> reference_;
  std::uint64_t queued_bytes_ = 0;
  std::shared_ptr<RecoveryOwner> owner_;
};

}  // namespace tavric_host::lane_queue

// What a native repair history knew about the packets it was asked to
// repair at the moment it gave up on them, for joining with the GoogCC
// timing rows afterwards: a row for each rejected repair request, and a
// snapshot for each key-frame recovery decision, both while the history
// holds originals written through the congestion controller (leased, or
// released to it), logged as INFO "native recovery before pruning" with the
// whole snapshot as JSON in its `snapshot` field.
//
// Off unless `TAVRIC_NATIVE_GOOGCC_TIMING` is exactly "1" (read once): an
// off recorder keeps no rows and logs nothing. When on, a history logs at
// most 128 snapshots and keeps at most 256 rejected rows between two of
// them (the rest are counted), so a long session's log stays bounded. It
// only reads what the history hands it and never changes a repair.
//
//   Recorder recorder(recorder_on());
//   if (recorder.on()) recorder.reject(row);               // a stale request
//   if (recorder.wants_snapshot()) recorder.emit(snapshot);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace tavric_host::lane_pump::recovery_diagnostic {

inline constexpr std::size_t kSnapshotQuota = 128;
inline constexpr std::size_t kMaxRejectedRows = 256;
inline constexpr std::size_t kMaxPendingRows = 256;

// On only when set to exactly "1".
extern const platform::env::Switch<bool> kTimingSwitch;
bool timing_switch_value(const platform::env::Value& value);

// What the history knew of one sequence number; an absent value is a
// lookup that failed (the packet is no longer retained, or no written
// instant is known).
struct PacketRow {
  std::uint16_t seq = 0;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint32_t> rtp_timestamp;
  std::optional<std::uint64_t> original_rtp_bytes;
  std::optional<std::uint64_t> age_us;
  std::uint64_t bound_us = 0;
  // The age is known and greater than the bound.
  bool would_prune = false;
};

PacketRow packet_row(std::uint16_t seq, std::optional<std::uint32_t> ssrc, std::optional<std::uint32_t> rtp_timestamp,
                     std::optional<std::uint64_t> original_rtp_bytes, std::optional<std::uint64_t> age_us,
                     std::uint64_t bound_us);

// The history at a key-recovery decision, before it prunes anything.
struct Snapshot {
  std::uint64_t wall_us = 0;
  // The recovery attempt's diagnostic identity, when there is one.
  std::optional<std::string> attempt;
  bool sending_key = false;
  // The shared recovery flag, when the history has one.
  std::optional<bool> key_in_delivery;
  bool producer_pending = false;
  std::size_t pending_count = 0;
  std::size_t pending_omitted = 0;
  // The first 256 pending numbers, ascending.
  std::vector<PacketRow> pending;
};

class Recorder {
 public:
  explicit Recorder(bool on) : quota_(on ? kSnapshotQuota : 0), on_(on) {}

  bool on() const noexcept { return on_; }
  bool wants_snapshot() const noexcept { return quota_ != 0; }
  // Keeps the row while fewer than 256 wait for the next snapshot, else
  // counts it; an off recorder keeps nothing.
  void reject(PacketRow row);
  // Logs the snapshot with the rows kept since the last one, and returns
  // the JSON logged; none once the quota is spent (nothing is logged).
  std::optional<std::string> emit(const Snapshot& snapshot);

  std::size_t rejected_kept() const noexcept { return rejected_.size(); }
  std::uint64_t rejected_omitted() const noexcept { return rejected_omitted_; }

 private:
  std::vector<PacketRow> rejected_;
  std::size_t quota_;
  std::uint64_t rejected_omitted_ = 0;
  bool on_;
};

}  // namespace tavric_host::lane_pump::recovery_diagnostic

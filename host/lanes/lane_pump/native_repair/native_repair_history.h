// The pump's record of the RTP originals it wrote on the session's video
// stream, kept so that a NACKed number can be answered with an RTX repair,
// judged stale, or turned into one key request.
//
//   NativeRepairHistory history(/*enabled=*/codec != Av1);
//   history.insert_written(packet, now);                       // locally paced
//   co_await history.push_written_owned(packet, now, lease);   // paced by the congestion controller
//   if (history.reject_stale(seq, now, rtt)) ...               // too old to repair
//   history.recover_at(pending, &gate, now);                   // at most one key a turn
//
// At most 1,024 originals are held; the 1,025th evicts the oldest, whose
// lease (an original the congestion controller retains for it) is retired
// first and whose repair obligation ends. Originals are found by number
// through an index, not by a walk of the 1,024 (a viewer's NACK storm asks
// for hundreds at once). One history per pump, on the pump's task: no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "host/lanes/lane_pump/native_repair/native_quiet_repair.h"
#include "host/lanes/lane_pump/native_repair/native_repair_obligations.h"
#include "host/lanes/lane_pump/recovery_diagnostic/recorder.h"
#include "host/platform/native_padding_policy/slot.h"
#include "host/policy/native_fec/repair_rtt.h"
#include "platform/env/env.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_repair_history {

namespace rtp = platform::webrtc::rtp;
using platform::runtime::Duration;
using platform::runtime::Instant;

inline constexpr std::string_view kTarget = "tavric_host::pump_b3::native_repair_history";
inline constexpr std::size_t kHistoryLimit = 1024;

// TAVRIC_NATIVE_STALE_NACK_AGE_MS: decimal milliseconds with an optional
// leading "+"; zero, empty, a sign alone, any other character or an
// overflow leave it unset.
std::optional<Duration> parse_stale_nack_age(const platform::env::Value& v);
extern const platform::env::Switch<std::optional<Duration>> kStaleNackAge;

// The repair bound: the fixed stale-NACK age when set, else the send
// book's (4 × the repair round trip within 1 s ... 2 s; 1 s without one).
Duration repair_bound(const std::optional<Duration>& fixed, const native_fec::RepairRttSnapshot& rtt);

// What the congestion controller's pacer did with a repair: written (with
// its bytes), withdrawn, or retired unwritten (a late repair is answered so
// too, without reaching the pacer).
struct RepairWritten {
  std::size_t bytes = 0;
};
struct RepairWithdrawn {};
struct RepairRetired {};
using RepairVerdict = std::variant<RepairWritten, RepairWithdrawn, RepairRetired>;

// One repair handed to the controller under its original's lease.
struct LeaseRepair {
  rtp::Packet rtx;
  std::shared_ptr<platform::webrtc::media::RtpWriter> writer;
  // Asked before the pacer releases it (from the controller's task).
  std::function<bool()> still_valid;
  std::int64_t deadline_us = 0;  // the controller's clock
  std::uint16_t wire_size = 0;
};

// An original the congestion controller retains until the history lets it
// go. Retiring consumes it; a lease dropped unretired stops the sender with
// the reason it was abandoned with.
class OwnedLease {
 public:
  virtual ~OwnedLease() = default;
  virtual std::uint32_t ssrc() const = 0;
  virtual std::uint16_t sequence() const = 0;
  virtual std::uint32_t timestamp() const = 0;
  // `clearing`: the history is cleared for a new sender, else it evicted it.
  virtual platform::runtime::Task<std::expected<void, std::string>> retire(bool clearing) = 0;
  virtual void abandon(std::string reason) = 0;
  // An empty padding original, or one the controller already settled: no
  // padding template is made of it.
  virtual bool empty_padding() const { return false; }
  virtual bool settled() const { return false; }
  // The original's identity in the controller's commands, which a padding
  // template of it names (at most 2^63 - 1); a lease the controller gave
  // no identity is named by its address.
  virtual std::uint64_t original_id() const {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
  }
  // `at` on the controller's microsecond clock.
  virtual std::expected<std::int64_t, std::string> deadline(Instant at) const = 0;
  // Checks the RTX packet against the original, enqueues it and awaits the
  // pacer's verdict.
  virtual platform::runtime::Task<std::expected<RepairVerdict, std::string>> write_repair(LeaseRepair repair) = 0;
};

struct StaleRecord {
  Duration oldest_age{};
  Duration bound{};
  std::uint64_t route_generation = 0;
  std::optional<Duration> min_rtt, rtt_sample_age;
};

// What a stale-NACK key request asks of the pump's admission gate.
struct KeyGate {
  std::function<bool()> keyframe_pending;
  std::function<bool()> request_stale_key;
};

struct StaleKey {
  std::size_t dropped_pending = 0;
  bool coalesced = false;
  bool admitted = false;
};

// Retires `batch` side by side and awaits every one; the first refusal.
platform::runtime::Task<std::expected<void, std::string>> retire_together(
    std::vector<std::unique_ptr<OwnedLease>> batch, bool clearing);

class NativeRepairHistory {
 public:
  // `enabled` is false for AV1, which is never repaired. While
  // `recovery_flag` is set, stale-NACK key requests are absorbed.
  explicit NativeRepairHistory(bool enabled, std::shared_ptr<const std::atomic<bool>> recovery_flag = nullptr,
                               std::optional<Duration> stale_nack_age = kStaleNackAge.get());

  bool enabled() const noexcept { return enabled_; }
  bool eligible(bool game_mode, bool rtx_bound) const noexcept { return enabled_ && !game_mode && rtx_bound; }

  void insert_written(rtp::Packet packet, Instant written_at);
  // An original the congestion controller released and whose lease was
  // retired at once: the history keeps the only copy, and counts it among
  // the originals it owns for the recovery diagnostics.
  void insert_released(rtp::Packet packet, Instant written_at);
  // An original written through the congestion controller, with the lease
  // the controller holds on it.
  platform::runtime::Task<std::expected<void, std::string>> push_written_owned(rtp::Packet packet, Instant written_at,
                                                                               std::unique_ptr<OwnedLease> lease);
  // Forgets everything but the configuration; no lease may be held.
  void clear();
  // Retires every lease, then clears; a refused retirement keeps the ones
  // not yet handed to the controller. At most `kRetiredTogether` are
  // retired side by side (each is a message in the coordinator's inbox of
  // 64, and a full inbox stops the sender when feedback comes).
  static constexpr std::size_t kRetiredTogether = 8;
  platform::runtime::Task<std::expected<void, std::string>> clear_for_sender();
  // Hands every lease to the caller, who retires them, and drops their
  // templates: for a clear where nothing can be awaited.
  std::vector<std::unique_ptr<OwnedLease>> take_leases();
  // The leases of originals a plain insert pushed out of the history, for the
  // caller to retire as evicted (an insert cannot await their retirement).
  std::vector<std::unique_ptr<OwnedLease>> take_evicted_leases() { return std::exchange(evicted_leases_, {}); }
  // Room for `count` more originals before a unit goes out: the oldest are
  // evicted now, their leases handed back as above, so that no push of the
  // unit waits for a retirement of its own.
  void make_room(std::size_t count);

  // The oldest retained original with this number.
  const rtp::Packet* find(std::uint16_t seq) const;
  std::optional<Instant> written_at(std::uint16_t seq) const;
  // The newest retained original with this number on this stream.
  const rtp::Packet* find_on(std::uint16_t seq, std::uint32_t ssrc) const;
  OwnedLease* lease(std::uint16_t seq) const;
  std::size_t size() const noexcept { return packets_.size(); }
  // Oldest first.
  const std::deque<rtp::Packet>& packets() const noexcept { return packets_; }
  std::size_t leases() const noexcept { return leases_.size(); }
  // Holds an original written through the congestion controller: one under
  // its lease, or one the controller released to it.
  bool holds_owned() const noexcept { return !leases_.empty() || released_ != 0; }

  // When the viewer could first have seen that `seq` was lost: the write of
  // the number after it (a receiver notices a gap only at a later number),
  // or its own write while nothing later was written.
  std::optional<Instant> loss_visible_at(std::uint16_t seq) const;
  // Staleness: a NACK more than the bound (strictly) after the loss became
  // visible is stale and merged into the stale record. Mid-stream that is
  // the original's own age; for the last packet before a pause it counts
  // from the next unit, which showed the gap, so that packet is repaired
  // rather than left to a key.
  bool reject_stale(std::uint16_t seq, Instant now, const native_fec::RepairRttSnapshot& rtt, bool eligible);
  void refresh_bound(const native_fec::RepairRttSnapshot& rtt);
  Duration stale_bound() const noexcept { return stale_bound_; }
  const std::optional<StaleRecord>& stale_record() const noexcept { return stale_record_; }
  // Turns the stale record into at most one key request and drops from
  // `pending` the numbers whose loss has been visible longer than its
  // bound; none without a record.
  // Without a gate `force_key` is asked.
  std::optional<StaleKey> recover_at(std::set<std::uint16_t>& pending, const KeyGate* gate, Instant now,
                                     const std::function<void()>& force_key = {});
  // A key unit went out: a stale-NACK key is no longer awaited.
  void key_written() noexcept { stale_key_requested_ = false; }
  bool stale_key_requested() const noexcept { return stale_key_requested_; }
  // The fixed stale-NACK age, when the switch sets one.
  const std::optional<Duration>& stale_bound_override() const noexcept { return stale_nack_age_; }
  bool current_au_is_key = false;

  // What the history knows of `seq` (retained original, written instant)
  // under the repair bound `bound`, and of its state before a key-recovery
  // decision prunes `pending`: the recovery diagnostics' rows.
  recovery_diagnostic::PacketRow diagnostic_packet(std::uint16_t seq, Instant now, Duration bound) const;
  recovery_diagnostic::Snapshot diagnostic_snapshot(const std::set<std::uint16_t>& pending, Instant now,
                                                    Duration bound) const;
  const recovery_diagnostic::Recorder& recorder() const noexcept { return recorder_; }

  native_repair_obligation::RepairObligations obligations;
  // Quiet repair's episode and armings beside the obligations.
  native_quiet_repair::QuietRepair quiet;
  // The padding parents of the templates published from this history.
  native_padding_policy::History padding_history;

 private:
  void evict_front();
  void merge_stale(Duration age);
  // Where in `packets_` the first original with the number is, walking the
  // chain of its bucket from `position` among those before `limit`.
  std::optional<std::size_t> chained(std::uint32_t position, std::uint16_t seq, std::size_t limit) const;
  std::optional<std::size_t> older_index(std::size_t index, std::uint16_t seq) const;

  bool enabled_;
  std::shared_ptr<const std::atomic<bool>> recovery_flag_;
  std::optional<Duration> stale_nack_age_;
  std::deque<rtp::Packet> packets_;
  // The index. Positions count the originals ever held, modulo 2^32 (far
  // more than are ever retained at once): `packets_[i]` is at
  // `front_position_ + i`. Numbers are filed in buckets by their low bits
  // (`kBuckets` of them, twice the originals retained, so consecutive
  // numbers never share one, across the 16-bit wrap too): by bucket, the
  // position of the last original held in it; beside each original, the
  // position of the one held in its bucket before it. A chain is walked
  // while it names retained originals of its bucket at ever smaller
  // positions, so eviction and clearing leave the index as it is.
  static constexpr std::size_t kBuckets = 2 * kHistoryLimit;
  static_assert((std::size_t{1} << 16U) % kBuckets == 0);
  std::uint32_t front_position_ = 0;
  std::vector<std::uint32_t> newest_;
  // What the history keeps beside each retained original, in a ring by
  // position (`ring_[position % kHistoryLimit]`, grown as positions first
  // reach a slot): one record written per original rather than an entry in
  // a map by number for each thing it keeps.
  struct Retained {
    Instant written_at{};
    // The position of the original held in its bucket before it.
    std::uint32_t older = 0;
    // Released by the controller (`insert_released`) and counted in
    // `released_`: only the newest with its number, and no longer once an
    // original with the number was evicted.
    bool released = false;
  };
  Retained& retained(std::uint32_t position) { return ring_[position % kHistoryLimit]; }
  const Retained& retained(std::uint32_t position) const { return ring_[position % kHistoryLimit]; }
  // The newest retained original with the number, if one is.
  std::optional<std::size_t> newest_index(std::uint16_t seq) const {
    return chained(newest_[seq % kBuckets], seq, packets_.size());
  }
  void unrelease(std::uint16_t seq);
  std::vector<Retained> ring_;
  std::size_t released_ = 0;
  std::unordered_map<std::uint16_t, std::unique_ptr<OwnedLease>> leases_;
  // Leases of evicted originals waiting for their retirement.
  std::vector<std::unique_ptr<OwnedLease>> evicted_leases_;
  Duration stale_bound_ = std::chrono::seconds(1);
  native_fec::RepairRttSnapshot rtt_view_;
  std::optional<StaleRecord> stale_record_;
  bool stale_key_requested_ = false;
  recovery_diagnostic::Recorder recorder_{recovery_diagnostic::kTimingSwitch.get()};
};

}  // namespace tavric_host::lane_pump::native_repair_history

// Probes over a WebTransport carrier: `ProbeReceipts` collects the viewer's
// receipts for the units of one probe (plain or capacity) and summarises them
// at the end; `WtCapacityBudget` decides whether a new capacity probe may
// start, bounding what capacity probes spend (4,000,000 bytes a minute, one
// at a time, two seconds apart) and holding further probes back while a
// probe's missing units are unexplained.
//
// Both live inside the session hub's locks; everything here is synchronous.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace tavric_host::wt_probe_diag {

using Instant = std::chrono::steady_clock::time_point;

struct ProbeKey {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t probe_id = 0;
  bool operator==(const ProbeKey&) const = default;
};

struct Unit {
  std::optional<std::uint64_t> receipt;
  std::optional<Instant> started_at;
  std::optional<Instant> completed_at;
  std::optional<Instant> receipt_at;
  std::uint64_t payload_bytes = 0;
  std::uint64_t wire_bytes = 0;  // at least payload_bytes
  bool completed = false;
  bool failed = false;
};

enum class ReceiptRefusal : std::uint8_t { NoWindow, WrongWindow, UnknownUnit, Duplicate, NonMonotonicTime };

struct ProbeSummary {
  bool has_span = false;
  std::uint64_t receipt_span = 0;  // viewer stamp units
  std::vector<std::uint16_t> missing;
  std::uint64_t completed_units = 0;
  std::uint64_t receipted_units = 0;
  std::uint64_t completed_payload_bytes = 0;
  std::uint64_t receipted_payload_bytes = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t probe_id = 0;
};

struct CapacityProbeResult {
  ProbeSummary summary;
  std::uint64_t trial_id = 0;
  std::uint64_t completed_wire_bytes_after_first = 0;
  std::uint64_t receipted_wire_bytes_after_first = 0;
  std::uint64_t send_span_us = 0;
  std::uint64_t receive_span = 0;
  std::uint64_t delay_growth = 0;
  std::uint32_t probe_id = 0;
  std::optional<std::uint32_t> target_bps;
  bool all_receipts = false;
  bool feedback_timely = false;
};

struct AudioPart {
  std::optional<Instant> start;
  std::uint64_t allowance = 0;
  std::uint64_t value = 0;
  std::uint32_t pending = 0;
  bool failed = false;
};

class ProbeReceipts {
 public:
  enum class State : std::uint8_t { Idle, Plain, Capacity };

  // Each refuses unless idle and the probe id is above the last one.
  bool begin(ProbeKey key);
  bool begin_capacity(ProbeKey key, std::uint64_t trial_id, std::uint32_t target_bps);
  bool begin_capacity_with_audio(ProbeKey key, std::uint64_t trial_id, std::uint32_t target_bps, Instant audio_start,
                                 std::uint64_t audio_allowance);

  std::optional<ReceiptRefusal> receipt(ProbeKey key, std::uint16_t id, std::uint64_t stamp, Instant now);
  ProbeSummary summary() const;
  // None for a plain probe or when idle; the record returns to idle.
  std::optional<CapacityProbeResult> finish_capacity();

  State state() const noexcept { return state_; }
  const ProbeKey& key() const noexcept { return key_; }
  std::map<std::uint16_t, Unit>& units() noexcept { return units_; }
  std::optional<AudioPart>& audio() noexcept { return audio_; }

 private:
  bool start(State state, ProbeKey key);

  State state_ = State::Idle;
  std::uint64_t trial_id_ = 0;
  std::optional<std::uint32_t> target_bps_;
  std::optional<AudioPart> audio_;
  std::map<std::uint16_t, Unit> units_;
  ProbeKey key_;
  std::optional<std::uint32_t> last_probe_id_;
};

struct CapacityBlock {
  std::optional<std::vector<std::uint16_t>> missing;
  bool acked_present = false;
  std::uint32_t acked_fid = 0;
  std::uint32_t epoch = 0;  // overwritten when the block is lifted by capacity feedback
  ProbeKey key;
};

class WtCapacityBudget {
 public:
  static constexpr std::uint64_t kMinuteBytes = 4'000'000;

  bool reserve(Instant now, std::uint64_t trial_id, std::uint32_t target_bps);
  // A late receipt for one of the blocked probe's missing units lifts the block.
  bool observe_late_receipt(ProbeKey key, std::uint16_t id);
  bool clear_blocked_id(ProbeKey key);

  // Kept by the hub's probe operations.
  void release() { reservation_.reset(); }
  void record(Instant at, std::uint64_t bytes) { history_.emplace_back(at, bytes); }
  void block(CapacityBlock block) { block_ = std::move(block); }
  std::optional<CapacityBlock>& blocked() noexcept { return block_; }
  std::optional<std::uint64_t> reservation() const noexcept { return reservation_; }

 private:
  std::optional<std::uint64_t> reservation_;
  std::optional<std::uint64_t> last_trial_id_;
  std::deque<std::pair<Instant, std::uint64_t>> history_;
  std::optional<CapacityBlock> block_;
  std::optional<Instant> last_start_;
};

}  // namespace tavric_host::wt_probe_diag

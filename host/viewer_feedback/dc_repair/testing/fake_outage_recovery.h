// A ledger view the test sets, and an outage recovery with holes added by
// hand: the active generation, the settled seqs and the applied watermark,
// and each hole's frame, applied flag and report. Enough of the recovery's
// rules for the handle's checks; `poll` answers `needs_key` and counts its
// calls, and the key bookkeeping is recorded as it comes. `write_unit` stages
// and retains one stamped unit as the lane pump and writer would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/dc_repair/outage_recovery.h"

namespace tavric_host::dc_repair::testing {

class FakeOutageRecovery final : public OutageRecovery {
 public:
  struct Hole {
    std::uint32_t fid = 0;
    bool applied = false;
    std::optional<HoleApplication> record;
    std::uint64_t stamp = 0;
  };

  // A hole of `generation`; another generation's outage starts afresh.
  void add(std::uint64_t generation, std::uint32_t seq, std::uint32_t fid) {
    if (generation_ != generation) clear();
    generation_ = generation;
    holes[seq] = Hole{.fid = fid};
  }

  bool add(std::uint64_t generation, std::uint32_t seq, std::uint32_t fid,
           platform::runtime::Instant deadline) override {
    if (generation_ == generation && holes.contains(seq)) return false;
    add(generation, seq, fid);
    deadlines[seq] = deadline;
    return true;
  }
  void replay(std::uint32_t seq, ReplayStart start) override { replays.emplace_back(seq, std::move(start)); }
  void key_handing(std::uint32_t fid) override { handing.push_back(fid); }
  void key_accepted(platform::runtime::Instant until) override { accepted.push_back(until); }
  void key_result(std::uint32_t fid, bool delivered, platform::runtime::Instant) override {
    results.emplace_back(fid, delivered);
  }
  std::optional<OutageKeyEvidence> key_evidence() const override { return evidence; }
  // Joins only what the test allows, recording every ask.
  std::optional<ReceiptReceiver> join_replay(std::uint32_t seq, const std::vector<std::uint16_t>& requested,
                                             const std::optional<std::vector<std::uint16_t>>& in_flight) override {
    joins.push_back(Join{.seq = seq, .requested = requested, .in_flight = in_flight});
    if (!joinable) return std::nullopt;
    auto [tx, rx] = platform::runtime::oneshot::channel<Receipt>();
    join_senders.push_back(std::move(tx));
    return std::move(rx);
  }
  void replay_result(std::uint64_t generation, std::uint32_t seq, const std::vector<std::uint16_t>& indexes,
                     const Receipt& receipt) override {
    replay_results.push_back(
        ReplayResult{.generation = generation, .seq = seq, .indexes = indexes, .receipt = receipt});
  }

  std::optional<std::uint64_t> active_generation() const override { return generation_; }
  bool pending() const override { return !holes.empty(); }
  void clear() override {
    generation_.reset();
    holes.clear();
    settled.clear();
    watermark.reset();
    counter = 0;
    ++clears;
  }
  void receipt_progress(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) override {
    progress.emplace_back(a, b);
    std::erase_if(holes, [&](const auto& entry) {
      const bool done = entry.second.fid == a || entry.second.fid == b;
      if (done) settled.insert(entry.first);
      return done;
    });
  }
  bool poll(platform::runtime::Instant) override {
    ++polls;
    return needs_key;
  }
  bool known(std::uint32_t seq) const override {
    const bool before_watermark = watermark && static_cast<std::int32_t>(*watermark - seq) >= 0;
    return before_watermark || settled.contains(seq);
  }
  bool apply(std::uint32_t seq, const std::optional<HoleApplication>& record) override {
    const auto it = holes.find(seq);
    if (it == holes.end()) return false;
    it->second.applied = true;
    if (record) {
      it->second.record = record;
      it->second.stamp = ++counter;
    }
    return true;
  }
  std::optional<std::uint32_t> fid(std::uint64_t generation, std::uint32_t seq) const override {
    if (generation_ != generation) return std::nullopt;
    const auto it = holes.find(seq);
    if (it == holes.end()) return std::nullopt;
    return it->second.fid;
  }

  std::map<std::uint32_t, Hole> holes;
  std::set<std::uint32_t> settled;
  std::optional<std::uint32_t> watermark;
  std::uint64_t counter = 0;
  bool needs_key = false;
  int polls = 0;
  int clears = 0;
  std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>> progress;
  std::map<std::uint32_t, platform::runtime::Instant> deadlines;
  std::vector<std::pair<std::uint32_t, ReplayStart>> replays;
  std::vector<std::uint32_t> handing;
  std::vector<platform::runtime::Instant> accepted;
  std::vector<std::pair<std::uint32_t, bool>> results;
  std::optional<OutageKeyEvidence> evidence;
  struct Join {
    std::uint32_t seq = 0;
    std::vector<std::uint16_t> requested;
    std::optional<std::vector<std::uint16_t>> in_flight;
  };
  struct ReplayResult {
    std::uint64_t generation = 0;
    std::uint32_t seq = 0;
    std::vector<std::uint16_t> indexes;
    Receipt receipt;
  };
  bool joinable = false;
  std::vector<Join> joins;
  std::vector<platform::runtime::oneshot::Sender<Receipt>> join_senders;
  std::vector<ReplayResult> replay_results;

 private:
  std::optional<std::uint64_t> generation_;
};

// A ledger whose status the test sets; `gone` makes it vanish.
class FakeLedgerView final : public LedgerView {
 public:
  bool with_status(std::uint32_t fid, const std::function<void(const LedgerStatus&)>& under_lock) override {
    if (gone) return false;
    LedgerStatus s = status;
    s.handed = handed.contains(fid);
    under_lock(s);
    return true;
  }
  LedgerStatus status;
  std::set<std::uint32_t> handed;
  bool gone = false;
};

// Frame `fid` staged at `staged_at` and written as unit `seq`: `payload`
// bytes stamped (L4R2) for the handle's lane and wire generation with a
// deadline. Answers the stamped unit, or null when the stage was refused.
inline StampedUnit write_unit(LaneHandle& handle, std::uint32_t seq, std::uint32_t fid, bool key,
                              platform::runtime::Instant staged_at, std::size_t payload = 100) {
  if (!handle.stage(fid, handle.identity().source_gen, staged_at, key)) return nullptr;
  auto unit = std::make_shared<const std::vector<std::uint8_t>>(
      stamp(handle.version(), std::vector<std::uint8_t>(payload, 0x5A), handle.identity().lane_inc,
            handle.wire_generation(), /*deadline_us=*/1'000'000));
  handle.retain(seq, unit, key);
  return unit;
}

}  // namespace tavric_host::dc_repair::testing

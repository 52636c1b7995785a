// A ledger view the test sets, and an outage recovery with holes added by hand: the active generation, the
// settled seqs and the applied watermark, and each hole's frame, applied flag
// and report. Enough of the recovery's rules for the handle's checks; `poll`
// answers `needs_key` and counts its calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "host/dc_repair/lane_handle.h"
#include "host/dc_repair/outage_recovery.h"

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

  std::optional<std::uint64_t> active_generation() const override { return generation_; }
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

}  // namespace tavric_host::dc_repair::testing

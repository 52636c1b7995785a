// The byte budget gate of the primary base lane and the session's lane
// failure latch.
//
// `BudgetGate` holds base units back while the bytes the viewer has not yet
// acknowledged exceed what the encoder's target rate (on the hints of the
// lane's chain) drains within the time
// budget; it engages above the full budget and releases at half of it. A key
// unit always passes an open gate, and its size then drains out of the
// backlog at the target rate. On a lossy lane, an engaged gate that sees no
// acknowledgement progress for more than 2 s tells the pump to write the
// backlog off.
//
//   BudgetGate gate = BudgetGate::from_env(carrier.video_lane_lossy(), chain.shared_hints());
//   switch (gate.check(unit.is_key(), unit.data.size(), ack, *ledger, feedback.nonbase_total())) { ... }
//
// `LaneFailure` is shared by every lane of a session: the first transport-class
// failure wins, is logged once and wakes every waiter; later ones are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/media/chain_api/chain_hints.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::lane_gate {

enum class BudgetVerdict : std::uint8_t { Pass = 0, Skip = 1, Engage = 2, Resume = 3, WriteOff = 4 };

// The lane's latest viewer acknowledgement as the gate reads it.
struct AckSnapshot {
  std::uint64_t acked_at_us = 0;  // wall clock when it arrived; 0 = none yet
  std::uint32_t acked_fid = 0;    // the highest frame id it acknowledges
};

class BudgetGate {
 public:
  using WallClock = std::function<std::uint64_t()>;
  inline static constexpr std::uint64_t kWriteOffAfterUs = 2'000'000;

  // Reads TAVRIC_BUDGET_MS (250; 0 switches the gate off),
  // TAVRIC_BUDGET_MIN_KB (96) and TAVRIC_BUDGET_NONBASE (on only for "1").
  // `hints`: the lane's chain's, where the target rate is read; none gives
  // the gate hints of its own (no target: every unit passes).
  static BudgetGate from_env(bool lossy, std::shared_ptr<const chain_api::ChainHints> hints, WallClock clock = {});
  BudgetGate(std::uint64_t budget_ms, std::uint64_t min_bytes, bool lossy, bool nonbase,
             std::shared_ptr<const chain_api::ChainHints> hints, WallClock clock = {});

  // Called before each unit. `nonbase_total` is the session's running count
  // of bytes written by its other lanes.
  BudgetVerdict check(bool key, std::uint64_t key_bytes, const AckSnapshot& ack, feedback::LedgerCell& ledger,
                      std::uint64_t nonbase_total);

  std::uint64_t budget_ms() const noexcept { return budget_ms_; }
  std::uint64_t min_bytes() const noexcept { return min_bytes_; }
  std::uint64_t skips() const noexcept { return skips_; }
  bool gating() const noexcept { return gating_; }
  bool nonbase() const noexcept { return nonbase_; }
  double nonbase_bps() const noexcept { return nonbase_bps_; }

 private:
  std::uint64_t now_us() const;

  std::uint64_t budget_ms_;
  std::uint64_t min_bytes_;
  std::uint64_t skips_ = 0;
  std::uint64_t progress_at_us_ = 0;
  std::uint64_t allowance_bytes_ = 0;
  std::uint64_t allowance_at_us_ = 0;
  std::uint64_t nonbase_at_us_ = 0;
  std::uint64_t nonbase_bytes_ = 0;
  double nonbase_bps_ = 0.0;
  std::uint32_t blocked_ack_ = 0;
  bool gating_ = false;
  bool lossy_;
  bool nonbase_;
  std::shared_ptr<const chain_api::ChainHints> hints_;
  WallClock clock_;
};

class LaneFailure {
 public:
  LaneFailure();

  // Latches "{lane} lane failed: {error}" unless a failure is latched already.
  void fail(std::string_view lane, std::string_view error) const;
  std::optional<std::string> failed() const;
  // Completes with the latched message; at once when one is latched.
  platform::runtime::Task<std::string> wait() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::optional<std::string> first;
    platform::runtime::Notify notify;
  };
  static platform::runtime::Task<std::string> wait_on(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // clones share it
};

}  // namespace tavric_host::lane_pump::lane_gate

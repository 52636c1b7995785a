// The record of one carrier outage on a data-channel media lane. When the
// lane's SCTP stream gives up chunks during an outage, the lane's repair
// handle makes every affected unit a hole here, keyed by the unit's sequence
// number on the wire, and tries to repair it by replaying the missing chunks.
// The recovery decides from replay receipts, the viewer's acknowledgements,
// deadlines and key outcomes which holes are settled, which expired and
// whether the lane needs a key frame; after failed keys it spaces further
// key requests by a doubling cooldown capped by TAVRIC_REPAIR_KEY_CAP_MS.
//
//   Recovery r;                          // lives behind the handle's recovery mutex
//   r.add(generation, seq, fid, deadline);
//   r.replay(seq, std::move(receipt_receiver));
//   if (r.poll(now)) ask_for_a_key(r.key_evidence());
//   r.key_handing(key_fid);  ...  r.key_result(key_fid, delivered, now);
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "host/viewer_feedback/dc_repair/outage_recovery.h"
#include "platform/runtime/clock.h"

namespace tavric_host::dc_outage {

using dc_repair::Receipt;
using dc_repair::ReceiptReceiver;

inline constexpr std::size_t kMaxHoles = 128;
inline constexpr std::size_t kMaxSettled = 128;
inline constexpr std::size_t kMaxWaiters = 8;
inline constexpr std::size_t kMaxCompletedReplays = 16;
inline constexpr std::uint64_t kDefaultKeyCapMs = 16'000;

// `a` is at or before `b` in 32-bit serial order.
constexpr bool serial_at_or_before(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(b - a) >= 0;
}

// The cap on the cooldown after failed keys: TAVRIC_REPAIR_KEY_CAP_MS read
// at every call (decimal milliseconds, an optional leading "+"); anything
// else gives 16 s. Zero turns the cooldown off.
platform::runtime::Duration repair_key_cap_max();

class Recovery final : public dc_repair::OutageRecovery {
 public:
  struct KeyState {
    enum class Kind : std::uint8_t { initial, needs_key, handed, accepted };
    Kind kind = Kind::initial;
    std::uint32_t fid = 0;               // handed
    platform::runtime::Instant until{};  // accepted
  };

  struct Hole {
    std::optional<ReceiptReceiver> replay;
    std::optional<dc_repair::HoleApplication> record;
    std::vector<std::pair<std::vector<std::uint16_t>, platform::runtime::oneshot::Sender<Receipt>>> waiters;
    std::vector<std::pair<std::vector<std::uint16_t>, Receipt>> completed;
    platform::runtime::Instant deadline{};
    KeyState key;
    std::uint64_t stamp = 0;
    std::uint32_t fid = 0;
    bool applied = false;
  };

  std::optional<std::uint64_t> active_generation() const override { return active_; }
  bool pending() const override { return !holes_.empty(); }
  void clear() override;
  bool add(std::uint64_t generation, std::uint32_t seq, std::uint32_t fid,
           platform::runtime::Instant deadline) override;
  void replay(std::uint32_t seq, dc_repair::ReplayStart start) override;
  void receipt_progress(std::optional<std::uint32_t> acked_fid, std::optional<std::uint32_t> companion_fid) override;
  bool poll(platform::runtime::Instant now) override;
  bool known(std::uint32_t seq) const override;
  bool apply(std::uint32_t seq, const std::optional<dc_repair::HoleApplication>& record) override;
  std::optional<std::uint32_t> fid(std::uint64_t generation, std::uint32_t seq) const override;
  void key_handing(std::uint32_t fid) override;
  void key_accepted(platform::runtime::Instant until) override;
  void key_result(std::uint32_t fid, bool delivered, platform::runtime::Instant now) override;
  std::optional<dc_repair::OutageKeyEvidence> key_evidence() const override;

  // A viewer's repair request for chunks of a hole that a replay already
  // covers shares that replay's receipt: at once when a finished replay sent
  // every requested chunk, or when the replay in flight (`in_flight`) does.
  std::optional<ReceiptReceiver> join_replay(std::uint32_t seq, const std::vector<std::uint16_t>& requested,
                                             const std::optional<std::vector<std::uint16_t>>& in_flight) override;
  // A replay of `indexes` for the hole of `seq` finished with `receipt`.
  void replay_result(std::uint64_t generation, std::uint32_t seq, const std::vector<std::uint16_t>& indexes,
                     const Receipt& receipt) override;

  // For diagnostics and tests.
  const std::map<std::uint32_t, Hole>& holes() const noexcept { return holes_; }
  std::optional<std::uint32_t> applied_watermark() const noexcept { return watermark_; }
  const std::deque<std::uint32_t>& settled() const noexcept { return settled_; }
  std::uint32_t key_failures() const noexcept { return key_failures_; }

 private:
  std::optional<std::uint64_t> active_;
  std::deque<std::uint32_t> settled_;
  std::optional<std::uint32_t> watermark_;
  std::map<std::uint32_t, Hole> holes_;
  std::uint64_t counter_ = 0;
  std::uint32_t key_failures_ = 0;
};

}  // namespace tavric_host::dc_outage

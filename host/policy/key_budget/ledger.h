// The key-budget ledger of one encoder sink: every submitted frame with the
// budget it was encoded under, so that a recovery cut or FEC protection can
// prove what a frame cost — but only while the recording encoder session is
// still the current one and has never submitted an unbudgeted frame.
//
//   Ledger ledger;
//   ledger.record(10, session, 3'000'000);
//   ledger.resolve(10);            // 3,000,000
//   ledger.record(11, session, 0); // the session can prove nothing any more
//   ledger.resolve(10);            // none
//
// No lock of its own: the sink's slot mutex guards it, as for every
// Submissions book.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "host/policy/key_budget/submissions.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::key_budget {

inline constexpr std::size_t kLedgerCapacity = 256;
// Sessions that submitted an unbudgeted frame are told apart up to this
// many. One more distinct session overflows the set, and from then on no
// frame proves its budget; a session already in the full set adds nobody.
inline constexpr std::size_t kMaxUnbudgetedSessions = 256;

// Whether the native policy still stands behind an allocation at a budget
// (the native policy's own check).
using AllocationCheck = std::function<bool(const native_policy::ProtectionAllocation&, std::uint32_t budget)>;

class Ledger final : public Submissions {
 public:
  // Without a check no protection resolves.
  explicit Ledger(AllocationCheck check = {}) : check_(std::move(check)) {}

  // Proof here rests on the recorded budgets alone.
  void confirm_rate(SessionKey) override {}
  void record(std::uint32_t fid, SessionKey session, std::uint32_t budget_bps) override;
  void record_protected(std::uint32_t fid, SessionKey session, std::uint32_t budget_bps,
                        std::vector<native_policy::ProtectionAllocation> allocations) override;
  void invalidate() override;
  std::optional<std::uint32_t> resolve(std::uint32_t fid) override;
  std::optional<ProtectionEvidence> resolve_frame_protection(std::uint32_t fid,
                                                             std::uint64_t allocation_key) const override;

  std::size_t size() const noexcept { return ring_.size(); }
  bool overflowed() const noexcept { return overflow_; }

 private:
  struct Entry {
    SessionKey session{};
    std::uint32_t fid = 0;
    std::uint32_t budget_bps = 0;
  };
  struct Protected {
    std::uint32_t fid = 0;
    std::vector<native_policy::ProtectionAllocation> allocations{};
  };
  struct KeyHash {
    std::size_t operator()(const SessionKey& k) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.tag) * 0x9E3779B97F4A7C15ull ^ k.epoch);
    }
  };

  // The budget a ring entry proves: its session is current and budgeted.
  std::optional<std::uint32_t> proven(const Entry& e) const;
  const Entry* first_entry(std::uint32_t fid) const;

  AllocationCheck check_{};
  std::optional<SessionKey> current_{};
  std::deque<Entry> ring_{};
  std::deque<Protected> protected_{};
  std::optional<std::uint32_t> last_fid_{};
  std::unordered_set<SessionKey, KeyHash> unbudgeted_{};
  bool overflow_ = false;
};

}  // namespace tavric_host::key_budget

// Scriptable recovery claims for source-plan tests: an owner whose claim
// window a test sets, and a native receipt whose snapshot a test edits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "host/encode/chain_ladder/plan_terms.h"

namespace tavric_host::chain_ladder::testing {

class FakeClaimOwner final : public ClaimOwner {
 public:
  std::optional<ClaimWindow> source_claim_window(const Token&) override { return window; }
  std::optional<ClaimWindow> window{};
};

// The ledger's side of the link answers from the same snapshot: owner 1,
// the claim's serial and deadline, retired once spent.
class FakeReceipt final : public NativeReceipt {
 public:
  explicit FakeReceipt(ReceiptSnapshot s = {}) : snap_(s) {}
  ReceiptSnapshot claim_snapshot() const override {
    std::lock_guard lock(mutex_);
    return snap_;
  }
  std::uint64_t owner_identity() const override { return 1; }
  bool owner_live() const override { return true; }
  std::optional<native_source_work::ReceiptState> snapshot() const override {
    const ReceiptSnapshot s = claim_snapshot();
    if (s.claim == ReceiptSnapshot::Claim::None) return std::nullopt;
    native_source_work::ReceiptState out;
    out.serial = s.serial.value_or(0);
    out.claim_deadline = s.instant;
    out.retired = s.spent();
    return out;
  }
  std::array<std::uint64_t, 3> identity_figures() const override {
    return {owner_identity(), claim_snapshot().serial.value_or(0), 0};
  }
  void bind_timeline(std::optional<std::uint64_t>) const override {}
  void output_refused(const native_source_work::NativeOutputRefusal&,
                      const native_source_work::NativeReceipt&) const override {}
  void set(const ReceiptSnapshot& s) {
    std::lock_guard lock(mutex_);
    snap_ = s;
  }

 private:
  mutable std::mutex mutex_;
  ReceiptSnapshot snap_;
};

inline Token token_of(const std::shared_ptr<ClaimOwner>& owner, std::uint64_t generation, std::uint64_t word) {
  return Token{owner, word, generation, {word, generation}};
}

}  // namespace tavric_host::chain_ladder::testing

// Scriptable recovery claims for source-plan tests: an owner whose claim
// window a test sets, and a native receipt whose snapshot a test edits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "host/chain_ladder/plan_terms.h"

namespace tavric_host::chain_ladder::testing {

class FakeClaimOwner final : public ClaimOwner {
 public:
  std::optional<ClaimWindow> source_claim_window(const Token&) override { return window; }
  std::optional<ClaimWindow> window{};
};

class FakeReceipt final : public NativeReceipt {
 public:
  explicit FakeReceipt(ReceiptSnapshot s = {}) : snap_(s) {}
  ReceiptSnapshot snapshot() const override {
    std::lock_guard lock(mutex_);
    return snap_;
  }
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

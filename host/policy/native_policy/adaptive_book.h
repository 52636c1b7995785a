// The book as the session's transmit statistics see it: a reservation made
// through `adaptive::NativeTxStats` holds the session's `SessionPolicy`, so
// the policy ends when the statistics let it go.
//
//   auto stats = std::make_shared<adaptive::NativeTxStats>(native_policy::adaptive_book(book), rates);
//   auto hevc = stats->reserve_codec(/*hevc allowed=*/1, /*offer has H.264=*/1);   // 1 when HEVC was chosen
#pragma once

#include <memory>

#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_policy/book.h"

namespace tavric_host::native_policy {

// The statistics' handle on a reserved policy.
class BoundSessionPolicy final : public adaptive::BoundPolicy {
 public:
  explicit BoundSessionPolicy(SessionPolicy session) : session_(std::move(session)) {}
  bool protection_enabled() const override { return session_.policy()->protection_enabled(); }
  // The protection of the current allocation.
  std::optional<std::uint32_t> allocation_bps() const override;
  // 1 when the reservation chose HEVC, else 0.
  std::uint8_t reservation_flag() const override { return session_.policy()->hevc() ? 1 : 0; }
  void refresh_targets() const override { session_.policy()->refresh_targets(); }
  const std::shared_ptr<ReservedPolicy>& policy() const noexcept { return session_.policy(); }

 private:
  SessionPolicy session_;
};

std::shared_ptr<adaptive::NativePolicyBook> adaptive_book(std::shared_ptr<Book> book);

// The policy the statistics hold when it came from a book; null otherwise.
std::shared_ptr<ReservedPolicy> installed_policy(const adaptive::NativeTxStats& stats);

}  // namespace tavric_host::native_policy

/*
 * Bridges the transmit statistics to the `Book`: a reservation request is translated here, and
 * success comes back as a `BoundSessionPolicy` that owns the session's hold. `installed_policy`
 * goes the other way, from the statistics' handle to the `ReservedPolicy`.
 */
#include "host/policy/native_policy/adaptive_book.h"

#include <string>
#include <utility>

namespace tavric_host::native_policy {
namespace {

// The shared pointers are passed on, so book and statistics read the same atomics and later rate
// changes need no call.
Cells cells_of(const adaptive::ReservationCells& in) {
  return Cells{.target_bps = in.target_bps, .payload_share_ppm = in.payload_share_ppm, .evidence = in.shared_flag};
}

// Only the error's text survives here; its `Kind` does not.
adaptive::PolicyResult bound(std::expected<SessionPolicy, ReserveError> reserved) {
  if (!reserved) return std::unexpected(reserved.error().message());
  return std::make_shared<BoundSessionPolicy>(std::move(*reserved));
}

class AdaptiveBook final : public adaptive::NativePolicyBook {
 public:
  explicit AdaptiveBook(std::shared_ptr<Book> book) : book_(std::move(book)) {}
  adaptive::PolicyResult reserve_av1(const adaptive::ReservationCells& cells) override {
    return bound(book_->reserve_av1(cells_of(cells)));
  }
  // `codec`: HEVC allowed; `other`: the offer carries H.264.
  adaptive::PolicyResult reserve(std::uint8_t codec, std::uint8_t other,
                                 const adaptive::ReservationCells& cells) override {
    return bound(book_->reserve(codec != 0, other != 0, cells_of(cells)));
  }

 private:
  std::shared_ptr<Book> book_;
};

}  // namespace

// Returns the protection part, not the payload. The cast loses nothing: `amount` is at most 4/19
// of a 32-bit rate.
std::optional<std::uint32_t> BoundSessionPolicy::allocation_bps() const {
  const auto allocation = session_.policy()->allocation();
  if (!allocation) return std::nullopt;
  return static_cast<std::uint32_t>(allocation->amount);
}

std::shared_ptr<adaptive::NativePolicyBook> adaptive_book(std::shared_ptr<Book> book) {
  return std::make_shared<AdaptiveBook>(std::move(book));
}

std::shared_ptr<ReservedPolicy> installed_policy(const adaptive::NativeTxStats& stats) {
  const auto bound = std::dynamic_pointer_cast<BoundSessionPolicy>(stats.policy());
  return bound ? bound->policy() : nullptr;
}

}  // namespace tavric_host::native_policy

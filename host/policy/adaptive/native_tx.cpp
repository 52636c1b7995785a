/*
 * Keeps a session's native send state consistent while several owners use it. A reservation asks
 * the policy book for a policy over the session's own cells and then binds it to the one policy
 * slot. A new target rate passes through that bound policy to size the repair reservation, is
 * stored, and is then announced to the primary chain. The send book has its own lock and the slots
 * share slots_mutex_; the two are never held together here.
 */
#include "host/policy/adaptive/native_tx.h"

#include <algorithm>
#include <utility>

namespace tavric_host::adaptive {
namespace {

// The starting result of both reservations; it survives as the error when the session has no book.
PolicyResult no_policy_book() { return std::unexpected(std::string("no native policy book is installed")); }

}  // namespace

// The start rate is read through rates_ because the parameter has been moved from by then. This
// relies on rates_ being declared before target_bps_ in the class.
NativeTxStats::NativeTxStats(std::shared_ptr<NativePolicyBook> book, std::shared_ptr<NativeRateInputs> rates,
                             std::uint32_t start_bps)
    : book_(std::move(book)),
      rates_(std::move(rates)),
      target_bps_(std::make_shared<std::atomic<std::uint32_t>>(rates_ ? rates_->start_bps() : start_bps)) {}

// A failed reservation returns before the slot is looked at, so it leaves the slot free for
// another attempt.
std::expected<std::shared_ptr<BoundPolicy>, std::string> NativeTxStats::bind(PolicyResult reserved) {
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  std::lock_guard lock(slots_mutex_);
  // The policy made by a second attempt is released when `reserved` goes.
  if (policy_) return std::unexpected(std::string("native codec already reserved"));
  policy_ = *reserved;
  return policy_;
}

std::expected<void, std::string> NativeTxStats::reserve_av1() {
  PolicyResult reserved = no_policy_book();
  {
    // The lock covers reading the shared part of the send book and the book's call, and ends
    // before bind takes slots_mutex_.
    auto locked = send_book_->lock();
    if (book_) {
      reserved =
          book_->reserve_av1(ReservationCells{target_bps_, locked.book.shared, shared_flag_, payload_share_ppm_});
    }
  }
  auto bound = bind(std::move(reserved));
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

std::expected<std::uint8_t, std::string> NativeTxStats::reserve_codec(std::uint8_t codec, std::uint8_t other) {
  PolicyResult reserved = no_policy_book();
  {
    auto locked = send_book_->lock();
    if (book_) {
      reserved = book_->reserve(codec, other,
                                ReservationCells{target_bps_, locked.book.shared, shared_flag_, payload_share_ppm_});
    }
  }
  auto bound = bind(std::move(reserved));
  if (!bound) return std::unexpected(std::move(bound.error()));
  return (*bound)->reservation_flag();
}

void NativeTxStats::set_target_bps_at(std::uint32_t bps, Instant now) {
  const std::uint32_t rate = std::max(bps, kMinNativeTargetBps);
  std::uint64_t reservation = 0;
  // The copy keeps the policy alive through the refresh at the end without holding slots_mutex_.
  const auto bound = policy();
  if (bound && bound->protection_enabled() && bound->allocation_bps()) {
    // Widened first, because rate * 4 would overflow 32 bits above 1,073,741,823. The raised rate
    // is used: a request for 0 counts as 400,000 and reserves 84,210.
    reservation = static_cast<std::uint64_t>(rate) * 4 / 19;
  }
  {
    // Both values change under one lock, so a holder of the send book's lock sees a reservation
    // that matches the rate.
    auto locked = send_book_->lock();
    if (locked.book.credit) locked.book.credit->set_reservation(now, reservation);
    target_bps_->store(rate, std::memory_order_release);
  }
  // Comes after the store, so a republish that reads the target cell finds the new rate, and after
  // the lock is released.
  if (rates_) {
    rates_->refresh_primary_native_targets();
  } else if (bound) {
    bound->refresh_targets();
  }
}

std::shared_ptr<BoundPolicy> NativeTxStats::policy() const {
  std::lock_guard lock(slots_mutex_);
  return policy_;
}

bool NativeTxStats::set_source_work(native_source_work::Work work) {
  std::lock_guard lock(slots_mutex_);
  if (source_work_) return false;
  source_work_ = std::move(work);
  return true;
}

std::optional<native_source_work::Work> NativeTxStats::source_work() const {
  std::lock_guard lock(slots_mutex_);
  return source_work_;
}

// The slot counts as free while its pointer is null, so passing null returns true and leaves it
// free.
bool NativeTxStats::set_activation(std::shared_ptr<native_googcc_root::Activation> activation) {
  std::lock_guard lock(slots_mutex_);
  if (activation_) return false;
  activation_ = std::move(activation);
  return true;
}

std::shared_ptr<native_googcc_root::Activation> NativeTxStats::activation() const {
  std::lock_guard lock(slots_mutex_);
  return activation_;
}

bool NativeTxStats::install_coordinator(std::shared_ptr<native_googcc_coordinator::HandleInner> handle) {
  std::lock_guard lock(slots_mutex_);
  if (coordinator_) return false;
  coordinator_ = std::move(handle);
  return true;
}

std::shared_ptr<native_googcc_coordinator::HandleInner> NativeTxStats::coordinator() const {
  std::lock_guard lock(slots_mutex_);
  return coordinator_;
}

std::uint32_t effective_target_bps(std::uint32_t sid, NativeRateInputs* inputs) {
  if (inputs == nullptr) return 0;
  if (sid == 0) {
    if (const auto start = inputs->primary_native_start_bps()) {
      // The ceiling matters only while a native policy is live: a start rate of 3,000,000 under a
      // ceiling of 2,000,000 yields 2,000,000.
      const auto ceiling = inputs->native_primary_ceiling_bps();
      return ceiling ? std::min(*start, *ceiling) : *start;
    }
  }
  return inputs->ladder_target_bps(sid).value_or(0);
}

}  // namespace tavric_host::adaptive

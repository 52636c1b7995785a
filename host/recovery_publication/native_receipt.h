// The record of one native key-recovery output, from its claim to its
// publication or retirement. The owner hands it out with a native claim;
// everyone touching that recovery shares the same record.
//
// Only what the owner and the encoders need is kept here: identity, the claim
// deadline, the output state and the submission counts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "host/recovery_publication/vocabulary.h"

namespace tavric_host::recovery_publication {

enum class NativeOutput : std::uint8_t { Pending, Published, Retired };

// How an unresolved receipt ended: at its claim deadline, or dropped.
struct Retirement {
  enum class Kind : std::uint8_t { Cutoff, Dropped };
  Kind kind = Kind::Dropped;
  Instant at;  // Cutoff only
  bool operator==(const Retirement&) const = default;
};

struct NativeSubmissionFailure {
  Instant failed_at;
  std::uint64_t encoder = 0;
  std::uint32_t receipt_id = 0;
  std::uint32_t source_fid = 0;
  NativeFailureReason reason;
  bool retry_on_drop = false;
  bool source_retry_ready = false;
  bool selected = false;
};

struct NativeReceiptState {
  std::uint64_t serial = 0;
  std::uint64_t source = 0;
  std::uint64_t accepted_us = 0;
  std::uint64_t claim_deadline_us = 0;
  Instant claim_deadline;
  NativeOutput output = NativeOutput::Pending;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> published;
  std::optional<Retirement> retired;
  std::uint64_t registered_attempts = 0;
  std::uint64_t failed_attempts = 0;
  std::uint64_t selected_count = 0;
  std::optional<NativeSubmissionFailure> last_failure;
};

// Cloning shares the record.
class NativeReceipt {
 public:
  explicit NativeReceipt(NativeReceiptState state) : shared_(std::make_shared<Shared>(std::move(state))) {}

  NativeReceiptState snapshot() const {
    std::lock_guard lock(shared_->mu);
    return shared_->state;
  }
  std::uint64_t serial() const { return snapshot().serial; }
  bool same(const NativeReceipt& other) const noexcept { return shared_ == other.shared_; }
  // False only for a moved-from handle.
  bool valid() const noexcept { return shared_ != nullptr; }

  // Runs `f` on the state under the receipt's lock.
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(shared_->mu);
    return f(shared_->state);
  }

 private:
  struct Shared {
    explicit Shared(NativeReceiptState s) : state(std::move(s)) {}
    std::mutex mu;
    NativeReceiptState state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavric_host::recovery_publication

// One encoder session's book of submissions. Every frame the encoder hands to
// its codec is recorded under a strictly increasing receipt id, and taken back
// when the frame comes out; a frame that carries a recovery selection becomes
// a `Submission` that follows it to its output. A receipt id that does not
// grow closes the book for good.
//
// Guarded by the encoder's own mutex. `submit_source` takes the owner's lock
// while the book is held, never the reverse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/selection.h"

namespace tavric_host::recovery_publication {

// One encoder output offered for a recovery claim. Consumed by one of the
// output calls or by its drop: a registered submission dropped unused gives
// its claim back for a fresh capture when it asked for a retry.
class Submission {
 public:
  Submission(Submission&& other) noexcept;
  Submission& operator=(Submission&& other) noexcept;
  Submission(const Submission&) = delete;
  Submission& operator=(const Submission&) = delete;
  ~Submission();

  // The claim still exists for this source and encoder.
  bool is_current() const;
  std::optional<NativeReceipt> native_receipt() const;
  // The sink's reason for giving the frame up; the first one stays.
  void note_failure(const NativeFailureReason& reason);
  const NativeFailureReason& reason() const noexcept { return reason_; }

  // A reference-coded recovery came out; `current` only counts for a
  // registered reference submission whose claim is still current.
  void output_reference(bool current);
  // A recovery came out (`accepted`: the native lane does not refuse custody).
  void output_kind_with_native_custody(bool current, bool reference, bool accepted);
  void output_with_native_custody(bool current, bool accepted) {
    output_kind_with_native_custody(current, false, accepted);
  }

  std::uint64_t serial() const noexcept { return serial_; }
  std::uint64_t encoder() const noexcept { return encoder_; }
  std::uint32_t receipt_id() const noexcept { return receipt_id_; }
  std::uint32_t fid() const noexcept { return source_fid_; }
  bool registered() const noexcept { return registered_; }
  bool retry_on_drop() const noexcept { return retry_on_drop_; }
  bool was_reference() const noexcept { return reference_; }
  bool is_reference() const { return reference_ && is_current(); }

 private:
  friend class Receipts;
  Submission(Owner owner, std::uint64_t serial, std::uint64_t source, std::uint64_t encoder, std::uint32_t receipt_id,
             std::uint32_t source_fid, bool registered, bool retry_on_drop, bool reference);
  void finish();

  std::optional<Owner> owner_;  // none once consumed or moved from
  std::uint64_t serial_ = 0;
  std::uint64_t source_ = 0;
  NativeFailureReason reason_;
  std::uint64_t encoder_ = 0;
  std::uint32_t receipt_id_ = 0;
  std::uint32_t source_fid_ = 0;
  bool registered_ = false;
  bool retry_on_drop_ = false;
  bool reference_ = false;
};

class Receipts {
 public:
  // A fresh, process-unique encoder identity. `retry`: abandoned submissions
  // of this encoder ask for a fresh capture.
  explicit Receipts(bool retry = false);
  Receipts(Receipts&&) noexcept = default;
  Receipts& operator=(Receipts&&) noexcept = default;

  std::uint64_t encoder_identity() const noexcept { return encoder_; }
  void submit_source(std::uint32_t receipt_id, std::uint32_t fid, std::optional<Selection> selection);
  std::optional<Submission> take_output(std::uint32_t receipt_id);
  std::size_t size() const noexcept { return submissions_.size(); }
  bool closed() const noexcept { return closed_; }

 private:
  std::optional<std::uint32_t> last_receipt_id_;
  std::uint64_t encoder_;
  std::optional<Token> held_;
  std::map<std::uint32_t, Submission> submissions_;
  bool closed_ = false;
  bool retry_;
};

}  // namespace tavric_host::recovery_publication

// The handles through which a recovery claim becomes encoder work:
//   - `Token` proves a claim (owner, serial, source) to whoever holds it;
//   - `Selection` is what an encoder receives when it takes the armed key
//     request; it follows the recovery frame to its submission and, when the
//     encoder gives it up unused, returns the claim to the chain (the next
//     ordinary capture then produces the key again).
// Their operations lock only the owner.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/owner.h"

namespace tavric_host::recovery_publication {

class Token {
 public:
  Token(Owner owner, std::uint64_t serial, std::uint64_t source)
      : owner_(std::move(owner)), serial_(serial), source_(source) {}

  // The claim still exists (current or surviving) for this source.
  bool is_current() const;
  // (claimed_at, claim_until) of a standing full claim that is not yet published.
  std::optional<std::pair<Instant, Instant>> source_claim_window() const;

  const Owner& owner() const noexcept { return owner_; }
  std::uint64_t serial() const noexcept { return serial_; }
  std::uint64_t source() const noexcept { return source_; }

 private:
  Owner owner_;
  std::uint64_t serial_;
  std::uint64_t source_;
};

class Selection {
 public:
  Selection(Owner owner, std::uint64_t serial, std::uint64_t source, bool reference,
            bool requires_current_encoder_config);
  Selection(Selection&& other) noexcept;
  Selection& operator=(Selection&& other) noexcept;
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  // An unconsumed selection returns its claim to the chain.
  ~Selection();

  // Binds the encoder's receipt id; the fid defaults to it.
  Selection at_fid(std::uint32_t receipt_id) &&;
  // False when the claim is gone, or a reference episode cannot be answered
  // by frame `fid` (it is not after the viewer's damage).
  bool begin_submission(std::uint32_t fid);
  // The encoder coded the recovery as a full key after all.
  Selection full_key_submitted() &&;
  bool requires_current_encoder_config() const;
  std::optional<std::pair<Token, NativeReceipt>> native_source_claim(std::uint64_t source) const;
  bool full_source_admission(std::uint64_t source, const Token& token) const;
  std::optional<NativeReceipt> diagnostic_native_receipt() const;

  // The encoder coded the recovery against a reference the viewers hold.
  void mark_submitted_as_reference() noexcept { reference_submitted_ = reference_; }
  bool is_reference_selection() const noexcept { return reference_; }
  bool reference_submitted() const noexcept { return reference_submitted_; }
  std::optional<std::uint32_t> fid() const noexcept { return fid_; }
  std::optional<std::uint32_t> receipt_id() const noexcept { return receipt_id_; }
  std::uint64_t serial() const noexcept { return serial_; }
  std::uint64_t source() const noexcept { return source_; }

 private:
  friend class Receipts;
  void set_fid(std::uint32_t fid) noexcept { fid_ = fid; }
  void consume() noexcept { consumed_ = true; }
  const Owner& owner() const { return *owner_; }

  std::optional<std::uint32_t> receipt_id_;
  std::optional<std::uint32_t> fid_;
  std::optional<Owner> owner_;  // none once moved from
  std::uint64_t serial_ = 0;
  std::uint64_t source_ = 0;
  bool consumed_ = false;
  bool reference_ = false;
  bool reference_submitted_ = false;
  bool requires_current_encoder_config_ = false;
};

}  // namespace tavric_host::recovery_publication

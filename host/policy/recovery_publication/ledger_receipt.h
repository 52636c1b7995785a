// A native receipt as the source-work ledger links it: the ledger prices an
// output against the receipt of the recovery it answers, tells that receipt
// when an output is refused, and checks the receipt's deadline and owner
// before it lets discovery or recovery bytes through.
//
//   auto expected = ledger_link(*submission.native_receipt(),
//                               NativeOutputIdentity{encoder, receipt_id, fid});
//   publish_output(std::move(work), payload, expected, now);
//
// Links of one receipt, and of its clones, name the same receipt: their
// `owner_identity` is the shared receipt record's, so the ledger compares
// receipts by that and never by the link objects themselves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "host/media/native_source_work/ports.h"
#include "host/policy/recovery_publication/native_diagnostic.h"
#include "host/policy/recovery_publication/native_receipt.h"

namespace tavric_host::recovery_publication {

class LedgerReceipt final : public native_source_work::NativeReceiptLink {
 public:
  // `output` names the encoder output this link was handed with, if any; a
  // refusal reported against this link as the expected receipt carries it.
  explicit LedgerReceipt(NativeReceipt receipt, std::optional<NativeOutputIdentity> output = std::nullopt);

  std::uint64_t owner_identity() const override { return identity_; }
  bool owner_live() const override;
  std::optional<native_source_work::ReceiptState> snapshot() const override;
  std::array<std::uint64_t, 3> identity_figures() const override;
  void bind_timeline(std::optional<std::uint64_t> allocator) const override;
  void output_refused(const native_source_work::NativeOutputRefusal& refusal,
                      const native_source_work::NativeReceipt& expected) const override;

  const NativeReceipt& receipt() const noexcept { return receipt_; }

 private:
  NativeReceipt receipt_;
  std::optional<NativeOutputIdentity> output_;
  std::uint64_t identity_ = 0;
};

// The ledger's link to `receipt`; none for a moved-from receipt.
native_source_work::NativeReceipt ledger_link(const NativeReceipt& receipt,
                                              std::optional<NativeOutputIdentity> output = std::nullopt);

// The receipt's refusal record for a refusal the ledger made.
NativeOutputRefusal refusal_record(const native_source_work::NativeOutputRefusal& refusal);

}  // namespace tavric_host::recovery_publication

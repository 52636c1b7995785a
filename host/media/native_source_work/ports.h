// What the ledger needs of its neighbours on the native path, as small
// interfaces: the session's send book (which prices a payload at the bound
// packetization) and a recovery claim's native receipt. The send path and the
// recovery publication implement them; tests use testing/fakes.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/runtime/clock.h"

namespace tavric_host::native_source_work {

using platform::runtime::Duration;
using platform::runtime::Instant;

// The session's send book as the ledger prices against it.
class SendBook {
 public:
  virtual ~SendBook() = default;
  // The IP cost of `payload` packetized at `max_packet_bytes` with the
  // packetizer's codec `codec_kind`: payload plus per-packet overhead figures
  // copied under the book's own lock. None when packetization fails or a sum
  // overflows.
  virtual std::optional<std::uint64_t> finite_ip_bound(std::uint64_t max_packet_bytes, std::uint8_t codec_kind,
                                                       std::span<const std::uint8_t> payload) const = 0;
};

struct NativeOutputRefusal;

// What the ledger reads of a receipt's state.
struct ReceiptState {
  std::uint64_t serial = 0;
  std::uint64_t source = 0;
  Instant claim_deadline{};
  bool retired = false;
  // Figures of the receipt written into an accepted output's row.
  std::uint64_t accepted_figures[2] = {0, 0};
};

// One recovery claim's native receipt; clones share it.
class NativeReceiptLink {
 public:
  virtual ~NativeReceiptLink() = default;
  // Identity of the receipt's owner (0: none was ever linked); tells
  // receipts of different claims apart.
  virtual std::uint64_t owner_identity() const = 0;
  // Whether the owner is still alive.
  virtual bool owner_live() const = 0;
  // None while the receipt holds no state.
  virtual std::optional<ReceiptState> snapshot() const = 0;
  // The receipt's identity figures as an accepted output's row carries them.
  virtual std::array<std::uint64_t, 3> identity_figures() const = 0;
  virtual void bind_timeline(std::optional<std::uint64_t> allocator) const = 0;
  // An output of this recovery was refused; `expected` is the receipt the
  // encoder submitted under, if any.
  virtual void output_refused(const NativeOutputRefusal& refusal,
                              const std::shared_ptr<const NativeReceiptLink>& expected) const = 0;
};

using NativeReceipt = std::shared_ptr<const NativeReceiptLink>;

}  // namespace tavric_host::native_source_work

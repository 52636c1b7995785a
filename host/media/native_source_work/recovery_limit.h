// The byte budget of a frame sent to repair a viewer's picture: granted at a
// known rate, valid until `send_until`, tied to the allocation scope of the
// viewer's video allowance. Its maximum shrinks with the viewer's current
// rate; every cost transition of the frame is checked against it and charged
// to the shared `committed` counter, which only grows.
//
//   auto limit = RecoveryLimit::make(allowance, until, 8'000'000, 100'000);
//   auto max = limit.checked_maximum(work.snapshot(), now);   // 25'000 at 2 Mbit/s
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/native_source_work/refusal.h"

namespace tavric_host::native_source_work {

struct Snapshot;

struct RecoveryLimit {
  std::uint64_t original_rate_bps = 0;
  std::uint64_t original_maximum = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> committed;
  ladder_alloc::network::NativeVideoAllowance allowance;
  Instant send_until{};

  static RecoveryLimit make(ladder_alloc::network::NativeVideoAllowance allowance, Instant send_until,
                            std::uint64_t original_rate_bps, std::uint64_t original_maximum);

  // The bytes the Work may hold under this limit now, or why none.
  // `maximum_out` receives the maximum of a CommittedExceedsMaximum refusal.
  std::expected<std::uint64_t, NativeOutputRefusalBranch> checked_maximum(const Snapshot& snapshot, Instant now,
                                                                          std::uint64_t* maximum_out = nullptr) const;
  // Adds `amount` to `committed` unless the sum would pass `maximum`.
  bool charge(std::uint64_t amount, std::uint64_t maximum) const;

  // `committed` of a sealed limit: no charge fits under it any more.
  static constexpr std::uint64_t kSealed = UINT64_MAX;
  // Seals the limit only while nothing is committed under it, in one step,
  // so that a charge cannot land between the check and the seal.
  bool seal_if_uncommitted() const;
  // Takes back a seal of `seal_if_uncommitted` (nothing can have been
  // charged meanwhile).
  void unseal() const;

  friend bool operator==(const RecoveryLimit& a, const RecoveryLimit& b) {
    return a.original_rate_bps == b.original_rate_bps && a.original_maximum == b.original_maximum &&
           a.allowance == b.allowance && a.send_until == b.send_until && a.committed == b.committed;
  }
};

// The viewer's current video IP rate: the smaller of the allowance's 32-bit
// cap and the 64-bit ceiling kept with it.
inline std::uint64_t video_ip_bps(const ladder_alloc::network::NativeVideoAllowance& a, std::uint64_t ceiling) {
  return a.ip_bps < ceiling ? a.ip_bps : ceiling;
}

}  // namespace tavric_host::native_source_work

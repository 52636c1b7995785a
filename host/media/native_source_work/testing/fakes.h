// Scriptable stand-ins for the ledger's neighbours in tests: a send book
// that prices payloads by a fixed per-packet overhead, a native receipt that
// records what it is told, and helpers that publish a service and a video
// allowance into a Work as the congestion controller would.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/native_source_work/ledger.h"
#include "host/media/native_source_work/refusal.h"

namespace tavric_host::native_source_work::testing {

// Packets of at most `max_packet_bytes − 12` payload bytes, each costing its
// payload plus `overhead`; `fail` makes every payload unpriceable.
class FakeSendBook final : public SendBook {
 public:
  explicit FakeSendBook(std::uint64_t overhead = 40) : overhead(overhead) {}
  std::optional<std::uint64_t> finite_ip_bound(std::uint64_t max_packet_bytes, std::uint8_t,
                                               std::span<const std::uint8_t> payload) const override {
    if (fail || max_packet_bytes <= 12 || payload.empty()) return std::nullopt;
    const std::uint64_t per = max_packet_bytes - 12;
    const std::uint64_t packets = (payload.size() + per - 1) / per;
    return payload.size() + packets * overhead;
  }
  std::uint64_t overhead;
  bool fail = false;
};

class FakeReceipt final : public NativeReceiptLink {
 public:
  explicit FakeReceipt(std::uint64_t owner, ReceiptState state = {}) : owner(owner), state(state) {}
  std::uint64_t owner_identity() const override { return owner; }
  bool owner_live() const override { return live; }
  std::optional<ReceiptState> snapshot() const override { return has_state ? std::optional(state) : std::nullopt; }
  std::array<std::uint64_t, 3> identity_figures() const override { return {owner, state.serial, state.source}; }
  void bind_timeline(std::optional<std::uint64_t> allocator) const override {
    std::lock_guard lock(mutex);
    bound.push_back(allocator);
  }
  void output_refused(const NativeOutputRefusal& refusal, const NativeReceipt&) const override {
    std::lock_guard lock(mutex);
    refusals.push_back(refusal.branch);
  }

  std::uint64_t owner;
  ReceiptState state;
  bool live = true;
  bool has_state = true;
  mutable std::mutex mutex;
  mutable std::vector<std::optional<std::uint64_t>> bound;
  mutable std::vector<NativeOutputRefusalBranch> refusals;
};

// An allowance current in [from, until) with its own live flag and scopes.
inline ladder_alloc::network::NativeVideoAllowance allowance(Instant from, Instant until, std::uint32_t ip_bps,
                                                             std::uint32_t encoder_bps, std::uint64_t root = 7) {
  ladder_alloc::network::NativeVideoAllowance a;
  a.grant.valid_from = from;
  a.grant.valid_until = until;
  a.grant.epoch = 1;
  a.grant.evidence = 1;
  a.live = ladder_alloc::network::new_live_flag();
  a.video_scope = ladder_alloc::network::VideoScope::make(root, nullptr);
  a.discovery_scope = ladder_alloc::network::VideoScope::make(root, nullptr);
  a.root = root;
  a.revision = 1;
  a.ip_bps = ip_bps;
  a.payload_bps = encoder_bps;
  return a;
}

inline void publish_service(const Work& work, Instant observed_at, std::uint64_t encoder_bps, std::uint64_t pacer_bps) {
  work.with_state([&](State& s) { s.source_service = Service{observed_at, encoder_bps, pacer_bps, std::nullopt}; });
}

inline void publish_allowance(const Work& work, const ladder_alloc::network::NativeVideoAllowance& a,
                              std::uint64_t rate_ceiling_bps) {
  work.with_state([&](State& s) { s.video_allowance = VideoAllowance{a, rate_ceiling_bps}; });
}

}  // namespace tavric_host::native_source_work::testing

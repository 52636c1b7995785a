// One viewer's bytes of one access unit on their way to the wire: the
// reservation made before the encoder runs (`Encoding`, counted in `total`
// and `pending`), the priced unit once the encoder produced it (`Encoded`,
// `total` only), and the packets carved out of it. Each transition is
// checked and refused with the ledger unchanged; a holder dropped in any
// state returns what it still carries.
//
//   auto encoded = encoded_payload_with_context(std::move(encoding), payload, expected);
//   encoded->packetized_cost(1'400);                 // re-priced after packetizing
//   auto frame = encoded->finish_original(false);    // handed to the wire
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "host/media/native_source_work/ledger.h"
#include "host/media/native_source_work/pushback.h"
#include "host/media/native_source_work/refusal.h"

namespace tavric_host::native_source_work {

namespace internal {
struct EncodingCore;
}

// One viewer's reservation for one encoder submission. Copies share the one
// reservation: it is returned once, when the last copy goes or it is
// completed.
class Encoding {
 public:
  // A label without a ledger (reserves nothing), for sinks that pass work
  // items through without accounting for them.
  Encoding(std::uint64_t work_id) : work_id(work_id) {}  // NOLINT(google-explicit-constructor)
  Encoding(const Encoding& o) noexcept;
  Encoding(Encoding&& o) noexcept : work_id(o.work_id), core_(std::exchange(o.core_, nullptr)) {}
  Encoding& operator=(const Encoding& o) noexcept;
  Encoding& operator=(Encoding&& o) noexcept;
  ~Encoding() {
    if (core_ != nullptr) drop();
  }
  // Reserves `cost` in `state` (the caller holds `work`'s mutex and has
  // checked the additions): total and pending grow, one more open encoding.
  static Encoding reserve_locked(const Work& work, State& state, std::uint64_t cost, pushback::Pushback pushback,
                                 std::shared_ptr<SourceFrame> frame);

  // The label of the Work the reservation belongs to.
  std::uint64_t work_id = 0;

  bool holds_ledger() const noexcept { return core_ != nullptr; }
  // The reserved bytes; 0 once completed or without a ledger.
  std::uint64_t cost() const;
  pushback::Pushback pushback() const;
  const Work* work() const;
  std::shared_ptr<SourceFrame> source_frame() const;

 private:
  friend class Encoded;
  Encoding() = default;
  void drop() noexcept;
  // A record from the Work's pool, shared by the copies.
  internal::EncodingCore* core_ = nullptr;
};

// What the encoder's output comes to for one viewer.
struct Completion {
  std::optional<std::uint64_t> payload_bytes;
  std::optional<std::uint64_t> packetized_ip_bound;
  std::optional<std::uint64_t> actual_ip_cost;
  std::optional<Packetization> packetization;
};

// One viewer's priced access unit. Move-only.
class Encoded {
 public:
  Encoded(Encoded&& o) noexcept;
  Encoded& operator=(Encoded&& o) noexcept;
  Encoded(const Encoded&) = delete;
  Encoded& operator=(const Encoded&) = delete;
  ~Encoded();

  const Work& work() const noexcept { return work_.work(); }
  const std::shared_ptr<SourceFrame>& source_frame() const noexcept { return frame_; }
  std::uint64_t cost() const noexcept { return cost_; }
  bool original() const noexcept { return original_; }

  // Completes `encoding` with `completion`; the refusal leaves the ledger
  // as it was (dropping the encoding then returns its reservation).
  static std::expected<Encoded, NativeOutputRefusal> complete_result(Encoding encoding, const Completion& completion,
                                                                     Instant now);
  // A unit of `cost` already counted in the Work's total, with its frame.
  static Encoded adopt(Work work, std::shared_ptr<SourceFrame> frame, std::uint64_t cost);

  // Re-prices while no packet was carved out yet.
  std::expected<void, std::string_view> packetized_cost(std::uint64_t cost);
  // Carves one original packet of `bytes` (1 to the remaining cost) out of
  // the unit; the bytes change holder, the total stays.
  std::expected<Packet, std::string_view> carve_original(std::uint64_t bytes);
  // Hands the frame to the wire: releases the remaining cost and returns the
  // frame. Without `force`, every byte must have been carved out first.
  std::expected<std::shared_ptr<SourceFrame>, std::string_view> finish_original(bool force);

 private:
  Encoded(internal::HolderRef work, std::shared_ptr<SourceFrame> frame, std::uint64_t cost)
      : work_(std::move(work)), frame_(std::move(frame)), cost_(cost) {}
  void release() noexcept;
  internal::HolderRef work_;
  std::shared_ptr<SourceFrame> frame_;
  std::uint64_t cost_ = 0;
  bool original_ = false;
};

// Prices one viewer's output and completes the encoding; on refusal the
// frame's receipt learns why and the reservation is returned.
std::optional<Encoded> encoded_payload_with_context(Encoding encoding, std::span<const std::uint8_t> payload,
                                                    const NativeReceipt& expected, Instant now);

}  // namespace tavric_host::native_source_work

// Why a native output (one viewer's priced access unit) or a recovery-limited
// cost transition was refused, and the record handed to the frame's receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/media/native_source_work/ports.h"

namespace tavric_host::native_source_work {

// Values in this order; the recovery timeline prints the names.
enum class NativeOutputRefusalBranch : std::uint8_t {
  MissingFrame,
  MissingPricing,
  FeedbackRetired,
  UnpriceablePayload,
  WorkClosed,
  EmptyOutput,
  AccountingUnderflow,
  AccountingOverflow,
  GrantExpired,
  ScopeRetired,
  MissingAllocation,
  AllocationScopeMismatch,
  MissingService,
  ZeroRate,
  MaximumOverflow,
  CommittedExceedsMaximum,
  WorkExceedsMaximum,
  CommitRefused,
};

std::string_view name(NativeOutputRefusalBranch branch) noexcept;

// A packet size limit and the packetizer's codec selector (255: none).
struct Packetization {
  std::uint64_t max_packet_bytes = 0;
  std::uint8_t codec_kind = 255;
  bool operator==(const Packetization&) const = default;
};

struct NativeOutputRefusal {
  Instant at{};
  NativeOutputRefusalBranch branch = NativeOutputRefusalBranch::MissingFrame;
  std::optional<std::uint64_t> payload_bytes;
  std::optional<Packetization> packetization;
  std::optional<std::uint64_t> packetized_ip_bound;
  std::optional<std::uint64_t> actual_ip_cost;
  std::optional<std::uint64_t> reserved_bytes;
  std::optional<std::uint64_t> work_bytes;
  std::optional<std::uint64_t> proposed_work_bytes;
  std::optional<std::uint64_t> maximum;
  std::optional<std::uint64_t> committed_bytes_at_observation;
  std::optional<std::uint64_t> original_maximum;
  std::optional<std::uint64_t> original_rate_bps;
  std::optional<Instant> send_until;
  std::optional<std::uint64_t> original_allocator;
  std::optional<std::uint64_t> current_allocator;
  std::optional<std::uint64_t> current_video_ip_bps;
  std::optional<Instant> service_at;
  std::optional<std::uint64_t> service_encoder_bps;
  std::optional<std::uint64_t> service_pacer_bps;
};

}  // namespace tavric_host::native_source_work

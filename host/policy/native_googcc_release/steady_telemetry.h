// How the release owner's steady padding fares, for an operator following
// the controller's padding work: at which of the 13 stages each padding
// opportunity stopped, whether the controller took the permit, the packets
// it generated for it and what reached the wire, and how the permit ended.
// One INFO row "native steady padding admission window" per half second at
// most, 360 in all.
//
// Only built with `TAVRIC_NATIVE_GOOGCC_TIMING` exactly "1" when the owner
// is created; used from the owner's task alone. Fixed tables (64 pending
// generated packets); what does not fit is counted.
//
//   Telemetry steady(first.time_us);
//   steady.opportunity(stage, now_us);          // the owner's decision
//   steady.observe(output);                     // every controller output
//   steady.emit(now_us, {.queued_media = 3, .ready_emissions = 1});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "googcc/src/lib/response.h"
#include "host/policy/native_googcc_release/telemetry_window.h"

namespace tavric_host::native_googcc_release::steady_telemetry {

inline constexpr std::size_t kStages = 13;
inline constexpr std::size_t kPendingSlots = 64;
inline constexpr std::uint32_t kMaxRows = telemetry_window::kMaxRows;
inline constexpr std::uint64_t kWindowUs = telemetry_window::kWindowUs;

struct Counts {
  std::array<std::uint64_t, kStages> opportunities{};
  std::uint64_t native_accepted = 0, native_rejected = 0, generated_packets = 0, generated_ip_bytes = 0,
                physical_packets = 0, physical_ip_bytes = 0, physical_charged_bytes = 0, complete = 0, failed = 0,
                expired = 0, withdrawn = 0, other_terminal = 0, correlation_conflicts = 0, returned_generated = 0;
};
std::string debug_text(const Counts& c);

struct QueueFigures {
  std::uint64_t queued_media = 0;
  std::uint64_t ready_emissions = 0;
  bool recovery_padding_blocked = false;
};

class Telemetry {
 public:
  explicit Telemetry(std::uint64_t now_us);

  // The owner's decisions.
  void opportunity(std::size_t stage, std::uint64_t at_us);
  void permit_sent(std::uint64_t permit, bool accepted);

  void observe(const tavric_googcc::Response& output);
  // Writes the window's row when due; returns whether it did.
  bool emit(std::uint64_t at_us, const QueueFigures& queue);

  const Counts& window() const noexcept { return counts_; }
  std::optional<std::uint64_t> active_permit() const noexcept { return active_permit_; }
  std::size_t pending_generated() const noexcept;
  std::uint32_t rows() const noexcept { return windows_.rows(); }

 private:
  struct Pending {
    std::int64_t packet_id = 0;
    std::uint64_t emission_id = 0;
  };
  void free_returned(const tavric_googcc::Response& output);

  telemetry_window::RowWindows windows_;
  std::optional<std::uint32_t> media_ssrc_;
  Counts counts_;
  std::optional<std::uint64_t> requested_padding_bps_;
  std::optional<std::uint64_t> latest_opportunity_us_;
  std::optional<std::size_t> latest_stage_;
  std::optional<std::uint64_t> active_permit_;
  std::array<std::optional<Pending>, kPendingSlots> pending_{};
  std::uint64_t pacer_bps_ = 0;
};

}  // namespace tavric_host::native_googcc_release::steady_telemetry

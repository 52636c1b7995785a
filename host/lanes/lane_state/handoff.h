// The carrier side of a forwarder lane: sensing a carrier outage, settling a
// unit write's outcome (handed, abandoned cleanly, or an error that ends the
// lane) and the bookkeeping after a unit was handed. Each has a WebTransport
// form and a data-channel form; the data-channel writer also reports SCTP
// outage holes and receipts for the writes it abandons.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/lanes/capacity_lane/capacity_lane.h"
#include "host/lanes/lane_queue/lane_ports.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_state {

// What the SCTP layer had already taken of an abandoned unit.
struct AbandonReceipt {
  std::uint64_t framed_bytes = 0;
  std::uint64_t admitted_bytes = 0;
  std::uint64_t admitted_init_bytes = 0;
  std::uint64_t uncertain_bytes = 0;
  // The carrier's selected route changed while the unit was being written.
  bool route_moved = false;
  bool any() const noexcept { return framed_bytes || admitted_bytes || admitted_init_bytes || uncertain_bytes; }
};

struct OutagePoll {
  enum class Kind : std::uint8_t { pending, nothing, hole };
  Kind kind = Kind::nothing;
  std::optional<lane_queue::OutageHole> hole;
};

// What the lane state asks of its writer outside the writes themselves.
class LaneCarrier {
 public:
  virtual ~LaneCarrier() = default;
  // The WebRTC data-channel writer; false for a WebTransport stream writer.
  virtual bool data_channel() const = 0;
  virtual OutagePoll poll_outage() { return {}; }
  virtual std::optional<AbandonReceipt> abandon_inflight() { return std::nullopt; }
  virtual std::optional<std::pair<platform::runtime::Duration, platform::runtime::Duration>> recovery_timing() {
    return std::nullopt;
  }
};

enum class WritePhase : std::uint8_t { handed = 0, unstarted = 1, pending = 2 };

// The outcome of one unit write.
struct WriteOutcome {
  WritePhase phase = WritePhase::handed;
  std::optional<std::pair<capacity_lane::ProbeIdentity, std::uint32_t>> capacity_unit;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> pending_token;
  // Dropping it closes the feedback book's pending hand-off.
  std::shared_ptr<void> pending_guard;
};

// The stream's rate ceiling for a published key (at least 1).
using RateCeiling = std::uint32_t (*)(std::uint32_t sid);

}  // namespace tavric_host::lane_state

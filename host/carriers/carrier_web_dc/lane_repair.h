// Chunk repair on a data-channel lane: when the viewer asks for chunks of a
// unit the lane retained, the writer's flush cuts those chunks out of the
// unit again and sends each as one message through the same pacing,
// admission, physical accounting and send steps as the unit's first
// sending. `RepairSource` is the lane's repair state as the dispatcher reads
// it: the request queue with its dispatch mark, the checks of a request
// against the retained unit, and the request's receipt.
//
//   bind_lane_repair(writer, handle);   // once chunk repair is configured (lane_repair_source.h)
//   source->arm();                      // the forwarder, woken for repair
//   co_await writer.flush();            // serves the first queued request
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "platform/runtime/clock.h"

namespace tavric_host::carrier_web_dc {

struct RepairRequest {
  dc_repair::Ticket ticket;
  std::vector<std::uint16_t> indexes;  // 1 to 16, strictly increasing
};

// One chunk cut again out of its retained unit.
struct RepairCut {
  std::vector<std::uint8_t> chunk;
  platform::runtime::Instant retained_at{};  // the chunk may be sent until a second after
};

class RepairSource {
 public:
  virtual ~RepairSource() = default;
  // Requests are queued.
  virtual bool pending() const = 0;
  // Takes the one-shot dispatch mark (clearing it).
  virtual bool take_dispatch_mark() = 0;
  // The first queued request, now the current one.
  virtual std::optional<RepairRequest> next_request() = 0;
  // The ledger status and eligibility of `request` at `now`, then chunk
  // `index` of its retained unit; the refusal of the first failing check.
  virtual std::expected<RepairCut, dc_repair::Refusal> cut(const RepairRequest& request, std::uint16_t index,
                                                           platform::runtime::Instant now) = 0;
  // Whether the ticket still names a unit that may be repaired.
  virtual std::optional<dc_repair::Refusal> validate(const dc_repair::Ticket& ticket) = 0;
  // A chunk of `bytes` is handed to the send path: until it is settled
  // (`charge` or `unsent`) it counts as sent should the request end first.
  virtual void sending(const dc_repair::Ticket& /*ticket*/, std::uint64_t /*bytes*/) {}
  // The send path refused the chunk before it left.
  virtual void unsent(const dc_repair::Ticket& /*ticket*/) {}
  // The chunk's send completed with `bytes` on the channel.
  virtual void charge(const dc_repair::Ticket& ticket, std::uint64_t bytes) = 0;
  // The request's outcome, once (none: every chunk sent); `Send` and
  // `Cancelled` close the lane's repair.
  virtual void finish(const dc_repair::Ticket& ticket, std::optional<dc_repair::Refusal> outcome) = 0;
};

}  // namespace tavric_host::carrier_web_dc

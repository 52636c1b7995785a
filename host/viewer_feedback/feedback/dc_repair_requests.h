// The viewer's chunk repair, handed out by the hub (`hub->repair_requests()`):
// the announcement of a repairable lane, the requests for a unit's chunks
// again and the repair clock, each checked against this session's repair
// handles and the lane table.
//
//   auto [count, start] = hub->repair_requests().dc_repair_request_whole(ask);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "host/viewer_feedback/dc_repair/handle.h"
#include "host/viewer_feedback/feedback/repair_requests.h"

namespace tavric_host::feedback {

class SessionFeedback;

class DcRepairRequests {
 public:
  explicit DcRepairRequests(SessionFeedback& hub) : hub_(hub) {}
  DcRepairRequests(const DcRepairRequests&) = delete;
  DcRepairRequests& operator=(const DcRepairRequests&) = delete;

  // Tells the viewer through the repair outbox that `handle`'s lane, channel
  // `dc_id` labelled `label`, can be repaired and how ("dc_repair_lane");
  // false when there is no outbox or it is full or closed.
  bool announce_dc_repair(const dc_repair::Handle& handle, std::uint16_t dc_id, std::string_view label);
  // A "dc_repair" asking for every chunk of a unit again: the unit's chunk
  // count and what the lane's handle started, or `Owner` when the request
  // does not name this session's lane exactly.
  std::pair<std::uint16_t, dc_repair::ReplayStart> dc_repair_request_whole(const DcRepairAsk& ask);
  // A "dc_repair" listing the chunks it misses, checked the same way.
  dc_repair::ReplayStart dc_repair_request_versioned(const DcRepairAsk& ask);
  // A "dc_repair_clock": none unless the texts name this session's repair
  // clock and a live repair handle's lane; else the host's clock and the
  // lane's delivery rate, valid for a second after the rate's last sample.
  std::optional<RepairClock> dc_repair_clock(std::string_view session, std::string_view clock,
                                             std::string_view lane_inc, std::uint32_t nonce);
  // The same at a given monotonic instant, for tests that script time.
  std::optional<RepairClock> dc_repair_clock_at(std::string_view session, std::string_view clock,
                                                std::string_view lane_inc, std::uint32_t nonce,
                                                std::chrono::steady_clock::time_point now);

 private:
  SessionFeedback& hub_;
};

}  // namespace tavric_host::feedback

// A viewer's "dc_repair" request as the feedback hub checks it before it
// reaches a lane's repair handle. The texts are the viewer's copies of what
// the hub announced in "dc_repair_lane" ("session", "clock", "lane_inc",
// "source_gen") and the wire generation its chunks carried; each must be a
// canonical decimal naming this session's lane exactly, else the request is
// refused `Owner` and nothing reaches the handle.
//
//   DcRepairAsk ask{.chunk_version = 2, .session = "7", .clock = "7", .lane_inc = "3", ...};
//   auto started = hub->repair_requests().dc_repair_request_versioned(ask);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_host::feedback {

struct DcRepairAsk {
  std::optional<std::uint8_t> chunk_version;
  std::string_view session;
  std::string_view clock;
  std::string_view lane_inc;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::string_view source_gen;
  std::string_view wire_gen;
  std::uint32_t seq = 0;
  std::uint16_t count = 0;
  std::vector<std::uint16_t> missing;
  std::uint32_t request = 0;
};

// The "dc_repair_lane" text for a lane (keys in the order the viewer reads
// them; "chunk_version" and "whole" only when set).
struct RepairLaneNotice {
  std::uint64_t session = 0;
  std::uint64_t lane_inc = 0;
  std::uint16_t dc_id = 0;
  std::string_view label;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint64_t source_gen = 0;
  bool versioned = false;
  bool whole = false;
};
std::string repair_lane_notice(const RepairLaneNotice& notice);

// The answer to a viewer's "dc_repair_clock": its own texts and nonce back,
// the host's clock (µs since the hub was created) and the lane's delivery
// rate with the host time it stays valid until (the host's now and a rate
// of 0 when there is no fresh rate).
struct RepairClock {
  std::string session;
  std::string clock;
  std::string lane_inc;
  std::uint32_t nonce = 0;
  std::uint64_t host_now_us = 0;
  std::uint64_t rate_bps = 0;
  std::uint64_t rate_valid_until_us = 0;
  bool operator==(const RepairClock&) const = default;
};
// Its JSON text, keys in the order above ("t" first).
std::string repair_clock_text(const RepairClock& answer);

}  // namespace tavric_host::feedback

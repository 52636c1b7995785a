// The first HEVC access units of the process, laid out in the log: the NAL
// layout of the first 6 units with the parameter sets of keys in hex
// (`dump_hevc_layout`), and a word a packet for the first 4 units
// (`log_wire_line`). Each costs one atomic step of its process log budget
// once spent, whichever pump asks.
//
//   dump_hevc_layout(unit.is_key(), unit.data.span(), logging::process_budget(logging::Budget::hevc_layout_dumps));
//   log_wire_line(packets, logging::process_budget(logging::Budget::hevc_wire_lines));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/hevc_transition_diag/shapes.h"
#include "host/platform/logging/log_budget.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::hevc_transition_diag {

inline constexpr std::uint64_t kLayoutDumpUnits = 6;
inline constexpr std::uint64_t kWireLineUnits = 4;

// Logs the unit's (NAL type, length) list, and for a key each VPS, SPS and
// PPS in hex, while `budget` has a line left.
void dump_hevc_layout(bool key, Bytes access_unit, logging::LineBudget& budget);

// The words of the packets whose payload has at least 2 bytes.
std::vector<std::string> wire_words(const std::vector<platform::webrtc::rtp::Packet>& packets);
// Logs them while `budget` has a line left.
void log_wire_line(const std::vector<platform::webrtc::rtp::Packet>& packets, logging::LineBudget& budget);

}  // namespace tavric_host::lane_pump::hevc_transition_diag

/*
 * Turns early HEVC units and their packets into log rows. Both logging functions first ask the
 * caller's budget for a line and return before any parsing or formatting when it refuses, so the
 * hot path stays cheap once the budget is spent.
 */
#include "host/lanes/lane_pump/hevc_transition_diag/first_units.h"

#include <utility>

#include "host/lanes/lane_pump/native_payload/hevc_payloader.h"
#include "platform/log/log.h"

namespace tavric_host::lane_pump::hevc_transition_diag {

namespace {
constexpr std::string_view kPumpTarget = "tavric_host::pump_b3::native_pump";
}  // namespace

void dump_hevc_layout(bool key, Bytes access_unit, logging::LineBudget& budget) {
  if (!budget.take(kLayoutDumpUnits)) return;
  const auto units = native_payload::hevc_nal_units(access_unit);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> layout;
  layout.reserve(units.size());
  // The type is the six bits above the lowest bit of the first header byte: 0x40 gives 32, a VPS.
  for (const auto nal : units) layout.emplace_back((nal[0] >> 1) & 0x3F, nal.size());
  TAVRIC_INFO(kPumpTarget, "OI-024 MF-HEVC AU NAL layout", {"kind", key}, {"total", std::uint64_t{access_unit.size()}},
              {"nals", pairs_text(layout)});
  if (!key) return;
  for (const auto nal : units) {
    const unsigned type = (nal[0] >> 1) & 0x3F;
    // VPS, SPS and PPS are the consecutive types 32 to 34, so one range test keeps slice bytes out
    // of the log.
    if (type < native_payload::kHevcVps || type > native_payload::kHevcPps) continue;
    TAVRIC_INFO(kPumpTarget, "OI-024 param set", {"nal_type", std::uint64_t{type}},
                {"hex", hex_of(Bytes(nal.data(), nal.size()))});
  }
}

std::vector<std::string> wire_words(const std::vector<platform::webrtc::rtp::Packet>& packets) {
  std::vector<std::string> words;
  words.reserve(packets.size());
  for (const auto& packet : packets) {
    // A shorter payload lacks the full two-byte HEVC header, so the list can hold fewer words than
    // the packet count logged beside it.
    if (packet.payload_view().size() >= 2) words.push_back(wire_text(packet));
  }
  return words;
}

void log_wire_line(const std::vector<platform::webrtc::rtp::Packet>& packets, logging::LineBudget& budget) {
  if (!budget.take(kWireLineUnits)) return;
  TAVRIC_INFO(kPumpTarget, "OI-024 WIRE packets", {"pkts", std::uint64_t{packets.size()}},
              {"wire", list_text(wire_words(packets))});
}

}  // namespace tavric_host::lane_pump::hevc_transition_diag

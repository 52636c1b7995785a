// Compact texts of HEVC RTP payloads and NAL units, for the native pump's
// diagnostics: what a packet carries (`payload_shape`), the one-word form of
// the first units' wire line (`wire_text`), a unit's NAL layout and
// parameter-set summaries (`unit_layout`) and their 64-bit hash.
//
//   payload_shape(fu_start_of_idr);     // "FU20:S1:E0:firstSome(true)"
//   payload_shape(aggregation);         // "AP[(32, 24), (33, 41), (34, 7)]"
//   wire_text(sps_packet);              // "SPS(m0,b3=0x01)"
//
// Only NAL headers, sizes and parameter sets are read: no slice bytes ever
// reach a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::hevc_transition_diag {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxLayoutEntries = 128;
inline constexpr std::size_t kMaxSliceFlags = 128;
inline constexpr std::size_t kMaxParamHexBytes = 128;

// "short", "FU<type>:S<s>:E<e>:first<opt>", "AP[(type, size), ...]" or
// "NAL<type>:first<opt>", the option as None, Some(true) or Some(false).
std::string payload_shape(Bytes payload);

// The wire line's word for one packet (its payload at least 2 bytes):
// "SPS(m<marker>,b3=0x<hex>)", "FU<type, two digits>[M]" or "t<type>[M]".
std::string wire_text(const platform::webrtc::rtp::Packet& packet);

// One NAL unit: its length, type and first-slice value (2 for non-VCL units
// and 2-byte VCL units, else `first_slice_segment_in_pic_flag`).
struct NalEntry {
  std::size_t length = 0;
  unsigned nal_type = 0;
  unsigned first_slice = 2;
  friend bool operator==(const NalEntry&, const NalEntry&) = default;
};

// A VPS, SPS or PPS: the hex of its first 128 bytes and what was cut.
struct ParamSet {
  std::string hex;
  std::size_t length = 0;
  unsigned nal_type = 0;
  bool truncated = false;
  friend bool operator==(const ParamSet&, const ParamSet&) = default;
};

// What a traced unit's Annex B bytes hold.
struct UnitLayout {
  std::vector<NalEntry> nals;  // at most 128
  bool layout_truncated = false;
  std::size_t nal_count = 0;
  std::size_t slice_count = 0;
  std::string slice_flags;  // "0", "1" or "?" a slice, at most 128
  bool slice_flags_truncated = false;
  std::uint64_t param_hash = 0;
  std::vector<ParamSet> params;
};

UnitLayout unit_layout(Bytes access_unit);

// SipHash-1-3 under two zero keys, over `data`, finished to 64 bits.
std::uint64_t siphash13(Bytes data);

// Two lower-case hex digits a byte.
std::string hex_of(Bytes bytes);

// "[(a, b), ...]" and "[a, b, ...]", the lists' debug forms.
std::string pairs_text(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs);
std::string list_text(const std::vector<std::string>& items);

}  // namespace tavric_host::lane_pump::hevc_transition_diag

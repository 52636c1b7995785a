// Parameter sets of an avcC or hvcC decoder configuration record (the
// ISO/IEC 14496-15 layouts) as Annex B: each unit after the start code
// 00 00 00 01, with the record's NAL length size.
//
//   auto r = avcc_to_annexb(record);
//   if (!r) log(r.error());          // "avcC missing PPS count", ...
//   decoder.feed(r->nals);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_host::cam_core::annexb {

struct ParameterSets {
  std::vector<std::uint8_t> nals;
  std::size_t nal_length_size = 4;
};

std::expected<ParameterSets, std::string> avcc_to_annexb(std::span<const std::uint8_t> record);
std::expected<ParameterSets, std::string> hvcc_to_annexb(std::span<const std::uint8_t> record);
// The 16-bit-length-prefixed unit at `pos`; moves `pos` past it.
std::expected<std::span<const std::uint8_t>, std::string> take_config_nal(std::span<const std::uint8_t> record,
                                                                          std::size_t& pos, std::string_view label);

}  // namespace tavric_host::cam_core::annexb

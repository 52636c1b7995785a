/*
 * Builds the codec strings by picking fixed bytes out of a parameter set: H.264 reads them
 * straight from the unit, HEVC first drops the two-byte unit header and the escape bytes.
 */
#include "host/encode/encode_vt_mac/codec_string.h"

#include <fmt/format.h>

#include "host/media/h264_sps/h264_sps.h"

namespace tavric_host::encode_vt_mac {

std::string h264_codec_string(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4) return kDefaultH264Codec;
  return fmt::format("avc1.{:02X}{:02X}{:02X}", sps[1], sps[2], sps[3]);
}

std::optional<std::string> hevc_codec_string(std::span<const std::uint8_t> sps) {
  if (sps.size() < 16 || ((sps[0] >> 1) & 63) != 33) return std::nullopt;
  auto p = h264_sps::unescape(sps.subspan(2));
  if (p.size() < 13) return std::nullopt;
  std::string out = "hvc1.";
  static constexpr const char* kSpace[] = {"", "A", "B", "C"};
  out += kSpace[p[1] >> 6];
  out += std::to_string(p[1] & 31);
  // The 32 compatibility flags are printed in reverse bit order: 0x60000000 has bits 30 and 29
  // set, which move to 1 and 2 and print as 6.
  std::uint32_t flags = (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[3]} << 16) | (std::uint32_t{p[4]} << 8) | p[5];
  std::uint32_t reversed = 0;
  for (int i = 0; i < 32; ++i) reversed |= ((flags >> i) & 1u) << (31 - i);
  out += fmt::format(".{:x}.{}{}", reversed, (p[1] & 32) ? "H" : "L", p[12]);
  // Trailing zero constraint bytes are dropped, but p[6] is printed even when zero.
  std::size_t last = 6;
  for (std::size_t i = 6; i < 12; ++i) {
    if (p[i] != 0) last = i;
  }
  for (std::size_t i = 6; i <= last; ++i) out += fmt::format(".{:02X}", p[i]);
  return out;
}

}  // namespace tavric_host::encode_vt_mac

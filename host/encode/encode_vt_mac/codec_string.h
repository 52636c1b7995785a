// Codec strings of H.264 and HEVC parameter sets, as browsers expect them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavric_host::encode_vt_mac {

inline constexpr const char* kDefaultH264Codec = "avc1.640028";

// "avc1." and profile, constraint flags and level in upper-case hex; the
// default for an SPS shorter than 4 bytes.
std::string h264_codec_string(std::span<const std::uint8_t> sps);
// None unless the unit is an HEVC SPS (type 33) of at least 16 bytes whose
// unescaped payload holds at least 13 bytes.
std::optional<std::string> hevc_codec_string(std::span<const std::uint8_t> sps);

}  // namespace tavric_host::encode_vt_mac

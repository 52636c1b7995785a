// AV1 payloads in the RTP payload format for AV1 (AOMedia), from one
// temporal unit in the low-overhead bitstream format (OBUs with their size
// fields, the last one possibly without):
// - temporal delimiters, tile lists and padding are not sent;
// - each OBU goes with its size field removed (the element length carries it);
// - every payload starts with the aggregation header Z|Y|W|N: Z when its
//   first element continues an OBU from the previous payload, Y when its last
//   element goes on in the next, W the element count when 1 to 3 (the last
//   element then has no length) or 0 when every element carries one, N on
//   the first payload of a temporal unit holding a sequence header (a new
//   coded video sequence starts there);
// - OBUs are packed together while they fit, and one that does not fit is
//   split over as many payloads as it needs, none longer than the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/webrtc/rtp/packetizer.h"

namespace platform::webrtc::rtp {

namespace av1 {
inline constexpr std::uint8_t kObuSequenceHeader = 1;
inline constexpr std::uint8_t kObuTemporalDelimiter = 2;
inline constexpr std::uint8_t kObuTileList = 8;
inline constexpr std::uint8_t kObuPadding = 15;

inline constexpr std::uint8_t kZ = 0x80, kY = 0x40, kN = 0x08;

// One OBU of a temporal unit: its header byte(s) and its payload, as views
// into the unit.
struct Obu {
  std::uint8_t type = 0;
  ByteView header;   // 1 byte, or 2 with the extension byte; size flag as written
  ByteView payload;  // what the size field (or the end of the unit) bounds
};

// The OBUs of a temporal unit; a clear error for a truncated or malformed one.
Result<std::vector<Obu>> parse_temporal_unit(ByteView unit);

// LEB128 as AV1 writes it (at most 8 bytes, the value within 32 bits).
std::size_t leb128_size(std::uint64_t value);
void append_leb128(Bytes& out, std::uint64_t value);
}  // namespace av1

class Av1Payloader final : public Payloader {
 public:
  Result<std::vector<Bytes>> payload(std::size_t limit, ByteView frame) override;
  std::unique_ptr<Payloader> clone() const override { return std::make_unique<Av1Payloader>(); }
};

}  // namespace platform::webrtc::rtp

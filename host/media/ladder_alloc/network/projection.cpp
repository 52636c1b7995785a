/*
 * Converts between IP rates and payload rates in both directions. With data-channel framing the
 * forward cost is computed directly and the reverse is found by searching over it; without framing
 * both directions are plain ratio arithmetic. Payload rounds down and IP rate rounds up, so
 * neither promises more than fits. Wide intermediates hold the products, and results are narrowed
 * to 32 bits only at the end.
 */
#include "host/media/ladder_alloc/network/projection.h"

#include <algorithm>
#include <limits>

namespace tavric_host::ladder_alloc::network {
namespace {

__extension__ typedef unsigned __int128 U128;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The divisor must be nonzero; callers make sure of it beforehand.
U128 ceil_div(U128 a, U128 b) { return (a + b - 1) / b; }

std::optional<std::uint32_t> fit_u32(U128 v) {
  if (v > kU32Max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<DcFraming> DcFraming::make(std::uint32_t message_payload, std::uint32_t message_header,
                                         std::uint32_t unit_header, std::uint32_t sctp_payload,
                                         std::uint32_t datagram_overhead, std::uint32_t frames_per_second) {
  if (frames_per_second == 0 || datagram_overhead == 0 || sctp_payload == 0 || message_payload == 0) {
    return std::nullopt;
  }
  const DcFraming f{message_payload, message_header, unit_header, sctp_payload, datagram_overhead, frames_per_second};
  // 8 bits per second is one byte, the least a lane can carry. If even that overflows, because of
  // large headers or a high frame rate, the framing is refused.
  if (!f.ip_bps_for_payload(8)) return std::nullopt;
  return f;
}

// With the framing 1000, 28, 12, 1200, 48, 30 and 8,000,000 bps: 1,000,360 bytes with unit
// headers, 1,031 messages, 1,029,228 bytes with message headers, 1,889 packets, 1,119,900 bytes on
// the wire, so 8,959,200 bps.
std::optional<std::uint32_t> DcFraming::ip_bps_for_payload(std::uint32_t payload_bps) const {
  if (payload_bps == 0) return 0;
  const U128 bytes = U128{unit_header_bytes} * frames_per_second + ceil_div(payload_bps, 8);
  // Each frame may end in a partly filled message, so one extra per frame is added to the
  // rounded-up quotient. The packet count below allows for partly filled packets the same way.
  const U128 messages = U128{frames_per_second} + ceil_div(bytes, message_payload_bytes);
  const U128 stream = bytes + U128{message_header_bytes} * messages;
  const U128 packets = messages + ceil_div(stream, sctp_payload_bytes);
  const U128 wire = stream + U128{datagram_overhead_bytes} * packets;
  return fit_u32(wire * 8);
}

std::optional<VideoProjection> VideoProjection::make(std::optional<DcFraming> dc, std::uint32_t protection_numerator,
                                                     std::uint32_t protection_denominator,
                                                     std::uint32_t payload_numerator,
                                                     std::uint32_t payload_denominator) {
  if (protection_denominator == 0 || payload_denominator == 0 || protection_numerator > protection_denominator) {
    return std::nullopt;
  }
  return VideoProjection{dc, protection_numerator, protection_denominator, payload_numerator, payload_denominator};
}

std::uint32_t VideoProjection::payload_bps(std::uint32_t ip_bps) const {
  if (dc) {
    if (ip_bps == 0) return 0;
    std::uint32_t lo = 0;
    // Framing never costs less than the payload itself, so the answer cannot exceed the IP rate.
    std::uint32_t hi = ip_bps;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      // The cost never falls as the payload grows, which is what makes halving valid. Throughout,
      // lo is 0 or known to fit and nothing above hi fits; a cost that overflows counts as too
      // large. Since mid is below hi, mid + 1 cannot wrap.
      const auto framed = dc->ip_bps_for_payload(mid + 1);
      if (framed && *framed <= ip_bps) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // A projection built field by field may break what make() refuses.
  if (protection_denominator == 0 || payload_denominator == 0) return 0;
  const std::uint64_t protection =
      std::min<std::uint64_t>(std::uint64_t{ip_bps} * protection_numerator / protection_denominator, ip_bps);
  // The cap on protection keeps this subtraction from wrapping. A payload share above one is
  // possible, so the result is limited to 32 bits afterwards.
  const std::uint64_t payload = (ip_bps - protection) * payload_numerator / payload_denominator;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(payload, kU32Max));
}

std::optional<std::uint32_t> VideoProjection::ip_bps_for_payload(std::uint32_t payload_bps) const {
  if (dc) return dc->ip_bps_for_payload(payload_bps);
  if (payload_bps == 0) return 0;
  // Guards the unsigned subtraction on the next line, which would otherwise wrap.
  if (protection_numerator > protection_denominator) return std::nullopt;
  const std::uint64_t d = std::uint64_t{protection_denominator - protection_numerator} * payload_numerator;
  // Zero when protection takes the whole rate or the payload share is 0, and then no IP rate could
  // carry any payload.
  if (d == 0) return std::nullopt;
  // Three 32-bit factors can need 96 bits. With protection 1/10 and payload 9/10, a payload of 810
  // gives 810 * 100 / 81 = 1,000, and payload_bps(1,000) leads back to 810.
  return fit_u32(ceil_div(U128{payload_bps} * protection_denominator * payload_denominator, d));
}

}  // namespace tavric_host::ladder_alloc::network

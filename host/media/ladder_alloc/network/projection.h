// How an IP-level rate granted by the network maps to the payload rate an
// encoder may fill, and back: with a data channel's framing (message, unit,
// SCTP and datagram overheads) or with a protection share and an encoder
// share. Rates are bits per second in u32; a rate that would not fit is
// refused (none), never wrapped.
//
//   auto f = DcFraming::make(1000, 28, 12, 1200, 48, 30);
//   auto p = VideoProjection::make(f, 0, 1, 1, 1);
//   p->ip_bps_for_payload(8'000'000);   // 8,959,200
//   p->payload_bps(8'959'200);          // 8,000,000: the largest payload that fits
#pragma once

#include <cstdint>
#include <optional>

namespace tavric_host::ladder_alloc::network {

// The framing of one data-channel lane.
struct DcFraming {
  std::uint32_t message_payload_bytes = 0;
  std::uint32_t message_header_bytes = 0;
  std::uint32_t unit_header_bytes = 0;  // one unit per frame
  std::uint32_t sctp_payload_bytes = 0;
  std::uint32_t datagram_overhead_bytes = 0;
  std::uint32_t frames_per_second = 0;

  // None when a divisor is 0, a datagram carries no overhead, or even one
  // byte of payload a second would not fit in 32 bits on the wire.
  static std::optional<DcFraming> make(std::uint32_t message_payload, std::uint32_t message_header,
                                       std::uint32_t unit_header, std::uint32_t sctp_payload,
                                       std::uint32_t datagram_overhead, std::uint32_t frames_per_second);

  // The IP rate that carries `payload_bps`; none when it does not fit.
  std::optional<std::uint32_t> ip_bps_for_payload(std::uint32_t payload_bps) const;

  bool operator==(const DcFraming&) const = default;
};

struct VideoProjection {
  std::optional<DcFraming> dc{};
  std::uint32_t protection_numerator = 0;
  std::uint32_t protection_denominator = 1;
  std::uint32_t payload_numerator = 1;
  std::uint32_t payload_denominator = 1;

  // None for a zero denominator or a protection share above one.
  static std::optional<VideoProjection> make(std::optional<DcFraming> dc, std::uint32_t protection_numerator,
                                             std::uint32_t protection_denominator, std::uint32_t payload_numerator,
                                             std::uint32_t payload_denominator);

  std::uint32_t payload_bps(std::uint32_t ip_bps) const;
  // None when it does not fit or the projection leaves no payload share.
  std::optional<std::uint32_t> ip_bps_for_payload(std::uint32_t payload_bps) const;

  bool operator==(const VideoProjection&) const = default;
};

struct PayloadProjection {
  VideoProjection primary{};
  std::optional<VideoProjection> secondary{};
  bool operator==(const PayloadProjection&) const = default;
};

}  // namespace tavric_host::ladder_alloc::network

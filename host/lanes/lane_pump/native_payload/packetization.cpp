/*
 * Builds the packetizer for the native track and prices units, either ahead of sending or from
 * finished packets. For sending, a payloader chosen by codec sits inside a guard that swaps a unit
 * with an oversized payload for an empty list. Pricing ahead runs a payloader on the unit and adds
 * the overhead per payload, with an extra margin for H.264. Sums are checked for overflow, and one
 * that does not fit gives no price or an error, not a wrapped number.
 */
#include "host/lanes/lane_pump/native_payload/packetization.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/lanes/lane_pump/native_payload/h264_key_sets.h"
#include "host/lanes/lane_pump/native_payload/hevc_payloader.h"
#include "platform/webrtc/rtp/av1_payloader.h"
#include "platform/webrtc/rtp/h264_payloader.h"

namespace tavric_host::lane_pump::native_payload {
namespace rtp = platform::webrtc::rtp;

namespace {

// On false, `sum` already holds the wrapped value, so callers must give up and not use it.
bool add(std::uint64_t& sum, std::uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

std::optional<std::uint64_t> sum_payloads(const std::vector<Bytes>& payloads, std::uint64_t o) {
  std::uint64_t sum = 0;
  for (const auto& p : payloads) {
    if (!add(sum, p.size()) || !add(sum, o)) return std::nullopt;
  }
  return sum;
}

const char* codec_name(NativeCodec c) {
  switch (c) {
    case NativeCodec::H264: return "H264";
    case NativeCodec::Hevc: return "Hevc";
    case NativeCodec::Av1: return "Av1";
  }
  return "?";
}

}  // namespace

// `rtx_header` is left out of the sum: 20, 16 and 28 give 64 whatever it holds.
std::optional<std::uint64_t> PacketOverhead::per_media_packet() const {
  std::uint64_t o = media_header;
  if (!add(o, third) || !add(o, fourth)) return std::nullopt;
  return o;
}

std::string debug_string(const NativePacketization& p) {
  return fmt::format("NativePacketization {{ codec: {}, mtu: {} }}", codec_name(p.codec), p.mtu);
}

std::optional<std::uint64_t> finite_ip_bound(const NativePacketization& p, ByteView unit,
                                             const PacketOverhead& overhead) {
  // A smaller MTU would wrap the unsigned subtraction below. An MTU equal to the header is still
  // priced, with a limit of 0.
  if (p.mtu < rtp::kFixedHeaderSize) return std::nullopt;
  const std::size_t limit = p.mtu - rtp::kFixedHeaderSize;
  const auto o = overhead.per_media_packet();
  if (!o) return std::nullopt;
  switch (p.codec) {
    case NativeCodec::Hevc: return sum_payloads(TavricHevcPayloader::payloads(limit, unit), *o);
    case NativeCodec::Av1: {
      auto payloads = rtp::Av1Payloader().payload(limit, unit);
      if (!payloads) return std::nullopt;
      return sum_payloads(*payloads, *o);
    }
    case NativeCodec::H264: {
      rtp::ParameterSetSummary summary;
      // This is the plain payloader, not the `H264KeySets` used for sending, so it knows nothing
      // of sets from earlier units.
      auto payloads = rtp::H264Payloader().payload_counting(limit, unit, summary);
      if (!payloads || !summary.valid) return std::nullopt;
      auto sum = sum_payloads(*payloads, *o);
      if (!sum) return std::nullopt;
      std::uint64_t framing = 0;
      if (!add(framing, *o) || !add(framing, 5)) return std::nullopt;
      std::uint64_t sets = 0;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(summary.count), framing, &sets)) return std::nullopt;
      // On top of the payloads come the unit's own sets once more and one full packet. At MTU 1200
      // and overhead 64, an SPS of 10, a PPS of 4 and a slice of 100 bytes cost 83 + 164, then 14
      // + 2 × 69, then 1188 + 64: 1,651 in all.
      std::uint64_t margin = limit;
      if (!add(margin, *o)) return std::nullopt;
      if (!add(*sum, summary.bytes) || !add(*sum, sets) || !add(*sum, margin)) return std::nullopt;
      return sum;
    }
  }
  return std::nullopt;
}

// A value outside the enum also ends up with the H.264 payloader here, whereas `finite_ip_bound`
// gives it no price.
std::unique_ptr<rtp::Payloader> payloader_for(NativeCodec codec) {
  switch (codec) {
    case NativeCodec::Hevc: return std::make_unique<TavricHevcPayloader>();
    case NativeCodec::Av1: return std::make_unique<rtp::Av1Payloader>();
    case NativeCodec::H264: break;
  }
  // Every key goes out with the stream's parameter sets.
  return std::make_unique<H264KeySets>();
}

// One payload over the limit holds back the whole unit, as the rest would be incomplete without
// it. The result is an empty success and the longest size goes into `refused_`: a 1,300-byte SPS
// at a limit of 1,188 leaves 1,300 there. A later unit that fits does not reset it, so the reader
// has to.
platform::webrtc::Result<std::vector<Bytes>> OversizeGuard::payload(std::size_t limit, ByteView frame) {
  auto payloads = inner_->payload(limit, frame);
  if (!payloads) return payloads;
  std::size_t longest = 0;
  for (const auto& p : *payloads) longest = std::max(longest, p.size());
  if (longest <= limit) return payloads;
  *refused_ = longest;
  return std::vector<Bytes>{};
}

// Only the inner payloader is cloned; this guard's `refused_` is not handed on.
std::unique_ptr<rtp::Payloader> OversizeGuard::clone() const {
  return std::make_unique<OversizeGuard>(inner_->clone());
}

platform::webrtc::Result<NativePacketizer> make_packetizer(const NativePacketization& p,
                                                           std::unique_ptr<rtp::Sequencer> sequence,
                                                           std::optional<std::uint32_t> first_timestamp) {
  auto guard = std::make_unique<OversizeGuard>(payloader_for(p.codec));
  // The cell has to be taken before the guard moves into the packetizer, as it is the caller's
  // only view of a refusal.
  auto refused = guard->refused_cell();
  auto packetizer = rtp::Packetizer::create({.mtu = p.mtu,
                                             .payload_type = kNativePayloadType,
                                             .ssrc = 0,
                                             .clock_rate = kNativeClockRate,
                                             .first_timestamp = first_timestamp},
                                            std::move(guard), std::move(sequence));
  if (!packetizer) return std::unexpected(packetizer.error());
  return NativePacketizer{std::move(*packetizer), std::move(refused)};
}

// An id of 0 means the extension is not in use: the packets stay as they are and the call
// succeeds. On an error, packets ahead of the failing one keep their stamp.
platform::webrtc::Result<void> stamp_native_playout_delay(std::vector<rtp::Packet>& packets, std::uint8_t id) {
  if (id == 0) return {};
  for (auto& packet : packets) {
    if (auto r = packet.header.set_extension(id, ByteView(kNativePlayoutDelay)); !r) {
      return platform::webrtc::fail(platform::webrtc::ErrorCode::invalid_input,
                                    "native RTP playout extension: " + r.error().message);
    }
  }
  return {};
}

platform::webrtc::Result<PacketCosts> packet_costs(const std::vector<rtp::Packet>& packets,
                                                   const PacketOverhead& overhead) {
  PacketCosts out;
  const auto o = overhead.per_media_packet();
  for (const auto& packet : packets) {
    std::uint64_t cost = packet.payload_view().size();
    // An overhead that overflowed is reported only when there is a packet to price; an empty list
    // costs 0. A 20-byte payload with 64 of overhead costs 84.
    if (!o || !add(cost, *o) || !add(out.total, cost)) {
      return platform::webrtc::fail(platform::webrtc::ErrorCode::invalid_input, "source frame cost overflow");
    }
    out.costs.push_back(cost);
  }
  return out;
}

}  // namespace tavric_host::lane_pump::native_payload

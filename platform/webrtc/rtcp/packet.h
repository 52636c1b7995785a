// RTCP packets and compound datagrams: sender and receiver reports, source
// descriptions, goodbyes (RFC 3550 §6.4–6.6), generic NACK and picture loss
// indication (RFC 4585 §6.2.1, §6.3.1) and transport-wide feedback (the
// transport-cc draft of Holmer et al., "transport-wide-cc-extensions-01").
// Anything else is kept as its bytes, so a compound reads and writes whole.
//
//   auto packets = parse_compound(decrypted);       // a clear text for anything inconsistent
//   for (auto& p : *packets)
//     if (auto* nack = std::get_if<Nack>(&p)) resend(nack->lost_sequence_numbers());
//   Bytes out = marshal_compound({SenderReport{...}, SourceDescription{...}}).value();
//
// Compound datagrams need not start with a report: reduced-size RTCP
// (RFC 5506), which browsers negotiate, sends feedback alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc::rtcp {

using platform::crypto::Bytes;
using platform::crypto::ByteView;

inline constexpr std::uint8_t kSenderReportType = 200;
inline constexpr std::uint8_t kReceiverReportType = 201;
inline constexpr std::uint8_t kSourceDescriptionType = 202;
inline constexpr std::uint8_t kGoodbyeType = 203;
inline constexpr std::uint8_t kTransportFeedbackType = 205;  // RTPFB
inline constexpr std::uint8_t kPayloadFeedbackType = 206;    // PSFB

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;    // of 256
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t extended_highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;              // middle 32 bits of its NTP time
  std::uint32_t delay_since_last_sender_report = 0;  // 1/65536 s
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports{};  // at most 31
  Bytes profile_extension{};           // whole words
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports{};  // at most 31
  Bytes profile_extension{};
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct SdesItem {
  std::uint8_t type = 1;  // 1 CNAME .. 8 PRIV; never 0, which ends a chunk
  std::string text;       // at most 255 bytes
  friend bool operator==(const SdesItem&, const SdesItem&) = default;
};

struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::vector<SdesItem> items{};
  friend bool operator==(const SdesChunk&, const SdesChunk&) = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks{};  // at most 31
  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

struct Goodbye {
  std::vector<std::uint32_t> sources{};  // at most 31
  std::string reason{};                  // at most 255 bytes
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

struct NackPair {
  std::uint16_t packet_id = 0;
  std::uint16_t lost_bitmask = 0;  // bit i: packet_id + i + 1 lost too
  friend bool operator==(const NackPair&, const NackPair&) = default;
};

struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackPair> pairs{};  // at least one
  // Every sequence number the pairs name, in order (wrapping past 65535).
  std::vector<std::uint16_t> lost_sequence_numbers() const;
  friend bool operator==(const Nack&, const Nack&) = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

// Per packet of the feedback's range, from its base sequence number on.
enum class PacketStatus : std::uint8_t { not_received = 0, small_delta = 1, large_delta = 2 };

struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in 64 ms
  std::uint8_t feedback_count = 0;
  std::vector<PacketStatus> statuses{};  // the status count is its size
  // One per received packet, in 250 us: 0..255 for small_delta, any
  // 16-bit signed value for large_delta.
  std::vector<std::int16_t> deltas{};
  friend bool operator==(const TransportFeedback&, const TransportFeedback&) = default;
};

// A packet this codec does not read (APP, XR, REMB and other feedback),
// kept as it came: its header fields and the bytes after the 4-byte header.
struct UnknownPacket {
  std::uint8_t count = 0;  // the 5-bit count or format field
  std::uint8_t type = 0;
  Bytes body{};  // whole words, padding removed
  friend bool operator==(const UnknownPacket&, const UnknownPacket&) = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, Nack, PictureLossIndication,
                            TransportFeedback, UnknownPacket>;

// Every packet of a compound datagram; refuses the whole of it when any
// packet's length, count or padding does not fit what it holds.
Result<std::vector<Packet>> parse_compound(ByteView datagram);
// One packet (its first 4 bytes must be a whole RTCP packet).
Result<Packet> parse_packet(ByteView packet);

Result<void> append_packet(Bytes& out, const Packet& packet);
Result<Bytes> marshal_compound(std::span<const Packet> packets);

}  // namespace platform::webrtc::rtcp

// Compound RTCP datagrams through the header walk, the transport feedback,
// NACK and report-block parsers and the feedback adapter: nothing may read
// past the datagram or crash, a refused message keeps no packets, and an
// accepted feedback message rebuilds to a message of the same coverage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "googcc/native/feedback/rtcp_packet.h"
#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/feedback/transport_feedback_adapter.h"
#include "googcc/native/reports/nack.h"
#include "googcc/native/reports/report_block.h"

namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;

// Packets the adapter knows, so that feedback finds some of them.
webrtc::TransportFeedbackAdapter MakeAdapter() {
  webrtc::TransportFeedbackAdapter adapter;
  for (uint16_t seq = 0; seq < 64; ++seq) {
    webrtc::RtpPacketToSend packet;
    packet.SetSsrc(1);
    packet.SetSequenceNumber(seq);
    packet.set_transport_sequence_number(seq);
    adapter.AddPacket(packet, webrtc::PacedPacketInfo(), 28, webrtc::Timestamp::Millis(seq));
    adapter.ProcessSentPacket(webrtc::SentPacketInfo(seq, seq));
  }
  return adapter;
}

void CheckFeedback(const webrtc::rtcp::TransportFeedback& feedback) {
  std::vector<std::pair<uint16_t, webrtc::TimeDelta>> arrivals;
  feedback.ForAllPackets([&](uint16_t seq, webrtc::TimeDelta delta) { arrivals.emplace_back(seq, delta); });
  if (arrivals.size() != feedback.GetPacketStatusCount()) std::abort();
  if (!feedback.IncludeTimestamps()) return;

  // The same arrivals through the builder must parse back unchanged. (A
  // parsed message is not re-encoded as read: a two-byte delta that fits one
  // byte would be written in one.)
  webrtc::rtcp::TransportFeedback built;
  built.SetBase(feedback.GetBaseSequence(), feedback.BaseTime());
  for (const auto& [seq, delta] : arrivals) {
    if (delta.IsFinite() && !built.AddReceivedPacket(seq, feedback.BaseTime() + delta)) return;
  }
  if (built.GetReceivedPackets().empty()) return;
  const std::vector<uint8_t> bytes = built.Build();
  if (bytes.size() != built.BlockLength()) std::abort();
  webrtc::rtcp::CommonHeader header;
  webrtc::rtcp::TransportFeedback again;
  if (!header.Parse(bytes.data(), bytes.size()) || !again.Parse(header)) std::abort();
  std::vector<std::pair<uint16_t, webrtc::TimeDelta>> reread;
  again.ForAllPackets([&](uint16_t seq, webrtc::TimeDelta delta) { reread.emplace_back(seq, delta); });
  // The builder stops at the last received packet; trailing losses are not
  // part of its message.
  while (!arrivals.empty() && arrivals.back().second.IsInfinite()) arrivals.pop_back();
  if (reread != arrivals) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that the sanitizer sees any read past it.
  const std::vector<uint8_t> datagram(data, data + size);
  webrtc::TransportFeedbackAdapter adapter = MakeAdapter();
  const uint8_t* at = datagram.data();
  const uint8_t* const end = datagram.data() + datagram.size();
  webrtc::Timestamp receive_time = webrtc::Timestamp::Seconds(1);
  while (at < end) {
    webrtc::rtcp::CommonHeader header;
    if (!header.Parse(at, static_cast<size_t>(end - at))) break;
    if (header.NextPacket() > end) std::abort();
    if (header.type() == webrtc::rtcp::Rtpfb::kPacketType) {
      if (header.fmt() == webrtc::rtcp::TransportFeedback::kFeedbackMessageType) {
        webrtc::rtcp::TransportFeedback feedback;
        if (feedback.Parse(header)) {
          CheckFeedback(feedback);
          adapter.ProcessTransportFeedback(feedback, receive_time);
        } else if (!feedback.GetReceivedPackets().empty()) {
          std::abort();
        }
      } else if (header.fmt() == webrtc::rtcp::Nack::kFeedbackMessageType) {
        webrtc::rtcp::Nack nack;
        if (!nack.Parse(header) && !nack.packet_ids().empty()) std::abort();
      }
    } else if (header.type() == kReceiverReport || header.type() == kSenderReport) {
      // Report blocks follow the sender SSRC (and a sender report's 20
      // bytes of sender info).
      const size_t skip = header.type() == kSenderReport ? 24 : 4;
      if (header.payload_size_bytes() >= skip) {
        const uint8_t* block = header.payload() + skip;
        size_t left = header.payload_size_bytes() - skip;
        for (size_t i = 0; i < header.count(); ++i) {
          webrtc::rtcp::ReportBlock report;
          if (!report.Parse(block, left)) break;
          (void)webrtc::CompactNtpRttToTimeDelta(report.delay_since_last_sr());
          block += webrtc::rtcp::ReportBlock::kLength;
          left -= webrtc::rtcp::ReportBlock::kLength;
        }
      }
    }
    at = header.NextPacket();
    receive_time += webrtc::TimeDelta::Millis(5);
  }
  return 0;
}

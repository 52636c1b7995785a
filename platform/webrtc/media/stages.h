// The packet-processing stages between a track and the wire, bound per
// stream. A local stream's writer is built by handing the physical writer
// (SRTP, then the socket) to each stage in registration order, each wrapping
// what it got: the stage registered last is the one the track writes to, the
// first is next to the wire. A write runs the whole chain in the caller's
// task, down to the physical writer, whose count (the SRTP length) comes
// back up unchanged.
//
//   StageRegistry reg;
//   auto seq = std::make_shared<TransportWideSequenceStage>();   // stamps from 0
//   reg.add(seq);
//   auto writer = reg.bind_local_stream(info, physical);
//   auto n = co_await writer->write(packet);       // n: bytes on the wire
//
// Incoming RTP and RTCP are handed to every stage in registration order
// (on_remote_rtp, on_rtcp), after SRTP. A writer a stage hands out keeps
// that stage alive: a track may hold its writer past the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/answer.h"
#include "platform/webrtc/rtcp/packet.h"
#include "platform/webrtc/rtp/packet.h"

namespace platform::webrtc::media {

struct StreamInfo {
  std::string mime_type;  // "video/H264", "video/rtx", "audio/opus"
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 0;
  std::vector<NegotiatedExtension> extensions{};
  // For a repair stream ("video/rtx", "video/flexfec-03"): the media stream it repairs.
  std::optional<std::uint32_t> associated_ssrc{};
  std::optional<std::uint8_t> associated_payload_type{};

  std::optional<std::uint16_t> extension_id(std::string_view uri) const;
};

class RtpWriter {
 public:
  virtual ~RtpWriter() = default;
  // The bytes the packet took on the wire (after SRTP), or why it did not go.
  virtual runtime::Task<Result<std::size_t>> write(rtp::Packet packet) = 0;
};

class RtcpWriter {
 public:
  virtual ~RtcpWriter() = default;
  virtual runtime::Task<Result<std::size_t>> write(std::vector<rtcp::Packet> compound) = 0;
};

class Stage {
 public:
  virtual ~Stage() = default;
  virtual std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& /*info*/, std::shared_ptr<RtpWriter> next) {
    return next;
  }
  virtual void unbind_local_stream(const StreamInfo& /*info*/) {}
  virtual void bind_remote_stream(const StreamInfo& /*info*/) {}
  virtual void unbind_remote_stream(const StreamInfo& /*info*/) {}
  virtual std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> next) { return next; }
  // Incoming, decrypted: must not block (the read task calls them).
  virtual void on_remote_rtp(const rtp::Packet& /*packet*/, runtime::Instant /*arrival*/) {}
  virtual void on_rtcp(const std::vector<rtcp::Packet>& /*compound*/, runtime::Instant /*arrival*/) {}
  virtual void close() {}
};

class StageRegistry {
 public:
  void add(std::shared_ptr<Stage> stage) { stages_.push_back(std::move(stage)); }
  const std::vector<std::shared_ptr<Stage>>& stages() const { return stages_; }

  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> physical) const;
  void unbind_local_stream(const StreamInfo& info) const;
  void bind_remote_stream(const StreamInfo& info) const;
  void unbind_remote_stream(const StreamInfo& info) const;
  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> physical) const;
  void on_remote_rtp(const rtp::Packet& packet, runtime::Instant arrival) const;
  void on_rtcp(const std::vector<rtcp::Packet>& compound, runtime::Instant arrival) const;
  void close() const;

 private:
  std::vector<std::shared_ptr<Stage>> stages_;
};

// Stamps the 2-byte transport-wide sequence number under the stream's
// negotiated id on every outgoing packet of a stream that negotiated it,
// one counter for all streams, from 0; a value already there (a template's
// zero placeholder) is overwritten. Packets reach the next writer in
// stamping order only if their writers do not race: the send path keeps one
// writer at a time.
class TransportWideSequenceStage final : public Stage, public std::enable_shared_from_this<TransportWideSequenceStage> {
 public:
  explicit TransportWideSequenceStage(std::uint16_t first = 0) : next_(first) {}
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override;
  std::uint16_t next_sequence() const { return next_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint16_t> next_;
};

// Stamps the absolute send time (the runtime clock's seconds in 6.18 fixed
// point, low 24 bits: a 64 s wrap, 3.8 us steps) under the stream's
// negotiated id on every outgoing packet of a stream that negotiated it,
// taken when the packet passes, in the writer's task. Only differences
// between stamps mean anything to the receiver.
class AbsSendTimeStage final : public Stage, public std::enable_shared_from_this<AbsSendTimeStage> {
 public:
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override;
  static std::uint32_t stamp(runtime::Instant at);
};

// Turns the transport-wide numbers of incoming packets and their arrival
// instants into transport-wide feedback (one message per `take`, which the
// connection calls every interval, 100 ms by default).
class TransportFeedbackStage final : public Stage {
 public:
  static constexpr runtime::Duration kDefaultInterval = std::chrono::milliseconds(100);
  explicit TransportFeedbackStage(std::uint32_t sender_ssrc, runtime::Duration interval = kDefaultInterval)
      : sender_ssrc_(sender_ssrc), interval_(interval) {}

  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  void on_remote_rtp(const rtp::Packet& packet, runtime::Instant arrival) override;

  runtime::Duration interval() const { return interval_; }
  // The feedback for what arrived since the last call (none when nothing did).
  std::vector<rtcp::TransportFeedback> take();
  // Sends take()'s messages through `writer` every interval until cancelled;
  // the task holds the stage.
  static runtime::Task<void> run(std::shared_ptr<TransportFeedbackStage> stage, std::shared_ptr<RtcpWriter> writer);

 private:
  std::uint32_t sender_ssrc_;
  runtime::Duration interval_;
  std::mutex mu_;
  std::map<std::uint32_t, std::uint16_t> ids_;  // media SSRC -> extension id
  std::uint32_t media_ssrc_ = 0;
  std::optional<std::int64_t> last_seq_;  // unwrapped
  std::optional<std::int64_t> reported_up_to_;
  std::optional<runtime::Instant> epoch_;
  std::map<std::int64_t, runtime::Instant> arrivals_;
  std::uint8_t feedback_count_ = 0;
};

// What each local stream sent (packets, payload octets, the last RTP time
// and when), for sender reports.
class SenderReportStage final : public Stage, public std::enable_shared_from_this<SenderReportStage> {
 public:
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override;
  void unbind_local_stream(const StreamInfo& info) override;
  // One report per stream that sent something, at `ntp_time` (NTP format)
  // taken at the runtime instant `now`; its RTP time is projected from the
  // stream's last packet by its clock rate.
  std::vector<rtcp::SenderReport> reports(std::uint64_t ntp_time, runtime::Instant now);

  struct Counts {
    std::uint32_t clock_rate = 0;
    std::uint32_t packets = 0, octets = 0;
    std::optional<std::uint32_t> last_rtp_time{};
    runtime::Instant last_sent{};
  };
  void count(std::uint32_t ssrc, const rtp::Packet& packet);

 private:
  std::mutex mu_;
  std::map<std::uint32_t, Counts> streams_;
};

// What each remote stream delivered (RFC 3550 §6.4.1 and A.3, A.8), and
// the last sender report heard from it, for receiver reports.
class ReceiverReportStage final : public Stage {
 public:
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  void on_remote_rtp(const rtp::Packet& packet, runtime::Instant arrival) override;
  void on_rtcp(const std::vector<rtcp::Packet>& compound, runtime::Instant arrival) override;
  // One block per stream heard since it was bound; the fraction lost covers
  // the interval since the last call.
  std::vector<rtcp::ReportBlock> reports(runtime::Instant now);

 private:
  struct Source {
    std::uint32_t clock_rate = 0;
    bool heard = false;
    std::uint16_t max_seq = 0;
    std::uint32_t cycles = 0;  // in units of 65536
    std::uint32_t base_seq = 0;
    std::uint64_t received = 0, expected_prior = 0, received_prior = 0;
    double jitter = 0;  // in timestamp units
    std::optional<std::int64_t> last_transit{};
    std::uint32_t last_sr = 0;
    std::optional<runtime::Instant> last_sr_at{};
  };
  std::mutex mu_;
  std::map<std::uint32_t, Source> sources_;
};

// Sender and receiver reports, a transport-wide sequence stamper and a
// feedback generator, and the absolute send time (registered first, so
// stamped nearest the wire): what a connection without the native path
// registers.
struct DefaultStages {
  std::shared_ptr<AbsSendTimeStage> abs_send_time;
  std::shared_ptr<SenderReportStage> sender_reports;
  std::shared_ptr<ReceiverReportStage> receiver_reports;
  std::shared_ptr<TransportWideSequenceStage> sequence;
  std::shared_ptr<TransportFeedbackStage> feedback;
};
DefaultStages register_default_stages(StageRegistry& registry, std::uint32_t sender_ssrc);

}  // namespace platform::webrtc::media

// The host's local tracks and their senders, and the physical end of the
// send chain.
//
// - SampleTrack: encoded Opus frames in, packetized here ("audio" in
//   stream "tavric-audio", 48 kHz, 2 channels); an empty sample moves the
//   timestamp by its duration and sends nothing.
// - StaticRtpTrack: complete RTP packets in ("video" in "tavric-video"),
//   stamped with the binding's SSRC and payload type.
// - RtpSender: what add_track returns; bound once the answer settled the
//   section, it hands the track the chain's writer; get_parameters gives its
//   encoding (SSRC and RTX SSRC), the section's extensions and codecs.
//
// A write runs in the caller's task through the stages to the physical
// writer (SrtpRtpWriter), whose count is the SRTP length.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/rtp/packetizer.h"
#include "platform/webrtc/srtp/session.h"

namespace platform::webrtc::media {

// One Opus frame is one payload.
class OpusPayloader final : public rtp::Payloader {
 public:
  Result<std::vector<Bytes>> payload(std::size_t limit, ByteView frame) override;
  std::unique_ptr<rtp::Payloader> clone() const override { return std::make_unique<OpusPayloader>(); }
};

// The codec a track sends with in a settled section: the first of the
// section's codecs that codecs_match the track's, else (the encoder's
// stream is what it is: a High-profile H.264 track where the viewer
// offered only other profiles) the first with the same MIME type and clock
// rate and, for H.264, the same packetization mode. RTX never.
const CodecParameters* codec_for_track(const CodecParameters& track, const NegotiatedSection& section, MediaKind kind);

struct TrackBinding {
  StreamInfo info;
  std::shared_ptr<RtpWriter> writer;
};

class MediaTrack {
 public:
  virtual ~MediaTrack() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& stream_id() const = 0;
  virtual MediaKind kind() const = 0;
  virtual const CodecParameters& codec() const = 0;
  virtual Result<void> bind(TrackBinding binding) = 0;
  virtual void unbind() = 0;
};

class SampleTrack final : public MediaTrack {
 public:
  static constexpr std::uint32_t kClockRate = 48000;
  SampleTrack();
  const std::string& id() const override { return id_; }
  const std::string& stream_id() const override { return stream_id_; }
  MediaKind kind() const override { return MediaKind::audio; }
  const CodecParameters& codec() const override { return codec_; }
  Result<void> bind(TrackBinding binding) override;
  void unbind() override;

  // Bytes on the wire (0 for an empty sample, which only moves the time).
  // Refused while unbound, the time kept.
  runtime::Task<Result<std::size_t>> write_sample(ByteView frame, runtime::Duration duration);

 private:
  std::string id_ = "audio", stream_id_ = "tavric-audio";
  CodecParameters codec_;
  std::mutex mu_;
  std::shared_ptr<RtpWriter> writer_;
  std::shared_ptr<rtp::Packetizer> packetizer_;
};

class StaticRtpTrack final : public MediaTrack {
 public:
  explicit StaticRtpTrack(CodecParameters codec) : codec_(std::move(codec)) {}
  const std::string& id() const override { return id_; }
  const std::string& stream_id() const override { return stream_id_; }
  MediaKind kind() const override { return MediaKind::video; }
  const CodecParameters& codec() const override { return codec_; }
  Result<void> bind(TrackBinding binding) override;
  void unbind() override;
  // The binding's SSRC and payload type go on the packet; refused while unbound.
  runtime::Task<Result<std::size_t>> write_rtp(rtp::Packet packet);
  std::optional<StreamInfo> binding() const;
  // Bound once and unbound since (and not bound again): the connection
  // that carried it closed its media.
  bool unbound_after_binding() const;

 private:
  std::string id_ = "video", stream_id_ = "tavric-video";
  CodecParameters codec_;
  mutable std::mutex mu_;
  std::optional<StreamInfo> info_;
  std::shared_ptr<RtpWriter> writer_;
  bool ever_bound_ = false;
};

struct RtpEncoding {
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc{};
};
struct RtpParameters {
  std::vector<RtpEncoding> encodings{};
  std::vector<NegotiatedExtension> header_extensions{};
  std::vector<CodecParameters> codecs{};
};

class RtpSender {
 public:
  // Random SSRCs (an RTX one for video).
  static Result<std::shared_ptr<RtpSender>> create(std::shared_ptr<MediaTrack> track);
  const std::shared_ptr<MediaTrack>& track() const { return track_; }
  RtpEncoding encoding() const { return encoding_; }
  // What the answer needs of it.
  LocalTrack description() const;
  // Binds the track to the section's codec through the registry's chain.
  Result<void> bind(const NegotiatedSection& section, const StageRegistry& registry,
                    std::shared_ptr<RtpWriter> physical);
  void unbind(const StageRegistry& registry);
  RtpParameters get_parameters() const;

  // The repair stream bound beside the media one when the section kept an
  // RTX for its codec ("video/rtx" with the media SSRC and payload type):
  // the stages see it as its own stream.
  std::optional<StreamInfo> repair_info() const;
  // A complete RTX packet out on the repair stream, its SSRC and payload type
  // stamped; refused while there is none.
  runtime::Task<Result<std::size_t>> write_repair(rtp::Packet packet);

 private:
  std::shared_ptr<MediaTrack> track_;
  RtpEncoding encoding_;
  mutable std::mutex mu_;
  std::optional<NegotiatedSection> section_;
  std::optional<StreamInfo> info_;
  std::optional<StreamInfo> repair_;
  std::shared_ptr<RtpWriter> repair_writer_;
};

// The last writer before the socket: marshals into its own buffer,
// protects in place, sends, and returns the protected length. Sending does
// not wait (a datagram link's send), so one buffer serves every write under
// a short lock: no allocation per packet.
class SrtpRtpWriter final : public RtpWriter {
 public:
  using Send = std::function<Result<void>(std::span<const std::uint8_t>)>;
  SrtpRtpWriter(std::shared_ptr<srtp::SrtpSession> session, Send send)
      : session_(std::move(session)), send_(std::move(send)) {}
  runtime::Task<Result<std::size_t>> write(rtp::Packet packet) override;
  Result<std::size_t> write_now(const rtp::Packet& packet);

 private:
  std::shared_ptr<srtp::SrtpSession> session_;
  Send send_;
  std::mutex mu_;
  Bytes buffer_;
};

// RTCP out: the compound marshalled, protected as SRTCP, sent; returns the
// protected length.
class SrtcpWriter final : public RtcpWriter {
 public:
  using Send = SrtpRtpWriter::Send;
  SrtcpWriter(std::shared_ptr<srtp::SrtpSession> session, Send send)
      : session_(std::move(session)), send_(std::move(send)) {}
  runtime::Task<Result<std::size_t>> write(std::vector<rtcp::Packet> compound) override;
  Result<std::size_t> write_now(std::span<const rtcp::Packet> compound);

 private:
  std::shared_ptr<srtp::SrtpSession> session_;
  Send send_;
  std::mutex mu_;
  Bytes buffer_;
};

// An NTP timestamp (RFC 3550 §4: seconds since 1900 in the high word) of a
// system-clock instant.
std::uint64_t ntp_time(std::chrono::system_clock::time_point at);

// Sender reports (with a CNAME chunk for each) every `period` through
// `writer`, until cancelled.
runtime::Task<void> run_sender_reports(std::shared_ptr<SenderReportStage> stage, std::shared_ptr<RtcpWriter> writer,
                                       std::string cname, runtime::Duration period = std::chrono::seconds(1));

// The stack's settings a negotiation fills.
struct MediaSettings {
  // The host's own send path runs (the stack repairs, pads and probes nothing).
  bool native_sender = false;
  bool flexfec_sender = false;
  // Every incoming SRTCP datagram that decrypts and parses, with its read
  // instant, before it is routed by SSRC. Runs on the read task: must not block.
  std::function<void(ByteView compound, runtime::Instant at)> rtcp_observer{};
};

// An SRTCP datagram in: unprotected in place, parsed, shown to the observer,
// then to the stages. Refused datagrams are counted by the session (or by
// `malformed`) and go no further.
Result<std::vector<rtcp::Packet>> receive_rtcp(srtp::SrtpSession& session, const MediaSettings& settings,
                                               const StageRegistry& registry, std::span<std::uint8_t> datagram,
                                               runtime::Instant at, std::atomic<std::uint64_t>* malformed = nullptr);

}  // namespace platform::webrtc::media

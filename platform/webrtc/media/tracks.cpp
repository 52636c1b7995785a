/*
 * Carries local media from a track to an SRTP socket: a sender picks the negotiated codec, has the
 * registry wrap the physical writer in its stages, and gives the result to its track, which writes
 * through it. A sender comes from create, is then bound, and only after that do track writes
 * succeed; unbind makes them refuse again. Bindings are guarded by a mutex in each object,
 * released before a write is awaited, so a write under way holds its own reference to the writer.
 * RTCP runs beside this: reports go out on a timer, and incoming compounds are decrypted, parsed
 * and passed on.
 */
#include "platform/webrtc/media/tracks.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>

#include "platform/runtime/time.h"

namespace platform::webrtc::media {
namespace {

// Zero is drawn again, so a result never equals RtpEncoding's default of 0.
Result<std::uint32_t> random_ssrc() {
  std::uint32_t v = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      return fail(ErrorCode::backend_failure, "The random source gave no SSRC.");
  } while (v == 0);
  return v;
}

// A missing packetization-mode counts as 0, the default of the H.264 payload format, so it equals
// an explicit 0 and differs from 1. Only a's name is checked because the caller has already found
// the names equal.
bool same_h264_mode(const CodecParameters& a, const CodecParameters& b) {
  auto mode = [](const CodecParameters& c) { return fmtp_parameter(c.fmtp, "packetization-mode").value_or("0"); };
  return codec_name(a.mime_type) != "h264" || mode(a) == mode(b);
}

}  // namespace

Result<std::vector<Bytes>> OpusPayloader::payload(std::size_t limit, ByteView frame) {
  // RTP has no way to split an Opus frame over packets, so one that is too long is an error
  // instead of several payloads.
  if (frame.size() > limit)
    return fail(ErrorCode::invalid_input,
                fmt::format("An Opus frame of {} bytes is over the payload limit of {}.", frame.size(), limit));
  if (frame.empty()) return std::vector<Bytes>{};
  return std::vector<Bytes>{Bytes(frame.begin(), frame.end())};
}

// The result points into section.codecs, so it is valid only while that vector lives unchanged.
const CodecParameters* codec_for_track(const CodecParameters& track, const NegotiatedSection& section, MediaKind kind) {
  for (const auto& c : section.codecs)
    if (codecs_match(c, track, kind)) return &c;
  // This looser pass runs only after the whole list failed the exact one, so a later exact match
  // beats an earlier loose one.
  for (const auto& c : section.codecs) {
    if (codec_name(c.mime_type) == "rtx") continue;
    if (codec_name(c.mime_type) == codec_name(track.mime_type) && c.clock_rate == track.clock_rate &&
        same_h264_mode(c, track))
      return &c;
  }
  return nullptr;
}

SampleTrack::SampleTrack()
    : codec_{.mime_type = "audio/opus", .clock_rate = kClockRate, .channels = 2, .fmtp = "minptime=10;useinbandfec=1"} {
}

Result<void> SampleTrack::bind(TrackBinding binding) {
  // The sequencer and packetizer are built before the lock and before any field changes, so a
  // failure leaves an earlier binding as it was.
  auto seq = rtp::Sequencer::random();
  if (!seq) return std::unexpected(seq.error());
  auto pk = rtp::Packetizer::create(
      {.mtu = 1200, .payload_type = binding.info.payload_type, .ssrc = binding.info.ssrc, .clock_rate = kClockRate},
      std::make_unique<OpusPayloader>(), std::move(*seq));
  if (!pk) return std::unexpected(pk.error());
  std::lock_guard lock(mu_);
  packetizer_ = std::move(*pk);
  writer_ = std::move(binding.writer);
  return {};
}

void SampleTrack::unbind() {
  std::lock_guard lock(mu_);
  // Both fields are set and cleared together: write_sample checks only writer_ before it uses
  // packetizer_.
  writer_.reset();
  packetizer_.reset();
}

runtime::Task<Result<std::size_t>> SampleTrack::write_sample(ByteView frame, runtime::Duration duration) {
  std::shared_ptr<RtpWriter> writer;
  std::vector<rtp::Packet> packets;
  {
    std::lock_guard lock(mu_);
    if (!writer_) co_return fail(ErrorCode::not_connected, "The audio track is not bound to a negotiated stream.");
    // The copy keeps the writer alive if unbind runs during the awaits below, where the lock is no
    // longer held.
    writer = writer_;
    // Multiplies before dividing to keep precision: 20 ms is 20000 us, × 48000 / 1000000 = 960
    // samples. A fraction of a sample is dropped.
    auto samples = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count() *
                                              kClockRate / 1000000);
    if (frame.empty()) {
      packetizer_->skip_samples(samples);
      co_return std::size_t{0};
    }
    auto p = packetizer_->packetize(frame, samples);
    if (!p) co_return std::unexpected(p.error());
    packets = std::move(*p);
  }
  std::size_t total = 0;
  for (auto& p : packets) {
    auto n = co_await writer->write(std::move(p));
    // The first failure ends the write; packets already passed on stay sent, though their bytes
    // are not reported.
    if (!n) co_return std::unexpected(n.error());
    total += *n;
  }
  co_return total;
}

Result<void> StaticRtpTrack::bind(TrackBinding binding) {
  std::lock_guard lock(mu_);
  // Set together with writer_, since write_rtp reads info_ after testing only the writer.
  info_ = std::move(binding.info);
  writer_ = std::move(binding.writer);
  ever_bound_ = true;
  return {};
}

void StaticRtpTrack::unbind() {
  std::lock_guard lock(mu_);
  info_.reset();
  writer_.reset();
}

std::optional<StreamInfo> StaticRtpTrack::binding() const {
  std::lock_guard lock(mu_);
  return info_;
}

bool StaticRtpTrack::unbound_after_binding() const {
  std::lock_guard lock(mu_);
  return ever_bound_ && !info_;
}

runtime::Task<Result<std::size_t>> StaticRtpTrack::write_rtp(rtp::Packet packet) {
  std::shared_ptr<RtpWriter> writer;
  {
    std::lock_guard lock(mu_);
    if (!writer_) co_return fail(ErrorCode::not_connected, "The video track is not bound to a negotiated stream.");
    writer = writer_;
    // Stamped under the same lock that copied the writer, so the numbers and the writer belong to
    // one binding.
    packet.header.ssrc = info_->ssrc;
    packet.header.payload_type = info_->payload_type;
  }
  co_return co_await writer->write(std::move(packet));
}

Result<std::shared_ptr<RtpSender>> RtpSender::create(std::shared_ptr<MediaTrack> track) {
  auto sender = std::make_shared<RtpSender>();
  auto ssrc = random_ssrc();
  if (!ssrc) return std::unexpected(ssrc.error());
  sender->encoding_.ssrc = *ssrc;
  if (track->kind() == MediaKind::video) {
    std::uint32_t rtx = *ssrc;
    // Starts equal so that at least one draw is made, and repeats until the repair stream's SSRC
    // differs from the media one.
    while (rtx == *ssrc) {
      auto r = random_ssrc();
      if (!r) return std::unexpected(r.error());
      rtx = *r;
    }
    sender->encoding_.rtx_ssrc = rtx;
  }
  sender->track_ = std::move(track);
  return sender;
}

LocalTrack RtpSender::description() const {
  // Needs no lock: create sets track_ and encoding_, and no other method changes them.
  return {track_->kind(), track_->id(), track_->stream_id(), encoding_.ssrc, encoding_.rtx_ssrc};
}

// Registers the streams, then binds the track, and stores the sender's own state only when all of
// that succeeded.
Result<void> RtpSender::bind(const NegotiatedSection& section, const StageRegistry& registry,
                             std::shared_ptr<RtpWriter> physical) {
  const CodecParameters* codec = codec_for_track(track_->codec(), section, track_->kind());
  if (codec == nullptr)
    return fail(ErrorCode::invalid_input, fmt::format("The section '{}' settled no codec for the track's {}.",
                                                      section.mid, track_->codec().mime_type));
  StreamInfo info{.mime_type = codec->mime_type,
                  .ssrc = encoding_.ssrc,
                  .payload_type = codec->payload_type,
                  .clock_rate = codec->clock_rate,
                  .extensions = section.extensions};
  std::optional<StreamInfo> repair;
  std::shared_ptr<RtpWriter> repair_writer;
  // Needs both an RTX payload type for the chosen codec and an RTX SSRC, which create draws only
  // for video.
  if (auto rtx = section.rtx_for(codec->payload_type); rtx && encoding_.rtx_ssrc) {
    repair = StreamInfo{.mime_type = "video/rtx",
                        .ssrc = *encoding_.rtx_ssrc,
                        .payload_type = *rtx,
                        .clock_rate = codec->clock_rate,
                        .extensions = section.extensions,
                        .associated_ssrc = encoding_.ssrc,
                        .associated_payload_type = codec->payload_type};
    // Must come before the media stream is bound, because that call moves physical away.
    repair_writer = registry.bind_local_stream(*repair, physical);
  }
  auto writer = registry.bind_local_stream(info, std::move(physical));
  // info is copied into the binding because it is still needed, either to undo the registration or
  // to be stored.
  if (auto r = track_->bind({info, std::move(writer)}); !r) {
    registry.unbind_local_stream(info);
    if (repair) registry.unbind_local_stream(*repair);
    return r;
  }
  std::lock_guard lock(mu_);
  section_ = section;
  info_ = std::move(info);
  repair_ = std::move(repair);
  repair_writer_ = std::move(repair_writer);
  return {};
}

std::optional<StreamInfo> RtpSender::repair_info() const {
  std::lock_guard lock(mu_);
  return repair_;
}

runtime::Task<Result<std::size_t>> RtpSender::write_repair(rtp::Packet packet) {
  std::shared_ptr<RtpWriter> writer;
  {
    std::lock_guard lock(mu_);
    if (!repair_writer_) co_return fail(ErrorCode::not_connected, "The sender has no repair stream bound.");
    writer = repair_writer_;
    packet.header.ssrc = repair_->ssrc;
    packet.header.payload_type = repair_->payload_type;
  }
  co_return co_await writer->write(std::move(packet));
}

void RtpSender::unbind(const StageRegistry& registry) {
  std::optional<StreamInfo> info, repair;
  {
    std::lock_guard lock(mu_);
    info = std::move(info_);
    repair = std::move(repair_);
    // Moving from an optional leaves it engaged, so without these resets the sender would still
    // seem bound.
    info_.reset();
    repair_.reset();
    repair_writer_.reset();
    section_.reset();
  }
  // The track stops accepting writes before the registry drops its streams. Both happen outside
  // the lock, on the copies taken above.
  track_->unbind();
  if (info) registry.unbind_local_stream(*info);
  if (repair) registry.unbind_local_stream(*repair);
}

RtpParameters RtpSender::get_parameters() const {
  std::lock_guard lock(mu_);
  RtpParameters p;
  p.encodings.push_back(encoding_);
  if (section_) {
    // Once bound, the RTX SSRC is reported only if the section kept an RTX for the codec in use;
    // before that it is reported as created.
    if (info_ && !section_->rtx_for(info_->payload_type)) p.encodings[0].rtx_ssrc.reset();
    p.header_extensions = section_->extensions;
    p.codecs = section_->codecs;
  }
  return p;
}

runtime::Task<Result<std::size_t>> SrtpRtpWriter::write(rtp::Packet packet) { co_return write_now(packet); }

Result<std::size_t> SrtpRtpWriter::write_now(const rtp::Packet& packet) {
  std::lock_guard lock(mu_);
  // Protection works in place and lengthens the packet, so the buffer needs room for the trailer
  // beyond the plain size. It only ever grows, and the lock is held through send_, so no other
  // write can reuse it early.
  std::size_t room = packet.marshal_size() + srtp::kMaxTrailer;
  if (buffer_.size() < room) buffer_.resize(std::max<std::size_t>(room, 1500 + srtp::kMaxTrailer));
  auto n = packet.marshal_to(buffer_);
  if (!n) return std::unexpected(n.error());
  auto protected_length = session_->protect_rtp(buffer_, *n);
  if (!protected_length) return std::unexpected(protected_length.error());
  if (auto sent = send_(std::span<const std::uint8_t>(buffer_.data(), *protected_length)); !sent)
    return std::unexpected(sent.error());
  return *protected_length;
}

runtime::Task<Result<std::size_t>> SrtcpWriter::write(std::vector<rtcp::Packet> compound) {
  co_return write_now(compound);
}

Result<std::size_t> SrtcpWriter::write_now(std::span<const rtcp::Packet> compound) {
  auto plain = rtcp::marshal_compound(compound);
  if (!plain) return std::unexpected(plain.error());
  std::lock_guard lock(mu_);
  buffer_.assign(plain->begin(), plain->end());
  // Adds the trailer room behind the plain bytes; the plain length is passed separately so that
  // the padding is not taken for content.
  buffer_.resize(plain->size() + srtp::kMaxTrailer);
  auto n = session_->protect_rtcp(buffer_, plain->size());
  if (!n) return std::unexpected(n.error());
  if (auto sent = send_(std::span<const std::uint8_t>(buffer_.data(), *n)); !sent) return std::unexpected(sent.error());
  return *n;
}

std::uint64_t ntp_time(std::chrono::system_clock::time_point at) {
  constexpr std::uint64_t kUnixToNtp = 2208988800ULL;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  auto secs = static_cast<std::uint64_t>(us / 1000000) + kUnixToNtp;
  // The remainder is below 2^20, so shifting it by 32 fits in 64 bits. Half a second gives (500000
  // << 32) / 1000000 = 2^31.
  auto frac = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
  return (secs << 32) | frac;
}

runtime::Task<void> run_sender_reports(std::shared_ptr<SenderReportStage> stage, std::shared_ptr<RtcpWriter> writer,
                                       std::string cname, runtime::Duration period) {
  auto iv = runtime::interval(period, runtime::MissedTick::skip);
  co_await iv.tick();  // the first is at once: nothing sent yet
  for (;;) {
    co_await iv.tick();
    // Wall clock and runtime clock are read together, so the NTP time and the instant used to
    // project the RTP time describe the same moment.
    for (auto& sr : stage->reports(ntp_time(std::chrono::system_clock::now()), runtime::now())) {
      // Copied first because sr is moved into the compound before the SDES chunk needs its SSRC.
      std::uint32_t ssrc = sr.ssrc;
      std::vector<rtcp::Packet> compound;
      compound.emplace_back(std::move(sr));
      rtcp::SourceDescription sdes;
      // Item type 1 is CNAME. RFC 3550 wants the report first in a compound and a CNAME with it,
      // hence one compound for each report.
      sdes.chunks.push_back({.ssrc = ssrc, .items = {{.type = 1, .text = cname}}});
      compound.emplace_back(std::move(sdes));
      (void)co_await writer->write(std::move(compound));
    }
  }
}

Result<std::vector<rtcp::Packet>> receive_rtcp(srtp::SrtpSession& session, const MediaSettings& settings,
                                               const StageRegistry& registry, std::span<std::uint8_t> datagram,
                                               runtime::Instant at, std::atomic<std::uint64_t>* malformed) {
  auto n = session.unprotect_rtcp(datagram);
  if (!n) return std::unexpected(n.error());
  // A view into the caller's datagram, so an observer that wants the bytes later must copy them.
  ByteView plain(datagram.data(), *n);
  auto packets = rtcp::parse_compound(plain);
  if (!packets) {
    // Counts only datagrams that decrypted but did not parse; a refusal by the session has already
    // returned above.
    if (malformed) malformed->fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(packets.error());
  }
  if (settings.rtcp_observer) settings.rtcp_observer(plain, at);
  registry.on_rtcp(*packets, at);
  return packets;
}

}  // namespace platform::webrtc::media

// The host side of a media session for the browser test: the page's offer
// answered with this stack's media engine and answer rules, the peer
// connection up (ICE, DTLS, SRTP keyed from it), then an H.264 Annex B file
// sent as RTP on the static video track, through the connection's stages
// and SRTP, at its frame rate, and (when the page offers
// audio) a 1 kHz sine as Opus on the sample track. One JSON object a line:
//
//   in 1:   {"sdp": "<offer>", "h264": "<annex b file, one AUD per access unit>", "fps": 30, "seconds": 5}
//           or with "av1": "<low-overhead OBU file>" in place of "h264": AV1 profile 0 on the video track
//   out 1:  {"sdp": "<answer with candidates>"} or {"error": "..."}
//   out 2:  {"state": "connected", "srtp": "..."} or {"state": "failed", "error": "..."}
//   out 3:  {"sent_frames", "sent_packets", "sent_bytes", "payload_type", "ssrc", "audio_frames", "audio_packets"}
//           with "twcc_log": "<path>", the stamped packets and the feedback written there
//   in EOF: close_notify, exit
//
// We answer as the ICE-controlled side on loopback host candidates only.
#include <opus/opus.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"
#include "platform/webrtc/media/answer.h"
#include "platform/webrtc/media/tracks.h"
#include "platform/webrtc/peer_connection/peer_connection.h"
#include "platform/webrtc/rtp/av1_payloader.h"
#include "platform/webrtc/rtp/h264_payloader.h"

namespace rt = platform::runtime;
namespace webrtc = platform::webrtc;
namespace media = platform::webrtc::media;
namespace pc = platform::webrtc::peer_connection;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kPeerLimit = 30s;

void emit(const json& j) { std::cout << j.dump() << std::endl; }

json failed(const std::string& why) { return {{"state", "failed"}, {"error", why}}; }

webrtc::Result<media::MediaEngine> engine() {
  media::MediaEngine e;
  if (auto r = e.register_default_codecs(); !r) return std::unexpected(r.error());
  for (auto [m, x] : {std::pair{102, 103}, {127, 121}, {125, 107}, {108, 109}, {123, 119}})
    if (auto r = e.register_codec({.mime_type = "video/rtx",
                                   .clock_rate = 90000,
                                   .fmtp = "apt=" + std::to_string(m),
                                   .payload_type = static_cast<std::uint8_t>(x)},
                                  media::MediaKind::video);
        !r)
      return std::unexpected(r.error());
  e.register_feedback({"nack", ""}, media::MediaKind::video);
  e.register_feedback({"nack", "pli"}, media::MediaKind::video);
  e.register_feedback({"transport-cc", ""}, media::MediaKind::video);
  // Transport-wide numbers for Chromium; the send time for aiortc, which
  // estimates from it alone (and answers with REMB).
  for (auto uri : {media::kTransportWideCcUri, media::kAbsSendTimeUri})
    if (auto r = e.register_header_extension(std::string(uri), media::MediaKind::video); !r)
      return std::unexpected(r.error());
  return e;
}

// Access units of an Annex B stream cut at each access unit delimiter.
std::vector<webrtc::rtp::Bytes> access_units(const webrtc::rtp::Bytes& stream) {
  std::vector<webrtc::rtp::Bytes> out;
  std::size_t start = 0;
  auto aud_at = [&](std::size_t i) {
    return i + 4 < stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
           (stream[i + 3] & 0x1F) == 9;
  };
  for (std::size_t i = 1; i + 4 < stream.size(); ++i) {
    if (!aud_at(i)) continue;
    std::size_t cut = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
    if (cut > start)
      out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                       stream.begin() + static_cast<std::ptrdiff_t>(cut));
    start = cut;
  }
  if (start < stream.size()) out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.end());
  return out;
}

// Temporal units of a low-overhead OBU stream, each from its temporal
// delimiter to the next.
std::vector<webrtc::rtp::Bytes> temporal_units(const webrtc::rtp::Bytes& stream) {
  namespace av1 = webrtc::rtp::av1;
  std::vector<webrtc::rtp::Bytes> out;
  auto obus = av1::parse_temporal_unit(stream);
  if (!obus) return out;
  const std::uint8_t* start = nullptr;
  const std::uint8_t* end = nullptr;
  for (const auto& o : *obus) {
    if (o.type == av1::kObuTemporalDelimiter && start != nullptr) {
      out.emplace_back(start, end);
      start = nullptr;
    }
    if (start == nullptr) start = o.header.data();
    end = o.payload.data() + o.payload.size();
  }
  if (start != nullptr) out.emplace_back(start, end);
  return out;
}

struct AudioCount {
  std::uint64_t frames = 0, packets = 0;
};

// 20 ms Opus frames of a 1 kHz sine, 48 kHz stereo, for `seconds`.
rt::Task<void> send_sine(std::shared_ptr<media::SampleTrack> track, int seconds, std::shared_ptr<AudioCount> count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (enc == nullptr || err != OPUS_OK) co_return;
  std::vector<opus_int16> pcm(std::size_t{960} * 2);
  std::vector<unsigned char> out(1275);
  std::uint64_t t = 0;
  auto tick = rt::interval(20ms);
  for (int i = 0; i < seconds * 50; ++i) {
    co_await tick.tick();
    for (std::size_t s = 0; s < 960; ++s, ++t) {
      auto v = static_cast<opus_int16>(8000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(t) / 48000));
      pcm[2 * s] = pcm[2 * s + 1] = v;
    }
    int n = opus_encode(enc, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    if (n < 0) continue;
    webrtc::rtp::ByteView frame(out.data(), static_cast<std::size_t>(n));
    auto r = co_await track->write_sample(frame, 20ms);
    ++count->frames;
    if (r && *r > 0) ++count->packets;
  }
  opus_encoder_destroy(enc);
}

// The viewer's SRTCP as our observer sees it: decrypted compounds by packet
// type (REMB is an application-layer feedback message, PSFB format 15,
// read here).
struct RtcpSeen {
  std::mutex mu;
  std::uint64_t compounds = 0, rr = 0, sr = 0, twcc = 0, nack = 0, pli = 0, remb = 0, sdes = 0, other = 0;

  void count(webrtc::rtp::ByteView compound) {
    auto packets = webrtc::rtcp::parse_compound(compound);
    if (!packets) return;
    std::lock_guard lock(mu);
    ++compounds;
    for (const auto& p : *packets) {
      namespace r = webrtc::rtcp;
      if (std::holds_alternative<r::ReceiverReport>(p))
        ++rr;
      else if (std::holds_alternative<r::SenderReport>(p))
        ++sr;
      else if (std::holds_alternative<r::TransportFeedback>(p))
        ++twcc;
      else if (std::holds_alternative<r::Nack>(p))
        ++nack;
      else if (std::holds_alternative<r::PictureLossIndication>(p))
        ++pli;
      else if (std::holds_alternative<r::SourceDescription>(p))
        ++sdes;
      else if (const auto* u = std::get_if<r::UnknownPacket>(&p);
               u && u->type == r::kPayloadFeedbackType && u->count == 15)
        read_remb(u->body);
      else
        ++other;
    }
  }
  // REMB's FCI after the sender and (zero) media SSRCs: "REMB", the SSRC
  // count, a 6-bit exponent and 18-bit mantissa of bits a second, the SSRCs.
  void read_remb(const webrtc::rtp::Bytes& body) {
    const std::uint8_t kRemb[4] = {'R', 'E', 'M', 'B'};
    if (body.size() < 16 || !std::equal(kRemb, kRemb + 4, body.begin() + 8)) {
      ++other;
      return;
    }
    std::size_t n = body[12];
    if (body.size() < 16 + 4 * n) {
      ++other;
      return;
    }
    ++remb;
    remb_bitrate = static_cast<std::uint64_t>(((body[13] & 0x03) << 16) | (body[14] << 8) | body[15])
                   << (body[13] >> 2);
    remb_ssrcs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto* q = body.data() + 16 + 4 * i;
      remb_ssrcs.push_back((std::uint32_t{q[0]} << 24) | (std::uint32_t{q[1]} << 16) | (q[2] << 8) | q[3]);
    }
  }
  std::uint64_t remb_bitrate = 0;
  std::vector<std::uint32_t> remb_ssrcs;

  json to_json(const pc::MediaCounters& c) {
    std::lock_guard lock(mu);
    return {{"compounds", compounds},
            {"rr", rr},
            {"sr", sr},
            {"twcc", twcc},
            {"nack", nack},
            {"pli", pli},
            {"remb", remb},
            {"remb_bitrate", remb_bitrate},  // the last REMB's
            {"remb_ssrcs", remb_ssrcs},
            {"sdes", sdes},
            {"other", other},
            {"rtp", c.rtp_received},
            {"early", c.early},
            {"malformed", c.malformed},
            {"refused", c.srtp.rtcp_refused}};
  }
};

// With "twcc_log" in the first line: every packet as stamped (its
// transport-wide sequence, size, SSRC and when it passed, nearest the wire)
// and every transport-wide feedback compound the viewer sent back (its bytes
// and read instant), one JSON object a line, in µs of the runtime's clock.
class TwccLog final : public media::Stage, public std::enable_shared_from_this<TwccLog> {
 public:
  explicit TwccLog(const std::string& path) : out_(path) {}

  void sent(std::uint16_t seq, std::size_t bytes, std::uint32_t ssrc) {
    line({{"sent", seq}, {"bytes", bytes}, {"ssrc", ssrc}, {"us", us(rt::now())}});
  }
  void feedback(webrtc::rtp::ByteView compound, rt::Instant at) {
    auto packets = webrtc::rtcp::parse_compound(compound);
    if (!packets) return;
    for (const auto& p : *packets) {
      if (!std::holds_alternative<webrtc::rtcp::TransportFeedback>(p)) continue;
      std::string hex;
      static constexpr char kHex[] = "0123456789abcdef";
      for (auto b : compound) hex += {kHex[b >> 4], kHex[b & 15]};
      line({{"feedback", hex}, {"us", us(at)}});
      return;
    }
  }

  std::shared_ptr<media::RtpWriter> bind_local_stream(const media::StreamInfo& info,
                                                      std::shared_ptr<media::RtpWriter> next) override {
    const auto id = info.extension_id(media::kTransportWideCcUri);
    if (!id) return next;
    return std::make_shared<Writer>(shared_from_this(), std::move(next), static_cast<std::uint8_t>(*id));
  }

 private:
  class Writer final : public media::RtpWriter {
   public:
    Writer(std::shared_ptr<TwccLog> log, std::shared_ptr<media::RtpWriter> next, std::uint8_t id)
        : log_(std::move(log)), next_(std::move(next)), id_(id) {}
    rt::Task<webrtc::Result<std::size_t>> write(webrtc::rtp::Packet packet) override {
      if (auto v = packet.header.get_extension(id_); v && v->size() == 2)
        log_->sent(static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]), packet.marshal_size(), packet.header.ssrc);
      co_return co_await next_->write(std::move(packet));
    }

   private:
    std::shared_ptr<TwccLog> log_;
    std::shared_ptr<media::RtpWriter> next_;
    std::uint8_t id_;
  };

  std::int64_t us(rt::Instant at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  }
  void line(const json& j) {
    std::lock_guard lock(mu_);
    out_ << j.dump() << '\n';
    out_.flush();
  }
  std::mutex mu_;
  std::ofstream out_;
};

// Everything one session holds: the peer connection (ICE, DTLS, SRTP, the
// stages) and the tracks sending through it.
struct Session {
  std::shared_ptr<webrtc::IceLoop> loop;
  std::shared_ptr<pc::PeerConnection> peer;
  std::shared_ptr<media::StaticRtpTrack> video_track;
  std::shared_ptr<media::SampleTrack> audio_track;
  std::shared_ptr<media::RtpSender> video_sender, audio_sender;
  std::optional<webrtc::sdp::SessionDescription> offer;
  std::optional<media::Answer> answer;
  std::shared_ptr<RtcpSeen> seen = std::make_shared<RtcpSeen>();
  std::shared_ptr<TwccLog> twcc_log;
  std::optional<rt::mpsc::Receiver<std::optional<webrtc::Candidate>>> candidates;
  std::optional<rt::mpsc::Receiver<pc::PeerConnectionState>> states;
};

using Step = std::optional<std::string>;  // none: done; else why not

// The offer parsed, the peer connection made in the DTLS role the offer
// leaves us, the tracks added, the answer built and sent with our gathered
// candidates.
rt::Task<Step> answer_offer(Session& s, const std::string& sdp, bool av1) {
  auto offer = webrtc::sdp::SessionDescription::parse(sdp);
  if (!offer) co_return "parse offer SDP: " + offer.error().message;
  s.offer = std::move(*offer);
  auto eng = engine();
  if (!eng) co_return "register codecs: " + eng.error().message;
  auto cert = webrtc::DtlsCertificate::generate();
  if (!cert) co_return cert.error().message;
  // Our DTLS role is the offer's a=setup answered; the credentials are the
  // connection's, so a first answer only reads the role.
  auto probe = media::create_answer(*s.offer, *eng, {.fingerprint = (*cert)->fingerprint()});
  if (!probe) co_return "set_remote_description: " + probe.error().message;

  pc::MediaConfig media_config;
  media_config.settings.rtcp_observer = [seen = s.seen, log = s.twcc_log](webrtc::rtp::ByteView compound,
                                                                          rt::Instant at) {
    seen->count(compound);
    if (log) log->feedback(compound, at);
  };
  if (s.twcc_log) media_config.wire_stages.push_back(s.twcc_log);
  s.loop = webrtc::IceLoop::start();
  auto created = pc::PeerConnection::create(s.loop, {.local_addresses = {"127.0.0.1"},
                                                     .ice_controlling = false,
                                                     .dtls_role = probe->remote.our_role,
                                                     .certificate = *cert,
                                                     .data_channels = false,
                                                     .media = std::move(media_config)});
  if (!created) co_return created.error().message;
  s.peer = std::move(*created);
  auto [cand_tx, cand_rx] = rt::mpsc::channel<std::optional<webrtc::Candidate>>(64);
  s.candidates.emplace(std::move(cand_rx));
  s.peer->on_ice_candidate(
      [tx = std::move(cand_tx)](std::optional<webrtc::Candidate> c) { (void)tx.try_send(std::move(c)); });
  auto [state_tx, state_rx] = rt::mpsc::channel<pc::PeerConnectionState>(16);
  s.states.emplace(std::move(state_rx));
  s.peer->on_connection_state_change([tx = std::move(state_tx)](pc::PeerConnectionState st) { (void)tx.try_send(st); });

  // H.264 High: what the encoder stand-in makes, whatever the page offered.
  s.video_track = std::make_shared<media::StaticRtpTrack>(
      av1 ? media::CodecParameters{.mime_type = "video/AV1",
                                   .clock_rate = 90000,
                                   .fmtp = "level-idx=5;profile=0;tier=0"}
          : media::CodecParameters{.mime_type = "video/H264",
                                   .clock_rate = 90000,
                                   .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f"});
  s.audio_track = std::make_shared<media::SampleTrack>();
  auto audio = s.peer->add_track(s.audio_track);
  if (!audio) co_return "add_track(audio): " + audio.error().message;
  s.audio_sender = *audio;
  auto video = s.peer->add_track(s.video_track);
  if (!video) co_return "add_track(video): " + video.error().message;
  s.video_sender = *video;

  const auto creds = s.peer->local_credentials();
  media::AnswerOptions options{.ice_ufrag = creds.ufrag, .ice_pwd = creds.pwd, .fingerprint = (*cert)->fingerprint()};
  options.tracks = s.peer->media_transport()->local_tracks();
  auto answer = media::create_answer(*s.offer, *eng, options);
  if (!answer) co_return "set_remote_description: " + answer.error().message;
  s.answer = std::move(*answer);
  if (auto r = s.peer->media_transport()->set_sections(s.answer->sections); !r) co_return r.error().message;

  if (auto r = s.peer->gather(); !r) co_return r.error().message;
  std::vector<std::string> candidates;
  for (;;) {
    auto c = co_await rt::timeout(kPeerLimit, s.candidates->recv());
    if (!c || !*c) co_return "Gathering did not finish.";
    if (!**c) break;
    candidates.push_back((**c)->sdp);
  }
  emit({{"sdp", media::with_candidates(s.answer->description, candidates, true)}});
  co_return std::nullopt;
}

// ICE with the offer's candidates, then DTLS, and SRTP keyed from it, all
// the connection's.
rt::Task<Step> connect(Session& s) {
  const media::RemoteTransport& remote = s.answer->remote;
  if (auto r = s.peer->set_remote({.ice = {remote.ice_ufrag, remote.ice_pwd}, .fingerprint = remote.fingerprint}); !r)
    co_return r.error().message;
  for (const auto& m : s.offer->media)
    for (auto c : m.attributes_named("candidate"))
      if (c.find(" udp ") != std::string_view::npos || c.find(" UDP ") != std::string_view::npos)
        (void)s.peer->add_remote_candidate("candidate:" + std::string(c));
  for (;;) {
    auto st = co_await rt::timeout(kPeerLimit, s.states->recv());
    if (!st || !*st) co_return "The connection did not come up.";
    if (**st == pc::PeerConnectionState::failed) co_return "The connection failed.";
    if (**st == pc::PeerConnectionState::connected) break;
  }
  auto profile = s.peer->media_transport()->srtp_profile();
  if (!profile) co_return "No SRTP profile was negotiated.";
  emit({{"state", "connected"}, {"srtp", static_cast<int>(*profile)}});
  co_return std::nullopt;
}

// The clip at its frame rate on the video track and the sine beside it,
// through the connection's stages and SRTP.
rt::Task<json> send_media(Session& s, const std::vector<webrtc::rtp::Bytes>& units, bool av1, int fps, int seconds) {
  if (!s.video_track->binding()) co_return failed("The answer sends no video.");
  auto audio_count = std::make_shared<AudioCount>();
  std::optional<rt::JoinHandle<void>> audio_task;
  const bool audio = std::ranges::any_of(s.answer->sections, [](const auto& sec) { return sec.track == 0u; });
  if (audio)  // the track added first
    audio_task = rt::spawn(send_sine(s.audio_track, seconds, audio_count));

  auto seq = webrtc::rtp::Sequencer::random();
  if (!seq) co_return failed(seq.error().message);
  std::unique_ptr<webrtc::rtp::Payloader> payloader;
  if (av1)
    payloader = std::make_unique<webrtc::rtp::Av1Payloader>();
  else
    payloader = std::make_unique<webrtc::rtp::H264Payloader>();
  auto packetizer = webrtc::rtp::Packetizer::create({.mtu = 1200, .payload_type = 102, .ssrc = 0, .clock_rate = 90000},
                                                    std::move(payloader), std::move(*seq));
  if (!packetizer) co_return failed(packetizer.error().message);
  std::uint64_t frames = 0, packets = 0, bytes = 0;
  auto tick = rt::interval(std::chrono::microseconds(1000000 / fps));
  for (int i = 0; i < fps * seconds; ++i) {
    co_await tick.tick();
    auto pkts = (*packetizer)->packetize(units[static_cast<std::size_t>(i) % units.size()], 90000 / fps);
    if (!pkts) continue;
    for (auto& p : *pkts) {
      auto n = co_await s.video_track->write_rtp(std::move(p));
      if (n) {
        ++packets;
        bytes += *n;
      }
    }
    ++frames;
  }
  if (audio_task) (void)co_await std::move(*audio_task);
  auto info = s.video_track->binding();
  auto media_side = s.peer->media_transport();
  co_return json{{"audio_frames", audio_count->frames},
                 {"audio_packets", audio_count->packets},
                 {"audio_ssrc", s.audio_sender->encoding().ssrc},
                 {"sent_frames", frames},
                 {"sent_packets", packets},
                 {"sent_bytes", bytes},
                 {"payload_type", info ? info->payload_type : 0},
                 {"ssrc", info ? info->ssrc : 0},
                 {"twcc_next", media_side->stages().sequence->next_sequence()},
                 {"rtcp", s.seen->to_json(media_side->counters())}};
}

rt::Task<int> serve(json in) {
  const bool av1 = in.is_object() && in["av1"].is_string();
  if (!in.is_object() || !in["sdp"].is_string() || !(av1 || in["h264"].is_string())) {
    emit({{"error", "The first line needs sdp, and h264 or av1."}});
    co_return 2;
  }
  std::ifstream file(in[av1 ? "av1" : "h264"].get<std::string>(), std::ios::binary);
  webrtc::rtp::Bytes stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto units = av1 ? temporal_units(stream) : access_units(stream);
  if (units.empty()) {
    emit({{"error", "No access unit in the video file."}});
    co_return 2;
  }
  Session s;
  if (in["twcc_log"].is_string()) s.twcc_log = std::make_shared<TwccLog>(in["twcc_log"].get<std::string>());
  if (auto why = co_await answer_offer(s, in["sdp"].get<std::string>(), av1)) {
    emit({{"error", *why}});
    co_return 1;
  }
  if (auto why = co_await connect(s)) {
    emit(failed(*why));
    co_return 1;
  }
  emit(co_await send_media(s, units, av1, in.value("fps", 30), in.value("seconds", 5)));
  co_await rt::spawn_blocking([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  });
  co_await s.peer->close();
  co_return 0;
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on(serve(json::parse(line, nullptr, false)));
}

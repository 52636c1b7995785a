// The host side of a media session for the browser test: the page's offer
// answered with this stack's media engine and answer rules, ICE and DTLS
// up, then an H.264 Annex B file sent as RTP on the static video track,
// through the stages and SRTP, at its frame rate, and (when the page offers
// audio) a 1 kHz sine as Opus on the sample track. One JSON object a line:
//
//   in 1:   {"sdp": "<offer>", "h264": "<annex b file, one AUD per access unit>", "fps": 30, "seconds": 5}
//           or with "av1": "<low-overhead OBU file>" in place of "h264": AV1 profile 0 on the video track
//   out 1:  {"sdp": "<answer with candidates>"} or {"error": "..."}
//   out 2:  {"state": "connected", "srtp": "..."} or {"state": "failed", "error": "..."}
//   out 3:  {"sent_frames", "sent_packets", "sent_bytes", "payload_type", "ssrc", "audio_frames", "audio_packets"}
//   in EOF: close_notify, exit
//
// We answer as the ICE-controlled side on loopback host candidates only.
#include <opus/opus.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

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
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/ice_agent.h"
#include "platform/webrtc/media/answer.h"
#include "platform/webrtc/media/tracks.h"
#include "platform/webrtc/rtp/av1_payloader.h"
#include "platform/webrtc/rtp/h264_payloader.h"
#include "platform/webrtc/srtp/demux.h"
#include "platform/webrtc/srtp/session.h"

namespace rt = platform::runtime;
namespace webrtc = platform::webrtc;
namespace media = platform::webrtc::media;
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
  if (auto r = e.register_header_extension(std::string(media::kTransportWideCcUri), media::MediaKind::video); !r)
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
// type (REMB is an application-layer feedback message, PSFB format 15).
struct RtcpSeen {
  std::mutex mu;
  std::shared_ptr<webrtc::srtp::SrtpSession> srtp;  // once DTLS is up
  media::MediaSettings settings;
  std::atomic<std::uint64_t> malformed{0};
  std::uint64_t compounds = 0, rr = 0, sr = 0, twcc = 0, nack = 0, pli = 0, remb = 0, sdes = 0, other = 0;
  std::uint64_t rtp = 0, early = 0;

  void count(webrtc::rtp::ByteView compound) {
    auto packets = webrtc::rtcp::parse_compound(compound);
    if (!packets) return;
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
        ++remb;
      else
        ++other;
    }
  }
  json to_json() {
    std::lock_guard lock(mu);
    return {{"compounds", compounds},
            {"rr", rr},
            {"sr", sr},
            {"twcc", twcc},
            {"nack", nack},
            {"pli", pli},
            {"remb", remb},
            {"sdes", sdes},
            {"other", other},
            {"rtp", rtp},
            {"early", early},
            {"malformed", malformed.load()},
            {"refused", srtp ? srtp->counters().rtcp_refused : 0}};
  }
};

// The component's datagrams: DTLS on to the transport, SRTCP through our
// intake (the observer first), SRTP from the viewer counted.
rt::Task<void> route(rt::mpsc::Receiver<webrtc::rtp::Bytes> in, rt::mpsc::Sender<webrtc::rtp::Bytes> dtls,
                     std::shared_ptr<RtcpSeen> seen, std::shared_ptr<media::StageRegistry> registry) {
  for (;;) {
    auto d = co_await in.recv();
    if (!d) break;
    auto kind = webrtc::srtp::classify_media(*d);
    if (kind == webrtc::srtp::MediaKind::unknown) {
      (void)dtls.try_send(std::move(*d));
      continue;
    }
    std::shared_ptr<webrtc::srtp::SrtpSession> srtp;
    {
      std::lock_guard lock(seen->mu);
      srtp = seen->srtp;
      if (!srtp) ++seen->early;
      if (kind == webrtc::srtp::MediaKind::rtp) ++seen->rtp;
    }
    if (!srtp || kind != webrtc::srtp::MediaKind::rtcp) continue;
    (void)media::receive_rtcp(*srtp, seen->settings, *registry, *d, rt::now(), &seen->malformed);
  }
}

// Everything one session holds, torn down bottom up.
struct Session {
  std::shared_ptr<webrtc::IceLoop> loop;
  std::unique_ptr<webrtc::IceAgent> agent;
  std::optional<rt::mpsc::Receiver<webrtc::IceEvent>> events;
  std::shared_ptr<const webrtc::DtlsCertificate> cert;
  std::shared_ptr<media::StaticRtpTrack> video_track;
  std::shared_ptr<media::SampleTrack> audio_track;
  std::shared_ptr<media::RtpSender> video_sender, audio_sender;
  std::optional<webrtc::sdp::SessionDescription> offer;
  std::optional<media::Answer> answer;
  std::shared_ptr<RtcpSeen> seen = std::make_shared<RtcpSeen>();
  std::shared_ptr<media::StageRegistry> registry = std::make_shared<media::StageRegistry>();
  std::optional<rt::AbortOnDrop<void>> router;
  std::unique_ptr<webrtc::DtlsTransport> dtls;
  std::shared_ptr<webrtc::srtp::SrtpSession> srtp;
  std::optional<media::DefaultStages> stages;
};

using Step = std::optional<std::string>;  // none: done; else why not

// The offer parsed, the tracks added, the answer built and sent with our
// gathered candidates.
rt::Task<Step> answer_offer(Session& s, const std::string& sdp, bool av1) {
  auto offer = webrtc::sdp::SessionDescription::parse(sdp);
  if (!offer) co_return "parse offer SDP: " + offer.error().message;
  s.offer = std::move(*offer);
  auto eng = engine();
  if (!eng) co_return "register codecs: " + eng.error().message;
  s.loop = webrtc::IceLoop::start();
  auto created = webrtc::IceAgent::create(s.loop, {.controlling = false, .local_addresses = {"127.0.0.1"}});
  if (!created) co_return created.error().message;
  s.agent = std::move(*created);
  s.events.emplace(s.agent->take_events());
  auto cert = webrtc::DtlsCertificate::generate();
  if (!cert) co_return cert.error().message;
  s.cert = *cert;

  // H.264 High: what the encoder stand-in makes, whatever the page offered.
  s.video_track = std::make_shared<media::StaticRtpTrack>(
      av1 ? media::CodecParameters{.mime_type = "video/AV1",
                                   .clock_rate = 90000,
                                   .fmtp = "level-idx=5;profile=0;tier=0"}
          : media::CodecParameters{.mime_type = "video/H264",
                                   .clock_rate = 90000,
                                   .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f"});
  auto video = media::RtpSender::create(s.video_track);
  if (!video) co_return "add_track(video): " + video.error().message;
  s.video_sender = *video;
  s.audio_track = std::make_shared<media::SampleTrack>();
  auto audio = media::RtpSender::create(s.audio_track);
  if (!audio) co_return "add_track(audio): " + audio.error().message;
  s.audio_sender = *audio;

  const auto creds = s.agent->local_credentials();
  media::AnswerOptions options{.ice_ufrag = creds.ufrag, .ice_pwd = creds.pwd, .fingerprint = s.cert->fingerprint()};
  options.tracks = {s.audio_sender->description(), s.video_sender->description()};
  auto answer = media::create_answer(*s.offer, *eng, options);
  if (!answer) co_return "set_remote_description: " + answer.error().message;
  s.answer = std::move(*answer);

  if (auto r = s.agent->gather(); !r) co_return r.error().message;
  std::vector<std::string> candidates;
  for (;;) {
    auto ev = co_await rt::timeout(kPeerLimit, s.events->recv());
    if (!ev || !*ev) co_return "Gathering did not finish.";
    if (auto* c = std::get_if<webrtc::IceCandidateGathered>(&**ev)) candidates.push_back(c->candidate.sdp);
    if (std::holds_alternative<webrtc::IceGatheringDone>(**ev)) break;
  }
  emit({{"sdp", media::with_candidates(s.answer->description, candidates, true)}});
  co_return std::nullopt;
}

// ICE with the offer's candidates, DTLS in the role the answer set, and the
// SRTP session from its keys.
rt::Task<Step> connect(Session& s) {
  const media::RemoteTransport& remote = s.answer->remote;
  if (auto r = s.agent->set_remote_credentials({remote.ice_ufrag, remote.ice_pwd}); !r) co_return r.error().message;
  for (const auto& m : s.offer->media)
    for (auto c : m.attributes_named("candidate"))
      if (c.find(" udp ") != std::string_view::npos || c.find(" UDP ") != std::string_view::npos)
        (void)s.agent->add_remote_candidate("candidate:" + std::string(c));
  for (bool up = false; !up;) {
    auto ev = co_await rt::timeout(kPeerLimit, s.events->recv());
    if (!ev || !*ev) co_return "ICE did not connect.";
    if (auto* st = std::get_if<webrtc::IceStateChanged>(&**ev)) {
      if (st->state == webrtc::IceState::failed) co_return "ICE failed.";
      up = st->state == webrtc::IceState::connected || st->state == webrtc::IceState::completed;
    }
  }
  webrtc::DtlsTransportConfig config;
  config.dtls.role = remote.our_role;
  config.dtls.certificate = s.cert;
  config.dtls.remote_fingerprint = remote.fingerprint;
  s.seen->settings.rtcp_observer = [seen = s.seen.get()](webrtc::rtp::ByteView compound, rt::Instant) {
    std::lock_guard lock(seen->mu);
    seen->count(compound);
  };
  // The stages are all in before anything reads through them.
  s.stages = media::register_default_stages(*s.registry, 1);
  auto [to_dtls, dtls_in] = rt::mpsc::channel<webrtc::rtp::Bytes>(256);
  s.router.emplace(rt::spawn(route(s.agent->take_datagrams(), std::move(to_dtls), s.seen, s.registry)));
  auto started = webrtc::DtlsTransport::start(std::move(config), s.agent->link(), std::move(dtls_in));
  if (!started) co_return started.error().message;
  s.dtls = std::move(*started);
  auto up = co_await rt::timeout(kPeerLimit, s.dtls->connected());
  if (!up) co_return "The DTLS handshake did not finish in time.";
  if (!*up) co_return up->error().message;
  auto material = s.dtls->srtp_keying_material();
  if (!material) co_return "No SRTP profile was negotiated.";
  auto keys = webrtc::srtp::keys_for(*material, remote.our_role);
  if (!keys) co_return keys.error().message;
  auto session = webrtc::srtp::SrtpSession::create(*keys);
  if (!session) co_return session.error().message;
  s.srtp = std::move(*session);
  {
    std::lock_guard lock(s.seen->mu);
    s.seen->srtp = s.srtp;
  }
  emit({{"state", "connected"}, {"srtp", static_cast<int>(material->profile)}});
  co_return std::nullopt;
}

// The tracks bound to their sections through the default stages and SRTP,
// then the clip at its frame rate and the sine beside it.
rt::Task<json> send_media(Session& s, const std::vector<webrtc::rtp::Bytes>& units, bool av1, int fps, int seconds) {
  auto link = s.agent->link();
  auto physical =
      std::make_shared<media::SrtpRtpWriter>(s.srtp, [link](std::span<const std::uint8_t> d) { return link->send(d); });
  const media::NegotiatedSection* video = nullptr;
  const media::NegotiatedSection* audio = nullptr;
  for (const auto& sec : s.answer->sections) {
    if (sec.track == 1u) video = &sec;
    if (sec.track == 0u) audio = &sec;
  }
  if (video == nullptr) co_return failed("The answer sends no video.");
  if (auto r = s.video_sender->bind(*video, *s.registry, physical); !r) co_return failed(r.error().message);
  auto audio_count = std::make_shared<AudioCount>();
  std::optional<rt::JoinHandle<void>> audio_task;
  if (audio != nullptr) {
    if (auto r = s.audio_sender->bind(*audio, *s.registry, physical); !r) co_return failed(r.error().message);
    audio_task = rt::spawn(send_sine(s.audio_track, seconds, audio_count));
  }

  auto srtcp =
      std::make_shared<media::SrtcpWriter>(s.srtp, [link](std::span<const std::uint8_t> d) { return link->send(d); });
  rt::AbortOnDrop<void> reports(rt::spawn(media::run_sender_reports(s.stages->sender_reports, srtcp, "tavric")));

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
  co_return json{{"audio_frames", audio_count->frames},
                 {"audio_packets", audio_count->packets},
                 {"audio_ssrc", s.audio_sender->encoding().ssrc},
                 {"sent_frames", frames},
                 {"sent_packets", packets},
                 {"sent_bytes", bytes},
                 {"payload_type", info ? info->payload_type : 0},
                 {"ssrc", info ? info->ssrc : 0},
                 {"twcc_next", s.stages->sequence->next_sequence()},
                 {"rtcp", s.seen->to_json()}};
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
  s.video_sender->unbind(*s.registry);
  s.audio_sender->unbind(*s.registry);
  s.dtls->close();
  co_return 0;
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on(serve(json::parse(line, nullptr, false)));
}

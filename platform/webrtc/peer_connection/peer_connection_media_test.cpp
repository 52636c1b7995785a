/*
 * Sends tracks between two loopback connections, checks that a connection without media refuses
 * them, and checks where custom stages sit in the chain. Callbacks store what arrives in one Seen
 * per side through note, which wakes until, and the test coroutine goes on once its predicate
 * holds. The first test adds tracks before the sections, then gathers, exchanges credentials and
 * candidates, and writes media only when both sides are connected. Callbacks hold their Seen by
 * reference, so it is declared ahead of its connection and destroyed after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/peer_connection/peer_connection.h"

namespace platform::webrtc::peer_connection {
namespace media_test {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Bounds one call of until, not a whole test, which may wait several times over.
constexpr auto kLimit = 30s;
// Ties three places together: section maps this id to the transport-wide URI, the sender puts the
// extension under it, and the receiver looks it up there.
constexpr std::uint8_t kTwccId = 3;

// What one side saw, under a lock: the callbacks run on the connection's tasks.
struct Seen {
  std::mutex mu;
  std::vector<Candidate> candidates;
  bool gathering_done = false;
  std::vector<PeerConnectionState> states;
  std::vector<rtp::Packet> rtp;
  std::vector<rtcp::SenderReport> sender_reports;
  rt::Notify changed;

  template <typename F>
  auto with(F f) {
    std::lock_guard l(mu);
    return f();
  }
  // Notifies after with has released the mutex, so a woken until can take the lock at once.
  void note(auto f) {
    with(f);
    changed.notify_waiters();
  }
};

// Runs done under seen's mutex, which is not recursive: a predicate must read the fields directly
// and never call with or note on the same Seen. Returns false on timeout rather than failing the
// test, so the caller decides what that means.
rt::Task<bool> until(Seen& seen, std::function<bool()> done) {
  auto deadline = rt::now() + kLimit;
  for (;;) {
    // Registered before the predicate is checked. The other way round, a change landing between
    // the check and the wait would wake nobody.
    auto n = seen.changed.notified();
    n.enable();
    if (seen.with(done)) co_return true;
    // Tested after the predicate, so a condition that came true late still counts as met.
    if (rt::now() > deadline) co_return false;
    // Wakes the loop even if no callback ever fires again; without it the deadline would go
    // unnoticed on a silent connection.
    rt::Sleep tick(rt::now() + 50ms);
    co_await rt::select_biased(n, tick);
  }
}

// The controlling side is also the DTLS server, so one flag gives the two ends opposite roles in
// both ICE and DTLS. The observer keeps a reference to seen, which must outlive the connection.
PeerConnectionConfig media_config(Seen& seen, bool controlling) {
  // Short enough for several reports to fall within one wait of until.
  MediaConfig media{.sender_report_period = 200ms};
  media.settings.rtcp_observer = [&seen](rtp::ByteView compound, rt::Instant) {
    // A compound that does not parse is dropped whole; from one that does, only the sender reports
    // are kept.
    auto packets = rtcp::parse_compound(compound);
    if (!packets) return;
    for (auto& p : *packets)
      if (auto* sr = std::get_if<rtcp::SenderReport>(&p)) seen.note([&] { seen.sender_reports.push_back(*sr); });
  };
  return {.local_addresses = {"127.0.0.1"},
          .ice_controlling = controlling,
          .dtls_role = controlling ? DtlsRole::server : DtlsRole::client,
          .data_channels = false,
          .media = std::move(media)};
}

// Call before gather, or early candidates could be missed. Needs a connection with media, since
// media_transport() is null on a data-only one.
void watch(PeerConnection& pc, Seen& seen) {
  pc.on_ice_candidate([&seen](std::optional<Candidate> c) {
    seen.note([&] {
      // An empty optional marks the end of gathering.
      if (c) {
        seen.candidates.push_back(*c);
      } else {
        seen.gathering_done = true;
      }
    });
  });
  pc.on_connection_state_change([&seen](PeerConnectionState s) { seen.note([&] { seen.states.push_back(s); }); });
  pc.media_transport()->on_rtp(
      [&seen](const rtp::Packet& p, rt::Instant) { seen.note([&] { seen.rtp.push_back(p); }); });
}

// A section as an answer settles it: one codec, the transport-wide
// extension, the track at `track`.
media::NegotiatedSection section(std::string mid, media::MediaKind kind, std::size_t track) {
  media::NegotiatedSection s{.index = track, .mid = std::move(mid), .accepted = true};
  s.direction = media::Direction::sendrecv;
  s.track = track;
  s.extensions = {{.id = kTwccId, .uri = std::string(media::kTransportWideCcUri)}};
  if (kind == media::MediaKind::video) {
    s.media = "video";
    s.codecs = {{.mime_type = "video/H264",
                 .clock_rate = 90000,
                 .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                 .payload_type = 102}};
  } else {
    s.media = "audio";
    s.codecs = {{.mime_type = "audio/opus", .clock_rate = 48000, .channels = 2, .payload_type = 111}};
  }
  return s;
}

// Looks at the latest state only and takes no lock, so it is meant to run inside until or with. An
// empty history counts as not up.
bool up(Seen& s) { return !s.states.empty() && s.states.back() == PeerConnectionState::connected; }
// Failure counts as down too, so a wait ends at once instead of running out; the caller then
// checks which of the two states it was.
bool down(Seen& s) {
  return !s.states.empty() &&
         (s.states.back() == PeerConnectionState::closed || s.states.back() == PeerConnectionState::failed);
}

// Two media-only connections over loopback: SRTP keyed from the handshake
// in both roles, a video track's packets arriving whole and in order with
// the transport-wide numbers from 0, an audio track the other way, each
// side's sender reports reaching the other's RTCP observer, garbage in the
// RTP range refused and counted, and the close ending the peer.
TEST(PeerConnectionMediaTest, TracksSendThroughSrtpOnTheSelectedPair) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    Seen seen_a, seen_b;
    auto a = *PeerConnection::create(loop, media_config(seen_a, true));
    auto b = *PeerConnection::create(loop, media_config(seen_b, false));
    watch(*a, seen_a);
    watch(*b, seen_b);

    auto video = std::make_shared<media::StaticRtpTrack>(media::CodecParameters{
        .mime_type = "video/H264", .clock_rate = 90000, .fmtp = "packetization-mode=1;profile-level-id=42e01f"});
    auto video_sender = *a->add_track(video);
    auto audio = std::make_shared<media::SampleTrack>();
    auto audio_sender = *b->add_track(audio);
    EXPECT_EQ(a->media_transport()->local_tracks().size(), 1u);
    // Each side is given only the section for the track it sends, set directly rather than
    // negotiated, which is why both use index 0 and mid "0" with different kinds.
    EXPECT_TRUE(a->media_transport()->set_sections({section("0", media::MediaKind::video, 0)}));
    EXPECT_TRUE(b->media_transport()->set_sections({section("0", media::MediaKind::audio, 0)}));
    EXPECT_FALSE(a->add_track(std::make_shared<media::SampleTrack>()));  // after the sections

    // Not keyed: the track is not bound yet, refused, nothing stamped or sent.
    rtp::Packet early;
    early.payload = rtp::share({1, 2, 3});
    auto refused = co_await video->write_rtp(early);
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_EQ(refused.error().code, ErrorCode::not_connected);

    EXPECT_TRUE(a->gather());
    EXPECT_TRUE(b->gather());
    if (!co_await until(seen_a, [&] { return seen_a.gathering_done; }) ||
        !co_await until(seen_b, [&] { return seen_b.gathering_done; })) {
      // ADD_FAILURE with co_return, because the ASSERT macros expand to a plain return, which a
      // coroutine does not allow.
      ADD_FAILURE() << "gathering did not finish";
      co_return;
    }
    EXPECT_TRUE(a->set_remote({.ice = b->local_credentials(), .fingerprint = b->local_fingerprint()}));
    EXPECT_TRUE(b->set_remote({.ice = a->local_credentials(), .fingerprint = a->local_fingerprint()}));
    for (const auto& c : seen_b.candidates) EXPECT_TRUE(a->add_remote_candidate(c.sdp));
    for (const auto& c : seen_a.candidates) EXPECT_TRUE(b->add_remote_candidate(c.sdp));
    if (!co_await until(seen_a, [&] { return up(seen_a); }) || !co_await until(seen_b, [&] { return up(seen_b); })) {
      ADD_FAILURE() << "not connected";
      co_return;
    }
    // No association: connected once DTLS is.
    EXPECT_EQ(seen_a.with([&] { return seen_a.states; }),
              (std::vector<PeerConnectionState>{PeerConnectionState::connecting, PeerConnectionState::connected}));
    EXPECT_EQ(a->sctp(), nullptr);
    EXPECT_FALSE(a->create_data_channel("none", {}));
    auto profile = a->media_transport()->srtp_profile();
    EXPECT_TRUE(profile && profile == b->media_transport()->srtp_profile());
    EXPECT_EQ(profile, a->dtls()->srtp_profile());

    constexpr int kPackets = 60;
    for (int i = 0; i < kPackets; ++i) {
      rtp::Packet p;
      // The cast wraps at 16 bits: i = 35 gives 65535, i = 36 gives 0 and the last packet, i = 59,
      // gives 23.
      p.header.sequence_number = static_cast<std::uint16_t>(65500 + i);  // across the wrap
      // 3000 ticks of the 90000 Hz clock are one frame at 30 frames a second.
      p.header.timestamp = 3000u * static_cast<std::uint32_t>(i);
      p.header.marker = true;
      // Two zero bytes as a placeholder: the receiver expects the packet's index here, so the
      // sending side has to overwrite them.
      EXPECT_TRUE(p.header.set_extension(kTwccId, std::vector<std::uint8_t>{0, 0}));
      // Length and fill both depend on i, so a packet swapped with another shows up in the size
      // check below.
      p.payload = rtp::share(rtp::Bytes(100 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
      auto n = co_await video->write_rtp(std::move(p));
      EXPECT_TRUE(n);
      // The SRTP length: the packet and its tag.
      if (n) EXPECT_GT(*n, 100u + static_cast<std::size_t>(i) + 12u);
    }
    std::vector<std::uint8_t> opus(80, 0x5A);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(co_await audio->write_sample(opus, 20ms));

    // Equality, not "at least": a duplicate seen by the check overshoots the count and lets the
    // wait run out.
    EXPECT_TRUE(co_await until(seen_b, [&] { return seen_b.rtp.size() == kPackets; }));
    EXPECT_TRUE(co_await until(seen_a, [&] { return seen_a.rtp.size() == 10; }));
    // Copied under the lock, so the checks below run on a snapshot while callbacks may still
    // append.
    auto got = seen_b.with([&] { return seen_b.rtp; });
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& p = got[i];
      EXPECT_EQ(p.header.ssrc, video_sender->encoding().ssrc);
      // The test never set a payload type or SSRC; 102 comes from the negotiated section and the
      // SSRC from the sender's encoding.
      EXPECT_EQ(p.header.payload_type, 102);
      EXPECT_EQ(p.header.sequence_number, static_cast<std::uint16_t>(65500 + i));
      EXPECT_EQ(p.payload_view().size(), 100 + i);
      auto twcc = p.header.get_extension(kTwccId);
      // The number is big-endian over two bytes: for i = 59 they are 0 and 59. Starting at 0 also
      // shows that the write refused earlier used up no number.
      EXPECT_TRUE(twcc && twcc->size() == 2 && ((*twcc)[0] << 8 | (*twcc)[1]) == static_cast<int>(i));
    }
    auto heard = seen_a.with([&] { return seen_a.rtp; });
    if (!heard.empty()) EXPECT_EQ(heard[0].header.ssrc, audio_sender->encoding().ssrc);

    // Builds a predicate for until, which already holds the lock, so it walks the reports without
    // taking it.
    auto from = [](Seen& s, std::uint32_t ssrc) {
      return [&s, ssrc] {
        return std::any_of(s.sender_reports.begin(), s.sender_reports.end(),
                           [ssrc](const auto& sr) { return sr.ssrc == ssrc; });
      };
    };
    EXPECT_TRUE(co_await until(seen_b, from(seen_b, video_sender->encoding().ssrc)));
    EXPECT_TRUE(co_await until(seen_a, from(seen_a, audio_sender->encoding().ssrc)));

    // Garbage in the RTP and RTCP range: refused and counted, nothing delivered.
    auto before = b->media_transport()->counters();
    // Handed straight to the media transport, past the demultiplexer. The first byte 0x80 reads as
    // RTP version 2; the second, also 0x80, is a marker bit with payload type 0, so it counts as
    // RTP.
    b->media_transport()->receive(rtp::Bytes(40, 0x80), rt::now());
    // Second byte 200 is the RTCP sender report type, and length 1 means two 32-bit words,
    // matching the 8 bytes given. The header is plausible, so the refusal must come from SRTCP.
    b->media_transport()->receive(rtp::Bytes{0x80, 200, 0, 1, 9, 9, 9, 9}, rt::now());
    auto after = b->media_transport()->counters();
    EXPECT_EQ(after.srtp.rtp_refused, before.srtp.rtp_refused + 1);
    EXPECT_EQ(after.srtp.rtcp_refused, before.srtp.rtcp_refused + 1);
    EXPECT_EQ(after.rtp_received, before.rtp_received);
    EXPECT_GE(after.rtcp_received, 1u);

    co_await a->close();
    EXPECT_TRUE(co_await until(seen_b, [&] { return down(seen_b); }));
    // Tells an orderly end from a failure, which down accepts as well.
    EXPECT_EQ(seen_b.with([&] { return seen_b.states.back(); }), PeerConnectionState::closed);  // close_notify
    EXPECT_FALSE(co_await video->write_rtp(early));
    co_await b->close();
  }());
}

// The configuration sets no media, so there is no media transport to hold a track. The connection
// closes without ever having gathered.
TEST(PeerConnectionMediaTest, ADataOnlyConnectionRefusesTracks) {
  rt::Runtime runtime = rt::Runtime::multi_thread(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto pc = *PeerConnection::create(IceLoop::start(), {.local_addresses = {"127.0.0.1"}});
    EXPECT_EQ(pc->media_transport(), nullptr);
    auto r = pc->add_track(std::make_shared<media::SampleTrack>());
    EXPECT_FALSE(r);
    co_await pc->close();
  }());
}

// A wire stage is nearest the wire, a track stage nearest the track: the
// track's write passes the track stage first, the default stages (the
// transport-wide sequence among them) next, the wire stage last.
TEST(PeerConnectionMediaTest, TrackStagesSeeTheWriteBeforeTheDefaultStagesAndWireStagesAfter) {
  // Logs when it is bound, not when a packet passes, and hands next back unwrapped. Binding runs
  // opposite to writing: the stage bound last is outermost and sees a write first, so "wire",
  // "track" here means track first on a write.
  struct Recording final : media::Stage {
    std::shared_ptr<std::vector<std::string>> order;
    std::string name;
    Recording(std::shared_ptr<std::vector<std::string>> o, std::string n) : order(std::move(o)), name(std::move(n)) {}
    std::shared_ptr<media::RtpWriter> bind_local_stream(const media::StreamInfo& /*info*/,
                                                        std::shared_ptr<media::RtpWriter> next) override {
      order->push_back(name);
      return next;
    }
  };
  auto order = std::make_shared<std::vector<std::string>>();
  auto wire = std::make_shared<Recording>(order, "wire");
  auto track = std::make_shared<Recording>(order, "track");
  MediaConfig config;
  config.wire_stages.push_back(wire);
  config.track_stages.push_back(track);
  auto transport = MediaTransport::create(std::move(config));
  ASSERT_TRUE(transport.has_value());
  const auto& stages = (*transport)->registry().stages();
  // Three means at least one default stage lies between the two added here; otherwise front and
  // back would say nothing about their place relative to the defaults.
  ASSERT_GE(stages.size(), 3U);
  EXPECT_EQ(stages.front(), wire);
  EXPECT_EQ(stages.back(), track);
  // Writers are built from the wire up: the wire stage wraps first.
  (void)(*transport)->registry().bind_local_stream({"video/H264", 1, 96, 90'000}, nullptr);
  EXPECT_EQ(*order, (std::vector<std::string>{"wire", "track"}));
}

}  // namespace media_test
}  // namespace platform::webrtc::peer_connection

// The padding packet after a key unit's tail in both modes, the tail sentinel
// a viewer that has not shown a unit is sent, and the quiet repair of the
// last unit before a pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/release_rig.h"
#include "host/lanes/lane_pump/native_repair/native_quiet_pump.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the release-mode rig

// A key unit's last packet is followed by a 16-byte padding packet with the
// next number, the key's timestamp and no marker, written locally or through
// the release as padding. A pad that does not go out gives its number to
// the next media packet; without an RTX stream (nothing could repair the
// tail) and after a delta there is no pad.
TEST(KeyTail, AKeysLastPacketIsFollowedByAPaddingPacketWithTheNextNumber) {
  struct Case {
    const char* what;
    bool release;
    std::size_t discard_at;
    bool rtx;
    bool padded;
  };
  for (const Case c :
       {Case{"locally paced", false, 0, true, true}, Case{"released", true, 0, true, true},
        Case{"the release discards the pad", true, 4, true, false}, Case{"no RTX stream", false, 0, false, false}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SCOPED_TRACE(c.what);
      ReleaseRig rig;
      rig.release->discard_at = c.discard_at;
      auto track = std::make_shared<TailTrack>();
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      if (c.rtx) slot->set({.writer = std::make_shared<NullRtx>(), .ssrc = 0x7777, .payload_type = 113});
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = track,
                         .target_bps = [] { return 4'000'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .first_sequence = 65533,
                         .release = c.release ? rig.release : nullptr};
      deps.rtx = slot;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, rt::now(), 1));
      (void)rig.ch.first.send(release_unit(600, false, rt::now() + 33ms, 2));
      { auto closing = std::move(rig.ch.first); }
      EXPECT_TRUE(co_await pump->run());
      // What went out, in order: to the release, or to the track.
      std::vector<std::uint16_t> numbers;
      std::vector<rtp::Packet> packets;
      if (c.release) {
        numbers = rig.release->written;
      } else {
        for (const auto& p : track->sent) numbers.push_back(p.header.sequence_number);
        packets = track->sent;
      }
      // Three key packets from 65533 (the wrap included), then the pad,
      // then the delta on the next number.
      const std::vector<std::uint16_t> padded{65533, 65534, 65535, 0, 1}, plain{65533, 65534, 65535, 0};
      EXPECT_EQ(numbers, c.padded ? padded : plain);
      EXPECT_EQ(pump->counters().tail_pads, c.padded ? 1u : 0u);
      if (c.release && c.padded && rig.release->scopes.size() == 5) {
        EXPECT_EQ(rig.release->scopes[3].packet_class, kPaddingClass);
        EXPECT_EQ(rig.release->scopes[2].packet_class, kOriginalClass);
      }
      if (!c.release && c.padded && packets.size() == 5) {
        const auto& pad = packets[3];
        EXPECT_EQ(pad.padding_size, 4);
        EXPECT_TRUE(pad.payload_view().empty());
        EXPECT_FALSE(pad.header.marker);
        EXPECT_EQ(pad.header.timestamp, packets[2].header.timestamp);
        EXPECT_EQ(pad.header.payload_type, packets[2].header.payload_type);
        EXPECT_EQ(pad.marshal_size(), 16u);
        EXPECT_TRUE(packets[2].header.marker);
      }
    }(c));
  }
}

// An RTX stream that records its packets and when they went.
struct StampedRtx final : platform::webrtc::media::RtpWriter {
  std::vector<std::pair<rtp::Packet, rt::Instant>> written;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    written.emplace_back(packet, rt::now());
    co_return packet.marshal_size();
  }
};

// A track that fails every padding packet it is given.
struct PadRefusingTrack final : NativeRtpWriter {
  mutable std::vector<std::uint16_t> seqs;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    if (p.padding_size != 0) co_return std::unexpected(PumpError("The video track is not bound"));
    seqs.push_back(p.header.sequence_number);
    co_return std::expected<void, PumpError>{};
  }
};

// A key's tail pad whose write fails may or may not have reached the wire,
// so its number stays spent and the next unit follows it. A viewer that
// NACKs that number is answered with RTX padding (the number's payload
// alone), which fills its gap: a number nothing answers would leave the
// next frame waiting on it until a key.
TEST(KeyTail, APadWhoseWriteFailedIsAnsweredWhenItsNumberIsNacked) {
  for (const bool released : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool released) -> rt::Task<void> {
      SCOPED_TRACE(released ? "released" : "locally paced");
      ReleaseRig rig;
      rig.release->fail_at = 4;  // three key packets, then the pad
      auto track = std::make_shared<PadRefusingTrack>();
      auto rtx = std::make_shared<StampedRtx>();
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      slot->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = track,
                         .target_bps = [] { return 4'000'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .first_sequence = 1000,
                         .release = released ? rig.release : nullptr};
      deps.rtx = slot;
      deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
      // The RTX writes this case counts are its own.
      deps.first_packet_twice = false;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      auto feed = [](ReleaseRig& rig, native_nack_inbox::Sender& nacks) -> rt::Task<void> {
        (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, rt::now(), 1));
        co_await rt::sleep(30ms);
        (void)rig.ch.first.send(release_unit(600, false, rt::now(), 2));
        co_await rt::sleep(30ms);
        // The delta came right after the pad's number: the viewer asks for it.
        EXPECT_TRUE(nacks.try_send({1003}));
        co_await rt::sleep(30ms);
        auto closing = std::move(rig.ch.first);
      };
      auto feeding = rt::spawn(feed(rig, nack_tx));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      const std::vector<std::uint16_t> media{1000, 1001, 1002, 1004};
      EXPECT_EQ(released ? rig.release->written : track->seqs, media) << "the pad's number stays spent";
      EXPECT_EQ(pump->counters().tail_pads, 0u);
      if (rtx->written.size() != 1u) {
        ADD_FAILURE() << rtx->written.size() << " repairs";
        co_return;
      }
      const auto& repair = rtx->written[0].first;
      EXPECT_EQ(repair.payload_view().size(), 2u) << "padding carries nothing but its number";
      EXPECT_EQ((repair.payload_view()[0] << 8) | repair.payload_view()[1], 1003);
    }(released));
  }
}

// The viewer's presentation as the tail sentinel reads it.
struct SentinelPresentation final : native_presentation::Presentation {
  bool on = true;
  bool presented = false;
  bool available() const override { return on; }
  std::optional<native_presentation::Anchor> recovery_anchor(std::uint64_t, std::uint32_t) const override {
    return std::nullopt;
  }
  bool recovery_presented(const native_presentation::Anchor&, rt::Instant) const override { return false; }
  native_presentation::LossAnchor loss_anchor(std::uint32_t, rt::Instant) const override { return {}; }
  bool presented_exact(std::uint64_t, std::uint32_t) const override { return presented; }
};

// A pump with an RTX stream, a gate, a presentation and a primary chain,
// fed units on virtual time and kept open until `open_for` has passed.
struct SentinelRig {
  ReleaseRig rig;
  std::shared_ptr<TailTrack> track = std::make_shared<TailTrack>();
  std::shared_ptr<SentinelPresentation> presentation = std::make_shared<SentinelPresentation>();
  native_presentation::SourceIdentity source{.kind = native_presentation::SourceIdentity::Kind::Display, .id = 2};
  std::uint64_t chain_gen = 0;
  std::unique_ptr<LocalPump> make(bool release) {
    auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
    slot->set({.writer = std::make_shared<NullRtx>(), .ssrc = 0x7777, .payload_type = 113});
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                       .writer = track,
                       .target_bps = [] { return 4'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .first_sequence = 100,
                       .admit = {.gate_admits = [this] { return rig.admits; }},
                       .release = release ? rig.release : nullptr};
    deps.rtx = slot;
    deps.presentation_view = presentation;
    deps.chain_source = [this] { return source; };
    deps.chain_src_gen = [this] { return chain_gen; };
    return LocalPump::create(std::move(deps), rig.ingress).value();
  }
  // The numbers that went out, to the release or to the track, with their stamps.
  std::vector<std::pair<std::uint16_t, rt::Instant>> out;
};

struct Feed {
  rt::Duration at;
  bool key;
  std::uint32_t fid;
};

rt::Task<void> feed(SentinelRig& s, std::vector<Feed> units, rt::Duration open_for,
                    std::function<void(SentinelRig&)> midway = {}) {
  const auto t0 = rt::now();
  for (const auto& u : units) {
    co_await rt::sleep_until(t0 + u.at);
    (void)s.rig.ch.first.send(release_unit(std::size_t{3} * 1186, u.key, rt::now(), u.fid));
  }
  co_await rt::sleep(10ms);
  if (midway) midway(s);
  co_await rt::sleep_until(t0 + open_for);
  auto closing = std::move(s.rig.ch.first);
}

// The first key's pad goes again 1 s later, once per pump, unless the viewer
// presented the key, newer media went out or the source changed.
TEST(TailSentinel, TheFirstKeysPadIsWrittenAgainASecondLaterUnlessSomethingNewerStandsForIt) {
  const platform::env::Switch<bool>::ScopedOverride on(native_wire::kFirstKeyTailSentinel, true);
  struct Case {
    const char* what;
    std::vector<Feed> units;
    std::function<void(SentinelRig&)> midway;
    std::vector<std::uint16_t> numbers;
  };
  const std::vector<std::uint16_t> key_pad{100, 101, 102, 103};
  const std::vector<Case> cases{
      {"unanswered", {{0ms, true, 1}}, {}, {100, 101, 102, 103, 104}},
      {"presented", {{0ms, true, 1}}, [](SentinelRig& s) { s.presentation->presented = true; }, key_pad},
      {"presentation gone", {{0ms, true, 1}}, [](SentinelRig& s) { s.presentation->on = false; }, key_pad},
      {"source changed", {{0ms, true, 1}}, [](SentinelRig& s) { s.source = {}; }, key_pad},
      {"generation changed", {{0ms, true, 1}}, [](SentinelRig& s) { s.chain_gen = 1; }, key_pad},
      {"gate closed", {{0ms, true, 1}}, [](SentinelRig& s) { s.rig.admits = false; }, key_pad},
      // A delta after the key retires it; a second key arms none.
      {"later media", {{0ms, true, 1}, {40ms, false, 2}}, {}, {100, 101, 102, 103, 104, 105, 106}},
      {"second key", {{0ms, true, 1}, {1500ms, true, 2}}, {}, {100, 101, 102, 103, 104, 105, 106, 107, 108}},
  };
  for (const auto& c : cases) {
    for (const bool release : {false, true}) {
      auto runtime = rt::Runtime::virtual_time();
      runtime.block_on([](const Case& c, bool release) -> rt::Task<void> {
        SCOPED_TRACE(std::string(c.what) + (release ? ", released" : ", locally paced"));
        SentinelRig s;
        auto pump = s.make(release);
        auto feeding = rt::spawn(feed(s, c.units, 3s, c.midway));
        EXPECT_TRUE(co_await pump->run());
        (void)co_await std::move(feeding);
        std::vector<std::uint16_t> numbers;
        if (release) {
          numbers = s.rig.release->written;
        } else {
          for (const auto& p : s.track->sent) numbers.push_back(p.header.sequence_number);
        }
        EXPECT_EQ(numbers, c.numbers);
        const bool sentinel = std::string_view(c.what) == "unanswered";
        const bool wrote = sentinel || std::string_view(c.what) == "second key";
        EXPECT_EQ(pump->counters().sentinel_pads, wrote ? 1U : 0U);
        if (sentinel && !release && s.track->sent.size() == 5) {
          const auto& pad = s.track->sent[4];
          EXPECT_EQ(pad.marshal_size(), 16U);
          EXPECT_EQ(pad.padding_size, 4);
          EXPECT_EQ(pad.header.timestamp, s.track->sent[2].header.timestamp);
          EXPECT_FALSE(pad.header.marker);
          EXPECT_EQ(s.track->sent_at[4] - s.track->sent_at[3], 1s) << "a second after the key's pad";
        }
        if (sentinel && release && s.rig.release->scopes.size() == 5) {
          EXPECT_EQ(s.rig.release->scopes[4].packet_class, kPaddingClass);
        }
      }(c, release));
    }
  }
}

// With the congestion controller pacing and idle tail discovery on, a unit
// nothing newer followed is followed by two pads, 100 ms and 250 ms after it.
TEST(TailSentinel, AnIdleUnitIsFollowedByTwoPadsWhileTheViewerHasNotShownIt) {
  const platform::env::Switch<bool>::ScopedOverride on(native_wire::kIdleTailDiscovery, true);
  const platform::env::Switch<bool>::ScopedOverride no_pad(native_wire::kKeyTailPadding, false);
  for (const bool presented : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool presented) -> rt::Task<void> {
      SCOPED_TRACE(presented ? "presented" : "unshown");
      SentinelRig s;
      auto pump = s.make(true);
      auto feeding = rt::spawn(
          feed(s, {{0ms, false, 1}}, 1s, [presented](SentinelRig& r) { r.presentation->presented = presented; }));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      const std::vector<std::uint16_t> plain{100, 101, 102}, padded{100, 101, 102, 103, 104};
      EXPECT_EQ(s.rig.release->written, presented ? plain : padded);
      EXPECT_EQ(pump->counters().sentinel_pads, presented ? 0U : 2U);
      if (!presented && s.rig.release->written_at.size() == 5) {
        const auto& at = s.rig.release->written_at;
        EXPECT_EQ(at[3] - at[2], 100ms);
        EXPECT_EQ(at[4] - at[3], 150ms);
      }
      EXPECT_FALSE(pump->sentinel().pending());
    }(presented));
  }
  // Without the controller pacing, no idle tail.
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    SentinelRig s;
    auto pump = s.make(false);
    auto feeding = rt::spawn(feed(s, {{0ms, false, 1}}, 1s));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(pump->counters().sentinel_pads, 0U);
  }());
}

// The presentation quiet repair reads: every unit unshown (its frames
// beyond what was presented) until `shown` is set.
struct QuietPresentation final : native_presentation::Presentation {
  bool shown = false;
  bool available() const override { return true; }
  std::optional<native_presentation::Anchor> recovery_anchor(std::uint64_t src_gen, std::uint32_t fid) const override {
    return native_presentation::Anchor{.src_gen = src_gen, .position = fid, .frame = fid};
  }
  bool recovery_presented(const native_presentation::Anchor&, rt::Instant) const override { return shown; }
  native_presentation::LossAnchor loss_anchor(std::uint32_t ts, rt::Instant) const override {
    if (shown) return {.kind = native_presentation::LossAnchor::Kind::Presented};
    return {.kind = native_presentation::LossAnchor::Kind::Completed,
            .anchor = {.src_gen = 0, .position = 1'000'000U + ts, .frame = ts}};
  }
  bool presented_exact(std::uint64_t, std::uint32_t) const override { return shown; }
};

// With quiet repair on, the last unit before a pause is resent unasked as
// RTX while the viewer has not shown it (100 ms after its write, again
// 250 ms later), and the episode's end asks for a key (NativeLag); a viewer
// that showed it gets nothing resent.
TEST(QuietRepair, TheLastUnitBeforeAPauseIsResentUnaskedUntilTheViewerShowsIt) {
  const platform::env::Switch<bool>::ScopedOverride on(native_quiet_pump::kQuietRepair, true);
  for (const bool shown : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool shown) -> rt::Task<void> {
      SCOPED_TRACE(shown ? "shown" : "unshown");
      ReleaseRig rig;
      auto rtx = std::make_shared<StampedRtx>();
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      slot->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      auto presentation = std::make_shared<QuietPresentation>();
      std::vector<KeyReason> requests;
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
                         .writer = rig.track,
                         .request_keyframe =
                             [&requests](KeyReason r) {
                               requests.push_back(r);
                               return false;
                             },
                         .target_bps = [] { return 4'000'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .first_sequence = 100,
                         .admit = {.gate_admits = [] { return true; }},
                         .release = rig.release};
      deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
      deps.rtx = slot;
      deps.presentation_view = presentation;
      deps.chain_source = [] { return native_presentation::SourceIdentity{}; };
      deps.chain_src_gen = [] { return std::uint64_t{0}; };
      deps.source_admission = true;
      deps.gate_observes_recovery = [] { return true; };
      // The RTX writes this case counts are its own.
      deps.first_packet_twice = false;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      const auto t0 = rt::now();
      auto feed = [](ReleaseRig& rig, QuietPresentation& p, bool shown, rt::Instant t0) -> rt::Task<void> {
        // A key and 39 deltas 10 ms apart: enough copy credit for two copies.
        (void)rig.ch.first.send(release_unit(std::size_t{3} * 1186, true, t0, 1));
        for (std::uint32_t i = 1; i < 40; ++i) {
          co_await rt::sleep_until(t0 + i * 10ms);
          (void)rig.ch.first.send(release_unit(600, false, rt::now(), i + 1));
        }
        co_await rt::sleep(20ms);
        p.shown = shown;
        co_await rt::sleep_until(t0 + 1500ms);
        auto closing = std::move(rig.ch.first);
      };
      auto feeding = rt::spawn(feed(rig, *presentation, shown, t0));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      const std::uint16_t last = rig.release->written.empty() ? 0 : rig.release->written.back();
      EXPECT_EQ(rig.release->written.size(), 42U);
      if (shown) {
        EXPECT_TRUE(rtx->written.empty());
        EXPECT_EQ(pump->counters().quiet_repairs, 0U);
        co_return;
      }
      if (rtx->written.size() != 2U) {
        ADD_FAILURE() << rtx->written.size() << " quiet repairs";
        co_return;
      }
      const rt::Instant last_at = rig.release->written_at.back();
      for (const auto& [packet, at] : rtx->written) {
        EXPECT_EQ(packet.header.ssrc, 0x7777U);
        EXPECT_EQ((packet.payload_view()[0] << 8) | packet.payload_view()[1], last) << "the unit's last packet";
      }
      EXPECT_EQ(rtx->written[0].second - last_at, 100ms);
      EXPECT_EQ(rtx->written[1].second - rtx->written[0].second, 250ms);
      EXPECT_EQ(pump->counters().quiet_repairs, 2U);
      EXPECT_NE(std::ranges::find(requests, KeyReason::NativeLag), requests.end())
          << "the episode's end asks for a key";
    }(shown));
  }
}

// A presentation that has covered one frame, once the test says which.

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump

/*
 * Drives LocalPump under virtual time, with a broadcast channel feeding it units and recording
 * writers taking its packets. Most tests spawn a feeder coroutine that sends units at set times,
 * run the pump until the feeder drops the sender, and then check packets, key requests and
 * counters. Timing checks rest on virtual time, so they don't depend on the speed of the machine.
 * The Harness owns the channels and the state that the pump's callbacks use, so it has to outlive
 * the pump.
 */
#include "host/capture/pump_b3/native_pump/local_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "host/policy/native_policy/switches.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::pump_b3::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;
using native_rtp_ingress::PacedIngress;

struct RecordingWriter final : NativeRtpWriter {
  // Mutable because write_packet() is const in the interface.
  mutable std::vector<rtp::Packet> sent;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    sent.push_back(p);
    co_return std::expected<void, PumpError>{};
  }
};

// Builds an HEVC NAL unit with its two-byte header. The type sits above the lowest bit of the
// first byte, so type 33 gives 0x42, and 0x01 in the second byte means layer 0 and the lowest
// temporal layer. len must be at least 2. The 0x11 filler can't form a start code by accident.
std::vector<std::uint8_t> nal(unsigned type, std::size_t len) {
  std::vector<std::uint8_t> n(len, 0x11);
  n[0] = static_cast<std::uint8_t>(type << 1);
  n[1] = 0x01;
  return n;
}

// Joins the NAL units in Annex B form, with a four-byte start code before each one.
video_au::BaseAu hevc_unit(const std::vector<std::vector<std::uint8_t>>& nals, bool key, rt::Instant at) {
  std::vector<std::uint8_t> b;
  for (const auto& n : nals) {
    b.insert(b.end(), {0, 0, 0, 1});
    b.insert(b.end(), n.begin(), n.end());
  }
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = key ? wire::KIND_KEY : wire::KIND_DELTA;
  u.sample_time = at;
  u.codec = "hvc1.1.6.L93.B0";
  return u;
}

// VPS, SPS and PPS (types 32 to 34) followed by an IDR slice (type 19). The three parameter sets
// are small enough to share one packet, while the 5000-byte slice has to be fragmented at an MTU
// of 1200. A test can pass a longer sps_len to make a parameter set that doesn't fit.
video_au::BaseAu key_at(rt::Instant at, std::size_t sps_len = 40) {
  return hevc_unit({nal(32, 30), nal(33, sps_len), nal(34, 8), nal(19, 5000)}, true, at);
}
// A trailing picture (type 1) of 600 bytes, which fits in a single packet.
video_au::BaseAu delta_at(rt::Instant at) { return hevc_unit({nal(1, 600)}, false, at); }

struct Harness {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  // Takes the receiver out of ch, so ch must stay declared above it. Tests hold on to ch.first and
  // destroy it to close the broadcast.
  PacedIngress ingress{std::move(ch.second)};
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::vector<KeyReason> requests;
  std::uint32_t target = 2'000'000;
  std::pair<rt::watch::Sender<NativeLadderState>, rt::watch::Receiver<NativeLadderState>> ladder =
      rt::watch::channel(NativeLadderState{});
  std::shared_ptr<native_nack_inbox::Receiver> nacks;
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
  CadenceEnv cadence{};

  // nacks, rtx and cadence are copied into the deps here, so a test sets them before this call.
  // target is read through the callback and can change while the pump runs. The callbacks hold
  // this, so the Harness must not move afterwards. value() throws if create() fails.
  std::unique_ptr<LocalPump> pump() {
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::Hevc},
                       .writer = writer,
                       .request_keyframe =
                           [this](KeyReason r) {
                             requests.push_back(r);
                             return true;
                           },
                       .target_bps = [this] { return target; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .ladder_tx = &ladder.first,
                       .first_sequence = 500};
    deps.nacks = nacks;
    deps.rtx = rtx;
    deps.cadence = cadence;
    return LocalPump::create(std::move(deps), ingress).value();
  }
};

TEST(LocalPump, SendsEachUnitPacedOnThe90kHzClockUntilTheBroadcastCloses) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    auto pump = h.pump();
    EXPECT_EQ(h.ladder.second.borrow_and_update()->rung_kbps, 1500u) << "published at start";
    const auto t0 = rt::now();
    // The feeder captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame rather than in the lambda object.
    auto feed = [](Harness& h, rt::Instant t0) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(t0));
      co_await rt::sleep(40ms);
      (void)h.ch.first.send(delta_at(t0 + 40ms));
      co_await rt::sleep(40ms);
      // Changed before the third unit is sent, so record_au() sees a new rate after that unit and
      // pushes the ladder a second time.
      h.target = 24'000'000;
      (void)h.ch.first.send(delta_at(t0 + 80ms));
      co_await rt::sleep(40ms);
      // The sender moves into a local that is destroyed when the feeder ends. That closes the
      // broadcast and lets run() return.
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h, t0));
    auto ran = co_await pump->run();
    (void)co_await std::move(feeding);
    EXPECT_TRUE(ran);
    // One aggregation packet and five fragments, then one packet per delta.
    EXPECT_EQ(h.writer->sent.size(), 8u);
    // ASSERT macros use a plain return, which a coroutine can't contain, so the test guards the
    // indexing below by hand.
    if (h.writer->sent.size() != 8u) co_return;
    std::vector<std::uint32_t> ts;
    for (std::size_t i = 0; i < h.writer->sent.size(); ++i) {
      const auto& p = h.writer->sent[i];
      // Sequence numbers run on from first_sequence without a gap across units, from 500 to 507.
      EXPECT_EQ(p.header.sequence_number, 500 + i);
      EXPECT_LE(rtp::kFixedHeaderSize + p.payload_view().size(), 1200u);
      ts.push_back(p.header.timestamp);
    }
    // The key's six packets share timestamp 0. Each later unit is sampled 40 ms after the one
    // before, and 40 ms at 90 kHz is 3600 ticks.
    EXPECT_EQ(ts, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 3600, 7200}));
    // Index 5 is the key's last packet, and the marker bit closes a unit there and not earlier.
    EXPECT_TRUE(h.writer->sent[5].header.marker);
    EXPECT_FALSE(h.writer->sent[4].header.marker);
    EXPECT_EQ(pump->counters().aus_sent, 3u);
    EXPECT_TRUE(h.requests.empty());
    EXPECT_EQ(h.ladder.second.borrow_and_update()->rung_index, 0u) << "the new target was published";
    // 100 bytes of wire credit 5: the credit follows the bytes written.
    EXPECT_EQ(pump->copy_credit().credit(), std::min<std::uint64_t>(kCopyCreditCap, pump->counters().wire_bytes / 20));
  }());
}

// Keeps a copy of each repair and reports its full marshalled size as the bytes written.
struct RecordingRtx final : platform::webrtc::media::RtpWriter {
  std::vector<rtp::Packet> written;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    written.push_back(packet);
    co_return packet.marshal_size();
  }
};

// An RTX stream bound for the pump, recording its repairs.
std::shared_ptr<RecordingRtx> bind_rtx(Harness& h) {
  auto rtx = std::make_shared<RecordingRtx>();
  // The slot has to be in place before Harness::pump() copies it into the deps.
  h.rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
  h.rtx->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
  return rtx;
}

TEST(LocalPump, AnswersTheViewersNackWithAnRtxRepairBeforeItsNextUnit) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    // nack_tx stays in this scope for the whole run, so the inbox remains open while the pump
    // works.
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    h.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    auto rtx = bind_rtx(h);
    auto pump = h.pump();
    const auto t0 = rt::now();
    auto feed = [](Harness& h, native_nack_inbox::Sender& nacks, rt::Instant t0) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(t0));
      co_await rt::sleep(20ms);
      // The key took sequences 500 to 505, so 502 and 503 are its third and fourth packets.
      EXPECT_TRUE(nacks.try_send({502, 503, 9000}));  // 9000 was never sent
      co_await rt::sleep(20ms);
      (void)h.ch.first.send(delta_at(t0 + 40ms));
      co_await rt::sleep(40ms);
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h, nack_tx, t0));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    if (rtx->written.size() != 2u) {
      ADD_FAILURE() << rtx->written.size() << " repairs";
      co_return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& r = rtx->written[i];
      // Index 2 + i is the original for sequence 502 + i, because the first packet sent was 500.
      const auto& o = h.writer->sent[2 + i];
      EXPECT_EQ(r.header.ssrc, 0x7777u);
      EXPECT_EQ(r.header.payload_type, 113);
      EXPECT_EQ(r.header.timestamp, o.header.timestamp);
      // An RTX payload starts with the original sequence number in network byte order, followed by
      // the original payload. For 502 the two bytes are 0x01 and 0xF6, which is also why the
      // repair is two bytes longer than its original.
      EXPECT_EQ((r.payload_view()[0] << 8) | r.payload_view()[1], o.header.sequence_number);
      EXPECT_EQ(r.payload_view().size(), o.payload_view().size() + 2);
    }
    // The sum is done as int, so the cast is needed for the case where the RTX sequence wraps from
    // 65535 to 0.
    EXPECT_EQ(rtx->written[1].header.sequence_number,
              static_cast<std::uint16_t>(rtx->written[0].header.sequence_number + 1));
    EXPECT_EQ(pump->repair().counters().resent, 2u);
    EXPECT_EQ(pump->repair().counters().resend_miss, 1u);
    // Six packets for the key and one for the delta; repairs go to the RTX writer and aren't
    // counted here.
    EXPECT_EQ(h.writer->sent.size(), 7u) << "the next unit still went";
  }());
}

// Keeps only the virtual time of each repair, since this writer's test asks when a repair went and
// not what it held.
struct TimedRtx final : platform::webrtc::media::RtpWriter {
  std::vector<rt::Instant> at;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    at.push_back(rt::now());
    co_return packet.marshal_size();
  }
};

// Pairs each sequence number with its virtual send time, so originals can be set against the
// repair times in TimedRtx.
struct TimedWriter final : NativeRtpWriter {
  mutable std::vector<std::pair<std::uint16_t, rt::Instant>> sent;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    sent.emplace_back(p.header.sequence_number, rt::now());
    co_return std::expected<void, PumpError>{};
  }
};

// A NACK that comes while a long unit is on its way is answered between
// that unit's packets, not after it; a later key's first packet becomes the
// NACK floor, under which nothing is repaired.
TEST(LocalPump, RepairsBetweenTheLongUnitsPacketsAndNotUnderTheKeysFloor) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    auto writer = std::make_shared<TimedWriter>();
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    h.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    auto rtx = std::make_shared<TimedRtx>();
    h.rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
    h.rtx->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
    // Built by hand because Harness::pump() would install its own writer. With no request_keyframe
    // and no ladder_tx, key requests are only counted and no ladder state is pushed.
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::Hevc},
                       .writer = writer,
                       .target_bps = [] { return 2'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .first_sequence = 500};
    deps.nacks = h.nacks;
    deps.rtx = h.rtx;
    auto pump = LocalPump::create(std::move(deps), h.ingress).value();
    const auto t0 = rt::now();
    auto feed = [](Harness& h, native_nack_inbox::Sender& nacks, rt::Instant t0) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(t0));  // 500..505
      co_await rt::sleep(30ms);
      // 14,000 bytes, 12 packets: about 50 ms at the paced 2.5 Mbit/s.
      (void)h.ch.first.send(hevc_unit({nal(1, 14000)}, false, t0 + 30ms));
      co_await rt::sleep(10ms);
      // Sent at 40 ms, about 10 ms into a unit that needs about 50 ms, so plenty of its packets
      // are still waiting.
      EXPECT_TRUE(nacks.try_send({502}));
      // The long unit is due to finish near 80 ms, well before the second key goes in at 140 ms.
      co_await rt::sleep(100ms);
      (void)h.ch.first.send(key_at(t0 + 140ms));
      co_await rt::sleep(40ms);
      EXPECT_TRUE(nacks.try_send({503}));  // under the second key's floor
      co_await rt::sleep(40ms);
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h, nack_tx, t0));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(pump->repair().counters().resent, 1u);
    if (rtx->at.empty() || writer->sent.size() < 18u) {
      ADD_FAILURE() << rtx->at.size() << " repairs, " << writer->sent.size() << " originals";
      co_return;
    }
    // Indices 0 to 5 hold the first key and 6 to 17 the long unit's 12 packets. Index 18 is the
    // second key's first packet, sequence 518, which puts 503 below the floor.
    const rt::Instant long_unit_last = writer->sent[17].second;
    EXPECT_LT(rtx->at.front(), long_unit_last) << "the repair went before the long unit's last packet";
    EXPECT_EQ(pump->repair_floor().floor(), writer->sent[18].first) << "the second key's first packet";
  }());
}

// TAVRIC_DESKTOP_NO_PACE_FLOOR: a 300 kbit/s target paces at 500 kbit/s
// instead of the 800 kbit/s floor, so the same unit takes 1.6 times as long.
TEST(LocalPump, ThePaceFloorSwitchLetsALowTargetPaceBelow800kbits) {
  std::vector<rt::Duration> took;
  for (const bool floor_off : {false, true}) {
    const platform::env::Switch<bool>::ScopedOverride set(native_policy::kDesktopNoPaceFloorSwitch, floor_off);
    // A new runtime for each pass, so neither measurement carries over timers or state from the
    // other.
    auto runtime = rt::Runtime::virtual_time();
    // The lambda object lives until block_on() returns, so the coroutine can safely use the
    // captured reference throughout.
    runtime.block_on([&took]() -> rt::Task<void> {
      Harness h;
      h.target = 300'000;
      auto pump = h.pump();
      const auto t0 = rt::now();
      for (int i = 0; i < 3; ++i) (void)h.ch.first.send(key_at(t0 + i * 1ms));
      { auto closing = std::move(h.ch.first); }
      EXPECT_TRUE(co_await pump->run());
      took.push_back(rt::now() - t0);
    }());
  }
  // ASSERT is fine here because the test body itself is not a coroutine. It protects the two index
  // reads below.
  ASSERT_EQ(took.size(), 2u);
  // The switched-off pass is divided by the normal one: 800 / 500 = 1.6, and the bounds leave 0.1
  // on either side.
  const double ratio = std::chrono::duration<double>(took[1]) / std::chrono::duration<double>(took[0]);
  EXPECT_GT(ratio, 1.5);
  EXPECT_LT(ratio, 1.7);
}

// With a 15 s key interval and a progressing viewer the cadence key waits
// until 30 s after the reference; TAVRIC_NATIVE_PERIODIC_PRESENT_DEFERRAL
// set to anything but "1" asks for it at 15 s.
TEST(LocalPump, TheDeferralSwitchDecidesWhetherAProgressingViewersKeyWaits) {
  for (const bool deferral : {true, false}) {
    const platform::env::Switch<bool>::ScopedOverride set(native_policy::kPeriodicPresentDeferralSwitch, deferral);
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([deferral]() -> rt::Task<void> {
      Harness h;
      // Returns the same interval whatever the arguments, so the bytes sent have no effect on when
      // a key is due.
      h.cadence = {.budget_interval = [](rt::Duration, std::uint64_t) -> rt::Duration { return kDeferredInterval; },
                   .viewer_progressing = [] { return true; }};
      auto pump = h.pump();
      auto feed = [](Harness& h) -> rt::Task<void> {
        const auto t0 = rt::now();
        (void)h.ch.first.send(key_at(t0));
        // Twenty seconds of deltas go past the 15 s mark but stop short of 30 s, so the two
        // settings give different counts.
        for (int s = 1; s <= 20; ++s) {
          // Sleeping until a fixed time from t0 keeps the units one second apart, with no drift
          // building up.
          co_await rt::sleep_until(t0 + std::chrono::seconds(s));
          (void)h.ch.first.send(delta_at(rt::now()));
        }
        auto closing = std::move(h.ch.first);
      };
      auto feeding = rt::spawn(feed(h));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      // Only cadence requests are counted, so a key asked for on other grounds wouldn't change the
      // result.
      const auto cadence = std::count(h.requests.begin(), h.requests.end(), KeyReason::NativeCadence);
      EXPECT_EQ(cadence, deferral ? 0 : 1) << (deferral ? "deferred to 30 s" : "asked at 15 s");
    }());
  }
}

// The session's NACK sender gone: the inbox says closed at once, every time;
// the pump stops waiting on it instead of spinning and sends on.
TEST(LocalPump, AClosedNackInboxIsNoLongerWaitedOn) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    {
      // nack_tx is destroyed at the end of this block while the receiver lives on in h.nacks, so
      // the inbox is closed before the pump is created.
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      h.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    }
    (void)bind_rtx(h);
    auto pump = h.pump();
    auto feed = [](Harness& h) -> rt::Task<void> {
      const auto t0 = rt::now();
      (void)h.ch.first.send(key_at(t0));
      co_await rt::sleep(100ms);
      (void)h.ch.first.send(delta_at(t0 + 100ms));
      co_await rt::sleep(100ms);
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(pump->counters().aus_sent, 2u);
    EXPECT_LT(pump->counters().turns, 10u) << "no turn taken for the closed inbox but the one that found it closed";
  }());
}

TEST(LocalPump, RefusesWhatItCannotSendWholeAndAsksForAKey) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    auto pump = h.pump();
    const auto t0 = rt::now();
    // A parameter set too long to aggregate or split: refused, gate closed,
    // one key asked for. Then two units within the clock's first tick are
    // skipped, the second asking nothing (within 700 ms).
    (void)h.ch.first.send(key_at(t0, 1300));
    (void)h.ch.first.send(key_at(t0 + 5us));
    (void)h.ch.first.send(key_at(t0 + 6us));
    { auto closing = std::move(h.ch.first); }
    auto ran = co_await pump->run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(h.writer->sent.empty());
    // The first request comes from the refused parameter set and the second from the unit at 5 us.
    // One 90 kHz tick lasts about 11 us, so neither 5 us nor 6 us moves the clock on, and the
    // limiter silences the request for the last unit.
    EXPECT_EQ(h.requests, (std::vector<KeyReason>{KeyReason::NativeLag, KeyReason::NativeLag}));
    // No key got through after the refusal, so the gate that it closed is still closed.
    EXPECT_FALSE(pump->cadence().deltas_open());
    EXPECT_EQ(pump->counters().refused_units, 1u);
  }());
}

TEST(LocalPump, UnclaimedSourceWorkIsNotSent) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    // Turns on source-work accounting. A unit without a publication then comes back as unclaimed,
    // and send_au() drops it before touching the RTP clock or the packetizer.
    h.ingress.set_source_work(native_source_work::Work(), true);
    auto pump = h.pump();
    auto feed = [](Harness& h) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(rt::now()));  // carries no publication
      auto closing = std::move(h.ch.first);
      // The body has no co_await, so this statement is what makes the lambda a coroutine.
      co_return;
    };
    auto feeding = rt::spawn(feed(h));
    auto ran = co_await pump->run();
    (void)co_await std::move(feeding);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(h.writer->sent.empty());
    // The dropped unit leads to a single key request, which is the only way for the stream to
    // start again once the gate is closed.
    EXPECT_EQ(h.requests, std::vector<KeyReason>{KeyReason::NativeLag});
    EXPECT_FALSE(pump->cadence().deltas_open());
  }());
}

TEST(LocalPump, ABroadcastClosedBeforeTheFirstUnitEndsWithSuccess) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    auto pump = h.pump();
    { auto closing = std::move(h.ch.first); }
    // The first recv() already reports closed, and run() treats that as a normal end even though
    // nothing was sent.
    auto ran = co_await pump->run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(pump->counters().aus_sent, 0u);
  }());
}

}  // namespace
}  // namespace tavric_host::pump_b3::native_pump

#include "host/lanes/lane_pump/native_pump/local_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "host/lanes/lane_pump/native_pump/testing/local_pump_harness.h"
#include "host/policy/native_policy/switches.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the pump's harness

TEST(LocalPump, SendsEachUnitPacedOnThe90kHzClockUntilTheBroadcastCloses) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    h.first_timestamp = 0xFFFF'F000;
    auto pump = h.pump();
    EXPECT_EQ(h.ladder.second.borrow_and_update()->rung_kbps, 1500u) << "published at start";
    const auto t0 = rt::now();
    auto feed = [](Harness& h, rt::Instant t0) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(t0));
      co_await rt::sleep(40ms);
      (void)h.ch.first.send(delta_at(t0 + 40ms));
      co_await rt::sleep(40ms);
      h.target = 24'000'000;
      (void)h.ch.first.send(delta_at(t0 + 80ms));
      co_await rt::sleep(40ms);
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h, t0));
    auto ran = co_await pump->run();
    (void)co_await std::move(feeding);
    EXPECT_TRUE(ran);
    // One aggregation packet and five fragments, then one packet per delta.
    EXPECT_EQ(h.writer->sent.size(), 8u);
    if (h.writer->sent.size() != 8u) co_return;
    std::vector<std::uint32_t> ts;
    for (std::size_t i = 0; i < h.writer->sent.size(); ++i) {
      const auto& p = h.writer->sent[i];
      EXPECT_EQ(p.header.sequence_number, 500 + i);
      EXPECT_LE(rtp::kFixedHeaderSize + p.payload_view().size(), 1200u);
      ts.push_back(p.header.timestamp);
    }
    constexpr std::uint32_t t = 0xFFFF'F000;
    EXPECT_EQ(ts, (std::vector<std::uint32_t>{t, t, t, t, t, t, t + 3600, 3104}));
    EXPECT_TRUE(h.writer->sent[5].header.marker);
    EXPECT_FALSE(h.writer->sent[4].header.marker);
    EXPECT_EQ(pump->counters().aus_sent, 3u);
    EXPECT_TRUE(h.requests.empty());
    EXPECT_EQ(h.ladder.second.borrow_and_update()->rung_index, 0u) << "the new target was published";
    // 100 bytes of wire credit 5: the credit follows the bytes written.
    EXPECT_EQ(pump->history().obligations.credit().credit(),
              std::min<std::uint64_t>(kCopyCreditCap, pump->counters().wire_bytes / 20));
  }());
}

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
  h.rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
  h.rtx->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
  return rtx;
}

// A viewer counts its losses from the first packet it gets: the pump's very
// first packet goes again as an RTX copy right after it (before the next
// original), so losing the original loses nothing; no later packet is
// copied. The copy is paced like any packet (a key larger than the bucket
// ends later by the copy's time at the pump's rate) and its bytes are booked
// with the originals', though it is no original of its own.
TEST(LocalPump, ItsFirstPacketGoesAgainAsAnRtxCopyPacedAndBookedAndNoOtherDoes) {
  struct CopyRtx final : platform::webrtc::media::RtpWriter {
    const RecordingWriter* media = nullptr;
    std::vector<std::pair<rtp::Packet, std::size_t>> written;  // with the originals out by then
    rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
      written.emplace_back(packet, media->sent.size());
      co_return packet.marshal_size();
    }
  };
  struct Sent {
    std::vector<rtp::Packet> media;
    std::vector<rt::Instant> at;
    std::vector<std::pair<rtp::Packet, std::size_t>> rtx;
    LocalPumpCounters counters;
  };
  auto run = [](bool copy) {
    Sent out;
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool copy, Sent& out) -> rt::Task<void> {
      Harness h;
      h.first_packet_twice = copy;
      h.target = 400'000;
      h.writer->stamps = true;
      auto rtx = std::make_shared<CopyRtx>();
      rtx->media = h.writer.get();
      h.rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
      h.rtx->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
      auto pump = h.pump();
      const auto t0 = rt::now();
      (void)h.ch.first.send(hevc_unit({nal(32, 30), nal(33, 40), nal(34, 8), nal(19, 12000)}, true, t0));
      (void)h.ch.first.send(delta_at(t0 + 40ms));
      { auto closing = std::move(h.ch.first); }
      EXPECT_TRUE(co_await pump->run());
      out = {h.writer->sent, h.writer->at, rtx->written, pump->counters()};
    }(copy, out));
    return out;
  };
  const Sent plain = run(false);
  const Sent copied = run(true);
  ASSERT_GE(plain.media.size(), 8u) << "a key past the bucket";
  EXPECT_TRUE(plain.rtx.empty());
  ASSERT_EQ(copied.media.size(), plain.media.size()) << "every original once";
  ASSERT_EQ(copied.rtx.size(), 1u) << "only the first packet is copied";
  const auto& [copy, originals_before] = copied.rtx[0];
  const auto& first = copied.media[0];
  EXPECT_EQ(originals_before, 1u) << "right after the first original, before the second";
  EXPECT_EQ(copy.header.ssrc, 0x7777u);
  EXPECT_EQ(copy.header.payload_type, 113);
  EXPECT_EQ(copy.header.timestamp, first.header.timestamp);
  const auto payload = copy.payload_view();
  ASSERT_EQ(payload.size(), first.payload_view().size() + 2);
  EXPECT_EQ((payload[0] << 8) | payload[1], first.header.sequence_number) << "the original's number";
  EXPECT_TRUE(std::equal(payload.begin() + 2, payload.end(), first.payload_view().begin()));
  EXPECT_EQ(copied.counters.packets, plain.counters.packets) << "the copy is no original";
  EXPECT_EQ(copied.counters.first_packet_copies, 1u);
  // RTX header (the media's while unknown), the two per-packet counts, the
  // original's number.
  EXPECT_EQ(copied.counters.wire_bytes, plain.counters.wire_bytes + first.payload_view().size() + 20 + 16 + 28 + 2);
  // The key's last packet: the copy's share of the bucket delays it.
  const std::size_t last_key = plain.media.size() - 2;
  EXPECT_GT(copied.at[last_key], plain.at[last_key]) << "the copy went through the pacer";
}

// A key at `t0`, the viewer's NACK of `lost` 20 ms later, a delta at 40 ms,
// and the input closed at 80 ms.
rt::Task<void> key_nack_delta(Harness& h, native_nack_inbox::Sender& nacks, rt::Instant t0,
                              std::vector<std::uint16_t> lost) {
  (void)h.ch.first.send(key_at(t0));
  co_await rt::sleep(20ms);
  EXPECT_TRUE(nacks.try_send(std::move(lost)));
  co_await rt::sleep(20ms);
  (void)h.ch.first.send(delta_at(t0 + 40ms));
  co_await rt::sleep(40ms);
  auto closing = std::move(h.ch.first);
}

TEST(LocalPump, AnswersTheViewersNackWithAnRtxRepairBeforeItsNextUnit) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    h.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    auto rtx = bind_rtx(h);
    auto pump = h.pump();
    const auto t0 = rt::now();
    // 9000 was never sent.
    auto feeding = rt::spawn(key_nack_delta(h, nack_tx, t0, {502, 503, 9000}));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    if (rtx->written.size() != 2u) {
      ADD_FAILURE() << rtx->written.size() << " repairs";
      co_return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& r = rtx->written[i];
      const auto& o = h.writer->sent[2 + i];
      EXPECT_EQ(r.header.ssrc, 0x7777u);
      EXPECT_EQ(r.header.payload_type, 113);
      EXPECT_EQ(r.header.timestamp, o.header.timestamp);
      EXPECT_EQ((r.payload_view()[0] << 8) | r.payload_view()[1], o.header.sequence_number);
      EXPECT_EQ(r.payload_view().size(), o.payload_view().size() + 2);
    }
    EXPECT_EQ(rtx->written[1].header.sequence_number,
              static_cast<std::uint16_t>(rtx->written[0].header.sequence_number + 1));
    EXPECT_EQ(pump->repair().counters().resent, 2u);
    EXPECT_EQ(pump->repair().counters().resend_miss, 1u);
    EXPECT_EQ(h.writer->sent.size(), 7u) << "the next unit still went";
  }());
}

// Across the 16-bit wrap the history still finds what a NACK names and the
// NACK floor still orders by the wrapping difference: numbers on both sides
// of 65535 -> 0 are repaired, each RTX carrying its own original, and after a
// key whose first packet is past the wrap, numbers before the wrap lie
// under the floor and are not repaired.
TEST(LocalPump, NackRepairAndTheKeysFloorHoldAcrossTheSequenceWrap) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    h.first_sequence = 65530;
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    h.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    auto rtx = bind_rtx(h);
    auto pump = h.pump();
    const auto t0 = rt::now();
    auto feed = [](Harness& h, native_nack_inbox::Sender& nacks, rt::Instant t0) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(t0));  // 65530..65535
      co_await rt::sleep_until(t0 + 40ms);
      (void)h.ch.first.send(delta_at(t0 + 40ms));  // 0
      co_await rt::sleep_until(t0 + 60ms);
      EXPECT_TRUE(nacks.try_send({65534, 65535, 0}));
      co_await rt::sleep_until(t0 + 100ms);
      (void)h.ch.first.send(key_at(t0 + 100ms));  // 1..6: the floor at 1
      co_await rt::sleep_until(t0 + 140ms);
      // Numbers not repaired yet (a repair within 250 ms would not be
      // repeated anyway).
      EXPECT_TRUE(nacks.try_send({65532, 65533, 3}));
      co_await rt::sleep_until(t0 + 200ms);
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h, nack_tx, t0));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    std::vector<std::uint16_t> media;
    for (const auto& p : h.writer->sent) media.push_back(p.header.sequence_number);
    EXPECT_EQ(media, (std::vector<std::uint16_t>{65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3, 4, 5, 6}));
    std::vector<std::uint16_t> repaired;
    for (const auto& r : rtx->written) {
      const auto payload = r.payload_view();
      if (payload.size() < 2) {
        ADD_FAILURE() << "an RTX packet without its original's number";
        co_return;
      }
      const auto osn = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
      repaired.push_back(osn);
      const auto original = std::ranges::find_if(h.writer->sent, [osn](const rtp::Packet& p) {
        return p.header.sequence_number == osn && p.header.ssrc == 0;
      });
      if (original == h.writer->sent.end()) {
        ADD_FAILURE() << osn << " was never sent";
        continue;
      }
      EXPECT_EQ(r.header.timestamp, original->header.timestamp) << osn;
      EXPECT_TRUE(std::ranges::equal(payload.subspan(2), original->payload_view()))
          << osn << " carries its own original";
    }
    if (repaired.size() != 4u) {
      ADD_FAILURE() << repaired.size() << " repairs";
      co_return;
    }
    std::vector<std::uint16_t> first_pass(repaired.begin(), repaired.begin() + 3);
    std::ranges::sort(first_pass);
    EXPECT_EQ(first_pass, (std::vector<std::uint16_t>{0, 65534, 65535})) << "both sides of the wrap";
    EXPECT_EQ(repaired[3], 3u) << "65532 and 65533 lie under the floor at 1";
    for (std::size_t i = 1; i < rtx->written.size(); ++i) {
      EXPECT_EQ(rtx->written[i].header.sequence_number,
                static_cast<std::uint16_t>(rtx->written[i - 1].header.sequence_number + 1));
    }
  }());
}

// Left to the pump, the first sequence number and the first timestamp are
// drawn for each stream (the numbers below 32768, so a receiver's first
// roll-over guess cannot be off), and the stream counts on from them.
TEST(LocalPump, AStreamStartsAtARandomSequenceNumberAndTimestamp) {
  std::vector<std::uint16_t> firsts;
  std::vector<std::uint32_t> stamps;
  for (int run = 0; run < 6; ++run) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([&firsts, &stamps]() -> rt::Task<void> {
      Harness h;
      h.first_sequence = std::nullopt;
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::Hevc},
                         .writer = h.writer,
                         .target_bps = [] { return 2'000'000U; }};
      auto pump = LocalPump::create(std::move(deps), h.ingress).value();
      (void)h.ch.first.send(key_at(rt::now()));
      (void)h.ch.first.send(delta_at(rt::now() + 40ms));
      { auto closing = std::move(h.ch.first); }
      EXPECT_TRUE(co_await pump->run());
      const auto& sent = h.writer->sent;
      if (sent.size() != 7u) {
        ADD_FAILURE() << sent.size() << " packets";
        co_return;
      }
      for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].header.sequence_number, static_cast<std::uint16_t>(sent[0].header.sequence_number + i));
      }
      EXPECT_LT(sent[0].header.sequence_number, 0x8000u);
      EXPECT_EQ(sent[6].header.timestamp - sent[0].header.timestamp, 3600u);
      firsts.push_back(sent[0].header.sequence_number);
      stamps.push_back(sent[0].header.timestamp);
    }());
  }
  EXPECT_NE(std::ranges::count(firsts, firsts.front()), 6) << "six streams, one first number";
  EXPECT_NE(std::ranges::count(stamps, stamps.front()), 6) << "six streams, one first timestamp";
}

// The controller writes its own padding and probes from its task, one
// physical write at a time under the session's wire turn: the pump's RTX
// repairs take that turn too, or a repair written in the middle of the
// controller's write is taken for the controller's packet and its session
// ends.
TEST(LocalPump, ItsRtxRepairsAreWrittenUnderTheSessionsWireTurn) {
  struct TurnRtx final : platform::webrtc::media::RtpWriter {
    const bool* held = nullptr;
    std::vector<bool> under_turn;
    rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
      under_turn.push_back(*held);
      co_return packet.marshal_size();
    }
  };
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    h.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    auto held = std::make_shared<bool>(false);
    int turns = 0;
    h.wire_turn = [held, &turns]() -> rt::Task<std::expected<native_repair_service::WireTurn, std::string>> {
      EXPECT_FALSE(*held) << "one turn at a time";
      *held = true;
      ++turns;
      co_return native_repair_service::WireTurn(new int(0), [held](void* p) {
        *held = false;
        delete static_cast<int*>(p);
      });
    };
    auto rtx = std::make_shared<TurnRtx>();
    rtx->held = held.get();
    h.rtx = std::make_shared<native_rtp_feedback::RtxSlot>();
    h.rtx->set({.writer = rtx, .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
    auto pump = h.pump();
    const auto t0 = rt::now();
    auto feeding = rt::spawn(key_nack_delta(h, nack_tx, t0, {502, 503}));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(rtx->under_turn, (std::vector<bool>{true, true})) << "each repair inside its turn";
    EXPECT_EQ(turns, 2);
    EXPECT_FALSE(*held) << "and the turn given back after it";
  }());
}

struct TimedRtx final : platform::webrtc::media::RtpWriter {
  std::vector<rt::Instant> at;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    at.push_back(rt::now());
    co_return packet.marshal_size();
  }
};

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
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::Hevc},
                       .writer = writer,
                       .target_bps = [] { return 2'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .first_sequence = 500};
    deps.nacks = h.nacks;
    deps.rtx = h.rtx;
    // The RTX writes this case counts are its own.
    deps.first_packet_twice = false;
    auto pump = LocalPump::create(std::move(deps), h.ingress).value();
    const auto t0 = rt::now();
    auto feed = [](Harness& h, native_nack_inbox::Sender& nacks, rt::Instant t0) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(t0));  // 500..505
      co_await rt::sleep(30ms);
      // 14,000 bytes, 12 packets: about 50 ms at the paced 2.5 Mbit/s.
      (void)h.ch.first.send(hevc_unit({nal(1, 14000)}, false, t0 + 30ms));
      co_await rt::sleep(10ms);
      EXPECT_TRUE(nacks.try_send({502}));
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
    auto runtime = rt::Runtime::virtual_time();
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
  ASSERT_EQ(took.size(), 2u);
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
      h.cadence = deferrable_cadence();
      auto pump = h.pump();
      auto feeding = rt::spawn(key_then_a_delta_a_second(h, 20));
      EXPECT_TRUE(co_await pump->run());
      (void)co_await std::move(feeding);
      const auto cadence = std::count(h.requests.begin(), h.requests.end(), KeyReason::NativeCadence);
      EXPECT_EQ(cadence, deferral ? 0 : 1) << (deferral ? "deferred to 30 s" : "asked at 15 s");
    }());
  }
}

// The cached start-up unit whose capture time the clock refuses cannot be
// the viewer's first key: its claim is armed as an ordinary key (the pump
// goes on with the gate closed), or, when the claim can no longer be armed,
// the pump ends saying so.
TEST(LocalPump, ACachedStartupUnitTheClockRefusesFallsBackToAnOrdinaryKey) {
  struct Claim final : StartupClaim {
    bool arms = true;
    int* armed = nullptr;
    bool is_current() const override { return true; }
    bool arm() override {
      if (!arms) return false;
      ++*armed;
      return true;
    }
  };
  for (const bool arms : {true, false}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([arms]() -> rt::Task<void> {
      Harness h;
      const auto t0 = rt::now();
      auto cached = key_at(t0, 41);
      cached.fid = 9;
      int armed = 0;
      auto claim = std::make_unique<Claim>();
      claim->arms = arms;
      claim->armed = &armed;
      StartupHold hold;
      hold.cached_startup = CachedStartup{
          .claim = std::move(claim),
          .cached = {.unit = cached,
                     .still_current = std::make_shared<const std::function<bool(bool)>>([](bool) { return true; })},
          .reservation = 5};
      auto pump = h.pump(std::move(hold));
      (void)h.ch.first.send(key_at(t0));
      (void)h.ch.first.send(cached);  // the same capture instant: refused
      { auto closing = std::move(h.ch.first); }
      const auto ended = co_await pump->run();
      if (arms) {
        EXPECT_TRUE(ended);
        EXPECT_EQ(armed, 1);
        EXPECT_FALSE(pump->state().startup_hold.cached_startup) << "the hold let the unit go";
        EXPECT_FALSE(pump->cadence().deltas_open());
      } else {
        EXPECT_FALSE(ended);
        if (!ended) EXPECT_EQ(ended.error(), "native startup claim retired after invalid sample time");
      }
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
    EXPECT_EQ(h.requests, (std::vector<KeyReason>{KeyReason::NativeLag, KeyReason::NativeLag}));
    EXPECT_FALSE(pump->cadence().deltas_open());
    EXPECT_EQ(pump->counters().refused_units, 1u);
  }());
}

TEST(LocalPump, UnclaimedSourceWorkIsNotSent) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    h.ingress.set_source_work(native_source_work::Work(), true);
    auto pump = h.pump();
    auto feed = [](Harness& h) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(rt::now()));  // carries no publication
      auto closing = std::move(h.ch.first);
      co_return;
    };
    auto feeding = rt::spawn(feed(h));
    auto ran = co_await pump->run();
    (void)co_await std::move(feeding);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(h.writer->sent.empty());
    EXPECT_EQ(h.requests, std::vector<KeyReason>{KeyReason::NativeLag});
    EXPECT_FALSE(pump->cadence().deltas_open());
  }());
}

TEST(LocalPump, ABroadcastClosedBeforeTheFirstUnitEndsWithSuccess) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    h.presentation = std::make_shared<native_present::NativePresentation>();
    auto pump = h.pump();
    { auto closing = std::move(h.ch.first); }
    auto ran = co_await pump->run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(pump->counters().aus_sent, 0u);
    EXPECT_TRUE(h.presentation->summary().pump_started);
    pump.reset();
    const auto after = h.presentation->summary();
    EXPECT_TRUE(after.disabled) << "the session's receipts end with the pump";
    EXPECT_EQ(after.retained, 0u);
    EXPECT_FALSE(after.sending_ts);
  }());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump

namespace tavric_host::lane_pump::native_pump {
namespace {

// The pump's log lines, captured for one test.
TEST(LocalPump, AWarmFenceHoldsDeltasUntilItsKeyIsSentOrTheDeadline) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    int released = 0;
    StartupHold hold;
    hold.warm_fence = std::make_unique<LoopFence>(released);
    hold.warm_deadline = rt::now() + kWarmStartupDeadline;
    auto pump = h.pump(std::move(hold));
    const auto t0 = rt::now();
    auto feed = [](Harness& h, rt::Instant t0) -> rt::Task<void> {
      (void)h.ch.first.send(delta_at(t0));  // before the proven key: held back
      co_await rt::sleep(40ms);
      (void)h.ch.first.send(key_at(t0 + 40ms));
      co_await rt::sleep(40ms);
      (void)h.ch.first.send(delta_at(t0 + 80ms));
      co_await rt::sleep(40ms);
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h, t0));
    auto ran = co_await pump->run();
    (void)co_await std::move(feeding);
    EXPECT_TRUE(ran);
    EXPECT_EQ(pump->counters().aus_sent, 2u) << "the key and the delta after it";
    EXPECT_EQ(released, 1) << "the fence ends with its key on the wire";
  }());
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    int released = 0;
    StartupHold hold;
    hold.warm_fence = std::make_unique<LoopFence>(released);
    hold.warm_deadline = rt::now() + kWarmStartupDeadline;
    auto pump = h.pump(std::move(hold));
    const auto t0 = rt::now();
    auto ran = co_await pump->run();
    EXPECT_FALSE(ran);
    if (ran) co_return;
    EXPECT_EQ(ran.error(), "warm native first key did not complete within startup deadline");
    EXPECT_EQ(rt::now() - t0, kWarmStartupDeadline);
    EXPECT_EQ(pump->counters().aus_sent, 0u);
  }());
}

// The warm first key's deadline holds while its packets are paced and
// written too: a key the bucket or the track holds back past it ends the
// pump at the deadline, not after the unit.
TEST(LocalPump, AWarmFirstKeyHeldBackPastTheStartupDeadlineEndsThePumpAtIt) {
  struct Case {
    const char* name;
    rt::Duration deadline;
    rt::Duration write_delay;
    std::string_view want;
  };
  const Case cases[] = {
      {.name = "a write that outlasts it",
       .deadline = kWarmStartupDeadline,
       .write_delay = kWarmStartupDeadline + 5s,
       .want = "warm native first key packet write exceeded startup deadline"},
      // 30 kB at the bucket's slowest rate takes about 400 ms.
      {.name = "pacing that outlasts it",
       .deadline = 100ms,
       .write_delay = rt::Duration::zero(),
       .want = "warm native first key exceeded startup deadline while pacing"},
  };
  for (const auto& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Harness h;
      h.writer->delay = c.write_delay;
      h.target = 0;
      h.pace_floor_off = true;
      int released = 0;
      StartupHold hold;
      hold.warm_fence = std::make_unique<LoopFence>(released);
      const auto t0 = rt::now();
      hold.warm_deadline = t0 + c.deadline;
      auto pump = h.pump(std::move(hold));
      (void)h.ch.first.send(hevc_unit({nal(32, 30), nal(33, 40), nal(34, 8), nal(19, 30'000)}, true, t0));
      {
        // The key alone: a pump that sent it whole ends as finished.
        auto closing = std::move(h.ch.first);
      }
      auto ran = co_await pump->run();
      EXPECT_FALSE(ran) << c.name;
      if (ran) co_return;
      EXPECT_EQ(ran.error(), c.want) << c.name;
      EXPECT_EQ(rt::now() - t0, c.deadline) << c.name;
      EXPECT_EQ(pump->counters().aus_sent, 0u) << c.name;
    }(c));
  }
}

// A NACK of the traced first key's packets is followed through its repair:
// chosen and written, then coalesced when asked again within the window; a
// number outside the key leaves no first-key line.
TEST(LocalPump, NacksOfTheTracedFirstKeyAreFollowedThroughTheirRepair) {
  LogCapture capture;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Harness h;
    h.wire_trace_pump = 5;
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    h.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    auto rtx = bind_rtx(h);
    auto pump = h.pump();
    auto feed = [](Harness& h, native_nack_inbox::Sender& nacks) -> rt::Task<void> {
      (void)h.ch.first.send(key_at(rt::now()));
      co_await rt::sleep(20ms);
      EXPECT_TRUE(nacks.try_send({502, 9000}));  // 9000 was never sent
      co_await rt::sleep(20ms);
      EXPECT_TRUE(nacks.try_send({502}));  // within the coalescing window
      co_await rt::sleep(20ms);
      auto closing = std::move(h.ch.first);
    };
    auto feeding = rt::spawn(feed(h, nack_tx));
    EXPECT_TRUE(co_await pump->run());
    (void)co_await std::move(feeding);
    EXPECT_EQ(rtx->written.size(), 1u);
  }());
  const auto selected = capture.lines("native first-key NACK selected");
  const auto written = capture.lines("native first-key repair written");
  const auto coalesced = capture.lines("native first-key NACK coalesced");
  ASSERT_EQ(selected.size(), 1u);
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(coalesced.size(), 1u);
  for (const auto* line : {&selected[0], &written[0], &coalesced[0]}) {
    EXPECT_NE(line->find("pump=5"), std::string::npos) << *line;
    EXPECT_NE(line->find("osn=502"), std::string::npos) << *line;
  }
  EXPECT_NE(selected[0].find("repair_rtx=true"), std::string::npos) << selected[0];
  EXPECT_NE(written[0].find("rtx_ssrc=30583"), std::string::npos) << written[0];
  EXPECT_NE(written[0].find("rtx_pt="), std::string::npos) << written[0];
  EXPECT_TRUE(capture.lines("native first-key NACK history miss").empty()) << "9000 is no packet of the key";
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump

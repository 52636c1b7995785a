// The pump's loop: what wakes it, in which order, and what a turn reads.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;
using native_payload::NativeCodec;
using native_rtp_ingress::PacedIngress;

// Writes after `delay`, noting how many AV1 ticks the pump had served.
struct SlowWriter final : NativeRtpWriter {
  const LocalPump** pump = nullptr;
  rt::Duration delay{};
  mutable std::vector<std::uint64_t> ticks_at_write;
  mutable std::vector<rt::Instant> written_at;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet&) const override {
    if (delay != rt::Duration::zero()) co_await rt::sleep(delay);
    ticks_at_write.push_back((*pump)->counters().av1_ticks);
    written_at.push_back(rt::now());
    co_return std::expected<void, PumpError>{};
  }
};

video_au::BaseAu av1_key(rt::Instant at, std::uint32_t fid) {
  std::vector<std::uint8_t> b{0x12, 0x00, 0x32, 100};
  b.resize(b.size() + 100, 0x5A);
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = wire::KIND_KEY;
  u.sample_time = at;
  u.fid = fid;
  u.codec = "av01.0.08M.08";
  return u;
}

video_au::BaseAu h264_key(rt::Instant at) {
  std::vector<std::uint8_t> b{0, 0, 0, 1, 0x65};
  b.resize(b.size() + 300, 0x22);
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = wire::KIND_KEY;
  u.sample_time = at;
  u.codec = "avc1.42e01f";
  return u;
}

video_au::BaseAu h264_delta(rt::Instant at) {
  auto u = h264_key(at);
  std::vector<std::uint8_t> b{0, 0, 0, 1, 0x41};
  b.resize(b.size() + 200, 0x33);
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = wire::KIND_DELTA;
  return u;
}

// A unit of `packets` full packets at an MTU of 1,200: a key (an IDR slice)
// or a delta, as the pump's other H.264 units are.
video_au::BaseAu h264_packets(rt::Instant at, std::size_t packets, bool key = true) {
  return testing::h264_unit({.bytes = packets * 1186, .key = key, .at = at, .codec = "avc1.42e01f"});
}

struct Rig {
  explicit Rig(NativeCodec codec) : codec(codec) {}
  NativeCodec codec;
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  PacedIngress ingress{std::move(ch.second)};
  std::shared_ptr<SlowWriter> writer = std::make_shared<SlowWriter>();
  std::shared_ptr<std::atomic<bool>> key_request = std::make_shared<std::atomic<bool>>(false);
  std::vector<KeyReason> requests;
  std::unique_ptr<LocalPump> pump;
  const LocalPump* view = nullptr;

  LocalPump& make() {
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = codec},
                       .writer = writer,
                       .request_keyframe =
                           [this](KeyReason r) {
                             requests.push_back(r);
                             return true;
                           },
                       .target_bps = [] { return 2'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .key_request = key_request};
    pump = LocalPump::create(std::move(deps), ingress).value();
    watch(*pump);
    return *pump;
  }
  // The writer reads `p`'s counters at each write.
  void watch(const LocalPump& p) {
    view = &p;
    writer->pump = &view;
  }
};

// The session's RTX stream (SSRC 0x7777, payload type 113) over `writer`.
std::shared_ptr<native_rtp_feedback::RtxSlot> rtx_slot(std::shared_ptr<platform::webrtc::media::RtpWriter> writer) {
  auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
  slot->set({.writer = std::move(writer), .ssrc = 0x7777, .media_ssrc = 0, .payload_type = 113});
  return slot;
}

rt::Task<void> close_after(rt::broadcast::Sender<video_au::BaseAu>& tx, rt::Duration d) {
  co_await rt::sleep(d);
  auto closing = std::move(tx);
}

TEST(PumpLoop, AnAv1PumpWakesEvery250msAndAnIdleH264OneNever) {
  struct Case {
    NativeCodec codec;
    std::uint64_t ticks;
  };
  for (const Case c : {Case{NativeCodec::Av1, 4}, Case{NativeCodec::H264, 0}, Case{NativeCodec::Hevc, 0}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      Rig rig(c.codec);
      auto& pump = rig.make();
      auto closing = rt::spawn(close_after(rig.ch.first, 1100ms));
      EXPECT_TRUE(co_await pump.run());
      co_await std::move(closing);
      EXPECT_EQ(pump.counters().av1_ticks, c.ticks) << static_cast<int>(c.codec);
      // Every tick is a turn; the closing broadcast ends the last one.
      EXPECT_EQ(pump.counters().turns, c.ticks + 1);
    }(c));
  }
}

TEST(PumpLoop, AWaitingUnitWinsOverATickThatFellDueAtTheSameTime) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig(NativeCodec::Av1);
    rig.writer->delay = 300ms;  // the first unit's write outlasts a tick
    auto& pump = rig.make();
    const auto t0 = rt::now();
    (void)rig.ch.first.send(av1_key(t0, 1));
    auto feed = [](Rig& rig, rt::Instant t0) -> rt::Task<void> {
      co_await rt::sleep(100ms);
      (void)rig.ch.first.send(av1_key(t0 + 100ms, 2));
      co_await rt::sleep(1s);
      auto closing = std::move(rig.ch.first);
    };
    auto feeding = rt::spawn(feed(rig, t0));
    EXPECT_TRUE(co_await pump.run());
    co_await std::move(feeding);
    EXPECT_EQ(rig.writer->ticks_at_write.size(), 2u);
    if (rig.writer->ticks_at_write.size() != 2u) co_return;
    // When the first write ends both the second unit and the tick are
    // ready: the unit goes first, the tick on a later turn.
    EXPECT_EQ(rig.writer->ticks_at_write[1], 0u);
    EXPECT_GE(pump.counters().av1_ticks, 1u);
    EXPECT_EQ(pump.counters().aus_sent, 2u);
  }());
}

TEST(PumpLoop, TheKeyRequestFlagIsTakenAtTheTopOfATurn) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig(NativeCodec::H264);
    auto& pump = rig.make();
    rig.key_request->store(true);
    (void)rig.ch.first.send(h264_key(rt::now()));
    { auto closing = std::move(rig.ch.first); }
    EXPECT_TRUE(co_await pump.run());
    EXPECT_EQ(rig.requests, std::vector<KeyReason>{KeyReason::NativeClientRequest});
    EXPECT_FALSE(rig.key_request->load());
    EXPECT_EQ(pump.counters().aus_sent, 1u);
  }());
}

// The viewer's key request comes while deltas wait in the ingress behind a
// key, well within the 200 ms catch-up age: the pump goes straight to the
// key instead of writing deltas the viewer can no longer show.
TEST(PumpLoop, AKeyRequestSkipsTheQueuedDeltasToTheQueuedKey) {
  for (const bool request : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool request) -> rt::Task<void> {
      Rig rig(NativeCodec::H264);
      rig.writer->delay = 20ms;
      auto& pump = rig.make();
      const auto t0 = rt::now();
      (void)rig.ch.first.send(h264_key(t0));
      auto feed = [](Rig& rig, rt::Instant t0, bool request) -> rt::Task<void> {
        // While the first key is being written: two deltas, the request, the key.
        co_await rt::sleep(5ms);
        (void)rig.ch.first.send(h264_delta(t0 + 1ms));
        (void)rig.ch.first.send(h264_delta(t0 + 2ms));
        if (request) rig.key_request->store(true);
        (void)rig.ch.first.send(h264_key(t0 + 3ms));
        co_await rt::sleep(1s);
        auto closing = std::move(rig.ch.first);
      };
      auto feeding = rt::spawn(feed(rig, t0, request));
      EXPECT_TRUE(co_await pump.run());
      co_await std::move(feeding);
      EXPECT_EQ(pump.counters().aus_sent, request ? 2u : 4u) << "request " << request;
    }(request));
  }
}

TEST(PumpLoop, ALagWithin700msOfAKeyAsksAtTheSpacingsEndEvenWhenNothingElseComes) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig(NativeCodec::H264);
    auto& pump = rig.make();
    const auto t0 = rt::now();
    (void)rig.ch.first.send(h264_key(t0));
    auto feed = [](Rig& rig, rt::Instant t0) -> rt::Task<void> {
      co_await rt::sleep(10ms);
      // Six deltas at once overrun the four-unit broadcast: a lag.
      for (int i = 1; i <= 6; ++i) (void)rig.ch.first.send(h264_delta(t0 + i * 1ms));
      co_await rt::sleep(2s);
      auto closing = std::move(rig.ch.first);
    };
    auto feeding = rt::spawn(feed(rig, t0));
    EXPECT_TRUE(co_await pump.run());
    co_await std::move(feeding);
    // The idle pump woke for the armed request; nothing else woke it.
    EXPECT_EQ(rig.requests, std::vector<KeyReason>{KeyReason::NativeLag});
    EXPECT_FALSE(pump.cadence().deltas_open());
  }());
}

TEST(PumpLoop, AnOpenProbeWindowSetsThePaceAndCountsTheDepartures) {
  for (const bool probing : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool probing) -> rt::Task<void> {
      Rig rig(NativeCodec::H264);
      const auto t0 = rt::now();
      const native_pacing::ProbeWindow window{.start = t0, .end = t0 + 1s, .id = 3, .rate_bps = 8'000'000};
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = NativeCodec::H264},
                         .writer = rig.writer,
                         .target_bps = [] { return 400'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28}};
      if (probing) deps.probe_record = [window] { return std::optional(window); };
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      rig.watch(*pump);
      auto unit = h264_packets(t0, 20);
      (void)rig.ch.first.send(std::move(unit));
      auto closing = rt::spawn(close_after(rig.ch.first, 2s));
      auto run = [](LocalPump& p) -> rt::Task<rt::Instant> {
        auto item = co_await p.run();
        EXPECT_TRUE(item);
        co_return rt::now();
      };
      (void)co_await run(*pump);
      co_await std::move(closing);
      // 20 packets of about 1,250 wire bytes: at the 800 kbit/s floor the
      // last leaves after about 180 ms, at the probe's 8 Mbit/s after 25 ms
      // (the window starts the bucket empty).
      const auto last_write = rig.writer->written_at.back() - t0;
      if (probing) {
        EXPECT_LT(last_write, 40ms);
        EXPECT_EQ(pump->probe_filler().departures().video_bytes, pump->counters().wire_bytes);
      } else {
        EXPECT_GT(last_write, 150ms);
        EXPECT_EQ(pump->probe_filler().departures().video_bytes, 0u);
      }
    }(probing));
  }
}

// With TAVRIC_NATIVE_RTP_TRACE_MS set (0 included) an AV1 pump outside game
// mode traces its first keys' packets; an H.264 pump, a game-mode pump or a
// pump without the switch traces nothing.
TEST(PumpLoop, OnlyAnAv1PumpOutsideGameModeTracesItsFirstKeysWithTheTraceSwitch) {
  struct Case {
    NativeCodec codec;
    bool game;
    std::optional<std::uint64_t> switch_ms;
    bool traced;
  };
  for (const Case c :
       {Case{NativeCodec::Av1, false, 0, true}, Case{NativeCodec::Av1, true, 0, false},
        Case{NativeCodec::Av1, false, std::nullopt, false}, Case{NativeCodec::H264, false, 250, false}}) {
    platform::env::Switch<std::optional<std::uint64_t>>::ScopedOverride trace(native_pacing::kRtpTraceMs, c.switch_ms);
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      Rig rig(c.codec);
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = c.codec},
                         .writer = rig.writer,
                         .target_bps = [] { return 2'000'000U; },
                         .game_mode = c.game};
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      rig.watch(*pump);
      (void)rig.ch.first.send(c.codec == NativeCodec::Av1 ? av1_key(rt::now(), 7) : h264_key(rt::now()));
      { auto closing = std::move(rig.ch.first); }
      EXPECT_TRUE(co_await pump->run());
      EXPECT_EQ(pump->av1_trace().has_value(), c.traced);
      if (c.traced) {
        EXPECT_EQ(pump->av1_trace()->keys(), 1u);
        EXPECT_EQ(pump->av1_trace()->packets().size(), rig.writer->written_at.size());
      }
    }(c));
  }
}

// Records what the session's RTX stream is given, and when.
struct FillerRtx final : platform::webrtc::media::RtpWriter {
  std::vector<std::pair<rtp::Packet, rt::Instant>> written;
  // Whether the session's wire turn was held for each write.
  std::shared_ptr<bool> turn_held = std::make_shared<bool>(false);
  std::vector<bool> under_turn;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    const auto size = packet.marshal_size();
    written.emplace_back(std::move(packet), rt::now());
    under_turn.push_back(*turn_held);
    co_return size;
  }
  // The session's wire turn as the pump takes it: held until given back.
  std::function<rt::Task<std::expected<native_repair_service::WireTurn, std::string>>()> wire_turn() {
    return [held = turn_held]() -> rt::Task<std::expected<native_repair_service::WireTurn, std::string>> {
      EXPECT_FALSE(*held) << "one turn at a time";
      *held = true;
      co_return native_repair_service::WireTurn(new int(0), [held](void* p) {
        *held = false;
        delete static_cast<int*>(p);
      });
    };
  }
};

// A probe window opened on an idle, locally paced session is filled at its
// rate on the RTX stream until it ends: padding-only packets below
// 1 Mbit/s, RTX copies of the retained originals (each once, oldest first,
// marker clear) above it, numbered without a gap. The window's filler stays
// within the probe rate's bytes, nothing goes after the window's end, and a
// window with no original left to copy lets the pump sleep.
TEST(PumpLoop, AnOpenProbeWindowIsFilledAtItsRateOnTheRtxStreamUntilItEnds) {
  struct Case {
    std::uint32_t rate_bps;
    bool padding;
    rt::Duration length;
    // Probe safety: at most 80 KiB of filler a window.
    bool capped;
    std::size_t packets;
  };
  // 319 wire bytes of padding every 5.104 ms at 500 kbit/s: 39 fit in
  // 200 ms; at 900 kbit/s 352 would fit in a second, 256 within 80 KiB.
  for (const Case c : {Case{500'000, true, 200ms, false, 39}, Case{2'000'000, false, 200ms, false, 20},
                       Case{900'000, true, 1s, true, 256}}) {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SCOPED_TRACE(c.rate_bps);
      Rig rig(NativeCodec::H264);
      const auto t0 = rt::now();
      const native_pacing::ProbeWindow window{
          .start = t0 + 50ms, .end = t0 + 50ms + c.length, .id = 9, .rate_bps = c.rate_bps};
      auto rtx = std::make_shared<FillerRtx>();
      auto slot = rtx_slot(rtx);
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      std::vector<std::uint32_t> cleared;
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = NativeCodec::H264},
                         .writer = rig.writer,
                         .target_bps = [] { return 400'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                         .first_sequence = 1000};
      deps.probe_capped = c.capped;
      deps.probe_record = [window] { return std::optional(window); };
      deps.clear_probe_record = [&cleared](std::uint32_t id) { cleared.push_back(id); };
      deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
      deps.rtx = slot;
      deps.wire_turn = rtx->wire_turn();
      // The RTX writes this case counts are its own.
      deps.first_packet_twice = false;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      rig.watch(*pump);
      // Twenty originals to copy, written before the window starts.
      auto unit = h264_packets(t0, 20);
      if (!c.padding) (void)rig.ch.first.send(std::move(unit));
      // A unit after the window's end: the pump's next turn closes the window.
      auto later = [](rt::broadcast::Sender<video_au::BaseAu>& tx, rt::Duration at) -> rt::Task<void> {
        co_await rt::sleep(at);
        (void)tx.send(h264_key(rt::now()));
      };
      auto after_window = rt::spawn(later(rig.ch.first, 50ms + c.length + 50ms));
      auto closing = rt::spawn(close_after(rig.ch.first, c.length + 200ms));
      EXPECT_TRUE(co_await pump->run());
      co_await std::move(after_window);
      co_await std::move(closing);

      const auto& w = rtx->written;
      if (w.empty()) {
        ADD_FAILURE() << "no filler written";
        co_return;
      }
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < w.size(); ++i) {
        const auto& [p, at] = w[i];
        EXPECT_EQ(p.header.ssrc, 0x7777u);
        EXPECT_EQ(p.header.payload_type, 113);
        EXPECT_FALSE(p.header.marker);
        EXPECT_GE(at, window.start);
        EXPECT_LT(at, window.end);
        if (i > 0)
          EXPECT_EQ(p.header.sequence_number, static_cast<std::uint16_t>(w[i - 1].first.header.sequence_number + 1));
        if (c.padding) {
          EXPECT_EQ(p.padding_size, 255);
          EXPECT_TRUE(p.payload_view().empty());
          bytes += 64 + 255;
        } else {
          // The copy of the i-th original: its number, then its payload.
          EXPECT_EQ((p.payload_view()[0] << 8) | p.payload_view()[1], 1000 + i);
          bytes += 64 + p.payload_view().size();
        }
      }
      // RTX copies: each of the twenty retained originals once.
      EXPECT_EQ(w.size(), c.packets);
      const auto window_us = std::chrono::duration_cast<std::chrono::microseconds>(c.length).count();
      EXPECT_LE(bytes * 8 * 1'000'000, std::uint64_t{c.rate_bps} * window_us) << "within the probe rate";
      if (c.capped) EXPECT_LE(bytes, native_pacing::kProbeFillerCapBytes);
      EXPECT_EQ(pump->counters().filler_packets, w.size());
      EXPECT_EQ(pump->counters().filler_bytes, bytes);
      EXPECT_TRUE(cleared.empty()) << "a window that ended is not exhausted";
      // The controller writes its own padding and probes from its task.
      EXPECT_EQ(rtx->under_turn, std::vector<bool>(w.size(), true)) << "each filler inside the session's wire turn";
      EXPECT_FALSE(*rtx->turn_held);
    }(c));
    platform::log::testing::reset_global();
    // The closed window's summary says what was written and offered.
    std::vector<std::string> summaries;
    for (const auto& l : log->lines()) {
      if (l.starts_with("native RTP probe window ")) summaries.push_back(l);
    }
    EXPECT_EQ(summaries.size(), 1u) << c.rate_bps;
    for (const auto& l : summaries) {
      EXPECT_NE(l.find(" written_kb="), std::string::npos) << l;
      const auto at = l.find(" offered_kbps=");
      EXPECT_NE(at, std::string::npos) << l;
      if (at == std::string::npos) continue;
      const double offered = std::stod(l.substr(at + 14));
      // The filler follows the probe rate from the window's start (the
      // originals before it are not the window's).
      EXPECT_GT(offered, 0.0) << l;
      EXPECT_LE(offered, c.rate_bps / 1000.0) << l;
    }
  }
}

// RTX filler copies only the newest retained originals: a copy from further
// back than a receiver's reorder window makes it drop what it holds and
// show an old picture again. Of 200 originals the newest 63 go, oldest of
// them first, each once, and then the pump has nothing left to copy.
TEST(PumpLoop, RtxFillerCopiesOnlyTheNewestRetainedOriginals) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig(NativeCodec::H264);
    const auto t0 = rt::now();
    const native_pacing::ProbeWindow window{.start = t0 + 1500ms, .end = t0 + 2500ms, .id = 3, .rate_bps = 2'000'000};
    auto rtx = std::make_shared<FillerRtx>();
    auto slot = rtx_slot(rtx);
    auto [nack_tx, nack_rx] = native_nack_inbox::channel();
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = NativeCodec::H264},
                       .writer = rig.writer,
                       .target_bps = [] { return 200'000'000U; },
                       .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                       .first_sequence = 1000};
    deps.probe_record = [window] { return std::optional(window); };
    deps.nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx));
    deps.rtx = slot;
    // The RTX writes this case counts are its own.
    deps.first_packet_twice = false;
    auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
    rig.watch(*pump);
    // A delta of 200 packets (no key-tail pad), written before the window starts.
    auto unit = h264_packets(t0, 200, false);
    (void)rig.ch.first.send(std::move(unit));
    auto closing = rt::spawn(close_after(rig.ch.first, 2700ms));
    EXPECT_TRUE(co_await pump->run());
    co_await std::move(closing);
    std::vector<int> copied;
    for (const auto& [p, at] : rtx->written) copied.push_back((p.payload_view()[0] << 8) | p.payload_view()[1]);
    std::vector<int> newest(63);
    std::iota(newest.begin(), newest.end(), 1000 + 200 - 63);
    EXPECT_EQ(copied, newest);
  }());
}

// A probe window published while the pump sleeps (no unit, nothing due):
// the send statistics' wake-up is what gets it filled from its start.
// Without the ring the pump sleeps through the window.
TEST(PumpLoop, TheSendStatisticsWakeAnIdlePumpToFillAWindowPublishedWhileItSleeps) {
  struct Case {
    bool ring;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      SCOPED_TRACE(c.ring);
      Rig rig(NativeCodec::H264);
      const auto t0 = rt::now();
      const native_pacing::ProbeWindow window{.start = t0 + 100ms, .end = t0 + 200ms, .id = 2, .rate_bps = 500'000};
      auto rtx = std::make_shared<FillerRtx>();
      auto slot = rtx_slot(rtx);
      auto published = std::make_shared<std::optional<native_pacing::ProbeWindow>>();
      auto stats = std::make_shared<rt::Notify>();
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = NativeCodec::H264},
                         .writer = rig.writer,
                         .target_bps = [] { return 400'000U; },
                         .overhead = {.media_header = 20, .third = 16, .fourth = 28}};
      deps.probe_record = [published] { return *published; };
      deps.send_stats_changed = stats;
      deps.rtx = slot;
      auto pump = LocalPump::create(std::move(deps), rig.ingress).value();
      auto publish = [](Case c, std::shared_ptr<std::optional<native_pacing::ProbeWindow>> published,
                        std::shared_ptr<rt::Notify> stats, native_pacing::ProbeWindow window) -> rt::Task<void> {
        co_await rt::sleep(50ms);
        *published = window;
        if (c.ring) stats->notify_one();
      };
      auto publishing = rt::spawn(publish(c, published, stats, window));
      auto closing = rt::spawn(close_after(rig.ch.first, 400ms));
      EXPECT_TRUE(co_await pump->run());
      co_await std::move(publishing);
      co_await std::move(closing);
      if (!c.ring) {
        EXPECT_TRUE(rtx->written.empty()) << "nothing woke the pump";
        co_return;
      }
      // 319 wire bytes every 5.104 ms at 500 kbit/s: 19 in 100 ms.
      EXPECT_EQ(rtx->written.size(), 19u);
      if (!rtx->written.empty()) {
        EXPECT_LT(rtx->written.front().second, window.start + 6ms) << "filled from the window's start";
      }
      EXPECT_GE(pump->counters().stats_wakes, 1u);
    }(c));
  }
}

struct FailingWriter final : NativeRtpWriter {
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet&) const override {
    co_return std::unexpected(PumpError("track closed"));
  }
};

TEST(PumpLoop, AFailedWriteEndsThePumpWithTheUnitItWasOn) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
    PacedIngress ingress(std::move(ch.second));
    LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = NativeCodec::H264},
                       .writer = std::make_shared<FailingWriter>(),
                       .target_bps = [] { return 2'000'000U; },
                       .context = {.expected_src_gen = 0, .repair_owner = 17}};
    auto pump = LocalPump::create(std::move(deps), ingress).value();
    auto unit = h264_key(rt::now());
    unit.fid = 41;
    (void)ch.first.send(std::move(unit));
    auto ended = co_await pump->run();
    EXPECT_EQ(ended ? std::string() : ended.error(), "native RTP packet write failed: track closed");
  }());
  platform::log::testing::reset_global();
  std::string error_line;
  for (const auto& l : log->lines()) {
    if (l.starts_with("native RTP pump error before retained history drop")) error_line = l;
  }
  EXPECT_NE(error_line.find("failure_boundary=\"au\""), std::string::npos) << error_line;
  EXPECT_NE(error_line.find("last_observed_fid=41"), std::string::npos) << error_line;
  EXPECT_NE(error_line.find("repair_owner=17"), std::string::npos) << error_line;
}

// The wire under the session's track. Closing, it does what the connection's
// close does to a unit on its way out: the track is unbound after the unit's
// first packet, so the next write is refused. Otherwise it fails a packet
// with the track still bound, as a broken socket would.
struct ClosingWire final : platform::webrtc::media::RtpWriter {
  platform::webrtc::media::StaticRtpTrack* track = nullptr;
  bool closing = false;
  std::size_t taken = 0;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet) override {
    if (!closing) co_return platform::webrtc::fail(platform::webrtc::ErrorCode::closed, "The socket failed.");
    if (++taken == 1) track->unbind();
    co_return std::size_t{1200};
  }
};

// A viewer that closes its page takes the connection's media with it while
// the pump still writes: that end is the session's, logged at no warning or
// error level, even when the write the close failed comes just before the
// close unbinds the track; a write that fails under a track that stays bound
// is still the pump's error.
TEST(PumpLoop, AConnectionClosingUnderAUnitEndsThePumpQuietlyAndAFailingWireDoesNot) {
  struct Case {
    bool closing;
    bool ok;
    bool unbound_after = false;  // the wire fails, then the close unbinds the track 100 ms later
  };
  for (const Case c : {Case{true, true}, Case{false, false}, Case{false, true, true}}) {
    SCOPED_TRACE(c.closing);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      auto ch = rt::broadcast::channel<video_au::BaseAu>(4);
      PacedIngress ingress(std::move(ch.second));
      auto track =
          std::make_shared<platform::webrtc::media::StaticRtpTrack>(platform::webrtc::media::CodecParameters{});
      auto wire = std::make_shared<ClosingWire>();
      wire->track = track.get();
      wire->closing = c.closing;
      EXPECT_TRUE(track->bind({.info = {.mime_type = "video/H264", .ssrc = 5, .payload_type = 96}, .writer = wire}));
      LocalPumpDeps deps{.packetization = {.mtu = 1200, .codec = NativeCodec::H264},
                         .writer = std::make_shared<TrackRtpWriter>(track),
                         .target_bps = [] { return 2'000'000U; }};
      auto pump = LocalPump::create(std::move(deps), ingress).value();
      auto unit = h264_packets(rt::now(), 3);
      (void)ch.first.send(std::move(unit));
      auto unbind_later = [](std::shared_ptr<platform::webrtc::media::StaticRtpTrack> t) -> rt::Task<void> {
        co_await rt::sleep(100ms);
        t->unbind();
      };
      std::optional<rt::JoinHandle<void>> closing;
      if (c.unbound_after) closing.emplace(rt::spawn(unbind_later(track)));
      auto ended = co_await pump->run();
      EXPECT_EQ(ended.has_value(), c.ok) << (ended ? std::string() : ended.error());
      if (closing) co_await std::move(*closing);
      if (c.closing) EXPECT_EQ(wire->taken, 1u) << "the unit stopped at the refused write";
    }(c));
    platform::log::testing::reset_global();
    std::vector<std::string> loud;
    for (const auto& e : log->events()) {
      if (e.level == platform::log::Level::warn || e.level == platform::log::Level::error) loud.push_back(e.payload);
    }
    if (c.ok) {
      EXPECT_EQ(loud, std::vector<std::string>{});
      EXPECT_EQ(log->count("native RTP video pump ended with the session's media"), 1u);
    } else {
      ASSERT_EQ(loud.size(), 1u);
      EXPECT_TRUE(loud[0].starts_with("native RTP pump error before retained history drop")) << loud[0];
      EXPECT_NE(loud[0].find("The socket failed."), std::string::npos) << loud[0];
    }
  }
}

TEST(PumpIdentities, EachPumpDrawsItsOwnOwnerAndTheTraceNumberFirst) {
  PumpNumbers numbers;
  const auto a = draw_pump_identities(numbers, false);
  const auto b = draw_pump_identities(numbers, true);
  EXPECT_FALSE(a.wire_trace_pump);
  ASSERT_TRUE(b.wire_trace_pump);
  EXPECT_GT(*b.wire_trace_pump, a.repair_owner);
  EXPECT_EQ(b.repair_owner, *b.wire_trace_pump + 1);
  EXPECT_EQ(initial_rtx_sequence(1), 0x9E37);
  EXPECT_EQ(initial_rtx_sequence(2), static_cast<std::uint16_t>(2 * 0x9E37));
}

TEST(PumpState, AnAv1PumpOrAPumpWithAStartupClaimStartsWithDeltasClosed) {
  struct Case {
    NativeCodec codec;
    bool claim;
    bool open;
  };
  StartupHold hold;
  for (const Case c : {Case{NativeCodec::H264, false, true}, Case{NativeCodec::Hevc, false, true},
                       Case{NativeCodec::Av1, false, false}, Case{NativeCodec::H264, true, false}}) {
    PumpContext ctx{.codec = c.codec};
    PumpState state(ctx, rt::Instant{}, hold, 1'500'000, c.claim, 1);
    EXPECT_EQ(state.cadence.deltas_open(), c.open) << static_cast<int>(c.codec) << c.claim;
    EXPECT_EQ(state.last_pushed_bps, 1'500'000u);
    EXPECT_EQ(failure_boundary_text(state.failure_boundary), "service");
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump

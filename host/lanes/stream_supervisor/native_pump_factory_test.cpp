#include "host/lanes/stream_supervisor/native_pump_factory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/media/native_source_work/publication.h"
#include "host/media/native_source_work/testing/reserve.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace np = lane_pump::native_pump;
namespace nsw = native_source_work;

// Records each packet; with `stall`, never finishes a write.
struct PumpTrackStandIn final : np::NativeRtpWriter {
  bool stall = false;
  mutable std::vector<std::uint16_t> sequence_numbers;
  rt::Task<std::expected<void, np::PumpError>> write_packet(const platform::webrtc::rtp::Packet& p) const override {
    if (stall) co_await rt::sleep(std::chrono::hours(1));
    sequence_numbers.push_back(p.header.sequence_number);
    co_return std::expected<void, np::PumpError>{};
  }
};

video_au::BaseAu pump_key(std::uint32_t fid, rt::Instant at) {
  std::vector<std::uint8_t> b{0, 0, 0, 1, 0x65};
  b.resize(b.size() + 2500, 0x22);
  video_au::BaseAu u;
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = wire::KIND_KEY;
  u.fid = fid;
  u.sample_time = at;
  u.codec = "avc1.42e01f";
  return u;
}

// `u` published with 5,000 bytes of source work reserved from `work`.
video_au::BaseAu holding_work(video_au::BaseAu u, nsw::Work& work) {
  std::vector<nsw::Encoded> one;
  one.push_back(*nsw::encoded_payload_with_context(nsw::testing::reserve(work, 5000),
                                                   std::vector<std::uint8_t>(5000, 1), nullptr,
                                                   nsw::Instant(std::chrono::seconds(100))));
  u.source_work = std::make_shared<const nsw::Publication>(*nsw::Publication::make(std::move(one)));
  return u;
}

struct PumpRig {
  std::shared_ptr<PumpTrackStandIn> track = std::make_shared<PumpTrackStandIn>();
  std::shared_ptr<adaptive::NativeTxStats> stats = std::make_shared<adaptive::NativeTxStats>();
  std::shared_ptr<rt::watch::Sender<np::NativeLadderState>> ladder_tx;
  std::optional<rt::watch::Receiver<np::NativeLadderState>> ladder_rx;
  std::vector<std::string> forced;
  std::shared_ptr<StopSignal> stop = StopSignal::create();
  feedback::SharedLedger ledger = std::make_shared<feedback::LedgerCell>();
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);

  PumpRig() {
    auto [tx, rx] = rt::watch::channel(np::NativeLadderState{});
    ladder_tx = std::make_shared<rt::watch::Sender<np::NativeLadderState>>(std::move(tx));
    ladder_rx.emplace(std::move(rx));
  }
  NativePumpFactory factory(bool admission = false) {
    return NativePumpFactory({.writer = track,
                              .stats = stats,
                              .key_request = std::make_shared<std::atomic<bool>>(false),
                              .ladder_tx = ladder_tx,
                              .force_key = [this](std::string_view why) { forced.emplace_back(why); },
                              .source_admission = admission,
                              .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                              .first_sequence = 100});
  }
  // Two keys 33 ms apart, then the broadcast closes.
  void send_two_keys_and_close() {
    const auto t0 = rt::now();
    (void)ch.first.send(pump_key(1, t0));
    (void)ch.first.send(pump_key(2, t0 + 33ms));
    auto closing = std::move(ch.first);
  }
  rt::Task<Result> start(NativePumpFactory& f, std::optional<LaneOpenedSender> opened = std::nullopt) {
    auto locked = ledger->lock();
    return f.start(std::move(ch.second), stop, std::move(opened), ledger, locked.ledger);
  }
};

TEST(NativePumpFactory, RunsThePumpOverTheBroadcastUntilItCloses) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PumpRig rig;
    auto factory = rig.factory();
    auto [opened_tx, opened_rx] = rt::oneshot::channel<LaneOpened>();
    auto body = rig.start(factory, std::move(opened_tx));
    rig.send_two_keys_and_close();
    const Result ended = co_await std::move(body);
    EXPECT_TRUE(ended) << (ended ? "" : ended.error().text);
    auto opened = co_await std::move(opened_rx);
    EXPECT_TRUE(opened && *opened) << "the lane was reported opened";
    // Two units of 2,501 bytes: three packets each, numbered on from 100.
    EXPECT_EQ(rig.track->sequence_numbers, (std::vector<std::uint16_t>{100, 101, 102, 103, 104, 105}));
    EXPECT_EQ(rig.forced, std::vector<std::string>{"native-pump-start"});
    EXPECT_EQ(rig.ladder_rx->borrow_and_update()->rung_kbps, 1500u) << "2 Mbit/s start rate";
  }());
}

// A session whose ladder is not a watch of the pump's (the session's own
// ladder) gets the summary through its sink: the start rate at set-up, then
// each new target as units are written, and nothing while nobody reads it.
TEST(NativePumpFactory, ThePumpPublishesItsLadderThroughTheSessionsSink) {
  struct Sink final : np::LadderSink {
    bool heard = true;
    std::vector<std::uint32_t> kbps;
    // The controller moves the target once the start rate is published.
    std::function<void()> first_published;
    bool listened() const override { return heard; }
    void publish(const np::NativeLadderState& s) override {
      kbps.push_back(s.rung_kbps);
      if (kbps.size() == 1 && first_published) first_published();
    }
  };
  for (const bool heard : {true, false}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([heard]() -> rt::Task<void> {
      PumpRig rig;
      auto sink = std::make_shared<Sink>();
      sink->heard = heard;
      sink->first_published = [stats = rig.stats] { stats->set_target_bps(9'500'000); };
      NativePumpFactory factory({.writer = rig.track,
                                 .stats = rig.stats,
                                 .key_request = std::make_shared<std::atomic<bool>>(false),
                                 .ladder_sink = sink,
                                 .first_sequence = 100});
      auto body = rig.start(factory);
      rig.send_two_keys_and_close();
      const Result ended = co_await std::move(body);
      EXPECT_TRUE(ended) << (ended ? "" : ended.error().text);
      if (heard) {
        EXPECT_EQ(sink->kbps, (std::vector<std::uint32_t>{1500, 9000})) << "start rate, then the new target";
      } else {
        EXPECT_TRUE(sink->kbps.empty());
      }
    }());
  }
}

// The pump runs under the session's recovery watch: a watch whose owner
// was replaced (a receipt of a gone owner could not take it) ends it
// before a unit goes out, with the watch's reason.
TEST(NativePumpFactory, ThePumpRunsUnderTheSessionsRecoveryWatch) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PumpRig rig;
    std::optional<recovery_publication::NativeReceipt> orphan;
    {
      const auto owner = recovery_publication::Owner::make();
      orphan = owner.claim_native_with_source(1, 1'000, 15'000'000, {});
    }
    native_recovery::Watch watch;
    EXPECT_FALSE(watch.install(*orphan, nullptr, rt::now()));
    NativePumpFactory factory({.writer = rig.track,
                               .stats = rig.stats,
                               .key_request = std::make_shared<std::atomic<bool>>(false),
                               .ladder_tx = rig.ladder_tx,
                               .recovery_watch = watch});
    (void)rig.ch.first.send(pump_key(1, rt::now()));
    auto body = rig.start(factory);
    const Result ended = co_await std::move(body);
    EXPECT_EQ(ended ? std::string() : ended.error().text,
              "native RTP pump failed: native recovery owner replaced before prior source retirement");
    EXPECT_TRUE(rig.track->sequence_numbers.empty());
  }());
}

// With TAVRIC_NATIVE_FIRST_KEY_WIRE_TRACE=1 an HEVC session's pump draws
// its trace number before its owner number and traces its first key on the
// wire, naming the host process; an H.264 session's pump traces nothing.
TEST(NativePumpFactory, AnHevcPumpTracesItsFirstKeyWithTheWireTraceSwitch) {
  platform::env::Switch<bool>::ScopedOverride on(np::kFirstKeyWireTraceSwitch, true);
  for (const auto codec :
       {lane_pump::native_payload::NativeCodec::Hevc, lane_pump::native_payload::NativeCodec::H264}) {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](lane_pump::native_payload::NativeCodec codec) -> rt::Task<void> {
      PumpRig rig;
      NativePumpFactory factory({.writer = rig.track,
                                 .codec = codec,
                                 .stats = rig.stats,
                                 .key_request = std::make_shared<std::atomic<bool>>(false),
                                 .ladder_tx = rig.ladder_tx});
      auto unit = pump_key(1, rt::now());
      if (codec == lane_pump::native_payload::NativeCodec::Hevc) {
        std::vector<std::uint8_t> b{0, 0, 0, 1, 19 << 1, 0x01};
        b.resize(b.size() + 2500, 0x22);
        unit.data = media_core::frame::SharedBytes(std::move(b));
        unit.codec = "hvc1.1.6.L93.B0";
      }
      (void)rig.ch.first.send(std::move(unit));
      { auto closing = std::move(rig.ch.first); }
      auto body = rig.start(factory);
      const Result ended = co_await std::move(body);
      EXPECT_TRUE(ended) << (ended ? "" : ended.error().text);
      EXPECT_FALSE(rig.track->sequence_numbers.empty());
    }(codec));
    platform::log::testing::reset_global();
    std::vector<std::string> traced;
    for (const auto& l : log->lines()) {
      if (l.starts_with("native first-key wire trace")) traced.push_back(l);
    }
    if (codec != lane_pump::native_payload::NativeCodec::Hevc) {
      EXPECT_TRUE(traced.empty()) << traced.front();
      continue;
    }
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_TRUE(traced[0].starts_with("native first-key wire trace begin")) << traced[0];
    EXPECT_TRUE(traced[1].starts_with("native first-key wire trace complete")) << traced[1];
    for (const auto& l : traced) {
      EXPECT_NE(l.find(" pump=1 "), std::string::npos) << l;
      EXPECT_NE(l.find(" pid=" + std::to_string(::getpid()) + " "), std::string::npos) << l;
    }
  }
}

struct RtxStandIn final : platform::webrtc::media::RtpWriter {
  std::vector<platform::webrtc::rtp::Packet> written;
  rt::Task<platform::webrtc::Result<std::size_t>> write(platform::webrtc::rtp::Packet packet) override {
    written.push_back(packet);
    co_return packet.marshal_size();
  }
};

// A locally paced pump over the rig whose session's RTX stream (SSRC 0x5151,
// payload type 97) writes to `rtx`.
NativePumpFactory rtx_pump_factory(PumpRig& rig, std::shared_ptr<RtxStandIn> rtx) {
  auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
  slot->set({.writer = std::move(rtx), .ssrc = 0x5151, .media_ssrc = 0, .payload_type = 97});
  return NativePumpFactory({.writer = rig.track,
                            .stats = rig.stats,
                            .key_request = std::make_shared<std::atomic<bool>>(false),
                            .ladder_tx = rig.ladder_tx,
                            .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                            .rtx = slot});
}

// The probe window the session's rate controller publishes in the send book
// is the pump's: a locally paced session fills it with padding on the
// session's RTX stream while it lasts, and nothing once it is withdrawn.
TEST(NativePumpFactory, FillsTheProbeWindowTheSendBookHoldsOnTheSessionsRtxStream) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PumpRig rig;
    auto rtx = std::make_shared<RtxStandIn>();
    auto factory = rtx_pump_factory(rig, rtx);
    const auto t0 = rt::now();
    // 100 ms at 500 kbit/s: 319-byte padding packets every 5.104 ms.
    rig.stats->send_book()->lock().book.set_probe_window(t0, t0 + 100ms, 4, 500'000);
    auto body = rig.start(factory);
    auto feed = [](PumpRig& rig, rt::Instant t0) -> rt::Task<void> {
      co_await rt::sleep(150ms);
      const auto filled = rig.stats->send_book()->lock().book.probe_window();
      EXPECT_TRUE(filled && filled->id == 4) << "a window that ran its length is not cleared by the pump";
      // A second window, withdrawn before it starts: nothing is filled.
      rig.stats->send_book()->lock().book.set_probe_window(t0 + 200ms, t0 + 300ms, 5, 500'000);
      (void)rig.ch.first.send(pump_key(1, rt::now()));
      co_await rt::sleep(20ms);
      rig.stats->send_book()->lock().book.clear_probe_window_if(4);
      EXPECT_TRUE(rig.stats->send_book()->lock().book.probe_window()) << "only the window named is cleared";
      rig.stats->send_book()->lock().book.clear_probe_window_if(5);
      (void)rig.ch.first.send(pump_key(2, rt::now()));
      co_await rt::sleep(300ms);
      auto closing = std::move(rig.ch.first);
    };
    auto feeding = rt::spawn(feed(rig, t0));
    const Result ended = co_await std::move(body);
    co_await std::move(feeding);
    EXPECT_TRUE(ended) << (ended ? "" : ended.error().text);
    // The window's 19 pads, and the RTX copy of the pump's first packet
    // right after it (the first key's, in the second window's time).
    EXPECT_EQ(rtx->written.size(), 20u);
    std::size_t pads = 0;
    for (const auto& p : rtx->written) {
      EXPECT_EQ(p.header.ssrc, 0x5151u);
      EXPECT_EQ(p.header.payload_type, 97);
      pads += p.padding_size == 255 ? 1 : 0;
    }
    EXPECT_EQ(pads, 19u);
    EXPECT_EQ(rig.track->sequence_numbers.size(), 8u) << "the video still went, each key with its tail pad";
  }());
}

// A window the session's rate controller publishes while the pump sleeps
// (no unit coming) is filled once the send statistics ring.
TEST(NativePumpFactory, TheSendStatisticsWakeASleepingPumpForAWindowPublishedLater) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PumpRig rig;
    auto rtx = std::make_shared<RtxStandIn>();
    auto factory = rtx_pump_factory(rig, rtx);
    auto body = rig.start(factory);
    auto publish = [](PumpRig& rig) -> rt::Task<void> {
      co_await rt::sleep(50ms);
      const auto t = rt::now();
      rig.stats->send_book()->lock().book.set_probe_window(t, t + 100ms, 4, 500'000);
      rig.stats->notify_send_stats();
      co_await rt::sleep(200ms);
      auto closing = std::move(rig.ch.first);
    };
    auto publishing = rt::spawn(publish(rig));
    const Result ended = co_await std::move(body);
    co_await std::move(publishing);
    EXPECT_TRUE(ended) << (ended ? "" : ended.error().text);
    // 319-byte padding packets every 5.104 ms over the window's 100 ms.
    EXPECT_EQ(rtx->written.size(), 19u);
  }());
}

// The running host's pump mirrors to the process's tap (TAVRIC_RTP_TAP) when
// its session names none: each written original, once, as one datagram.
TEST(NativePumpFactory, WrittenOriginalsGoToTheProcessTap) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::shared_ptr<const np::RtpTap> tap = np::RtpTap::from_text("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_NE(tap, nullptr);
  const platform::env::Switch<std::shared_ptr<const np::RtpTap>>::ScopedOverride on(np::kRtpTapSwitch, tap);
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PumpRig rig;
    auto factory = rig.factory();
    auto body = rig.start(factory);
    (void)rig.ch.first.send(pump_key(1, rt::now()));
    { auto closing = std::move(rig.ch.first); }
    const Result ended = co_await std::move(body);
    EXPECT_TRUE(ended) << (ended ? "" : ended.error().text);
    EXPECT_EQ(rig.track->sequence_numbers, (std::vector<std::uint16_t>{100, 101, 102}));
  }());
  std::vector<std::uint16_t> mirrored;
  std::uint8_t buf[2048];
  for (ssize_t n; (n = ::recv(rx, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
    ASSERT_GE(n, 12);
    EXPECT_EQ(buf[0] >> 6, 2) << "an RTP packet";
    mirrored.push_back(static_cast<std::uint16_t>(buf[2] << 8 | buf[3]));
  }
  ::close(rx);
  EXPECT_EQ(mirrored, (std::vector<std::uint16_t>{100, 101, 102}));
}

// A stop in the middle of a write drops the pump: the unit it was sending
// and the one still queued give their source-work bytes back.
TEST(NativePumpFactory, AStopMidSendDropsThePumpAndItsSourceWork) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PumpRig rig;
    nsw::Work work;
    EXPECT_TRUE(rig.stats->set_source_work(work));
    rig.track->stall = true;
    auto factory = rig.factory(true);
    auto published = [&work](std::uint32_t fid) { return holding_work(pump_key(fid, rt::now() + fid * 1ms), work); };
    (void)rig.ch.first.send(published(1));
    (void)rig.ch.first.send(published(2));
    EXPECT_EQ(work.snapshot().total, 10'000u);
    auto running = rt::spawn(rig.start(factory));
    co_await rt::sleep(50ms);
    EXPECT_TRUE(rig.track->sequence_numbers.empty()) << "the first write is still pending";
    rig.stop->trigger();
    const auto ended = co_await std::move(running);
    EXPECT_TRUE(ended && *ended);
    EXPECT_EQ(work.snapshot().total, 0u) << "every byte went back with the pump";
  }());
}

// The pump holds the session's presentation ledger: each unit it wrote
// whole is recorded, the unit being written is open, and a stop mid-send
// drops the pump, whose hold disables the ledger (nothing retained, the
// receipt protocol withdrawn) while its source work goes back with it.
TEST(NativePumpFactory, AStopMidSendReleasesThePresentationLedgerAndTheSourceWork) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PumpRig rig;
    nsw::Work work;
    EXPECT_TRUE(rig.stats->set_source_work(work));
    auto ledger = std::make_shared<native_present::NativePresentation>();
    native_recovery::Watch watch;
    NativePumpFactory factory({.writer = rig.track,
                               .stats = rig.stats,
                               .key_request = std::make_shared<std::atomic<bool>>(false),
                               .ladder_tx = rig.ladder_tx,
                               .recovery_watch = watch,
                               .presentation = ledger});
    (void)rig.ch.first.send(pump_key(1, rt::now()));
    auto running = rt::spawn(rig.start(factory));
    co_await rt::sleep(50ms);
    const auto first = ledger->summary();
    EXPECT_TRUE(first.pump_started && !first.disabled);
    EXPECT_EQ(first.completed, 1u) << "the first key went out whole";
    EXPECT_EQ(first.retained, 1u);
    EXPECT_FALSE(first.sending_ts);
    rig.track->stall = true;
    (void)rig.ch.first.send(holding_work(pump_key(2, rt::now()), work));
    co_await rt::sleep(50ms);
    EXPECT_TRUE(ledger->summary().sending_ts) << "the second unit is being written";
    rig.stop->trigger();
    const auto ended = co_await std::move(running);
    EXPECT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().text : "");
    const auto after = ledger->summary();
    EXPECT_TRUE(after.disabled) << "the pump's hold let the ledger go";
    EXPECT_EQ(after.retained, 0u);
    EXPECT_FALSE(after.sending_ts);
    EXPECT_TRUE(ledger->protocol()->retired());
    EXPECT_EQ(work.snapshot().total, 0u) << "every byte went back with the pump";
    EXPECT_FALSE(watch.replaced()) << "the watch saw nothing wrong";
  }());
}

// A second pump of the session finds the ledger already held: the ledger
// is disabled for good (its receipts can no longer be trusted) and the
// second pump records nothing.
TEST(NativePumpFactory, ASecondPumpOfTheSessionDisablesTheLedger) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto ledger = std::make_shared<native_present::NativePresentation>();
    EXPECT_TRUE(ledger->begin_pump(0)) << "an earlier pump";
    PumpRig rig;
    NativePumpFactory factory({.writer = rig.track,
                               .stats = rig.stats,
                               .key_request = std::make_shared<std::atomic<bool>>(false),
                               .ladder_tx = rig.ladder_tx,
                               .presentation = ledger});
    (void)rig.ch.first.send(pump_key(1, rt::now()));
    { auto closing = std::move(rig.ch.first); }
    const Result ended = co_await rig.start(factory);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(rig.track->sequence_numbers.empty()) << "the unit still goes out";
    EXPECT_TRUE(ledger->summary().disabled);
    EXPECT_EQ(ledger->summary().completed, 0u);
  }());
}

// The session's ledger is what the pump's tail sentinel reads: the first
// key's pad goes again a second later while the ledger has no receipt for
// the key and the primary chain's source is the one it went out on.
TEST(NativePumpFactory, TheFirstKeysSentinelAsksTheSessionsLedgerAndChain) {
  const platform::env::Switch<bool>::ScopedOverride on(lane_pump::native_wire::kFirstKeyTailSentinel, true);
  using Identity = lane_pump::native_presentation::SourceIdentity;
  struct Case {
    const char* what;
    bool presented;
    Identity later_source;
    std::vector<std::uint16_t> numbers;
  };
  const Identity display{.kind = Identity::Kind::Display, .id = 3};
  const std::vector<Case> cases{
      {"no receipt", false, display, {100, 101, 102, 103, 104}},
      {"the viewer presented the key", true, display, {100, 101, 102, 103}},
      {"the chain's source changed", false, Identity{.kind = Identity::Kind::Window, .id = 3}, {100, 101, 102, 103}},
  };
  for (const auto& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c, Identity display) -> rt::Task<void> {
      SCOPED_TRACE(c.what);
      PumpRig rig;
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      slot->set({.writer = std::make_shared<RtxStandIn>(), .ssrc = 0x5151, .media_ssrc = 0, .payload_type = 97});
      auto ledger = std::make_shared<native_present::NativePresentation>();
      auto source = std::make_shared<Identity>(display);
      NativePumpFactory factory({.writer = rig.track,
                                 .stats = rig.stats,
                                 .key_request = std::make_shared<std::atomic<bool>>(false),
                                 .ladder_tx = rig.ladder_tx,
                                 .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                                 .first_sequence = 100,
                                 .gate_admits = [] { return true; },
                                 .rtx = slot,
                                 .presentation = ledger,
                                 .chain_source = [source] { return *source; },
                                 .chain_src_gen = [] { return std::uint64_t{0}; }});
      (void)rig.ch.first.send(pump_key(1, rt::now()));
      auto running = rt::spawn(rig.start(factory));
      co_await rt::sleep(50ms);
      const auto sent = ledger->summary();
      EXPECT_EQ(sent.completed, 1u) << "the key is in the ledger";
      if (c.presented && sent.oldest_rtp_ts) {
        EXPECT_TRUE(ledger->presented(*sent.oldest_rtp_ts, rt::now())) << "the viewer's receipt";
      }
      *source = c.later_source;
      co_await rt::sleep(1500ms);
      { auto closing = std::move(rig.ch.first); }
      const auto ended = co_await std::move(running);
      EXPECT_TRUE(ended && *ended);
      EXPECT_EQ(rig.track->sequence_numbers, c.numbers);
    }(c, display));
  }
}

// Hands every original to the session's controller at once, keeping each
// packet.
struct ReleaseStandIn final : np::OriginalRelease {
  std::vector<platform::webrtc::rtp::Packet> written;
  bool active() const override { return true; }
  rt::Task<std::expected<np::OriginalReceipt, np::PumpError>> write_original(
      np::OriginalScope scope, const platform::webrtc::rtp::Packet& packet) override {
    scope.work.reset();
    written.push_back(packet);
    co_return np::OriginalReceipt(np::OriginalWritten{packet});
  }
};

video_au::BaseAu pump_delta(std::uint32_t fid, rt::Instant at) {
  auto u = pump_key(fid, at);
  std::vector<std::uint8_t> b{0, 0, 0, 1, 0x41};
  b.resize(b.size() + 600, 0x22);
  u.data = media_core::frame::SharedBytes(std::move(b));
  u.kind = wire::KIND_DELTA;
  return u;
}

// Quiet repair in a session: with the controller pacing, the session's
// ledger, its gate and source admission, the last unit before a pause goes
// again as RTX until the ledger has the viewer's receipt for it.
TEST(NativePumpFactory, QuietRepairResendsTheLastUnitUntilTheSessionsLedgerHasItsReceipt) {
  const platform::env::Switch<bool>::ScopedOverride on(lane_pump::native_quiet_pump::kQuietRepair, true);
  for (const bool shown : {false, true}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](bool shown) -> rt::Task<void> {
      SCOPED_TRACE(shown ? "receipt" : "no receipt");
      PumpRig rig;
      auto rtx = std::make_shared<RtxStandIn>();
      auto slot = std::make_shared<native_rtp_feedback::RtxSlot>();
      slot->set({.writer = rtx, .ssrc = 0x5151, .media_ssrc = 0, .payload_type = 97});
      auto [nack_tx, nack_rx] = native_nack_inbox::channel();
      auto release = std::make_shared<ReleaseStandIn>();
      auto ledger = std::make_shared<native_present::NativePresentation>();
      NativePumpFactory factory({.writer = rig.track,
                                 .stats = rig.stats,
                                 .key_request = std::make_shared<std::atomic<bool>>(false),
                                 .ladder_tx = rig.ladder_tx,
                                 .request_keyframe = [](np::KeyReason) { return false; },
                                 .source_admission = true,
                                 .overhead = {.media_header = 20, .third = 16, .fourth = 28},
                                 .first_sequence = 100,
                                 .gate_admits = [] { return true; },
                                 .release = release,
                                 .nacks = std::make_shared<native_nack_inbox::Receiver>(std::move(nack_rx)),
                                 .rtx = slot,
                                 .presentation = ledger,
                                 .chain_source = []() { return lane_pump::native_presentation::SourceIdentity{}; },
                                 .chain_src_gen = [] { return std::uint64_t{0}; },
                                 .gate_observes_recovery = [] { return true; }});
      auto running = rt::spawn(rig.start(factory));
      // A key and 39 deltas 10 ms apart earn the copy credit of two copies.
      const auto t0 = rt::now();
      (void)rig.ch.first.send(pump_key(1, t0));
      for (std::uint32_t i = 1; i < 40; ++i) {
        co_await rt::sleep_until(t0 + i * 10ms);
        (void)rig.ch.first.send(pump_delta(i + 1, rt::now()));
      }
      co_await rt::sleep(20ms);
      const auto last = release->written.empty() ? platform::webrtc::rtp::Packet{} : release->written.back();
      if (shown) EXPECT_TRUE(ledger->presented(last.header.timestamp, rt::now())) << "the viewer's receipt";
      co_await rt::sleep_until(t0 + 1500ms);
      { auto closing = std::move(rig.ch.first); }
      const auto ended = co_await std::move(running);
      EXPECT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().text : "");
      // First of all the RTX copy of the pump's first packet, right after it.
      if (rtx->written.empty() || rtx->written.front().payload_view().size() < 2) {
        ADD_FAILURE() << "the pump's first packet is copied on the RTX stream";
        co_return;
      }
      const auto first = rtx->written.front().payload_view();
      EXPECT_EQ((first[0] << 8) | first[1], 100) << "the pump's first packet";
      rtx->written.erase(rtx->written.begin());
      if (shown) {
        EXPECT_TRUE(rtx->written.empty()) << "nothing resent once the viewer showed it";
        co_return;
      }
      EXPECT_EQ(rtx->written.size(), 2u) << "two copies, 250 ms apart";
      for (const auto& p : rtx->written) {
        const auto payload = p.payload_view();
        if (payload.size() < 2) {
          ADD_FAILURE() << "an RTX copy carries the original's number";
          continue;
        }
        EXPECT_EQ((payload[0] << 8) | payload[1], last.header.sequence_number) << "the last unit's last packet";
      }
    }(shown));
  }
}

// Each pump registers its keys in the session's start-up key repair record
// and finishes its own when it is dropped: a stop while the start-up key is
// being written leaves the record with no key; another pump's key stays.
TEST(NativePumpFactory, AStopMidSendFinishesThePumpsOwnStartupKeyOnly) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> earlier_pump;
  };
  for (const Case& c : {Case{"its own key", std::nullopt}, Case{"another pump's key", 999}}) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      SCOPED_TRACE(c.what);
      PumpRig rig;
      auto record = std::make_shared<lane_pump::native_startup_repair::SharedStartupRepair>();
      if (c.earlier_pump) record->record.register_startup(*c.earlier_pump, 0, 7, 1234, {});
      rig.track->stall = true;
      NativePumpFactory factory({.writer = rig.track,
                                 .stats = rig.stats,
                                 .key_request = std::make_shared<std::atomic<bool>>(false),
                                 .ladder_tx = rig.ladder_tx,
                                 .startup_repair = record});
      (void)rig.ch.first.send(pump_key(1, rt::now()));
      auto running = rt::spawn(rig.start(factory));
      co_await rt::sleep(50ms);
      {
        const std::lock_guard lock(record->mutex);
        const auto& key = record->record.key();
        EXPECT_TRUE(key && !record->record.finished()) << "a key is being delivered";
        if (key) EXPECT_EQ(key->frame_id, c.earlier_pump ? 7u : 1u);
      }
      rig.stop->trigger();
      const auto ended = co_await std::move(running);
      EXPECT_TRUE(ended && *ended);
      const std::lock_guard lock(record->mutex);
      if (c.earlier_pump) {
        EXPECT_TRUE(record->record.key() && record->record.key()->pump_token == 999u);
        EXPECT_FALSE(record->record.finished());
      } else {
        EXPECT_FALSE(record->record.key()) << "the dropped pump's key is gone";
        EXPECT_TRUE(record->record.finished());
      }
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::stream_supervisor

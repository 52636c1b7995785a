#include "host/lanes/lane_pump/native_repair/native_repair_service.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_repair_service {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using native_nack_inbox::TimedNack;

// gtest's ASSERT_* returns, which a coroutine cannot.
#define REPAIR_REQUIRE(cond) \
  do {                       \
    EXPECT_TRUE(cond);       \
    if (!(cond)) co_return;  \
  } while (0)

constexpr std::uint32_t kMediaSsrc = 0x1111, kRtxSsrc = 0x2222;
constexpr std::uint8_t kRtxPt = 113;

class RecordingWriter final : public platform::webrtc::media::RtpWriter {
 public:
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    written.push_back(packet);
    co_return packet.marshal_size() + 16;
  }
  std::vector<rtp::Packet> written;
};

rtp::Packet original(std::uint16_t seq, std::size_t payload = 1200) {
  rtp::Packet p;
  p.header = {
      .marker = seq % 2 == 0, .payload_type = 112, .sequence_number = seq, .timestamp = 3000, .ssrc = kMediaSsrc};
  p.payload = rtp::share(rtp::Bytes(payload, 0x5A));
  return p;
}

// One pump's repair path over a fake RTX stream, on virtual time.
struct Rig {
  std::shared_ptr<RecordingWriter> rtx_writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<native_rtp_feedback::RtxSlot> slot = std::make_shared<native_rtp_feedback::RtxSlot>();
  std::shared_ptr<native_rtp_feedback::SendBookCell> book = std::make_shared<native_rtp_feedback::SendBookCell>();
  std::vector<rtp::Packet> media_writes;
  bool game = false;
  bool admits = true;
  bool unit_waiting = false;
  rt::Duration pace_each = rt::Duration::zero();
  int turns = 0;
  // The originals reported served for a NACK, and when.
  std::vector<std::pair<rtp::Packet, rt::Instant>> served;
  native_repair_history::NativeRepairHistory history{true, nullptr, std::nullopt};
  std::unique_ptr<NativeRepairService> service;

  Rig() {
    slot->set({.writer = rtx_writer, .ssrc = kRtxSsrc, .media_ssrc = kMediaSsrc, .payload_type = kRtxPt});
    ServicePorts ports{
        .send_book = book,
        .rtx = slot,
        .overhead = {.media = 12, .rtx = 0, .third = 16, .fourth = 28},
        .pace = [this](std::uint64_t) -> rt::Task<void> {
          if (pace_each > rt::Duration::zero()) co_await rt::sleep(pace_each);
        },
        .write_media = [this](const rtp::Packet& p) -> rt::Task<WriteOutcome> {
          media_writes.push_back(p);
          co_return p.marshal_size();
        },
        .gate_admits = [this] { return admits; },
        .game_mode = [this] { return game; },
        .nack_served = [this](const rtp::Packet& p, rt::Instant at) { served.emplace_back(p, at); },
        .source_waiting = [this] { return unit_waiting; },
        .wire_turn = [this]() -> rt::Task<std::expected<WireTurn, std::string>> {
          ++turns;
          co_return std::make_shared<int>(0);
        },
    };
    service = std::make_unique<NativeRepairService>(std::move(ports), history, 0x99);
  }
  void written(std::uint16_t seq, std::size_t payload = 1200) {
    service->record_original(original(seq, payload), rt::now(), 1);
    history.obligations.accrue_copy_credit(payload + 56);
  }
  void nack(std::initializer_list<std::uint16_t> seqs) {
    std::vector<TimedNack> batch;
    for (auto s : seqs) batch.push_back({.first_nacked_at = rt::now(), .seq = s, .last_nacked_at = rt::now()});
    service->retain(batch, false, std::nullopt);
  }
  rt::Task<bool> serve(std::size_t budget = kRepairBurst) {
    auto r = co_await service->serve(kRepairTurn, budget, nullptr);
    EXPECT_TRUE(r);
    co_return r.value_or(false);
  }
};

TEST(NativeRepairService, ANackedOriginalGoesBackAsRtxOnTheNegotiatedStream) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.written(0x1234);
    rig.nack({0x1234});
    EXPECT_TRUE(co_await rig.serve());
    REPAIR_REQUIRE((rig.rtx_writer->written.size()) == (1u));
    const auto& rtx = rig.rtx_writer->written[0];
    EXPECT_EQ(rtx.header.ssrc, kRtxSsrc);
    EXPECT_EQ(rtx.header.payload_type, kRtxPt);
    EXPECT_EQ(rtx.payload_view()[0], 0x12);
    EXPECT_EQ(rtx.payload_view()[1], 0x34);
    EXPECT_EQ(rtx.payload_view().size(), 1202u);
    EXPECT_EQ(rig.service->counters().resent, 1u);
    EXPECT_EQ(rig.turns, 1) << "the write took the session's wire turn";
    // Wire: payload + 16 + 28 + the media header (no RTX header known) + 2.
    EXPECT_EQ(rig.service->counters().repair_bytes, 1200u + 16 + 28 + 12 + 2);
    // The attempt is on the obligation, the number no longer pending.
    EXPECT_EQ(rig.history.obligations.find(0x1234)->current->attempt, 1u);
    EXPECT_TRUE(rig.service->pending().empty());
    // Never retained: counted as a miss, nothing written.
    rig.nack({7});
    co_await rig.serve();
    EXPECT_EQ(rig.service->counters().resend_miss, 1u);
    EXPECT_EQ(rig.rtx_writer->written.size(), 1u);
  }());
}

// Ten virtual minutes at 2 % loss: far more repairs than any table holds,
// and every one of them written; the history, obligations and coalescing
// times stay within their bounds.
TEST(NativeRepairService, TenMinutesAtTwoPercentLossStayWithinEveryBound) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    std::uint16_t seq = 0;
    std::uint64_t nacked = 0;
    for (int unit = 0; unit < 30'000; ++unit) {  // 50 units a second
      for (int i = 0; i < 7; ++i) {
        rig.written(seq, 200);
        if (seq % 50 == 7) {
          rig.nack({seq});
          ++nacked;
        }
        ++seq;
      }
      EXPECT_TRUE(co_await rig.serve());
      co_await rt::sleep(20ms);
    }
    EXPECT_GT(nacked, 4096u);
    EXPECT_EQ(rig.service->counters().resent, nacked);
    EXPECT_EQ(rig.rtx_writer->written.size(), nacked);
    EXPECT_LE(rig.history.size(), native_repair_history::kHistoryLimit);
    EXPECT_LE(rig.history.obligations.size(), native_repair_obligation::kObligationLimit);
    EXPECT_LE(rig.service->resend_times().size(), kResendTimesLimit);
  }());
}

// With a measured round trip the guard is that round trip: a NACK repeated
// after it means the repair itself was lost, and is answered at once.
TEST(NativeRepairService, ANumberNackedAgainAfterOneRoundTripIsRepairedAgain) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.book->lock().book.repair_rtt.sample(rt::now(), rt::now() - 40ms);
    rig.written(40);
    rig.nack({40});
    co_await rig.serve();
    co_await rt::sleep(30ms);
    rig.nack({40});
    co_await rig.serve();
    EXPECT_EQ(rig.service->counters().resend_dup, 1u) << "inside the round trip: still in flight";
    EXPECT_EQ(rig.rtx_writer->written.size(), 1u);
    co_await rt::sleep(12ms);
    rig.nack({40});
    co_await rig.serve();
    EXPECT_EQ(rig.rtx_writer->written.size(), 2u) << "a round trip on, the lost repair is sent again";
  }());
  // The window's bounds: the floor on a fast link, the cap on a slow one, the cap while nothing is measured.
  using native_fec::RepairRttSnapshot;
  EXPECT_EQ(coalesce_window(RepairRttSnapshot{}), kCoalesce);
  EXPECT_EQ(coalesce_window(RepairRttSnapshot{.rtt = 1ms}), kCoalesceFloor);
  EXPECT_EQ(coalesce_window(RepairRttSnapshot{.rtt = 40ms}), 40ms);
  EXPECT_EQ(coalesce_window(RepairRttSnapshot{.rtt = 900ms}), kCoalesce);
}

TEST(NativeRepairService, ANumberNackedAgainWithin250msIsCoalesced) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.written(40);
    rig.nack({40});
    co_await rig.serve();
    co_await rt::sleep(100ms);
    rig.nack({40});
    co_await rig.serve();
    EXPECT_EQ(rig.service->counters().resend_dup, 1u);
    EXPECT_EQ(rig.rtx_writer->written.size(), 1u);
    co_await rt::sleep(150ms);  // 250 ms after the write
    rig.nack({40});
    co_await rig.serve();
    EXPECT_EQ(rig.rtx_writer->written.size(), 2u);
    EXPECT_EQ(rig.history.obligations.find(40)->current->attempt, 2u);
  }());
}

// What the pump notes against its key: each original served for a NACK,
// once per write, never a miss or a NACK coalesced into an earlier repair.
TEST(NativeRepairService, OnlyAnOriginalServedForANackIsReported) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.written(40);
    rig.written(41);
    co_await rt::sleep(10ms);
    const auto first = rt::now();
    rig.nack({40, 7});
    co_await rig.serve();
    REPAIR_REQUIRE((rig.served.size()) == (1u));
    EXPECT_EQ(rig.served[0].first.header.sequence_number, 40);
    EXPECT_EQ(rig.served[0].first.header.timestamp, 3000u);
    EXPECT_EQ(rig.served[0].first.header.ssrc, kMediaSsrc) << "the original's numbers, not the RTX packet's";
    EXPECT_EQ(rig.served[0].second, first);
    co_await rt::sleep(100ms);
    rig.nack({40});
    co_await rig.serve();
    EXPECT_EQ(rig.served.size(), 1u) << "coalesced into the first repair";
    rig.game = true;
    rig.nack({41});
    co_await rig.serve();
    REPAIR_REQUIRE((rig.served.size()) == (2u));
    EXPECT_EQ(rig.served[1].first.header.sequence_number, 41) << "resent on the media stream in game mode";
  }());
}

TEST(NativeRepairService, ThePassKeepsToItsBudgetsLowestNumberFirst) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    {
      Rig rig;
      for (std::uint16_t s : {5, 6, 7}) rig.written(s);
      rig.nack({7, 5, 6});
      co_await rig.serve(1);
      REPAIR_REQUIRE((rig.rtx_writer->written.size()) == (1u));
      EXPECT_EQ(rig.rtx_writer->written[0].payload_view()[1], 5);
      EXPECT_EQ(rig.service->pending(), (std::set<std::uint16_t>{6, 7}));
    }
    {
      // 10 ms of pacing each: the 25 ms budget ends the pass after three.
      Rig rig;
      rig.pace_each = 10ms;
      for (std::uint16_t s = 0; s < 10; ++s) rig.written(s);
      rig.nack({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
      const auto t0 = rt::now();
      co_await rig.serve(32);
      EXPECT_EQ(rig.rtx_writer->written.size(), 3u);
      EXPECT_EQ(rig.service->pending().size(), 7u);
      EXPECT_EQ(rt::now() - t0, 30ms);
    }
    {
      // Numeric order, not serial order: 3 before 65535.
      Rig rig;
      rig.written(65535);
      rig.written(3);
      rig.nack({65535, 3});
      co_await rig.serve(1);
      REPAIR_REQUIRE((rig.rtx_writer->written.size()) == (1u));
      EXPECT_EQ(rig.rtx_writer->written[0].payload_view()[1], 3);
    }
  }());
}

TEST(NativeRepairService, GameModeResendsTheOriginalOnTheMediaStream) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.game = true;
    rig.written(11);
    rig.nack({11});
    co_await rig.serve();
    EXPECT_TRUE(rig.rtx_writer->written.empty());
    REPAIR_REQUIRE((rig.media_writes.size()) == (1u));
    EXPECT_EQ(rig.media_writes[0].header.ssrc, kMediaSsrc);
    EXPECT_EQ(rig.media_writes[0].header.sequence_number, 11);
    EXPECT_FALSE(rig.history.obligations.find(11)->current);
  }());
}

TEST(NativeRepairService, AStaleNackAsksForAKeyInsteadOfARepair) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.written(1);
    rig.written(2);
    co_await rt::sleep(1001ms);
    rig.nack({1, 2});
    int keys = 0;
    const KeyGate gate{.keyframe_pending = [] { return false; }, .request_stale_key = [&] { return ++keys, true; }};
    auto r = co_await rig.service->serve(kRepairTurn, kRepairBurst, &gate);
    EXPECT_TRUE(r && *r);
    EXPECT_EQ(keys, 1);
    EXPECT_TRUE(rig.rtx_writer->written.empty());
    EXPECT_EQ(rig.service->counters().stale, 2u);
  }());
}

// A receiver sees a lost packet only once a later number reaches it. The
// last packet of the unit before a pause is NACKed when the next unit shows
// the gap, seconds after its own write: it is repaired then, not left to a
// key (a viewer whose jitter buffer waits for it would show nothing after
// it). A packet whose loss showed at once still goes stale by its own age,
// and one NACKed a bound after the next unit showed its loss is stale too.
TEST(NativeRepairService, TheLastPacketBeforeAPauseIsRepairedWhenTheNextUnitShowsItsLoss) {
  struct Case {
    const char* name;
    rt::Duration pause;       // from the unit's last packet (2) to the next unit (3)
    rt::Duration nack_after;  // from the next unit to the NACK
    std::vector<std::uint16_t> repaired;
    int keys;
  };
  const std::vector<Case> cases{
      // 1 went missing with 2 right behind it: stale by its own age; 2 is repaired.
      {"NACKed as the next unit arrives", 2s, 1ms, {2}, 1},
      {"NACKed a bound after the next unit", 2s, 1001ms, {}, 1},
      {"no pause, NACKed past the bound", 0s, 1001ms, {}, 1},
  };
  for (const auto& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([&c]() -> rt::Task<void> {
      Rig rig;
      rig.written(1);
      rig.written(2);
      co_await rt::sleep(c.pause);
      rig.written(3);
      co_await rt::sleep(c.nack_after);
      rig.nack({1, 2});
      int keys = 0;
      const KeyGate gate{.keyframe_pending = [] { return false; }, .request_stale_key = [&] { return ++keys, true; }};
      auto r = co_await rig.service->serve(kRepairTurn, kRepairBurst, &gate);
      EXPECT_TRUE(r && *r) << c.name;
      std::vector<std::uint16_t> repaired;
      for (const auto& p : rig.rtx_writer->written) {
        repaired.push_back(static_cast<std::uint16_t>(p.payload_view()[0] << 8 | p.payload_view()[1]));
      }
      EXPECT_EQ(repaired, c.repaired) << c.name;
      EXPECT_EQ(keys, c.keys) << c.name;
      EXPECT_TRUE(rig.service->pending().empty()) << c.name;
    }());
  }
}

TEST(NativeRepairService, AClosedGateClearsTheHistoryAndTheQueue) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.written(1);
    rig.written(2);
    rig.nack({1, 2});
    rig.admits = false;
    auto r = co_await rig.service->serve(kRepairTurn, kRepairBurst, nullptr);
    EXPECT_TRUE(r && !*r);
    EXPECT_TRUE(rig.service->pending().empty());
    EXPECT_EQ(rig.history.size(), 0u);
    EXPECT_TRUE(rig.rtx_writer->written.empty());
  }());
}

TEST(NativeRepairService, TheFirstRepairEarnsOneCopy27msLaterWhileTheCreditCoversIt) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    // Enough originals for the credit to cover one 1,258-byte copy.
    for (std::uint16_t s = 0; s < 30; ++s) rig.written(s);
    rig.nack({20});
    co_await rig.serve();
    REPAIR_REQUIRE((rig.service->next_wake(rt::now())) == (rt::now() + 27ms));
    co_await rt::sleep(27ms);
    EXPECT_TRUE(co_await rig.service->serve_copy(true));
    REPAIR_REQUIRE((rig.rtx_writer->written.size()) == (2u));
    EXPECT_EQ(rig.rtx_writer->written[1].payload_view()[1], 20);
    EXPECT_EQ(rig.service->counters().copies, 1u);
    // Too little credit: the copy is retired, not written.
    Rig poor;
    poor.written(1);
    poor.nack({1});
    co_await poor.serve();
    co_await rt::sleep(27ms);
    EXPECT_TRUE(co_await poor.service->serve_copy(true));
    EXPECT_EQ(poor.rtx_writer->written.size(), 1u);  // "copy-credit-insufficient"
    EXPECT_EQ(poor.service->counters().copies, 0u);
  }());
}

// An obligation copy never holds the video back nor repeats what the
// viewer no longer counts: a unit waiting for the pump refuses it (unless the
// caller runs between a unit's packets, where the ingress does not matter),
// as does a number before the repair floor; pacing that reaches the copy's
// expiry ends it there.
TEST(NativeRepairService, AnObligationCopyGivesWayToWaitingUnitsTheFloorAndItsExpiry) {
  struct Case {
    const char* name;
    bool unit_waiting;
    bool ingress_idle;
    std::optional<std::uint16_t> floor;
    rt::Duration pace;
    const char* refused;  // the copy's retirement reason, or none: written
  };
  const Case cases[] = {
      {"nothing in the way", false, false, std::nullopt, rt::Duration::zero(), nullptr},
      {"a unit waits", true, false, std::nullopt, rt::Duration::zero(), "source-floor-age-or-priority-before-pace"},
      {"a unit waits, between a unit's packets", true, true, std::nullopt, rt::Duration::zero(), nullptr},
      {"before the floor", false, false, std::uint16_t{21}, rt::Duration::zero(),
       "source-floor-age-or-priority-before-pace"},
      {"at the floor", false, false, std::uint16_t{20}, rt::Duration::zero(), nullptr},
      {"paced past its expiry", false, false, std::nullopt, 150ms, "expired-during-pace"},
  };
  for (const auto& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      SCOPED_TRACE(c.name);
      auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
      platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
      Rig rig;
      for (std::uint16_t s = 0; s < 30; ++s) rig.written(s);
      rig.nack({20});
      co_await rig.serve();
      co_await rt::sleep(27ms);
      rig.unit_waiting = c.unit_waiting;
      rig.pace_each = c.pace;
      EXPECT_TRUE(co_await rig.service->serve_copy(c.ingress_idle, c.floor));
      EXPECT_EQ(rig.service->counters().copies, c.refused ? 0u : 1u);
      EXPECT_EQ(rig.rtx_writer->written.size(), c.refused ? 1u : 2u);
      std::size_t found = 0;
      for (const auto& line : log->lines()) {
        if (line.starts_with("native repair obligation copy retired") && c.refused &&
            line.find(c.refused) != std::string::npos) {
          ++found;
        }
      }
      EXPECT_EQ(found, c.refused ? 1u : 0u);
      platform::log::testing::reset_global();
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_repair_service

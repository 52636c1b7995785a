#include "host/lanes/lane_pump/native_repair/native_repair_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/testing/panic_capture.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_repair_history {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Ok = std::expected<void, std::string>;

std::string error_of(const Ok& r) { return r ? std::string() : r.error(); }

constexpr std::uint32_t kSsrc = 0x5150;

rtp::Packet original(std::uint16_t seq, std::uint32_t ts = 9000) {
  rtp::Packet p;
  p.header = {.payload_type = 112, .sequence_number = seq, .timestamp = ts, .ssrc = kSsrc};
  p.payload = rtp::share({1, 2, 3});
  return p;
}

struct LeaseLog {
  std::vector<std::uint16_t> retired;
  std::vector<std::string> abandoned;
  std::optional<std::uint16_t> refuse;  // this lease's retirement fails
};

class FakeLease final : public OwnedLease {
 public:
  FakeLease(LeaseLog& log, std::uint16_t seq, std::uint32_t ts = 9000) : log_(log), seq_(seq), ts_(ts) {}
  std::uint32_t ssrc() const override { return kSsrc; }
  std::uint16_t sequence() const override { return seq_; }
  std::uint32_t timestamp() const override { return ts_; }
  rt::Task<Ok> retire(bool) override {
    if (log_.refuse == seq_) co_return std::unexpected(std::string("coordinator refused"));
    log_.retired.push_back(seq_);
    co_return Ok{};
  }
  void abandon(std::string reason) override { log_.abandoned.push_back(std::move(reason)); }
  std::expected<std::int64_t, std::string> deadline(Instant) const override { return 0; }
  rt::Task<std::expected<RepairVerdict, std::string>> write_repair(LeaseRepair) override { co_return RepairRetired{}; }

 private:
  LeaseLog& log_;
  std::uint16_t seq_;
  std::uint32_t ts_;
};

native_fec::RepairRttSnapshot with_rtt(std::optional<rt::Duration> rtt) { return {.route_generation = 3, .rtt = rtt}; }

TEST(NativeRepairHistory, TheOriginalPastTheBoundEvictsTheOldestAndItsObligation) {
  NativeRepairHistory history(true);
  const auto t0 = rt::Instant{} + 1s;
  for (std::uint16_t s = 0; s < kHistoryLimit; ++s) {
    history.insert_written(original(s), t0);
    history.obligations.commit_original(history.obligations.next_token(1), s, 9000, t0, 3, 1);
  }
  ASSERT_NE(history.find(0), nullptr);
  history.insert_written(original(1024), t0 + 1ms);
  EXPECT_EQ(history.size(), kHistoryLimit);
  EXPECT_EQ(history.find(0), nullptr);
  EXPECT_FALSE(history.written_at(0));
  EXPECT_EQ(history.obligations.find(0), nullptr);  // "history-evicted"
  EXPECT_NE(history.obligations.find(1), nullptr);
  EXPECT_EQ(history.written_at(1024), t0 + 1ms);
}

rtp::Packet on_stream(std::uint16_t seq, std::uint32_t ssrc, std::uint32_t ts) {
  rtp::Packet p = original(seq, ts);
  p.header.ssrc = ssrc;
  return p;
}

// The timestamp of what the index finds (0 for nothing), beside what a walk
// of the retained originals finds: the oldest with the number, and the
// newest with it on the stream.
std::uint32_t ts_of(const rtp::Packet* p) { return p == nullptr ? 0 : p->header.timestamp; }

std::uint32_t walked_oldest(const NativeRepairHistory& h, std::uint16_t seq) {
  const auto& all = h.packets();
  const auto it = std::ranges::find_if(all, [&](const rtp::Packet& p) { return p.header.sequence_number == seq; });
  return it == all.end() ? 0 : it->header.timestamp;
}

std::uint32_t walked_newest_on(const NativeRepairHistory& h, std::uint16_t seq, std::uint32_t ssrc) {
  const auto& all = h.packets();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->header.sequence_number == seq && it->header.ssrc == ssrc) return it->header.timestamp;
  }
  return 0;
}

// Evicting an original while a newer one with its number (here another
// stream's) is still held leaves the newer one's write instant: without it
// a NACK of the newer one could never be judged stale, and a repair of it
// under its lease would have no deadline.
TEST(NativeRepairHistory, EvictingAnOlderOriginalKeepsTheNewerOneWithItsNumberWritten) {
  constexpr std::uint32_t kOther = 0x7777;
  NativeRepairHistory history(true, nullptr, 100ms);
  const auto t0 = rt::Instant{} + 1s;
  const auto t1 = t0 + 10ms;
  history.insert_written(on_stream(7, kSsrc, 1), t0);
  for (std::uint16_t s = 1; s < kHistoryLimit - 1; ++s) history.insert_written(original(1000 + s), t0);
  history.insert_written(on_stream(7, kOther, 2), t1);
  ASSERT_EQ(history.written_at(7), t1);
  history.insert_written(original(3000), t1);  // evicts the first 7
  ASSERT_EQ(ts_of(history.find(7)), 2u);
  EXPECT_EQ(history.written_at(7), t1);
  EXPECT_EQ(history.loss_visible_at(7), t1);
  EXPECT_FALSE(history.reject_stale(7, t1 + 100ms, with_rtt(std::nullopt), true));
  EXPECT_TRUE(history.reject_stale(7, t1 + 101ms, with_rtt(std::nullopt), true));
  // Once the newer one goes too, nothing is known of the number.
  for (std::uint16_t s = 0; s < kHistoryLimit - 1; ++s) history.insert_written(original(4000 + s), t1);
  EXPECT_EQ(history.find(7), nullptr);
  EXPECT_FALSE(history.written_at(7));
}

TEST(NativeRepairHistory, FindsByNumberAcrossWrapEvictionStreamsAndReuse) {
  constexpr std::uint32_t kOther = 0x7777;
  struct Case {
    const char* what;
    std::function<void(NativeRepairHistory&)> fill;
    // (number, stream, timestamp find_on gives or 0); find gives the oldest.
    std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> on;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> oldest;
  };
  const auto t0 = rt::Instant{} + 1s;
  const std::vector<Case> cases = {
      {"the number wraps",
       [&](NativeRepairHistory& h) {
         for (std::uint32_t i = 0; i < 12; ++i)
           h.insert_written(original(static_cast<std::uint16_t>(65530 + i), i + 1), t0);
       },
       {{65535, kSsrc, 6}, {0, kSsrc, 7}, {5, kSsrc, 12}, {0, kOther, 0}},
       {{65530, 1}, {65535, 6}, {0, 7}, {6, 0}, {65529, 0}}},
      {"the 1,025th evicts the oldest",
       [&](NativeRepairHistory& h) {
         for (std::uint32_t i = 0; i <= kHistoryLimit; ++i)
           h.insert_written(original(static_cast<std::uint16_t>(i), i + 1), t0);
       },
       {{0, kSsrc, 0}, {1, kSsrc, 2}, {1024, kSsrc, 1025}},
       {{0, 0}, {1, 2}, {1024, 1025}}},
      {"two streams with the same number",
       [&](NativeRepairHistory& h) {
         h.insert_written(on_stream(7, kSsrc, 1), t0);
         h.insert_written(on_stream(7, kOther, 2), t0);
         h.insert_written(on_stream(7, kSsrc, 3), t0);
       },
       {{7, kSsrc, 3}, {7, kOther, 2}, {7, 0x1, 0}},
       {{7, 1}}},
      {"two streams, the oldest evicted",
       [&](NativeRepairHistory& h) {
         h.insert_written(on_stream(7, kSsrc, 1), t0);
         h.insert_written(on_stream(7, kOther, 2), t0);
         for (std::uint32_t i = 0; i < kHistoryLimit - 1; ++i)
           h.insert_written(original(static_cast<std::uint16_t>(100 + i), 9), t0);
       },
       {{7, kSsrc, 0}, {7, kOther, 2}},
       {{7, 2}}},
      {"a number reused after its original was evicted",
       [&](NativeRepairHistory& h) {
         h.insert_written(original(5, 1), t0);
         for (std::uint32_t i = 0; i < kHistoryLimit; ++i)
           h.insert_written(original(static_cast<std::uint16_t>(1000 + i), 9), t0);
         h.insert_written(original(5, 2), t0);
       },
       {{5, kSsrc, 2}, {1000, kSsrc, 0}, {1001, kSsrc, 9}},
       {{5, 2}, {1000, 0}}},
      {"a number reused after a clear",
       [&](NativeRepairHistory& h) {
         h.insert_written(original(5, 1), t0);
         h.insert_written(original(6, 1), t0);
         h.clear();
         h.insert_written(original(5, 2), t0);
       },
       {{5, kSsrc, 2}, {6, kSsrc, 0}},
       {{5, 2}, {6, 0}}},
      {"room made for a unit",
       [&](NativeRepairHistory& h) {
         for (std::uint32_t i = 0; i < kHistoryLimit; ++i)
           h.insert_written(original(static_cast<std::uint16_t>(i), i + 1), t0);
         h.make_room(3);
       },
       {{2, kSsrc, 0}, {3, kSsrc, 4}},
       {{2, 0}, {3, 4}}},
  };
  for (const Case& c : cases) {
    NativeRepairHistory history(true);
    c.fill(history);
    for (const auto& [seq, ssrc, ts] : c.on) {
      EXPECT_EQ(ts_of(history.find_on(seq, ssrc)), ts) << c.what << ": " << seq << " on " << ssrc;
    }
    for (const auto& [seq, ts] : c.oldest) EXPECT_EQ(ts_of(history.find(seq)), ts) << c.what << ": " << seq;
  }
}

TEST(NativeRepairHistory, TheIndexAgreesWithAWalkOfTheRetainedOriginals) {
  // Few numbers and two streams, so that numbers repeat while retained and
  // are reused after eviction, some 2,048 or 63,488 apart (the same low
  // bits, on either side of the wrap); plain inserts, room made and clears
  // mixed.
  NativeRepairHistory history(true);
  const auto t0 = rt::Instant{} + 1s;
  std::uint32_t state = 12345;
  const auto next = [&] { return state = state * 1103515245U + 12345U, state >> 16U; };
  for (std::uint32_t i = 1; i <= 6000; ++i) {
    const std::uint32_t r = next();
    if (r % 997 == 0) {
      history.clear();
    } else if (r % 89 == 0) {
      history.make_room(r % 40);
    } else {
      const std::uint32_t far = (r >> 12U) % 8 == 0 ? 2048 : (r >> 12U) % 8 == 1 ? 63488 : 0;
      history.insert_written(
          on_stream(static_cast<std::uint16_t>(r % 1500 + far), (r & 0x100U) != 0 ? kSsrc : 0x7777, i), t0);
    }
    if (i % 500 != 0) continue;
    for (std::uint16_t low = 0; low < 1500; ++low) {
      for (const std::uint32_t far : {0U, 2048U, 63488U}) {
        const auto seq = static_cast<std::uint16_t>(low + far);
        ASSERT_EQ(ts_of(history.find(seq)), walked_oldest(history, seq)) << "after " << i << ", " << seq;
        for (const std::uint32_t ssrc : {kSsrc, 0x7777U}) {
          ASSERT_EQ(ts_of(history.find_on(seq, ssrc)), walked_newest_on(history, seq, ssrc))
              << "after " << i << ", " << seq;
        }
      }
    }
  }
}

TEST(NativeRepairHistory, OwnedOriginalsKeepTheirLeaseUntilEvictedOrCleared) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LeaseLog log;
    NativeRepairHistory history(true);
    const auto now = rt::now();
    // A lease for another packet is refused and abandoned with the reason.
    auto bad = co_await history.push_written_owned(original(5), now, std::make_unique<FakeLease>(log, 5, 1));
    EXPECT_EQ(error_of(bad), "original lease/packet mismatch");
    EXPECT_EQ(history.size(), 0u);
    EXPECT_EQ(log.abandoned, std::vector<std::string>{"original lease/packet mismatch"});
    for (std::uint16_t s = 0; s < kHistoryLimit; ++s) {
      EXPECT_TRUE(co_await history.push_written_owned(original(s), now, std::make_unique<FakeLease>(log, s)));
    }
    auto again = co_await history.push_written_owned(original(7), now, std::make_unique<FakeLease>(log, 7));
    EXPECT_EQ(error_of(again), "original sequence still retained");
    // The 1,025th retires the oldest lease first; a refusal inserts nothing.
    log.refuse = 0;
    auto refused = co_await history.push_written_owned(original(2000), now, std::make_unique<FakeLease>(log, 2000));
    EXPECT_EQ(error_of(refused), "coordinator refused");
    EXPECT_EQ(history.find(2000), nullptr);
    log.refuse.reset();
    // The refused lease went with its retirement: the next push evicts its
    // packet without one.
    EXPECT_TRUE(co_await history.push_written_owned(original(2001), now, std::make_unique<FakeLease>(log, 2001)));
    EXPECT_TRUE(log.retired.empty());
    EXPECT_TRUE(co_await history.push_written_owned(original(2002), now, std::make_unique<FakeLease>(log, 2002)));
    EXPECT_EQ(log.retired, std::vector<std::uint16_t>{1});
    EXPECT_EQ(history.leases(), kHistoryLimit);
    // Clearing for a new sender retires every lease; a refusal keeps the rest.
    log.refuse = 2001;
    auto cleared = co_await history.clear_for_sender();
    EXPECT_FALSE(cleared);
    EXPECT_GT(history.size(), 0u);
    log.refuse.reset();
    EXPECT_TRUE(co_await history.clear_for_sender());
    EXPECT_EQ(history.size(), 0u);
    EXPECT_EQ(history.leases(), 0u);
  }());
}

// A plain insert (a tail pad, an original written without a lease) that
// pushes a leased original out hands its lease back to be retired as
// evicted: left filed under its number, the lease would be dropped unretired
// once the stream's numbers came round again, which stops the sender.
TEST(NativeRepairHistory, APlainInsertHandsTheEvictedOriginalsLeaseBackForRetirement) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LeaseLog log;
    NativeRepairHistory history(true);
    const auto now = rt::now();
    for (std::uint16_t s = 0; s < kHistoryLimit; ++s) {
      EXPECT_TRUE(co_await history.push_written_owned(original(s), now, std::make_unique<FakeLease>(log, s)));
    }
    history.insert_written(original(kHistoryLimit), now);
    EXPECT_EQ(history.leases(), kHistoryLimit - 1);
    EXPECT_EQ(history.lease(0), nullptr);
    auto evicted = history.take_evicted_leases();
    if (evicted.size() != 1u) {
      ADD_FAILURE() << evicted.size() << " evicted leases";
      co_return;
    }
    EXPECT_EQ(evicted.front()->sequence(), 0);
    EXPECT_TRUE(history.take_evicted_leases().empty()) << "handed back once";
    EXPECT_TRUE(log.abandoned.empty());
    // One waiting for its retirement is retired, as evicted, by a clear for
    // a new sender, and blocks a plain clear as a held one does.
    history.insert_written(original(kHistoryLimit + 1), now);
    platform::runtime::testing::PanicCapture capture;
    EXPECT_THROW(history.clear(), platform::runtime::Panic);
    EXPECT_TRUE(co_await history.clear_for_sender());
    EXPECT_EQ(log.retired.size(), kHistoryLimit - 1);
    EXPECT_EQ(log.retired.front(), 1) << "the evicted one first";
    EXPECT_EQ(history.leases(), 0u);
  }());
}

// A lease whose retirement takes one controller turn of 5 ms, counting how
// many are being retired at once.
struct TurnLog {
  std::vector<std::uint16_t> retired;
  std::size_t in_flight = 0, most_in_flight = 0;
  std::optional<std::uint16_t> refuse;
};

class TurnLease final : public OwnedLease {
 public:
  TurnLease(TurnLog& log, std::uint16_t seq) : log_(log), seq_(seq) {}
  std::uint32_t ssrc() const override { return kSsrc; }
  std::uint16_t sequence() const override { return seq_; }
  std::uint32_t timestamp() const override { return 9000; }
  rt::Task<Ok> retire(bool) override {
    log_.most_in_flight = std::max(log_.most_in_flight, ++log_.in_flight);
    co_await rt::sleep(5ms);
    --log_.in_flight;
    if (log_.refuse == seq_) co_return std::unexpected(std::string("coordinator refused"));
    log_.retired.push_back(seq_);
    co_return Ok{};
  }
  void abandon(std::string) override {}
  std::expected<std::int64_t, std::string> deadline(Instant) const override { return 0; }
  rt::Task<std::expected<RepairVerdict, std::string>> write_repair(LeaseRepair) override { co_return RepairRetired{}; }

 private:
  TurnLog& log_;
  std::uint16_t seq_;
};

// At a pump's end a full history's leases go back a batch a turn, not one a
// turn (1,024 turns: over five seconds at 5 ms), never more than a batch at
// once; a refusal still awaits the rest of its batch and keeps the leases
// not yet handed over for the next clear.
TEST(NativeRepairHistory, ClearingForTheSenderRetiresTheLeasesABatchAtATime) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    constexpr std::size_t kBatch = NativeRepairHistory::kRetiredTogether;
    constexpr auto kTurn = 5ms;
    TurnLog log;
    NativeRepairHistory history(true);
    const auto now = rt::now();
    for (std::uint16_t s = 0; s < kHistoryLimit; ++s) {
      EXPECT_TRUE(co_await history.push_written_owned(original(s), now, std::make_unique<TurnLease>(log, s)));
    }
    // Three pushed out by plain inserts wait as evicted.
    for (std::uint16_t s = 0; s < 3; ++s) history.insert_written(original(kHistoryLimit + s), now);
    const std::size_t held = history.leases();
    EXPECT_EQ(held, kHistoryLimit - 3);

    log.refuse = 500;
    const auto first_start = rt::now();
    auto refused = co_await history.clear_for_sender();
    EXPECT_EQ(error_of(refused), "coordinator refused");
    // One turn for the evicted three, then a turn a batch of the held ones.
    const std::size_t handed = log.retired.size() + 1 - 3;
    EXPECT_LE(rt::now() - first_start, kTurn * (1 + (handed + kBatch - 1) / kBatch)) << handed << " handed";
    EXPECT_EQ(log.in_flight, 0u) << "every retirement handed over was awaited";
    EXPECT_EQ(log.retired.size() + 1 + history.leases(), 3 + held) << "none lost, none retired twice";
    EXPECT_EQ(history.lease(500), nullptr);

    log.refuse.reset();
    const auto start = rt::now();
    const std::size_t left = history.leases();
    EXPECT_TRUE(co_await history.clear_for_sender());
    EXPECT_LE(rt::now() - start, kTurn * ((left + kBatch - 1) / kBatch)) << left << " leases";
    EXPECT_EQ(history.leases(), 0u);
    EXPECT_EQ(history.size(), 0u);
    EXPECT_EQ(log.retired.size(), 3 + held - 1);
    std::vector<std::uint16_t> sorted = log.retired;
    std::ranges::sort(sorted);
    EXPECT_EQ(std::ranges::adjacent_find(sorted), sorted.end()) << "each retired once";
    std::vector<std::uint16_t> first(log.retired.begin(), log.retired.begin() + 3);
    std::ranges::sort(first);
    EXPECT_EQ(first, (std::vector<std::uint16_t>{0, 1, 2})) << "the evicted ones first";
    EXPECT_LE(log.most_in_flight, kBatch);
    EXPECT_GT(log.most_in_flight, 1u);
  }());
}

TEST(NativeRepairHistory, ClearWithLeasesHeldIsABrokenInvariant) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    LeaseLog log;
    NativeRepairHistory history(true);
    EXPECT_TRUE(co_await history.push_written_owned(original(1), rt::now(), std::make_unique<FakeLease>(log, 1)));
    platform::runtime::testing::PanicCapture capture;
    EXPECT_THROW(history.clear(), platform::runtime::Panic);
    EXPECT_TRUE(co_await history.clear_for_sender());
  }());
}

TEST(RepairBound, FromTheRoundTripOrTheFixedAge) {
  struct Case {
    std::optional<rt::Duration> rtt;
    std::optional<rt::Duration> fixed;
    rt::Duration bound;
  } cases[] = {
      {100ms, std::nullopt, 1s},        {300ms, std::nullopt, 1200ms}, {600ms, std::nullopt, 2s},
      {std::nullopt, std::nullopt, 1s}, {600ms, 750ms, 750ms},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_bound(c.fixed, with_rtt(c.rtt)), c.bound);
}

TEST(RepairBound, StaleNackAgeSwitchParse) {
  struct Case {
    std::optional<std::string> value;
    std::optional<rt::Duration> age;
  } cases[] = {{"750", 750ms},
               {"+20", 20ms},
               {"-5", std::nullopt},
               {"0", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"7x", std::nullopt},
               {"99999999999999999999", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stale_nack_age(platform::env::Value::of(c.value)), c.age) << c.value.value_or("<unset>");
  }
}

TEST(NativeRepairHistory, ExactlyTheBoundIsNotStaleOneMicrosecondMoreIs) {
  NativeRepairHistory history(true, nullptr, std::nullopt);
  const auto t0 = rt::Instant{} + 5s;
  history.insert_written(original(10), t0);
  history.insert_written(original(11), t0);
  EXPECT_FALSE(history.reject_stale(10, t0 + 1s, with_rtt(100ms), true));
  EXPECT_FALSE(history.stale_record());
  EXPECT_TRUE(history.reject_stale(11, t0 + 1s + 1us, with_rtt(100ms), true));
  ASSERT_TRUE(history.stale_record());
  EXPECT_EQ(history.stale_record()->oldest_age, 1s + 1us);
  // Not eligible, or never written: served, not stale.
  EXPECT_FALSE(history.reject_stale(11, t0 + 9s, with_rtt(100ms), false));
  EXPECT_FALSE(history.reject_stale(99, t0 + 9s, with_rtt(100ms), true));
  // A fixed age replaces the round trip.
  NativeRepairHistory fixed(true, nullptr, 750ms);
  fixed.insert_written(original(1), t0);
  EXPECT_TRUE(fixed.reject_stale(1, t0 + 751ms, with_rtt(100ms), true));
}

TEST(NativeRepairHistory, ManyStaleNacksInOneTurnGiveOneKeyRequest) {
  NativeRepairHistory history(true, nullptr, std::nullopt);
  const auto t0 = rt::Instant{} + 5s;
  for (std::uint16_t s = 0; s < 20; ++s) history.insert_written(original(s), t0);
  history.insert_written(original(100), t0 + 1500ms);
  std::set<std::uint16_t> pending{3, 4, 100, 500};
  int requests = 0;
  const KeyGate gate{.keyframe_pending = [] { return false; }, .request_stale_key = [&] { return ++requests, true; }};
  const auto now = t0 + 2s;
  for (std::uint16_t s = 0; s < 20; ++s) EXPECT_TRUE(history.reject_stale(s, now, with_rtt(std::nullopt), true));
  auto key = history.recover_at(pending, &gate, now);
  ASSERT_TRUE(key);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(key->admitted);
  // Numbers older than the bound leave the queue; unknown ones stay.
  EXPECT_EQ(key->dropped_pending, 2u);
  EXPECT_EQ(pending, (std::set<std::uint16_t>{100, 500}));
  // Nothing recorded since: no request.
  EXPECT_FALSE(history.recover_at(pending, &gate, now));
  // While the admitted key is awaited, further stale NACKs are absorbed.
  EXPECT_TRUE(history.reject_stale(5, now, with_rtt(std::nullopt), true));
  auto absorbed = history.recover_at(pending, &gate, now);
  ASSERT_TRUE(absorbed);
  EXPECT_TRUE(absorbed->coalesced);
  EXPECT_EQ(requests, 1);
  // Once a key went out, the next stale turn asks again.
  history.key_written();
  EXPECT_TRUE(history.reject_stale(6, now, with_rtt(std::nullopt), true));
  (void)history.recover_at(pending, &gate, now);
  EXPECT_EQ(requests, 2);
}

TEST(NativeRepairHistory, WithoutAGateAStaleNackForcesAKey) {
  NativeRepairHistory history(true, nullptr, std::nullopt);
  const auto t0 = rt::Instant{} + 5s;
  history.insert_written(original(1), t0);
  ASSERT_TRUE(history.reject_stale(1, t0 + 3s, with_rtt(std::nullopt), true));
  std::set<std::uint16_t> pending;
  int forced = 0;
  auto key = history.recover_at(pending, nullptr, t0 + 3s, [&] { ++forced; });
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->admitted);
  EXPECT_EQ(forced, 1);
}

TEST(NativeRepairHistory, EligibleOnlyWithRtxOutsideGameModeAndNotAv1) {
  EXPECT_TRUE(NativeRepairHistory(true).eligible(false, true));
  EXPECT_FALSE(NativeRepairHistory(true).eligible(true, true));
  EXPECT_FALSE(NativeRepairHistory(true).eligible(false, false));
  EXPECT_FALSE(NativeRepairHistory(false).eligible(false, true));
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_repair_history

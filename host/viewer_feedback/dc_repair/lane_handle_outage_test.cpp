// A carrier outage report turned into holes of the lane's real outage
// recovery and replays of their abandoned chunks, and the lane pump's key
// bookkeeping for the outage.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/viewer_feedback/dc_outage/recovery.h"
#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/dc_repair/testing/fake_outage_recovery.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::dc_repair {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;
using testing::FakeLedgerView;
using Chunks = std::vector<std::vector<std::uint8_t>>;

// The expected log lines below spell out these numbers: sid=1, epoch=2, lane_inc=11.
const Identity kOutageLane{.feedback_inc = 3, .lane_inc = 11, .source_gen = 5, .sid = 1, .epoch = 2};
// Six chunks: the body needs more than five pieces of 16,348 bytes.
constexpr std::size_t kSixChunks = 90'000;

// What the carrier reports of an abandoned chunk: its chunk and unit headers.
std::vector<std::uint8_t> abandoned(const StampedUnit& unit, std::uint32_t seq, std::uint16_t index) {
  // Dereferenced without a check, so the index must exist in the unit. Tests that need a bad index
  // or count build a valid chunk and patch its bytes afterwards.
  auto c = *chunk(Version::L4R2, seq, index, *unit);
  c.resize(36);
  return c;
}

// Runs a LaneHandle against a fake ledger and a real outage recovery, with a clock that moves only
// when a test moves it. The replay requester is a stub that records each call, then refuses or
// hands back an open receipt channel.
class OutageTest : public ::testing::Test {
 protected:
  OutageTest() {
    // The log receiver is global, so the destructor has to restore it or later tests would write
    // into this one's record.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    handle = make(Version::L4R2);
  }
  ~OutageTest() override { platform::log::testing::reset_global(); }

  std::shared_ptr<LaneHandle> make(Version version) {
    auto h = LaneHandle::create(
        {.identity = kOutageLane,
         .ledger = ledger,
         .recovery = recovery,
         .version = version,
         .request = [this](const Ticket& t, const std::vector<std::uint16_t>& indexes) -> ReplayStart {
           // Recorded before the refusal is considered, so a test can check what was asked even
           // when the answer is no.
           requests.emplace_back(t, indexes);
           if (refuse) return *refuse;
           auto [tx, rx] = platform::runtime::oneshot::channel<Receipt>();
           // Keeping the sender leaves the replay unfinished. Dropping it later ends the replay
           // without a receipt.
           senders.push_back(std::move(tx));
           return std::move(rx);
         },
         .now = [this] { return now; }});
    // Without an admission callback that returns true, outage_needs_key is false whatever the
    // holes say.
    h->set_admission([] { return true; });
    return h;
  }
  StampedUnit write(std::uint32_t seq, std::uint32_t fid, std::size_t payload = kSixChunks) {
    // The handle opens holes only for frames the ledger reports as handed, so the fid is
    // registered before the unit is written.
    ledger->handed.insert(fid);
    return testing::write_unit(*handle, seq, fid, /*key=*/false, now, payload);
  }

  Instant now = Instant(1h);
  std::shared_ptr<FakeLedgerView> ledger = std::make_shared<FakeLedgerView>();
  std::shared_ptr<dc_outage::Recovery> recovery = std::make_shared<dc_outage::Recovery>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  std::shared_ptr<LaneHandle> handle;
  std::vector<std::pair<Ticket, std::vector<std::uint16_t>>> requests;
  std::vector<platform::runtime::oneshot::Sender<Receipt>> senders;
  std::optional<Refusal> refuse;
};

TEST_F(OutageTest, AbandonedChunksOfARetainedUnitBecomeOneHoleAndOneReplay) {
  const auto unit = write(7, 40);
  // Uses up 300 ms of the one-second window, which gives the remaining_fresh_ms=700 expected in
  // the log.
  now += 300ms;
  // Reported in the order 4, 2 on purpose: the request must list them as 2, 4.
  const Chunks report{abandoned(unit, 7, 4), abandoned(unit, 7, 2)};
  handle->observe_outage(report);

  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].first.seq, 7U);
  EXPECT_EQ(requests[0].first.fid, 40U);
  EXPECT_EQ(requests[0].second, (std::vector<std::uint16_t>{2, 4}));
  EXPECT_TRUE(handle->outage().outage_pending());
  EXPECT_EQ(recovery->fid(0, 7), 40U);
  // Counted from when the unit was written, not from the report 300 ms later.
  EXPECT_EQ(recovery->holes().at(7).deadline, Instant(1h) + 1s);
  EXPECT_TRUE(recovery->holes().at(7).replay.has_value());
  EXPECT_EQ(log->count("carrier outage application decision sid=1 epoch=2 lane_inc=11 wire_generation=0 seq=7 "
                       "fid=40 repair_admitted=true refusal=\"none\" remaining_fresh_ms=700"),
            1U)
      << (log->lines().empty() ? "" : log->lines().back());
  // The viewer's report of the hole now finds it.
  EXPECT_EQ(handle->recovery_fid(0, 7), 40U);
}

TEST_F(OutageTest, ChunksThatDoNotNameARetainedUnitAreIgnored) {
  const auto unit = write(7, 40);
  // The same length as the retained unit but with another header, so size, magic, index and count
  // all pass and only the header comparison can reject it.
  const auto other_deadline = std::make_shared<const std::vector<std::uint8_t>>(
      stamp(Version::L4R2, std::vector<std::uint8_t>(kSixChunks, 0x5A), kOutageLane.lane_inc, 0, /*deadline_us=*/2));
  auto l4r1 = abandoned(unit, 7, 1);
  // Byte 11 is the last of the unit header's magic, which starts at offset 8.
  l4r1[11] = '1';
  auto short_chunk = abandoned(unit, 7, 1);
  short_chunk.pop_back();
  auto long_chunk = abandoned(unit, 7, 1);
  long_chunk.push_back(0);
  auto past_count = abandoned(unit, 7, 1);
  // Byte 5 is the low byte of the index. Six chunks have indexes 0 to 5, so 6 is the first one out
  // of range.
  past_count[5] = 6;  // index 6 of 6
  auto wrong_count = abandoned(unit, 7, 1);
  // Byte 7 is the low byte of the count. Index 1 is still below 5, so the mismatch with the unit's
  // real count of six is what rejects it.
  wrong_count[7] = 5;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> chunk;
  };
  const Case cases[] = {
      {"35 bytes", short_chunk},
      {"37 bytes", long_chunk},
      {"an L4R1 header", l4r1},
      {"another unit header (deadline)", abandoned(other_deadline, 7, 1)},
      {"another seq", abandoned(unit, 8, 1)},
      {"an index past the count", past_count},
      {"a count the unit does not have", wrong_count},
  };
  // The cases share one handle, so each also relies on the ones before it having left no hole
  // behind.
  for (const Case& c : cases) {
    handle->observe_outage(Chunks{c.chunk});
    EXPECT_TRUE(requests.empty()) << c.what;
    EXPECT_FALSE(handle->outage().outage_pending()) << c.what;
  }
  // This chunk is valid and would open a hole without the flag.
  handle->observe_outage(Chunks{abandoned(unit, 7, 1)}, /*skip=*/true);
  EXPECT_FALSE(handle->outage().outage_pending()) << "a report the carrier marked to skip";

  // An L4R1 lane ignores every report.
  handle = make(Version::L4R1);
  ASSERT_TRUE(handle->stage(50, kOutageLane.source_gen, now, false).has_value());
  // The bytes are still those of the L4R2 unit, so the chunk itself is well formed; the handle's
  // version ends the call before any chunk is read.
  handle->retain(9, unit, false);
  handle->observe_outage(Chunks{abandoned(unit, 9, 1)});
  EXPECT_FALSE(handle->outage().outage_pending());
}

TEST_F(OutageTest, TheLedgerDecidesWhichUnitsBecomeHoles) {
  const auto acked = write(1, 10);
  const auto below = write(2, 9);
  const auto gone = write(3, 11);
  // Takes frame 11 out of the handed set after it was retained, so the handle still has the unit
  // but the ledger doesn't vouch for it.
  ledger->handed.erase(11);
  // Equal to the first unit's fid, which is skipped, and one above the second's, which is not.
  ledger->status.acked_fid = 10;
  // The stub doesn't judge eligibility, so the refusal the handle's own request path would give
  // for frame 9 is set by hand.
  refuse = Refusal::Acknowledged;
  handle->observe_outage(Chunks{abandoned(acked, 1, 0), abandoned(below, 2, 0), abandoned(gone, 3, 0)});
  // The acknowledged-through unit and one the ledger no longer holds are
  // skipped; a unit below it is asked for and refused by the request.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].first.fid, 9U);
  EXPECT_EQ(log->count("carrier outage application decision sid=1 epoch=2 lane_inc=11 wire_generation=0 seq=2 fid=9 "
                       "repair_admitted=false refusal=\"Acknowledged\""),
            1U);
  EXPECT_FALSE(recovery->holes().contains(2)) << "the refused replay removed the hole";
}

TEST_F(OutageTest, WithoutARequesterOfItsOwnTheHandleQueuesTheReplayItself) {
  // No request callback is given, so observe_outage falls back to the handle's own request method
  // and real admission runs.
  handle = LaneHandle::create(
      {.identity = kOutageLane, .ledger = ledger, .recovery = recovery, .now = [this] { return now; }});
  handle->set_admission([] { return true; });
  const auto unit = write(7, 40);
  handle->observe_outage(Chunks{abandoned(unit, 7, 3)});
  ASSERT_TRUE(recovery->holes().contains(7));
  EXPECT_TRUE(recovery->holes().at(7).replay.has_value());
  EXPECT_TRUE(handle->pending()) << "the replay waits for the writer's dispatch";
  EXPECT_EQ(log->count("carrier outage application decision sid=1 epoch=2 lane_inc=11 wire_generation=0 seq=7 fid=40 "
                       "repair_admitted=true refusal=\"none\""),
            1U);
  // The viewer applied it; past its deadline the lane needs a key.
  EXPECT_EQ(handle->outage_application_hole_check(0, 7, HoleApplication{.value = 4, .dfid = 39}).kind,
            HoleCheck::Kind::applied);
  // Reaches the deadline exactly, one second after the write, while the replay is still queued.
  now += 1s;
  EXPECT_TRUE(handle->outage_needs_key(now));
  // A frame the viewer acknowledged since becomes a hole its request refuses.
  handle = LaneHandle::create(
      {.identity = kOutageLane, .ledger = ledger, .recovery = recovery, .now = [this] { return now; }});
  handle->set_admission([] { return true; });
  const auto older = write(9, 41);
  const auto newer = write(10, 43);
  (void)newer;
  // Above 41 but not equal to it: observe_outage lets the unit through, and admission then refuses
  // it because 41 is not past 42.
  ledger->status.acked_fid = 42;
  handle->observe_outage(Chunks{abandoned(older, 9, 1)});
  EXPECT_EQ(log->count("carrier outage application decision sid=1 epoch=2 lane_inc=11 wire_generation=0 seq=9 fid=41 "
                       "repair_admitted=false refusal=\"Acknowledged\""),
            1U);
  // A refused request never enters the queue, so the writer has nothing to dispatch.
  EXPECT_FALSE(handle->pending());
}

TEST_F(OutageTest, TheLanePumpsKeyBookkeepingSettlesTheOutage) {
  const auto a = write(7, 40);
  const auto b = write(8, 41);
  handle->observe_outage(Chunks{abandoned(a, 7, 0), abandoned(b, 8, 5)});
  ASSERT_EQ(recovery->holes().size(), 2U);
  // Both holes are reported as applied first, so what decides the next poll is how their replays
  // ended.
  for (std::uint32_t seq : {7U, 8U}) {
    EXPECT_EQ(handle->outage_application_hole_check(0, seq, HoleApplication{.value = seq, .dfid = 1}).kind,
              HoleCheck::Kind::applied);
  }
  // Replays that end without a receipt remove their holes: no key needed.
  senders.clear();
  EXPECT_FALSE(handle->outage_needs_key(now));
  EXPECT_FALSE(handle->outage().outage_pending());

  // Again, with replays that are refused for cost: the holes need a key.
  refuse = Refusal::Budget;
  const auto c = write(9, 42);
  const auto d = write(10, 43);
  handle->observe_outage(Chunks{abandoned(c, 9, 0), abandoned(d, 10, 0)});
  for (std::uint32_t seq : {9U, 10U}) handle->outage_application_hole_check(0, seq, HoleApplication{.value = seq});
  ASSERT_TRUE(handle->outage_needs_key(now));
  // Of the two applied reports, with values 9 and 10, the later one is kept as evidence.
  EXPECT_EQ(handle->outage().outage_key_evidence()->value, 10U);
  // An accepted key request silences the poll until the given time: false at once, true again at
  // 250 ms.
  handle->outage().outage_key_accepted(now + 250ms);
  EXPECT_FALSE(handle->outage_needs_key(now));
  EXPECT_TRUE(handle->outage_needs_key(now + 250ms));
  // Key 42 covers the hole of frame 42 only; once delivered it is settled.
  handle->outage().outage_key_handing(42);
  handle->outage().outage_key_result(42, /*delivered=*/true);
  EXPECT_FALSE(recovery->holes().contains(9));
  EXPECT_TRUE(recovery->holes().contains(10));
  // The watermark counts sequences, not fids: frame 42 was written as sequence 9.
  EXPECT_EQ(recovery->applied_watermark(), 9U);
  // A failed key holds the other back for the cooldown.
  handle->outage().outage_key_handing(43);
  handle->outage().outage_key_result(43, /*delivered=*/false);
  // False at 3 s and true at 4 s, which shows the cooldown after a failed key ending between the
  // two.
  EXPECT_FALSE(handle->outage_needs_key(now + 3s));
  EXPECT_TRUE(handle->outage_needs_key(now + 4s));
}

TEST_F(OutageTest, AHandedSupersedingKeyKeepsOnlyItselfAndEmptiesTheOutage) {
  // An older delta unit that must be gone after the key is handed over.
  write(1, 20);
  ASSERT_TRUE(handle->stage(30, kOutageLane.source_gen, now, false).has_value());
  const auto key = std::make_shared<const std::vector<std::uint8_t>>(
      stamp(Version::L4R2, std::vector<std::uint8_t>(100, 1), kOutageLane.lane_inc, 0, 1));
  handle->retain(2, key, /*key=*/true);
  // Written after the key, with a higher fid. It must be dropped too, along with the hole opened
  // for it below.
  const auto after = write(3, 31);
  handle->observe_outage(Chunks{abandoned(after, 3, 0)});
  ASSERT_TRUE(handle->outage().outage_pending());
  // Changed after the hole is open, since observe_outage would otherwise have rejected the report
  // for a revision mismatch.
  ledger->status.repair_revision = 6;

  handle->handed_superseding_key(30);
  // One unit left of three; the next line shows that it is the key.
  EXPECT_EQ(handle->retained_units(), 1U);
  EXPECT_TRUE(handle->recovery_ticket(30).has_value());
  EXPECT_FALSE(handle->outage().outage_pending());
  // The handle adopted the ledger's revision: it is still the lane's.
  EXPECT_EQ(handle->outage_generation_refusal(0), std::nullopt);
}

}  // namespace
}  // namespace tavric_host::dc_repair

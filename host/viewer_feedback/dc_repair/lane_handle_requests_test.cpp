// The viewer's repair requests on a lane's repair handle: what is admitted
// and what it reserves, the budget's limits with their names, the checks
// before each chunk, the wire requests, the decision record's key latch, the
// dispatch guard's settlement and close. Hostile requests are refused
// without reserving, queueing or retaining anything.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/dc_repair/repair_request.h"
#include "host/viewer_feedback/dc_repair/testing/fake_outage_recovery.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::dc_repair {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;
using testing::FakeLedgerView;
using testing::FakeOutageRecovery;
using Indexes = std::vector<std::uint16_t>;

// The handle is created with this identity and the fixture's tickets copy it, so a ticket matches
// its lane unless a test edits a field.
const Identity kRequestLane{.feedback_inc = 4, .lane_inc = 21, .source_gen = 6, .sid = 1, .epoch = 2};
// A full chunk is 16,384 bytes on the wire: the 36-byte repair header plus this piece. So body(3,
// 10) is 2 x 16,348 + 10 = 32,706 bytes, cut into chunks of 16,384, 16,384 and 46.
constexpr std::size_t kRequestPiece = 16'348;
// Payload bytes after the repair header of a unit cut into `chunks`
// chunks, the last carrying `last` bytes of piece.
constexpr std::size_t body(std::size_t chunks, std::size_t last) { return (chunks - 1) * kRequestPiece + last; }

// Gives nullopt when the request was not refused. Called on a temporary, it lets the receipt
// receiver die with the expression, so tests that want the receipt take the ReceiptReceiver out of
// the result themselves.
std::optional<Refusal> refusal_of(const ReplayStart& r) {
  if (const auto* refused = std::get_if<Refusal>(&r)) return *refused;
  return std::nullopt;
}

// Tests steer the handle from outside: they move now, flip owner_live or edit the fake ledger and
// recovery, then look at the answer, the books and the logged decisions.
class RequestTest : public ::testing::Test {
 public:
  // The members below are already initialised when this body runs, which make() needs because it
  // hands over ledger and recovery. The recording log goes in first, so the handle's own lines are
  // captured too.
  RequestTest() {
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    handle = make(Version::L4R2);
  }
  ~RequestTest() override { platform::log::testing::reset_global(); }

  // Uses whatever ledger and recovery hold at the time of the call, so a test that wants a clean
  // ledger replaces it first. The new handle is returned, not installed: write() and ticket() work
  // on the handle member until the caller assigns it.
  std::shared_ptr<LaneHandle> make(Version version) {
    auto h = LaneHandle::create(
        {.identity = kRequestLane, .ledger = ledger, .recovery = recovery, .version = version, .now = [this] {
           return now;
         }});
    // Read again through this at each call, so flipping owner_live affects a handle that already
    // exists.
    h->set_admission([this] { return owner_live; });
    return h;
  }
  // Unit `seq` of frame `fid`, written and handed now.
  Ticket write(std::uint32_t seq, std::uint32_t fid, std::size_t payload = body(3, 10), bool key = false) {
    // A frame missing from handed is refused as Missing, so it is entered here along with the
    // write.
    ledger->handed.insert(fid);
    EXPECT_TRUE(testing::write_unit(*handle, seq, fid, key, now, payload));
    return ticket(seq, fid);
  }
  // Takes the wire generation the handle has at this moment. A ticket made before
  // invalidate_wire() therefore keeps the older generation and no longer matches.
  Ticket ticket(std::uint32_t seq, std::uint32_t fid) const {
    return Ticket{.feedback_inc = kRequestLane.feedback_inc,
                  .lane_inc = kRequestLane.lane_inc,
                  .source_gen = kRequestLane.source_gen,
                  .sid = kRequestLane.sid,
                  .epoch = kRequestLane.epoch,
                  .wire_generation = handle->wire_generation(),
                  .seq = seq,
                  .fid = fid};
  }
  // Counts matching lines since the test began, across all handles it has made, so the text looked
  // for must tell one handle's decisions from another's where both log.
  std::size_t decisions(std::string_view with) const {
    std::size_t n = 0;
    for (const auto& line : log->lines())
      n += line.starts_with("DC repair decision") && line.find(with) != std::string::npos;
    return n;
  }

  Instant now = Instant(1h);
  bool owner_live = true;
  std::shared_ptr<FakeLedgerView> ledger = std::make_shared<FakeLedgerView>();
  std::shared_ptr<FakeOutageRecovery> recovery = std::make_shared<FakeOutageRecovery>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  // Declared last and so destroyed first, while the clock and the owner flag that its callbacks
  // read through this still exist.
  std::shared_ptr<LaneHandle> handle;
};

TEST_F(RequestTest, MalformedChunkListsAreRefusedWithoutReservingAnything) {
  const Ticket t = write(7, 40);  // three chunks
  // The values are 16 bits wide, so iota wraps: the list runs 0 to 65,535 and then 0 to 34,463,
  // and does not increase throughout.
  Indexes huge(100'000);
  std::iota(huge.begin(), huge.end(), std::uint16_t{0});
  // The unit has chunks 0 to 2, so {3} is the first index past its end, and {0, 65'535} shows that
  // a valid first index does not carry a bad later one.
  const struct {
    const char* what;
    Indexes indexes;
  } cases[] = {
      {"repeated", {1, 1}},          {"decreasing", {2, 0}},   {"none", {}},
      {"seventeen", Indexes(17, 0)}, {"the chunk count", {3}}, {"the largest index", {0, 65'535}},
      {"a hundred thousand", huge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(handle->request(t, c.indexes)), Refusal::InvalidIndexes) << c.what;
  }
  // Nothing is remembered of the refused lists either: chunks 0 and 2 appeared in some of them and
  // are still admitted below.
  EXPECT_EQ(handle->books(), RepairBooks{});
  EXPECT_FALSE(handle->pending());
  // The last chunk is the remainder: 36 + 10 bytes.
  const auto admitted = handle->request(t, {0, 2});
  ASSERT_FALSE(refusal_of(admitted));
  // One request with two chunks is one reservation, of 16,430 bytes in all.
  EXPECT_EQ(handle->books(), (RepairBooks{.queued = 1, .reserved_count = 1, .reserved_bytes = 16'384 + 46}));
  EXPECT_TRUE(handle->pending());
  EXPECT_EQ(decisions("stage=\"admission\" admitted=true"), 1u);
  EXPECT_EQ(decisions("reason=\"Some(InvalidIndexes)\""), std::size(cases));
}

TEST_F(RequestTest, EveryCheckOfARequestRefusesInItsOrder) {
  struct Case {
    const char* what;
    // Runs after the unit is written and returns the ticket to present, so a case can spoil the
    // surrounding state, the ticket or both. The ticket is a copy: the one-line cases edit it and
    // return it through the comma operator.
    std::function<Ticket(RequestTest&, Ticket)> set_up;
    Refusal refusal;
  };
  const Case cases[] = {
      {"closed",
       [](RequestTest& f, Ticket t) {
         f.handle->close();
         return t;
       },
       Refusal::Closed},
      {"the ledger gone",
       [](RequestTest& f, Ticket t) {
         f.ledger->gone = true;
         return t;
       },
       Refusal::Closed},
      {"another lane", [](RequestTest&, Ticket t) { return t.lane_inc = 22, t; }, Refusal::Owner},
      {"another source generation", [](RequestTest&, Ticket t) { return t.source_gen = 7, t; }, Refusal::Owner},
      {"an older wire generation",
       [](RequestTest& f, Ticket t) {
         // The ticket was built before this call, so it still carries the generation that has just
         // been retired.
         f.handle->invalidate_wire();
         return t;
       },
       Refusal::Owner},
      {"the ledger rewritten",
       [](RequestTest& f, Ticket t) {
         // The unit was written under the earlier revision; a changed revision turns its ticket
         // away although the frame is still handed and not acknowledged.
         f.ledger->status.repair_revision = 3;
         return t;
       },
       Refusal::WrittenOff},
      {"acknowledged",
       [](RequestTest& f, Ticket t) {
         // Equal to the unit's own frame: an acknowledgement covers the frame it names, not just
         // earlier ones.
         f.ledger->status.acked_fid = 40;
         return t;
       },
       Refusal::Acknowledged},
      {"no longer handed",
       [](RequestTest& f, Ticket t) {
         f.ledger->handed.clear();
         return t;
       },
       Refusal::Missing},
      {"released",
       [](RequestTest& f, Ticket t) {
         f.handle->supersede();
         return t;
       },
       Refusal::Missing},
      {"a second after staging",
       [](RequestTest& f, Ticket t) {
         // The limit is inclusive: at exactly one second the unit has expired, while the 999 ms at
         // the end of this test still pass.
         f.now += 1s;
         return t;
       },
       Refusal::Expired},
  };
  for (const Case& c : cases) {
    // Cases leave a closed handle, an altered ledger or a moved clock behind. The ledger must be
    // replaced before make() picks it up, and the clock set back before write() stamps the unit.
    ledger = std::make_shared<FakeLedgerView>();
    handle = make(Version::L4R2);
    now = Instant(1h);
    const Ticket t = c.set_up(*this, write(7, 40));
    EXPECT_EQ(refusal_of(handle->request(t, {1})), c.refusal) << c.what;
    EXPECT_EQ(handle->books(), RepairBooks{}) << c.what;
  }
  // 999 ms after staging the unit is still repairable.
  ledger = std::make_shared<FakeLedgerView>();
  // The clock still stands where the last case left it, a second past the hour. That does not
  // matter, since age is counted from the write that follows.
  handle = make(Version::L4R2);
  const Ticket t = write(7, 40);
  now += 999ms;
  EXPECT_FALSE(refusal_of(handle->request(t, {1})));
}

TEST_F(RequestTest, AChunkIsAdmittedOnceAUnitAndAskedAgainOnlyJoinsAReplay) {
  const Ticket t = write(7, 40, body(17, 10));
  ASSERT_FALSE(refusal_of(handle->request(t, {1, 2, 3})));
  // Index 2 again: only the queued request covering it may carry it.
  EXPECT_EQ(refusal_of(handle->request(t, {2})), Refusal::Attempted);
  ASSERT_EQ(recovery->joins.size(), 1u);
  // The recovery is given the whole index list of the queued request that covers chunk 2, not just
  // the index asked for.
  EXPECT_EQ(recovery->joins[0].in_flight, (Indexes{1, 2, 3}));
  recovery->joinable = true;
  EXPECT_FALSE(refusal_of(handle->request(t, {2, 3})));
  // Not covered by any request: the recovery is asked without a replay.
  recovery->joinable = false;
  // Chunk 3 was asked before and chunk 4 was not, so no single queued request covers both and the
  // list is refused as a whole.
  EXPECT_EQ(refusal_of(handle->request(t, {3, 4})), Refusal::Attempted);
  ASSERT_EQ(recovery->joins.size(), 3u);
  EXPECT_EQ(recovery->joins[2].in_flight, std::nullopt);
  EXPECT_EQ(handle->books().queued, 1u) << "joining a replay queues nothing";
  // Sixteen indexes a unit in all: 3 asked, 14 more are too many, 13 fit.
  Indexes fourteen(14);
  std::iota(fourteen.begin(), fourteen.end(), std::uint16_t{4});
  EXPECT_EQ(refusal_of(handle->request(t, fourteen)), Refusal::InvalidIndexes);
  // Leaves 4 to 16, up to the unit's last chunk, and 3 + 13 = 16. Chunk 4 is still free because
  // the refused {3, 4} did not count as asking for it.
  fourteen.pop_back();
  EXPECT_FALSE(refusal_of(handle->request(t, fourteen)));
}

TEST_F(RequestTest, AFloodOfRequestsQueuesEightAndRetainsNothingMore) {
  for (std::uint32_t seq = 0; seq < 128; ++seq) write(seq, 100 + seq);
  std::size_t refused = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t seq = 0; seq < 128; ++seq) {
      // Each round asks for a different chunk, so later rounds meet the full queue and are not
      // turned away as Attempted.
      const auto r = handle->request(ticket(seq, 100 + seq), {static_cast<std::uint16_t>(round % 3)});
      refused += refusal_of(r) == Refusal::Budget;
    }
  }
  EXPECT_EQ(handle->books().queued, kMaxQueuedRequests);
  EXPECT_EQ(handle->books().reserved_count, kMaxQueuedRequests);
  // 384 requests are made. The queue fills in the first round and nothing is dispatched to drain
  // it, so all the rest are refused.
  EXPECT_EQ(refused, std::size_t{3} * 128 - kMaxQueuedRequests);
  EXPECT_EQ(handle->retained_units(), 128u);
  EXPECT_EQ(decisions("limiting=\"requests\""), refused);
  // Validation asks nothing of the queue's length.
  EXPECT_EQ(handle->validate(ticket(0, 100)), std::nullopt);
}

TEST_F(RequestTest, RepairBeyondTheCapOrTheBacklogIsRefusedWithItsLimit) {
  // Other debt 200,000: a dispatched request charged that much.
  const Ticket debtor = write(1, 10);
  ASSERT_FALSE(refusal_of(handle->request(debtor, {0})));
  {
    auto guard = handle->begin_dispatch();
    // The guard charges what it is told was written, so a test can set up any debt without sending
    // chunks. Finishing without a refusal keeps the debt and returns the reservation, which is why
    // exactly 60,000 is reserved below.
    guard->written(200'000);
    guard->finish(std::nullopt);
  }
  // Other reserve 60,000: four chunks of 16,384, 16,384, 16,384 and 10,848.
  ASSERT_FALSE(refusal_of(handle->request(write(2, 11, body(4, 10'812)), {0, 1, 2, 3})));
  ASSERT_EQ(handle->books().reserved_bytes, 60'000u);
  // 200,000 + 60,000 + 2,145 = 262,145 is one byte over 262,144, and 2,144 lands exactly on it,
  // which is still allowed.
  const Ticket one_too_many = write(3, 12, body(1, 2'109));  // one chunk of 2,145
  const Ticket just_fits = write(4, 13, body(1, 2'108));     // one chunk of 2,144
  // A refusal reserves nothing, so the request that just fits is weighed against the same totals.
  EXPECT_EQ(refusal_of(handle->request(one_too_many, {0})), Refusal::Budget);
  EXPECT_EQ(decisions("limiting=\"repair-cap\" key_allowance_bytes=0"), 1u);
  EXPECT_FALSE(refusal_of(handle->request(just_fits, {0})));
  // With 200,000 ordinary bytes queued the same 62,145 exceed the backlog.
  auto lane = make(Version::L4R2);
  // The new handle starts with empty books, so the 200,000 now come from ordinary bytes instead of
  // repair debt. It must be installed before write(), which works on the member.
  handle = lane;
  (void)handle->sync(200'000, 262'144);
  ASSERT_FALSE(refusal_of(handle->request(write(2, 11, body(4, 10'812)), {0, 1, 2, 3})));
  EXPECT_EQ(refusal_of(handle->request(write(3, 12, body(1, 2'109)), {0})), Refusal::Budget);
  EXPECT_EQ(decisions("cost=2145 limit=262144 limiting=\"ordinary-backlog\""), 1u);
}

TEST_F(RequestTest, TheDeliveredKeyIsWeighedAgainstItsOwnAllowance) {
  std::vector<std::pair<Ticket, Refusal>> refused_keys;
  handle->set_key_refused([&](const Ticket& t, Refusal r) { refused_keys.emplace_back(t, r); });
  const Ticket key = write(5, 50, body(3, 10), /*key=*/true);
  // Key debt 60,000 and a key reserve of 16,384; the last chunk costs 46.
  ASSERT_FALSE(refusal_of(handle->request(key, {0})));
  {
    auto guard = handle->begin_dispatch();
    guard->written(60'000);
    guard->finish(std::nullopt);
  }
  ASSERT_FALSE(refusal_of(handle->request(key, {1})));
  // Beside it, other debt far beyond the repair cap does not count for the key.
  const Ticket other = write(6, 49);
  ASSERT_FALSE(refusal_of(handle->request(other, {0})));
  {
    auto guard = handle->begin_dispatch();  // the key's request [1] stays queued
    ASSERT_EQ(guard->ticket(), key);
    // Requests are taken in the order they were queued, so this second guard holds the other
    // unit's request while the first is still open.
    auto second = handle->begin_dispatch();
    second->written(500'000);
    second->finish(std::nullopt);
    // The key needs 60,000 + 16,384 + 46 = 76,430 bytes, and the allowance is one less. The
    // 500,000 of other debt appears nowhere in the logged limit.
    ASSERT_EQ(handle->key_delivery(50, 60'000 + 16'384 + 46 - 1), key);
    EXPECT_EQ(refusal_of(handle->request(key, {2})), Refusal::Budget);
    EXPECT_EQ(decisions("limit=76429 limiting=\"key-allowance\" key_allowance_bytes=76429"), 1u);
    ASSERT_EQ(refused_keys.size(), 1u);
    EXPECT_EQ(refused_keys[0], std::make_pair(key, Refusal::Budget));
    EXPECT_TRUE(handle->key_failed(50));
    // The latch holds: a second refusal of the key calls nobody.
    EXPECT_EQ(refusal_of(handle->request(key, {2})), Refusal::Budget);
    EXPECT_EQ(refused_keys.size(), 1u);
    // Kept open until here so that the 16,384 bytes reserved for chunk 1 count in the sums above.
    guard->finish(std::nullopt);
  }
  // A fresh delivery of the same key with one byte more of allowance admits it.
  auto lane = make(Version::L4R2);
  handle = lane;
  const Ticket again = write(5, 50, body(3, 10), /*key=*/true);
  ASSERT_FALSE(refusal_of(handle->request(again, {0})));
  {
    auto guard = handle->begin_dispatch();
    guard->written(60'000);
    guard->finish(std::nullopt);
  }
  ASSERT_FALSE(refusal_of(handle->request(again, {1})));
  ASSERT_EQ(handle->key_delivery(50, 60'000 + 16'384 + 46), again);
  EXPECT_FALSE(refusal_of(handle->request(again, {2})));
}

TEST_F(RequestTest, ValidationIsSilentUnlessItRefuses) {
  std::vector<Refusal> refused_keys;
  handle->set_key_refused([&](const Ticket&, Refusal r) { refused_keys.push_back(r); });
  const Ticket key = write(5, 50, body(3, 10), /*key=*/true);
  // An allowance of zero does not make validation fail: it weighs no cost against the budget, and
  // its log line reports cost=0.
  ASSERT_EQ(handle->key_delivery(50, 0), key);
  EXPECT_EQ(handle->validate(key), std::nullopt);
  EXPECT_EQ(decisions("stage=\"validation\""), 0u);
  owner_live = false;
  EXPECT_EQ(handle->validate(key), Refusal::Owner);
  owner_live = true;
  ledger->status.acked_fid = 50;
  EXPECT_EQ(handle->validate(key), Refusal::Acknowledged);
  EXPECT_EQ(decisions("stage=\"validation\""), 2u);
  EXPECT_TRUE(refused_keys.empty()) << "neither Owner nor Acknowledged latches the key";
  // Cleared so that age is the one thing wrong with the key in the next check.
  ledger->status.acked_fid.reset();
  now += 1s;
  // Unlike the two refusals before it, Expired latches the key and reaches the callback.
  EXPECT_EQ(handle->validate(key), Refusal::Expired);
  EXPECT_EQ(refused_keys, (std::vector<Refusal>{Refusal::Expired}));
  EXPECT_EQ(decisions("stage=\"validation\" admitted=false reason=\"Some(Expired)\" ordinary_bytes=0 debt=0 "
                      "reserved_bytes=0 cost=0"),
            1u);
}

TEST_F(RequestTest, TheViewersWireRequestsNameTheUnitByGenerationSequenceAndCount) {
  write(7, 40);               // three chunks
  write(8, 41, body(16, 1));  // sixteen
  write(9, 42, body(17, 1));  // seventeen
  // The cases share one handle and run in order. The first takes chunk 2, yet asking for it again
  // with a wrong count gives InvalidIndexes and not Attempted, so the count is compared first.
  const struct {
    const char* what;
    std::uint64_t generation;
    Indexes indexes;
    std::uint32_t seq;
    std::uint16_t count;
    std::optional<Refusal> refusal;
  } cases[] = {
      {"as cut", 0, {2}, 7, 3, std::nullopt},
      {"another count", 0, {2}, 7, 4, Refusal::InvalidIndexes},
      {"a huge count", 0, {2}, 7, 65'535, Refusal::InvalidIndexes},
      {"an unknown unit", 0, {1}, 70, 3, Refusal::Missing},
      {"another generation", 1, {1}, 7, 3, Refusal::Owner},
      {"a huge generation", ~std::uint64_t{0}, {1}, 7, 3, Refusal::Owner},
      {"a huge index", 0, {65'535}, 7, 3, Refusal::InvalidIndexes},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_of(handle->wire_request(c.generation, c.seq, c.count, c.indexes)), c.refusal) << c.what;
  // Refusals before the unit is known log a ticket of no frame.
  EXPECT_EQ(decisions("seq=70 fid=4294967295 stage=\"validation\""), 1u);

  EXPECT_EQ(refusal_of(handle->wire_request_whole(0, 8).second), Refusal::Owner) << "whole repair not enabled";
  handle->set_whole_enabled(true);
  const auto sixteen = handle->wire_request_whole(0, 8);
  // The chunk count is returned beside the result, also when the request is refused, and is 0 for
  // an unknown unit. Sixteen chunks fit the index limit exactly and cost 15 x 16,384 + 37 =
  // 245,797 bytes, which with the 46 already reserved stays under 262,144.
  EXPECT_EQ(sixteen.first, 16);
  EXPECT_FALSE(refusal_of(sixteen.second));
  const auto seventeen = handle->wire_request_whole(0, 9);
  EXPECT_EQ(seventeen.first, 17);
  EXPECT_EQ(refusal_of(seventeen.second), Refusal::InvalidIndexes);
  EXPECT_EQ(handle->wire_request_whole(0, 99).first, 0);

  // Chunk 0 of an L4R1 unit carries the unit's header and is never asked alone.
  handle = make(Version::L4R1);
  ledger->handed.insert(40);
  // This payload is cut into three chunks, the count that the requests below name.
  ASSERT_TRUE(testing::write_unit(*handle, 7, 40, false, now, std::size_t{2} * 16'376));
  EXPECT_EQ(refusal_of(handle->wire_request(0, 7, 3, {0, 2})), Refusal::InvalidIndexes);
  EXPECT_FALSE(refusal_of(handle->wire_request(0, 7, 3, {1, 2})));
  handle->close();
  // Chunk 1 was already asked for, but a closed handle answers Closed before it looks at that.
  EXPECT_EQ(refusal_of(handle->wire_request(0, 7, 3, {1})), Refusal::Closed);
}

TEST_F(RequestTest, TheGuardSettlesARequestOnceHoweverItEnds) {
  ledger->handed.insert(40);
  // Written directly rather than through write(), because the unit itself is needed to compare the
  // dispatched bytes.
  const StampedUnit unit = testing::write_unit(*handle, 7, 40, false, now, body(4, 10));  // 16,384 x 3 and 46
  const Ticket t = ticket(7, 40);
  {
    auto rx = std::get<ReceiptReceiver>(handle->request(t, {0, 1, 2, 3}));
    auto guard = handle->begin_dispatch();
    ASSERT_TRUE(guard);
    // Starting the dispatch takes the request off the queue, so nothing is pending although no
    // chunk has been sent yet.
    EXPECT_FALSE(handle->pending());
    for (std::uint16_t i : guard->indexes()) {
      auto chunk = handle->dispatch_chunk(t, i, now);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->bytes, *dc_repair::chunk(Version::L4R2, 7, i, *unit));
      EXPECT_EQ(chunk->staged_at, now);
      // Announced before the write is confirmed: if the guard ended between these two calls, the
      // chunk would be charged as unconfirmed. written() then turns it into sent bytes, so the
      // receipt shows none unconfirmed.
      guard->set_pending(chunk->bytes.size());
      guard->written(chunk->bytes.size());
    }
    guard->finish(std::nullopt);
    guard->finish(Refusal::Send);  // settled already
    EXPECT_EQ(rx.try_recv(), (Receipt{.sent_bytes = 3 * 16'384 + 46, .charged_unconfirmed_bytes = 0}));
    EXPECT_FALSE(handle->is_closed());
    // Four writes under one guard make one debt entry of 49,198 bytes, and the reservation is
    // gone.
    EXPECT_EQ(handle->books(), (RepairBooks{.debt_bytes = 3 * 16'384 + 46, .debt_entries = 1}));
    ASSERT_EQ(recovery->replay_results.size(), 1u);
    EXPECT_EQ(recovery->replay_results[0].indexes, (Indexes{0, 1, 2, 3}));
  }
  {
    // Dropped after two of four chunks, the third still being written.
    const Ticket u = write(8, 41, body(4, 10));
    auto rx = std::get<ReceiptReceiver>(handle->request(u, {0, 1, 2, 3}));
    auto guard = handle->begin_dispatch();
    guard->written(16'384);
    guard->written(16'384);
    guard->set_pending(16'384);
    guard.reset();
    // Two chunks count as sent, 32,768 bytes. The third may have gone out, so it is charged but
    // reported apart, and the 46-byte fourth is in neither figure.
    EXPECT_EQ(rx.try_recv(), (Receipt{.sent_bytes = std::uint64_t{2} * 16'384,
                                      .charged_unconfirmed_bytes = 16'384,
                                      .outcome = Refusal::Cancelled}));
    // Unlike a finished request, one abandoned in the middle of a chunk closes the whole handle.
    EXPECT_TRUE(handle->is_closed());
    const RepairBooks books = handle->books();
    EXPECT_EQ(books.reserved_count, 0u);
    EXPECT_EQ(books.reserved_bytes, 0u) << "the unsent chunk's reservation is returned";
    // The 49,198 from the first request plus 49,152 for this one's sent and unconfirmed chunks,
    // 98,350 in all. The uncertain chunk stays in the debt.
    EXPECT_EQ(books.debt_bytes, 3 * 16'384 + 46 + 3 * 16'384);
    EXPECT_EQ(decisions("stage=\"dispatch\" admitted=false reason=\"Some(Cancelled)\""), 1u);
  }
}

TEST_F(RequestTest, ClosingAnswersEveryQueuedRequestAndReturnsTheirReservations) {
  std::vector<ReceiptReceiver> waiting;
  for (std::uint32_t seq = 0; seq < 3; ++seq)
    waiting.push_back(std::get<ReceiptReceiver>(handle->request(write(seq, 10 + seq), {0, 2})));
  EXPECT_EQ(handle->books().reserved_count, 3u);
  // Destroys the receiver for the unit with sequence 2. Its request is still queued, and its close
  // is logged with the others, hence three lines below.
  waiting.pop_back();  // a requester that went away does not stop the close
  handle->close();
  for (auto& rx : waiting) EXPECT_EQ(rx.try_recv(), (Receipt{.outcome = Refusal::Closed}));
  EXPECT_EQ(handle->books(), RepairBooks{});
  EXPECT_EQ(decisions("stage=\"close\" admitted=false reason=\"Some(Closed)\""), 3u);
  EXPECT_EQ(handle->begin_dispatch(), nullptr);
  EXPECT_EQ(refusal_of(handle->request(ticket(0, 10), {1})), Refusal::Closed);
}

TEST_F(RequestTest, SyncForgetsWhatTheViewerAcknowledgedOrWhatIsASecondOld) {
  const Ticket key = write(5, 10, body(3, 10), /*key=*/true);
  const Ticket later = write(6, 11);
  // Each unit ends with 1,000 bytes of debt and nothing queued, since the guard is finished before
  // the next round.
  for (const Ticket& t : {key, later}) {
    ASSERT_FALSE(refusal_of(handle->request(t, {0})));
    auto guard = handle->begin_dispatch();
    guard->written(1'000);
    guard->finish(std::nullopt);
  }
  ASSERT_EQ(handle->key_delivery(10, 0), key);
  // The delivered key's own debt is left out of what the lane reports.
  EXPECT_EQ(handle->sync(0, 262'144), (RepairDebt{.bytes = 1'000, .oldest = now}));
  ledger->status.acked_fid = 10;
  // The sum is unchanged because the key's debt was already left out. What the acknowledgement
  // changes shows in the books: the key's entry and its retained unit are gone.
  EXPECT_EQ(handle->sync(0, 262'144), (RepairDebt{.bytes = 1'000, .oldest = now}));
  EXPECT_EQ(handle->books().debt_entries, 1u);
  EXPECT_EQ(handle->retained_units(), 1u);
  // The key's unit is no longer retained, yet the answer is Acknowledged and not Missing, so the
  // acknowledgement is looked at first.
  EXPECT_EQ(refusal_of(handle->request(key, {1})), Refusal::Acknowledged);
  now += 1s;
  (void)handle->sync(0, 262'144);
  EXPECT_EQ(handle->retained_units(), 0u);
  // A rewritten ledger drops the debt but keeps what is queued.
  const Ticket fresh = write(7, 12);
  ASSERT_FALSE(refusal_of(handle->request(fresh, {2})));
  ledger->status.repair_revision = 1;
  EXPECT_EQ(handle->sync(0, 262'144), RepairDebt{});
  EXPECT_EQ(handle->books().queued, 1u);
}

}  // namespace
}  // namespace tavric_host::dc_repair

/*
 * Checks the retry table's arithmetic directly, then drives the keeper against a scripted store on
 * virtual time. ScriptedRounds notes when each hand-off and subscription happens and plays the
 * document's event stream, so a test sleeps through the timeline and compares the noted times with
 * worked ones. Tests that compare times set base inside the runtime before starting the keeper. An
 * event can be sent only after a successful subscribe, which creates the sender. The fixture
 * captures log lines for tests that count them.
 */
#include "velid-transport-core/doc_sync/keeper.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/doc_sync/test_support.h"

namespace velid_transport_core::doc_sync {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using platform::docs::Event;
using platform::docs::SyncFinished;
using platform::docs::SyncOutcome;
using platform::log::testing::RecordingReceiver;
using platform::p2p::EndpointId;

EndpointId peer_id() { return platform::p2p::SecretKey::generate()->public_id(); }

// The store as the keeper sees it, scripted: every hand-off and subscription
// is recorded with its time since the test began.
struct ScriptedRounds final : Rounds {
  rt::Instant base{};  // set by each test once its runtime runs
  std::vector<std::pair<rt::Duration, Peers>> starts;
  std::vector<rt::Duration> subscribes;
  std::deque<bool> subscribe_answers;  // empty: succeed
  bool hang = false;
  bool refuse = false;
  std::optional<rt::broadcast::Sender<Event>> events;

  rt::Task<std::expected<void, std::string>> start_sync(Peers peers) override {
    // Recorded before the hang or refusal, so starts counts hand-offs tried, not those that
    // succeeded.
    starts.emplace_back(rt::now() - base, std::move(peers));
    // The flag is read once per call: clearing it later lets new hand-offs through but does not
    // release one already waiting here.
    if (hang) co_await rt::sleep_forever();
    if (refuse) co_return std::unexpected(std::string("refused"));
    co_return std::expected<void, std::string>{};
  }
  rt::Task<std::expected<EventStream, std::string>> subscribe() override {
    subscribes.push_back(rt::now() - base);
    bool ok = true;
    // Answers are used front first, one per call; once they run out, subscribing succeeds again.
    if (!subscribe_answers.empty()) {
      ok = subscribe_answers.front();
      subscribe_answers.pop_front();
    }
    if (!ok) co_return std::unexpected(std::string("the document is closed"));
    auto [tx, rx] = rt::broadcast::channel<Event>(64);
    // Replaces any earlier sender, so later events go only to the newest subscription's stream.
    events.emplace(std::move(tx));
    co_return std::move(rx);
  }
  // Needs a live sender, so call it after a successful subscribe and not after events was reset. A
  // failed outcome goes through the same event type as a success.
  void finish(const EndpointId& peer, bool ok) {
    (void)events->send(SyncFinished{platform::docs::PeerId{peer.bytes()},
                                    ok ? SyncOutcome{1, 1, 1, {}} : SyncOutcome::failed("down")});
  }
  std::vector<rt::Duration> start_times() const {
    std::vector<rt::Duration> out;
    out.reserve(starts.size());
    for (const auto& s : starts) out.push_back(s.first);
    return out;
  }
};

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingReceiver>();
    // Debug level is needed because the retry messages are logged at debug; a stricter filter
    // would leave their counts at zero.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("velid_transport_core=debug").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    // Blocks set through the test hook outlive the document they were set for, so they are cleared
    // before the next test.
    test_support::clear_sync_blocks();
  }
  std::shared_ptr<RecordingReceiver> log_;
};

TEST(RetriesTable, WorkedTimelineOfOnePeer) {
  Retries t{SyncPolicy{}};
  t.ask("p", 0s);
  // The first check falls one base delay after the ask, at 0 + 1 s, and no attempt has been
  // counted yet.
  EXPECT_EQ(t.entries().at("p"), (Entry{1s, 1, 0, true}));
  t.ask("p", 500ms);  // asked again: nothing changes
  EXPECT_EQ(t.entries().at("p"), (Entry{1s, 1, 0, true}));
  EXPECT_TRUE(t.due(999ms).empty());
  EXPECT_EQ(t.due(1s), std::vector<std::string>{"p"});
  // No outcome came by 1 s, so the attempt counts as lost: attempts becomes 1 and the next check
  // is 1 + 2 = 3 s.
  EXPECT_EQ(t.entries().at("p"), (Entry{3s, 1, 1, true})) << "the lost attempt counts";
  t.finished("p", false, 2s);
  // The reported failure raises attempts to 2, which gives 2 + 4 = 6 s, and clears the flag so
  // that the next check does not count it again.
  EXPECT_EQ(t.entries().at("p"), (Entry{6s, 1, 2, false}));
  EXPECT_EQ(t.due(6s).size(), 1u);
  // Attempts stay at 2, so the delay is again 4 s: 6 + 4 = 10 s. The flag is set once more for the
  // new attempt.
  EXPECT_EQ(t.entries().at("p"), (Entry{10s, 1, 2, true})) << "a recorded failure is not counted twice";
  std::vector<Duration> dues;
  Duration now = 10s;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(t.due(now).size(), 1u);
    // Jumps to the new due time, so each round is another lost attempt. The delays are 8, 16, then
    // 30 s, because the fifth would be 32 s and is capped.
    now = t.entries().at("p").due;
    dues.push_back(now);
  }
  EXPECT_EQ(dues, (std::vector<Duration>{18s, 34s, 64s, 94s, 124s, 154s})) << "settles at 30 s";
  // Outcomes for a peer that was not asked for neither add an entry nor touch the one for p.
  t.finished("unknown", true, now);
  t.finished("unknown", false, now);
  EXPECT_EQ(t.entries().size(), 1u);
  t.finished("p", true, now);
  EXPECT_TRUE(t.entries().empty());
  EXPECT_EQ(t.next_due(), std::nullopt);
}

TEST(RetriesTable, BackOffCapsAndSaturates) {
  const SyncPolicy p;
  // The delay doubles from 1 s: 4 gives 16 s, while 5 would give 32 s and is cut to 30 s. The
  // largest count checks that the doubling cannot overflow.
  const std::pair<std::uint32_t, Duration> rows[] = {{0, 1s},  {1, 2s},   {4, 16s},
                                                     {5, 30s}, {17, 30s}, {UINT32_MAX, 30s}};
  for (auto [n, d] : rows) EXPECT_EQ(backoff(p, n), d) << n;
  SyncPolicy unbounded{.max_delay = Duration::max()};
  // Raising the cap exposes the bare doubling: 2 to the power 16 is 65536.
  EXPECT_EQ(backoff(unbounded, 16), Duration(std::chrono::seconds(1) * 65536));
  EXPECT_EQ(backoff(unbounded, 40), Duration(std::chrono::seconds(1) * 65536)) << "the exponent stops at 16";
  SyncPolicy huge{.base_delay = Duration::max() / 2, .max_delay = Duration::max()};
  // Half the maximum times 8 does not fit in a Duration, so the result stays at the maximum
  // instead of wrapping.
  EXPECT_EQ(backoff(huge, 3), Duration::max());
}

TEST(RetriesTable, ASixtyFifthPeerEvictsTheOldestAsked) {
  Retries t{SyncPolicy{}};
  // With the 63 peers below this fills the default capacity of 64.
  t.ask("first", 100s);  // due last of all, still the one evicted
  for (int i = 0; i < 63; ++i) t.ask("peer" + std::to_string(i), Duration(i * 1ms));
  // Asking again does not renew the entry's age, so first remains the oldest and is the one
  // dropped.
  t.ask("first", 0s);
  ASSERT_EQ(t.entries().size(), 64u);
  t.ask("sixty-fifth", 0s);
  EXPECT_EQ(t.entries().size(), 64u);
  EXPECT_FALSE(t.entries().contains("first"));
  EXPECT_TRUE(t.entries().contains("sixty-fifth"));
  // A capacity of 0 means no limit, not a table without room.
  Retries unbounded{SyncPolicy{.capacity = 0}};
  for (int i = 0; i < 100; ++i) unbounded.ask(std::to_string(i), 0s);
  EXPECT_EQ(unbounded.entries().size(), 100u);
}

TEST_F(KeeperTest, RetriesOnTheWorkedTimelineUntilASuccess) {
  auto runtime = rt::Runtime::virtual_time();
  auto rounds = std::make_shared<ScriptedRounds>();
  const EndpointId peer = peer_id();
  // Values come in as parameters because a coroutine's frame keeps its parameters, while a
  // lambda's captures stay in the lambda object.
  runtime.block_on([](std::shared_ptr<ScriptedRounds> rounds, std::string peer_hex) -> rt::Task<void> {
    // Ids cross into the coroutine as text: g++ 12 cannot copy them into its frame.
    const EndpointId peer = *EndpointId::parse(peer_hex);
    rounds->base = rt::now();
    SyncPolicy policy;
    auto keeper = co_await SyncKeeper::start_on(rounds, policy);
    EXPECT_TRUE(keeper.has_value());
    std::vector<std::string> ask{peer.to_string()};  // named: g++ 12 cannot await a braced list
    EXPECT_TRUE((co_await keeper->request(std::move(ask))).has_value());
    co_await rt::sleep(2s);
    rounds->finish(peer, false);
    co_await rt::sleep(63s);  // t = 65
    // The entry at 0 s is the request's own hand-off and the rest come from the run task. The
    // failure at 2 s moves the check due at 3 s to 6 s, and from there the gaps are 4, 8, 16 and
    // 30 s.
    EXPECT_EQ(rounds->start_times(), (std::vector<rt::Duration>{0s, 1s, 6s, 10s, 18s, 34s, 64s}));
    rounds->finish(peer, true);
    // The next check would have been at 94 s, so ten minutes would show many more hand-offs had
    // the entry survived.
    co_await rt::sleep(10min);
    EXPECT_EQ(rounds->starts.size(), 7u) << "a success forgets the peer";
    EXPECT_EQ(rounds->starts.back().second.size(), 1u);
    EXPECT_TRUE(rounds->starts.back().second.front() == peer);
  }(rounds, peer.to_string()));
}

TEST_F(KeeperTest, AnEmptyTableArmsNoTimer) {
  auto runtime = rt::Runtime::virtual_time();
  auto rounds = std::make_shared<ScriptedRounds>();
  runtime.block_on([](std::shared_ptr<ScriptedRounds> rounds) -> rt::Task<void> {
    SyncPolicy policy;
    auto keeper = co_await SyncKeeper::start_on(rounds, policy);
    // Virtual time makes a day cost nothing, and a timer armed without an entry would have ample
    // time to show up as a hand-off.
    co_await rt::sleep(24h);
    EXPECT_TRUE(rounds->starts.empty());
    // A successful incoming sync for a peer nobody asked for changes nothing.
    rounds->finish(peer_id(), true);
    co_await rt::sleep(1s);
    std::lock_guard lock(keeper->shared()->mu);
    EXPECT_EQ(keeper->shared()->table.next_due(), std::nullopt);
  }(rounds));
}

TEST_F(KeeperTest, ResubscribesASecondAfterTheStreamEndsAndStopsWithAWarningWhenItCannot) {
  auto runtime = rt::Runtime::virtual_time();
  auto rounds = std::make_shared<ScriptedRounds>();
  // The first answer serves start_on, the second the first resubscribe, and the third makes the
  // next resubscribe fail.
  rounds->subscribe_answers = {true, true, false};
  const EndpointId peer = peer_id();
  runtime.block_on([](std::shared_ptr<ScriptedRounds> rounds, std::string peer_hex) -> rt::Task<void> {
    // Ids cross into the coroutine as text: g++ 12 cannot copy them into its frame.
    const EndpointId peer = *EndpointId::parse(peer_hex);
    rounds->base = rt::now();
    SyncPolicy policy;
    auto keeper = co_await SyncKeeper::start_on(rounds, policy);
    co_await rt::sleep(5s);
    // Dropping the only sender ends the stream the run task is reading.
    rounds->events.reset();  // the stream ends
    co_await rt::sleep(500ms);
    EXPECT_EQ(rounds->subscribes, (std::vector<rt::Duration>{0s}));
    co_await rt::sleep(600ms);
    // The stream ended at 5 s and the pause is the base delay of 1 s, so the second subscribe
    // falls at 6 s; the check at 5.5 s still saw one.
    EXPECT_EQ(rounds->subscribes, (std::vector<rt::Duration>{0s, 6s}));
    rounds->events.reset();
    co_await rt::sleep(2s);
    // The second stream ended at 6.1 s, hence 7.1 s. That subscribe is refused, which ends the
    // task, so no fourth one follows.
    EXPECT_EQ(rounds->subscribes, (std::vector<rt::Duration>{0s, 6s, 7100ms}));
    // The task has ended: a request still hands off its own attempt, nothing retries it.
    std::vector<std::string> ask{peer.to_string()};  // named: g++ 12 cannot await a braced list
    EXPECT_TRUE((co_await keeper->request(std::move(ask))).has_value());
    co_await rt::sleep(5min);
    // The table still holds the peer, but with no run task nothing reads its due time.
    EXPECT_EQ(rounds->starts.size(), 1u);
  }(rounds, peer.to_string()));
  EXPECT_EQ(log_->count("doc sync keeper stopped: cannot resubscribe"), 1u);
}

TEST_F(KeeperTest, AHandOffThatHangsTimesOutAndStaysArmed) {
  auto runtime = rt::Runtime::virtual_time();
  auto rounds = std::make_shared<ScriptedRounds>();
  const EndpointId peer = peer_id();
  runtime.block_on([](std::shared_ptr<ScriptedRounds> rounds, std::string peer_hex) -> rt::Task<void> {
    // Ids cross into the coroutine as text: g++ 12 cannot copy them into its frame.
    const EndpointId peer = *EndpointId::parse(peer_hex);
    rounds->base = rt::now();
    SyncPolicy policy;
    auto keeper = co_await SyncKeeper::start_on(rounds, policy);
    std::vector<std::string> ask{peer.to_string()};  // named: g++ 12 cannot await a braced list
    EXPECT_TRUE((co_await keeper->request(std::move(ask))).has_value());
    // Set after the request has returned, so the first hand-off succeeds and only the run task's
    // own ones hang.
    rounds->hang = true;
    // The hand-off at 1 s hangs until 11 s; the check due at 3 s is taken
    // then, and hangs too.
    co_await rt::sleep(12s);
    EXPECT_EQ(rounds->start_times(), (std::vector<rt::Duration>{0s, 1s, 11s}));
    // The hand-off begun at 11 s goes on hanging until 21 s; only the one after it sees the new
    // flags and is refused.
    rounds->hang = false;
    rounds->refuse = true;
    co_await rt::sleep(10s);
    EXPECT_EQ(rounds->start_times(), (std::vector<rt::Duration>{0s, 1s, 11s, 21s}));
    std::lock_guard lock(keeper->shared()->mu);
    // The checks taken at 1, 11 and 21 s add one each. A timeout or a refusal adds nothing itself,
    // because taking the due entry has already counted the attempt.
    EXPECT_EQ(keeper->shared()->table.entries().begin()->second.attempts, 3u) << "each lost hand-off counted once";
  }(rounds, peer.to_string()));
  // The hand-offs from 1 s and 11 s time out at 11 s and 21 s; the third is refused at once and
  // logs the other message.
  EXPECT_EQ(log_->count("doc sync retry hand-off timed out; will retry"), 2u);
  EXPECT_EQ(log_->count("doc sync retry did not start; will retry"), 1u);
}

TEST_F(KeeperTest, ARequestersHangingHandOffFailsAfterTenSecondsAndStaysRecorded) {
  auto runtime = rt::Runtime::virtual_time();
  auto rounds = std::make_shared<ScriptedRounds>();
  rounds->hang = true;
  runtime.block_on([](std::shared_ptr<ScriptedRounds> rounds, std::string peer_hex) -> rt::Task<void> {
    rounds->base = rt::now();
    SyncPolicy policy;
    auto keeper = co_await SyncKeeper::start_on(rounds, policy);
    std::vector<std::string> ask{peer_hex};
    auto r = co_await keeper->request(std::move(ask));
    // Exact equality works because virtual time moves straight to the deadline of the hand-off
    // timeout.
    EXPECT_EQ(rt::now() - rounds->base, 10s);
    EXPECT_FALSE(r.has_value());
    if (!r) EXPECT_EQ(r.error(), "handing the sync to the engine timed out");
    // The run task shares this table, so even a test reads it under the lock. No co_await follows,
    // so the lock is not held across a suspension.
    std::lock_guard lock(keeper->shared()->mu);
    EXPECT_TRUE(keeper->shared()->table.entries().contains(peer_hex)) << "the run task still retries it";
  }(rounds, peer_id().to_string()));
}

TEST_F(KeeperTest, ARequestNamingNoEndpointRecordsNothing) {
  auto runtime = rt::Runtime::virtual_time();
  auto rounds = std::make_shared<ScriptedRounds>();
  runtime.block_on([](std::shared_ptr<ScriptedRounds> rounds) -> rt::Task<void> {
    SyncPolicy policy;
    auto keeper = co_await SyncKeeper::start_on(rounds, policy);
    // The valid id comes first to show that one bad text rejects the whole list, including peers
    // already parsed.
    std::vector<std::string> ask{peer_id().to_string(), "not an id"};
    auto r = co_await keeper->request(std::move(ask));
    EXPECT_FALSE(r.has_value());
    std::lock_guard lock(keeper->shared()->mu);
    EXPECT_TRUE(keeper->shared()->table.entries().empty());
    EXPECT_TRUE(rounds->starts.empty());
  }(rounds));
  auto refused = std::make_shared<ScriptedRounds>();
  refused->subscribe_answers = {false};
  // A refused first subscribe makes start_on return its error, so there is no keeper and no task
  // is spawned.
  auto k = runtime.block_on(SyncKeeper::start_on(refused, {}));
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error(), "the document is closed");
}

TEST_F(KeeperTest, TheLostStartHookSwallowsStartsNamingItsPeer) {
  auto store = *platform::docs::Store::open({});
  auto doc = *store->create_namespace();
  auto calls = std::make_shared<int>(0);
  OwnedDoc owned(doc, "node-a", [calls](const platform::docs::Doc&, const Peers&) -> std::expected<void, std::string> {
    ++*calls;
    return {};
  });
  const EndpointId blocked = peer_id();
  const EndpointId other = peer_id();
  // The label must match the one given to OwnedDoc above, since the hook is asked with that
  // document's label.
  auto counter = test_support::block_sync("node-a", blocked.to_string());
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([](OwnedDoc* owned, std::string blocked_hex, std::string other_hex) -> rt::Task<void> {
    const EndpointId blocked = *EndpointId::parse(blocked_hex);
    const EndpointId other = *EndpointId::parse(other_hex);
    Peers both{other, blocked};
    Peers only_blocked{blocked};
    Peers only_other{other};
    // The hook takes the whole start when any of its peers is blocked, so the other peer's sync is
    // dropped with it. The caller still sees success.
    EXPECT_TRUE((co_await owned->start_sync(std::move(both))).has_value());
    EXPECT_TRUE((co_await owned->start_sync(std::move(only_blocked))).has_value());
    EXPECT_TRUE((co_await owned->start_sync(std::move(only_other))).has_value());
    // Subscribing does not pass through the hook, so a block leaves the event stream alone.
    EXPECT_TRUE((co_await owned->subscribe()).has_value());
  }(&owned, blocked.to_string(), other.to_string()));
  // Two starts named the blocked peer: the one with both peers and the one with it alone.
  EXPECT_EQ(counter->load(), 2u);
  EXPECT_EQ(*calls, 1) << "only the start naming no blocked peer reached the store";
  doc.close();
  // The peer is not blocked, so the hook lets the start pass and the closed check refuses it.
  // Closing through doc also closes the handle that OwnedDoc holds.
  EXPECT_FALSE(runtime.block_on(owned.start_sync(Peers{other})).has_value());
}

}  // namespace
}  // namespace velid_transport_core::doc_sync

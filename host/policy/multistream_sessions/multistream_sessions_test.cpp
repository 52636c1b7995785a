#include "host/policy/multistream_sessions/multistream_sessions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/policy/multistream_sessions/testing/custody_doubles.h"
#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "host/policy/stream_mgr/testing/registry_test.h"

namespace tavric_host::multistream_sessions {
namespace {

using namespace std::chrono_literals;
using stream_mgr::SourceSel;
using stream_mgr::StreamId;

constexpr const char* kHanded = "extra streams outlived the last capable session — handing them to custody";
constexpr const char* kStoppedNow = "last multistream-capable session left — stopped its leftover extra streams";
constexpr const char* kStillHeld = "extra streams still held";
constexpr const char* kLaterStopped = "extra streams that outlived the last capable session are now stopped";
constexpr const char* kReleased = "extra-stream custody released — a capable session is connected again";

class CustodyTest : public stream_mgr::testing::RegistryTest {
 protected:
  void TearDown() override {
    threads.join_all();
    RegistryTest::TearDown();
  }
  void open_extras(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(manager->open_stream_ticketed(SourceSel::display(10 + i), "extra " + std::to_string(i + 1), 8'000'000,
                                                stream_mgr::StreamOwner{1, 1}, stream_mgr::stop_state(), false));
  }
  std::vector<std::string> custody_lines() const {
    std::vector<std::string> out;
    for (const auto& e : log_->events())
      if (e.target == "tavric_host::multistream_sessions") out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<stream_mgr::testing::FakeChains> chains = std::make_shared<stream_mgr::testing::FakeChains>();
  std::shared_ptr<stream_mgr::StreamManager> manager =
      std::make_shared<stream_mgr::StreamManager>(chains, std::make_shared<stream_mgr::NoInjectorRoutes>(),
                                                  std::make_shared<stream_mgr::testing::FakeBackend>(chains));
  testing::StepSleep pause;
  testing::KeptThreads threads;
  Custody custody{std::make_shared<ManagerStreams>(manager),
                  CustodyOptions{[this](std::chrono::milliseconds d) { pause.sleep(d); },
                                 [this](std::string_view name, std::function<void()> body) {
                                   return threads.start(name, std::move(body));
                                 }}};
};

TEST_F(CustodyTest, DeparturesStopLeftoversOnlyWhenTheLastCapableSessionLeaves) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> capable;
    int extras;
    std::uint64_t leaving;
    std::size_t stopped;
    std::size_t extras_after;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"another capable session remains", {1, 2}, 2, 1, 0, 2, {}},
      {"a session never noted", {1}, 2, 9, 0, 2, {}},
      {"the last, nothing to stop", {1}, 0, 1, 0, 0, {}},
      {"the last, every extra closes", {1}, 2, 1, 2, 0, {std::string(kStoppedNow) + " session=1 stopped=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Custody fresh{std::make_shared<ManagerStreams>(manager),
                  CustodyOptions{{}, [this](auto n, auto b) { return threads.start(n, std::move(b)); }}};
    open_extras(c.extras);
    for (auto s : c.capable) EXPECT_TRUE(fresh.note_capable(s));
    EXPECT_EQ(fresh.departed(c.leaving), c.stopped);
    EXPECT_EQ(stream_mgr::extra_stream_count(), c.extras_after);
    EXPECT_EQ(custody_lines(), c.lines);
    EXPECT_FALSE(fresh.custodian());
    EXPECT_TRUE(threads.names.empty());
  }
}

TEST_F(CustodyTest, NotingTwiceIsHarmlessAndOneDepartureRemovesTheSession) {
  open_extras(1);
  EXPECT_TRUE(custody.note_capable(5));
  EXPECT_FALSE(custody.note_capable(5));
  EXPECT_EQ(custody.departed(5), 1u);
  open_extras(1);
  EXPECT_EQ(custody.departed(5), 0u);  // already gone: nothing stopped
  EXPECT_EQ(stream_mgr::extra_stream_count(), 1u);
}

TEST_F(CustodyTest, AStuckStreamIsRetriedEvery250msUntilItStops) {
  open_extras(2);
  chains->stuck.insert(2);
  custody.note_capable(1);
  EXPECT_EQ(custody.departed(1), 1u);
  ASSERT_EQ(threads.names, std::vector<std::string>{"tavric-extra-stream-custody"});
  EXPECT_EQ(custody.custodian(), 0u);
  EXPECT_EQ(custody_lines(),
            (std::vector<std::string>{std::string(kHanded) + " session=1 remaining=\"[\\\"extra 2\\\"]\"",
                                      std::string(kStoppedNow) + " session=1 stopped=1"}));
  EXPECT_EQ(stream_mgr::get(StreamId(2))->state, stream_mgr::StreamState::stopping());

  ASSERT_TRUE(pause.wait_entered(1));
  pause.wake();  // still stuck
  ASSERT_TRUE(pause.wait_entered(2));
  EXPECT_EQ(log_->count(std::string(kStillHeld) + " departing=1 remaining=\"[\\\"extra 2\\\"]\""), 1u);

  chains->stuck.clear();
  pause.wake();
  threads.join_all();
  EXPECT_EQ(log_->count(std::string(kLaterStopped) + " departing=1 stopped=1"), 1u);
  EXPECT_EQ(pause.pauses(), (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
  EXPECT_EQ(stream_mgr::extra_stream_count(), 0u);
  EXPECT_EQ(stream_mgr::encoders_reserved(), 0u);
  EXPECT_FALSE(custody.custodian());
}

TEST_F(CustodyTest, ACapableSessionConnectingEndsCustodyAtTheNextWakeAndTheStreamsKeepRunning) {
  open_extras(1);
  chains->stuck.insert(1);
  custody.note_capable(1);
  EXPECT_EQ(custody.departed(1), 0u);
  ASSERT_TRUE(pause.wait_entered(1));

  // The last capable session leaving again starts no second custodian.
  custody.note_capable(2);
  EXPECT_EQ(custody.departed(2), 0u);
  EXPECT_EQ(threads.names.size(), 1u);
  EXPECT_EQ(custody.custodian(), 0u);

  custody.note_capable(3);
  pause.wake();
  threads.join_all();
  EXPECT_EQ(log_->count(std::string(kReleased) + " departing=1"), 1u);
  EXPECT_EQ(log_->count(kStillHeld), 0u);
  EXPECT_EQ(stream_mgr::extra_stream_count(), 1u);
  EXPECT_FALSE(custody.custodian());

  // A later custodian gets the next generation.
  EXPECT_EQ(custody.departed(3), 0u);
  EXPECT_EQ(custody.custodian(), 1u);
  chains->stuck.clear();
  ASSERT_TRUE(pause.wait_entered(2));
  pause.wake();
  threads.join_all();
  EXPECT_EQ(stream_mgr::extra_stream_count(), 0u);
}

TEST_F(CustodyTest, StreamsClosedElsewhereEndCustodySilently) {
  open_extras(1);
  chains->stuck.insert(1);
  custody.note_capable(1);
  custody.departed(1);
  ASSERT_TRUE(pause.wait_entered(1));
  chains->stuck.clear();
  ASSERT_TRUE(manager->publish_join_and_remove(StreamId(1)));
  ASSERT_EQ(stream_mgr::extra_stream_count(), 0u);
  const auto before = custody_lines().size();
  pause.wake();
  threads.join_all();
  EXPECT_EQ(custody_lines().size(), before);
  EXPECT_FALSE(custody.custodian());
}

TEST_F(CustodyTest, ACustodianThatCannotStartIsLoggedAndALaterDepartureTriesAgain) {
  open_extras(1);
  chains->stuck.insert(1);
  threads.refuse = true;
  custody.note_capable(1);
  custody.departed(1);
  EXPECT_EQ(log_->count("could not spawn the extra-stream custodian departing=1"), 1u);
  EXPECT_FALSE(custody.custodian());

  threads.refuse = false;
  custody.note_capable(2);
  EXPECT_EQ(custody.departed(2), 0u);
  EXPECT_EQ(threads.names.size(), 2u);
  EXPECT_EQ(custody.custodian(), 1u);
  chains->stuck.clear();
  ASSERT_TRUE(pause.wait_entered(1));
  pause.wake();
  threads.join_all();
  EXPECT_EQ(stream_mgr::extra_stream_count(), 0u);
}

TEST_F(CustodyTest, OpenCloseSwapStopAndLeaveRacingOnEightThreadsLeaveNoReservationOrChainWithoutItsRow) {
  testing::KeptThreads custodians;
  Custody racing{std::make_shared<ManagerStreams>(manager),
                 CustodyOptions{[](std::chrono::milliseconds) { std::this_thread::yield(); },
                                [&](std::string_view name, std::function<void()> body) {
                                  return custodians.start(name, std::move(body));
                                }}};
  std::vector<std::thread> workers;
  for (std::uint64_t t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 40; ++i) {
        const std::uint64_t session = t * 1000 + i;
        switch ((t + i) % 5) {
          case 0:
            racing.note_capable(session);
            (void)manager->open_stream_ticketed(SourceSel::display(1 + (t + i) % 6), "r", 1,
                                                stream_mgr::StreamOwner{session, 1}, stream_mgr::stop_state(), false);
            break;
          case 1:
            (void)manager->close_stream_inner(StreamId(1 + static_cast<std::uint32_t>((t * 7 + i) % 12)), std::nullopt,
                                              false, 0);
            break;
          case 2: (void)manager->stop_extra_streams_authoritative(); break;
          case 3:
            if (const auto rows = stream_mgr::snapshot(); !rows.empty())
              (void)manager->retarget_swap_ticketed(rows[(t * 3 + i) % rows.size()].sid,
                                                    SourceSel::display(1 + (t * 5 + i) % 6), "s", session,
                                                    stream_mgr::stop_state(), false);
            break;
          default:
            (void)manager->remove_owned_by(session - 3);
            (void)racing.departed(session - 3);
            break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // At rest: one reservation per extra row, and no chain without its row.
  EXPECT_EQ(stream_mgr::encoders_reserved(), stream_mgr::extra_stream_count());
  EXPECT_LE(chains->live_count(), stream_mgr::extra_stream_count());
  for (const auto& row : stream_mgr::snapshot()) {
    if (!row.sid.is_primary()) EXPECT_NE(row.state, stream_mgr::StreamState::stopping()) << row.sid.debug();
    EXPECT_EQ(row.pending, std::nullopt) << row.sid.debug();
  }

  EXPECT_TRUE(manager->stop_extra_streams_authoritative().complete);
  custodians.join_all();
  EXPECT_EQ(stream_mgr::extra_stream_count(), 0u);
  EXPECT_EQ(stream_mgr::encoders_reserved(), 0u);
  EXPECT_EQ(chains->live_count(), 0u);
}

}  // namespace
}  // namespace tavric_host::multistream_sessions

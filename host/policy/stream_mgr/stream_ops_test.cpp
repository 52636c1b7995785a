/*
 * Drives one StreamManager over scripted fakes and checks the registry row, the fake chain and the
 * encoder reservation after its transactions. An open inserts a row, spawns a chain and waits for
 * readiness; the during_wait hook runs inside that wait, so a test can land a swap, a close or a
 * departure at exactly that point. The registry is process-wide and the fixture base empties it
 * around each test, which is why ids can be written as 1, 2 and 3.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "host/policy/stream_mgr/testing/registry_test.h"
#include "platform/env/env.h"

namespace tavric_host::stream_mgr {
namespace {

using namespace std::chrono_literals;

// Ownership is compared as the whole pair: later tests pass {7, 2} and {7, 9} for rows held by {7,
// 1}, and both are refused as NotOwned although the session matches.
constexpr StreamOwner kOwner{7, 1};

class StreamOpsTest : public testing::RegistryTest {
 protected:
  std::expected<StreamId, StreamError> open(SourceSel source, std::optional<StreamOwner> owner = kOwner) {
    return mgr.open_stream_ticketed(source, "w", 8'000'000, owner, stop_state(), false);
  }

  // The fakes are shared with the manager, so a test scripts and reads the same objects the
  // manager calls. Members initialise in declaration order: chains has to precede backend, and all
  // three have to precede mgr.
  std::shared_ptr<testing::FakeChains> chains = std::make_shared<testing::FakeChains>();
  std::shared_ptr<testing::FakeRoutes> routes = std::make_shared<testing::FakeRoutes>();
  std::shared_ptr<testing::FakeBackend> backend = std::make_shared<testing::FakeBackend>(chains);
  StreamManager mgr{chains, routes, backend};
};

TEST_F(StreamOpsTest, TwoExtrasGoActiveAndTheThirdIsExhaustedWhateverTheirStates) {
  EXPECT_EQ(open(SourceSel::display(2)), StreamId(1));
  EXPECT_EQ(open(SourceSel::window(42)), StreamId(2));
  EXPECT_EQ(row(1).state, StreamState::active());
  EXPECT_EQ(row(2).state, StreamState::active());
  EXPECT_EQ(row(1).owner, kOwner);
  ASSERT_EQ(chains->spawned.size(), 2u);
  EXPECT_EQ(chains->spawned[1].source, SourceSel::window(42));
  EXPECT_EQ(chains->spawned[1].bitrate, 8'000'000u);
  EXPECT_EQ(chains->bounds, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
  EXPECT_EQ(encoders_reserved(), 2u);

  ASSERT_TRUE(mgr.mark_failed_inner(StreamId(1), "capture producer exited", std::nullopt));
  // A stuck chain makes teardown answer false. close_stream_inner returns an optional error, so
  // the true value asserted next means the close did not complete; the Stopping row goes on using
  // a slot, as does Failed row 1.
  chains->stuck.insert(2);
  ASSERT_TRUE(mgr.close_stream_inner(StreamId(2), std::nullopt, false, 0));
  EXPECT_EQ(row(2).state, StreamState::stopping());
  EXPECT_EQ(open(SourceSel::display(3)).error().kind, StreamError::Kind::Exhausted);
  EXPECT_EQ(chains->spawned.size(), 2u);
}

TEST_F(StreamOpsTest, ClaimedSourcesAreAlreadyOpenAndAFailedRowsSourceReopens) {
  ASSERT_TRUE(open(SourceSel::display(2)));
  ASSERT_TRUE(mgr.mark_failed_inner(StreamId(1), "capture producer exited", std::nullopt));
  EXPECT_EQ(open(SourceSel::display(2)), StreamId(2));  // the Failed row no longer claims it
  auto swapping = row(2);
  // Mid-swap, a row claims two sources: display 2, which it still has, and window 5, which it is
  // moving to. Opening either is refused and names stream 2 as the holder.
  swapping.pending = RetargetClaim{9, SourceSel::window(5)};
  testing::insert_row(swapping);
  EXPECT_EQ(open(SourceSel::display(2)).error(), (StreamError{StreamError::Kind::AlreadyOpen, {}, StreamId(2), 0}));
  EXPECT_EQ(open(SourceSel::window(5)).error(), (StreamError{StreamError::Kind::AlreadyOpen, {}, StreamId(2), 0}));
}

TEST_F(StreamOpsTest, RefusalsBeforeTheInsertionLeaveNoRow) {
  stream_mgr::session_departed(9);
  struct Case {
    const char* name;
    SourceSel source;
    std::optional<StreamOwner> owner;
    std::uint64_t ticket;
    bool secure;
    std::string want;
  };
  // 4294967296 is 2^32, one past the largest 32-bit id. Ticket 1 is odd, the form the counter has
  // while a stop sweeps; ticket 2 is even but does not match the current counter.
  const Case cases[] = {
      {"id wider than 32 bits", SourceSel::display(4294967296), kOwner, 0, false,
       "BackendRefused(\"source id 4294967296 exceeds this platform's 32-bit id space\")"},
      {"departed owner", SourceSel::display(2), StreamOwner{9, 1}, 0, false, "SessionGone(9)"},
      {"stop sweeping", SourceSel::display(2), kOwner, 1, false, "StoppedByHost"},
      {"stop since the ticket", SourceSel::display(2), kOwner, 2, false, "StoppedByHost"},
      {"secure desktop", SourceSel::display(2), kOwner, 0, true, "SecureDesktop"},
  };
  for (const Case& c : cases) {
    const auto got = mgr.open_stream_ticketed(c.source, "w", 8'000'000, c.owner, c.ticket, c.secure);
    // ASSERT, not EXPECT: reading error() from an expected that holds a value is undefined, so an
    // accepted open has to end the test here.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().debug(), c.want) << c.name;
  }
  EXPECT_EQ(extra_stream_count(), 0u);
  EXPECT_TRUE(chains->spawned.empty());
  EXPECT_EQ(encoders_reserved(), 0u);
}

TEST_F(StreamOpsTest, FailedLaunchesRemoveTheRowAndGiveTheReservationBack) {
  chains->stalled.insert(1);
  const auto stalled = open(SourceSel::display(2));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().debug(), "BackendRefused(\"chain did not become ready: Starting\")");
  EXPECT_EQ(chains->torn, std::vector<StreamId>{StreamId(1)});
  EXPECT_EQ(log_->count("chain never became ready — retiring the stream"), 1u);

  chains->refuse_next = StreamError{StreamError::Kind::BackendRefused, "no window 42", {}, 0};
  EXPECT_EQ(open(SourceSel::window(42)).error().debug(), "BackendRefused(\"no window 42\")");
  EXPECT_EQ(extra_stream_count(), 0u);
  EXPECT_EQ(encoders_reserved(), 0u);
  // Ids are not reused: the stalled launch took 1 and the refused one 2.
  EXPECT_EQ(open(SourceSel::display(2)), StreamId(3));  // the source is free again
}

TEST_F(StreamOpsTest, ASwapDuringTheWaitKeepsTheChainAndTheRow) {
  std::expected<std::pair<std::uint32_t, std::uint64_t>, StreamError> swapped;
  // FakeChains picks its Ready answer and releases its mutex before running the hook, so the hook
  // can call back into the manager without deadlocking on the fake, and the open then resumes with
  // an answer that is out of date.
  chains->during_wait = [&](StreamId sid) {
    swapped = mgr.retarget_swap_ticketed(sid, SourceSel::window(77), "w", 8, stop_state(), false);
  };
  EXPECT_EQ(open(SourceSel::display(2)).error(), (StreamError{StreamError::Kind::NotOwned, {}, StreamId(1), 0}));
  EXPECT_EQ(swapped, (std::pair<std::uint32_t, std::uint64_t>{1, 1}));
  // The swap kept chain 1 for its new owner {8, 2}. If the losing open tore it down, it would stop
  // a stream that now belongs to another session.
  EXPECT_TRUE(chains->torn.empty());
  EXPECT_TRUE(chains->has_live_chain(StreamId(1)));
  EXPECT_EQ(row(1).state, StreamState::starting());
  EXPECT_EQ(row(1).owner, (StreamOwner{8, 2}));
  EXPECT_EQ(row(1).source, SourceSel::window(77));
  EXPECT_EQ(log_->count("launch readiness arrived after a later transaction took the row — leaving both alone"), 1u);
}

TEST_F(StreamOpsTest, TheOwnerLeavingDuringTheWaitStopsTheOrphan) {
  chains->during_wait = [this](StreamId) {
    // The departure is marked before the rows are swept. In the opposite order an open for the
    // session could insert its row between the two steps and outlive the sweep.
    session_departed(kOwner.session);
    (void)mgr.remove_owned_by(kOwner.session);
  };
  EXPECT_EQ(open(SourceSel::display(2)).error().debug(), "SessionGone(7)");
  EXPECT_FALSE(get(StreamId(1)));
  EXPECT_FALSE(chains->has_live_chain(StreamId(1)));
  EXPECT_EQ(encoders_reserved(), 0u);
  EXPECT_EQ(log_->count("the launching row was swept during the readiness wait — stopping the orphan"), 1u);
}

TEST_F(StreamOpsTest, AStreamClosedDuringItsReadinessWaitIsNeverMarkedActive) {
  // The close finds the chain stuck: the row must stay Stopping with its
  // source claimed, not come back Active under the launch.
  chains->stuck.insert(1);
  std::optional<StreamError> closed;
  // The launch still gets the Ready answer, since the fake chose it before this close ran; the
  // row's state is what tells the open that it lost.
  chains->during_wait = [this, &closed](StreamId sid) { closed = mgr.close_stream_inner(sid, std::nullopt, false, 0); };
  const auto opened = open(SourceSel::display(2));
  ASSERT_FALSE(opened) << "the closing row was marked Active";
  EXPECT_EQ(opened.error().debug(), "NoSuchStream(StreamId(1))");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, StreamError::Kind::BackendRefused);
  EXPECT_EQ(row(1).state, StreamState::stopping());
  EXPECT_EQ(open(SourceSel::display(2)).error().kind, StreamError::Kind::AlreadyOpen);

  // Once the chain stops, a later close releases the one reservation.
  chains->stuck.clear();
  chains->during_wait = nullptr;
  EXPECT_EQ(mgr.close_stream_inner(StreamId(1), std::nullopt, false, 0), std::nullopt);
  EXPECT_FALSE(chains->has_live_chain(StreamId(1)));
  EXPECT_EQ(encoders_reserved(), 0u);
}

TEST_F(StreamOpsTest, ClosingRefusesThePrimaryAClaimedRowAndKeepsAStuckChainsClaim) {
  register_primary(SourceSel::display(1), "Display 1");
  EXPECT_EQ(mgr.close_stream_inner(StreamId::PRIMARY, std::nullopt, false, 0)->debug(), "NoSuchStream(StreamId(0))");
  ASSERT_EQ(open(SourceSel::display(2)), StreamId(1));
  ASSERT_EQ(open(SourceSel::window(42)), StreamId(2));
  auto claimed = row(1);
  claimed.pending = RetargetClaim{4, SourceSel::window(5)};
  testing::insert_row(claimed);
  EXPECT_EQ(mgr.close_stream_inner(StreamId(1), std::nullopt, false, 0)->debug(), "Busy");
  EXPECT_EQ(mgr.close_stream_inner(StreamId(2), StreamOwner{7, 2}, false, 0)->debug(), "NotOwned(StreamId(2))");
  EXPECT_EQ(mgr.close_stream_inner(StreamId(2), std::nullopt, true, 3)->debug(), "NotOwned(StreamId(2))");

  chains->stuck.insert(2);
  EXPECT_EQ(mgr.close_stream_inner(StreamId(2), kOwner, true, 0)->debug(),
            "BackendRefused(\"chain 2 did not stop within the teardown bound — its source stays claimed\")");
  EXPECT_EQ(row(2).state, StreamState::stopping());
  EXPECT_EQ(open(SourceSel::window(42)).error().debug(), "AlreadyOpen(StreamId(2))");
  ASSERT_EQ(routes->retired.size(), 1u);
  EXPECT_EQ(routes->retired[0].why, "stream closed");

  chains->stuck.clear();
  // The stuck close gave nothing back: streams 1 and 2 each still hold a reservation. The retry
  // frees the second, leaving 1.
  EXPECT_EQ(encoders_reserved(), 2u);
  EXPECT_FALSE(mgr.close_stream_inner(StreamId(2), std::nullopt, false, 0));
  EXPECT_FALSE(get(StreamId(2)));
  EXPECT_EQ(encoders_reserved(), 1u);
}

TEST_F(StreamOpsTest, ADepartingSessionClosesOnlyWhatItStillOwns) {
  ASSERT_TRUE(open(SourceSel::display(2)));
  ASSERT_TRUE(open(SourceSel::window(42)));
  auto swapped = row(2);
  swapped.owner = StreamOwner{8, 2};
  testing::insert_row(swapped);
  EXPECT_EQ(mgr.remove_owned_by(kOwner.session), std::vector<StreamId>{StreamId(1)});
  EXPECT_TRUE(get(StreamId(2)));
  // Collected as the session's, then swapped away before its close ran.
  auto racing = row(2);
  racing.owner = kOwner;
  testing::insert_row(racing);
  chains->during_wait = nullptr;
  EXPECT_EQ(mgr.close_stream_inner(StreamId(2), StreamOwner{7, 9}, false, 0)->debug(), "NotOwned(StreamId(2))");
}

TEST_F(StreamOpsTest, MarkFailedRetiresTheRouteOnlyWhenItMarked) {
  // Rows are inserted directly, with no chain behind them. The last field is the generation that
  // mark_failed_inner compares: 4 here, so 3 is refused and 4 accepted.
  testing::insert_row({SourceSel::window(3), kOwner, std::nullopt, "w", StreamState::paused(1), 0, StreamId(1), 4});
  testing::insert_row({SourceSel::window(4), kOwner, std::nullopt, "w", StreamState::stopping(), 0, StreamId(2), 0});
  EXPECT_FALSE(mgr.mark_failed_inner(StreamId(2), "capture producer exited", std::nullopt));
  EXPECT_FALSE(mgr.mark_failed_inner(StreamId(1), "capture producer exited", 3));
  EXPECT_TRUE(routes->retired.empty());
  // With this status the retirement counts as not admitted. The row is still marked Failed, and
  // the route is quarantined as well.
  routes->submit_status = 2;
  routes->state = (std::uint64_t{1} << 63) | 5;
  EXPECT_TRUE(mgr.mark_failed_inner(StreamId(1), "capture producer exited", 4));
  EXPECT_EQ(row(1).state, StreamState::failed("capture producer exited"));
  ASSERT_EQ(routes->retired.size(), 1u);
  EXPECT_EQ(routes->retired[0].gen, 4u);
  EXPECT_EQ(routes->retired[0].why, "producer died");
  EXPECT_EQ(routes->quarantined,
            std::vector<std::string>{"sid 1 gen 4 (producer died): retirement could not be admitted"});
}

TEST_F(StreamOpsTest, SwapConfirmationMovesOnlyAStartingRowAtItsGeneration) {
  testing::insert_row({SourceSel::window(3), kOwner, std::nullopt, "w", StreamState::starting(), 0, StreamId(1), 2});
  register_primary(SourceSel::display(1), "");
  // The primary is refused even with generation 0. For stream 1, generation 1 is stale and 2
  // matches; the last call also has the right generation, but the row has already left Starting.
  EXPECT_FALSE(mark_active_if_confirm_gen(StreamId::PRIMARY, 0));
  EXPECT_FALSE(mark_active_if_confirm_gen(StreamId(1), 1));
  EXPECT_TRUE(mark_active_if_confirm_gen(StreamId(1), 2));
  EXPECT_FALSE(mark_failed_if_confirm_gen(StreamId(1), 2, "no key frame"));  // Active now
}

TEST_F(StreamOpsTest, HostStopEpochs) {
  const std::uint64_t before = stop_state();
  const StopOutcome empty = mgr.stop_extra_streams_authoritative();
  EXPECT_EQ(empty.stopped, 0u);
  EXPECT_TRUE(empty.complete);
  EXPECT_TRUE(empty.remaining.empty());
  // The counter is odd while a stop sweeps and even at rest, so a whole stop adds 2. A ticket
  // taken before it therefore differs from the counter afterwards, even when nothing was open.
  EXPECT_EQ(stop_state(), before + 2);
  // Sampled before the stop: refused even though the stop is over.
  EXPECT_EQ(mgr.open_stream_ticketed(SourceSel::display(2), "w", 8'000'000, kOwner, before, false).error().debug(),
            "StoppedByHost");

  ASSERT_TRUE(open(SourceSel::display(2)));
  ASSERT_TRUE(open(SourceSel::window(42)));
  chains->stuck.insert(2);
  const StopOutcome partial = mgr.stop_extra_streams_authoritative();
  EXPECT_EQ(partial.stopped, 1u);
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.remaining, std::vector<std::string>{"w"});
  EXPECT_EQ(extra_stream_labels(), std::vector<std::string>{"w"});
  EXPECT_EQ(log_->count("host Stop could not close every extra stream"), 1u);
  EXPECT_EQ(stop_state() % 2, 0u);
}

// Opens, closes, swaps, stops and departures from eight threads: at rest every
// extra row holds one reservation and no chain outlives its row.
TEST_F(StreamOpsTest, RacingTransactionsSettleConsistently) {
  platform::env::ScopedVar max("TAVRIC_MAX_STREAMS", "6");
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (std::uint64_t i = 0; i < 40; ++i) {
        const std::uint64_t session = 100 + (t % 4);
        switch ((t + i) % 5) {
          // Opens draw on nine windows, so sources collide often. Clearing the low bit turns a
          // ticket sampled mid-sweep, say 5, into 4, the value from before that stop; once the
          // stop ends at 6 it no longer matches.
          case 0:
          case 1:
            (void)mgr.open_stream_ticketed(SourceSel::window((t * 7 + i) % 9), "w", 8'000'000, StreamOwner{session, 1},
                                           stop_state() & ~std::uint64_t{1}, false);
            break;
          case 2:
            (void)mgr.close_stream_inner(StreamId(static_cast<std::uint32_t>(1 + (i % 30))), std::nullopt, false, 0);
            break;
          case 3:
            // The snapshot is a copy: the chosen row may be gone or changed by the time the swap
            // runs, which is part of the race. The empty check also keeps the modulo from dividing
            // by zero.
            if (const auto rows = snapshot(); !rows.empty())
              (void)mgr.retarget_swap_ticketed(rows[(t + i) % rows.size()].sid, SourceSel::window((t * 5 + i) % 9), "s",
                                               session, stop_state() & ~std::uint64_t{1}, false);
            break;
          default:
            // Only thread 7 issues stops, so two stops never overlap. The sweeps do not mark the
            // session departed, which lets its later opens go ahead.
            if (t == 7)
              (void)mgr.stop_extra_streams_authoritative();
            else
              (void)mgr.remove_owned_by(session);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(encoders_reserved(), extra_stream_count());
  for (const auto& desc : snapshot()) {
    // This shows a chain for each row; the equal totals after the loop then rule out a chain
    // without a row. No primary is registered here, so the snapshot holds extra streams only.
    EXPECT_TRUE(chains->has_live_chain(desc.sid)) << desc.sid.debug();
    EXPECT_EQ(desc.pending, std::nullopt) << desc.sid.debug();
  }
  EXPECT_EQ(chains->live_count(), extra_stream_count());
}

}  // namespace
}  // namespace tavric_host::stream_mgr

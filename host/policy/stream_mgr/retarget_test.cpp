/*
 * Drives the stream manager through changes of source, with fakes standing in for chains, routes,
 * backend and observer. A retarget claims its row, lets the backend switch with no registry lock
 * held, and then commits or gives up. The fake backend's hook runs inside that gap, which lets a
 * single thread stage races with closes, host stops, other swaps and departing sessions. The tests
 * then compare the row, its generation, the retired routes, the observer's events and the encoder
 * reservations. Streams live in a registry shared by the process, while the fakes belong to one
 * test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/policy/stream_mgr/testing/fake_chains.h"
#include "host/policy/stream_mgr/testing/registry_test.h"

namespace tavric_host::stream_mgr {
namespace {

// Session 7 at epoch 1. A first successful swap by session 8 therefore yields owner {8, 2}.
constexpr StreamOwner kOpener{7, 1};
using Swapped = std::expected<std::pair<std::uint32_t, std::uint64_t>, StreamError>;

class RetargetTest : public testing::RegistryTest {
 protected:
  // Reads the stop state at the call, so the ticket is current and the opening is not refused as
  // stopped, even after an earlier host stop in the same test.
  StreamId open(SourceSel source) {
    const auto opened = mgr.open_stream_ticketed(source, "w", 8'000'000, kOpener, stop_state(), false);
    EXPECT_TRUE(opened) << opened.error().debug();
    return opened.value_or(StreamId());
  }
  // The ticket is read before the swap starts. A host stop staged in the backend hook moves the
  // stop state on and makes this ticket stale by the time of the commit.
  Swapped swap(StreamId sid, SourceSel target, std::uint64_t session) {
    return mgr.retarget_swap_ticketed(sid, target, "swapped", session, stop_state(), false);
  }
  // Passes no claim, so no session is checked and the row's owner stays as it was. The orphan
  // generation is written only for claims and can be dropped here.
  std::expected<Retargeted, StreamError> set_primary(SourceSel target) {
    std::uint32_t orphan = 0;
    return mgr.retarget_inner(StreamId::PRIMARY, target, "Display", false, 0, stop_state(), false, orphan);
  }
  // The error's text, or "succeeded".
  template <typename T>
  static std::string failure(const std::expected<T, StreamError>& result) {
    return result ? "succeeded" : result.error().debug();
  }
  // Writes each retirement as id, generation and reason, such as "1@0 source retargeted" for
  // stream 1 leaving generation 0.
  std::vector<std::string> retired() {
    std::vector<std::string> out;
    for (const auto& r : routes->retired) out.push_back(r.sid.display() + "@" + std::to_string(r.gen) + " " + r.why);
    return out;
  }

  // Declared ahead of the backend, which is built from it and has to see the same set of live
  // chains. The manager comes last because it takes all four fakes.
  std::shared_ptr<testing::FakeChains> chains = std::make_shared<testing::FakeChains>();
  std::shared_ptr<testing::FakeRoutes> routes = std::make_shared<testing::FakeRoutes>();
  std::shared_ptr<testing::FakeBackend> backend = std::make_shared<testing::FakeBackend>(chains);
  std::shared_ptr<testing::RecordingObserver> observer = std::make_shared<testing::RecordingObserver>();
  StreamManager mgr{chains, routes, backend, observer};
};

TEST_F(RetargetTest, ThePrimaryOnItsOwnSourceIsAnsweredAsItIsAndAnotherSourceCommits) {
  register_primary(SourceSel::display(1), "Display 1");
  // The row is Active on the requested source with no claim pending, so the answer comes from the
  // row and neither backend nor observer hears of it.
  EXPECT_EQ(set_primary(SourceSel::display(1)), (Retargeted{SourceSel::display(1), 0, 0}));
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_TRUE(routes->retired.empty());
  EXPECT_TRUE(observer->events.empty());
  EXPECT_EQ(input_version_of(StreamId::PRIMARY), 0u);

  // Generation 0 becomes 1, and the route retired below is the one at the old generation 0.
  EXPECT_EQ(set_primary(SourceSel::window(9)), (Retargeted{SourceSel::window(9), 1, 0}));
  EXPECT_EQ(row(0).state, StreamState::starting());
  EXPECT_EQ(row(0).label, "Display");
  EXPECT_EQ(row(0).pending, std::nullopt);
  EXPECT_EQ(retired(), std::vector<std::string>{"0@0 source retargeted"});
  EXPECT_EQ(observer->events, (std::vector<std::string>{"claim 0 Window(9)", "commit 0 Window(9)"}));
  // Input aimed at the old source no longer routes.
  EXPECT_EQ(preview_input_route(StreamId::PRIMARY, 0).kind, RouteCheck::Kind::Stale);
  // The row exists but is Starting, so it has no input version. The fallback of 0 applies only
  // when the primary has no row.
  EXPECT_EQ(input_version_of(StreamId::PRIMARY), std::nullopt);
}

TEST_F(RetargetTest, APrimaryPlaceholderStaysAfterACommitAndGoesWhenTheBackendRefuses) {
  // No primary is registered, so the claim itself inserts a placeholder row. The commit raises it
  // from generation 0 to 1 and keeps it.
  EXPECT_EQ(set_primary(SourceSel::display(2)), (Retargeted{SourceSel::display(2), 1, 0}));
  EXPECT_EQ(row(0).state, StreamState::starting());
  // Clears that row so the next call has to insert a placeholder again; only an inserted row is
  // erased when the backend refuses.
  testing::reset();
  backend->refuse_with = "no display 2";
  EXPECT_EQ(failure(set_primary(SourceSel::display(2))), "BackendRefused(\"no display 2\")");
  EXPECT_FALSE(get(StreamId::PRIMARY));
}

TEST_F(RetargetTest, RacingSwapsAndACloseBetweenClaimAndCommitAreBusy) {
  const StreamId one = open(SourceSel::display(2));
  const StreamId two = open(SourceSel::window(42));
  Swapped second, onto_pending;
  std::optional<StreamError> closed;
  // The hook runs after the claim, when the registry lock has been released, so these nested calls
  // can take the lock on the same thread.
  backend->during_switch = [&](StreamId) {
    backend->during_switch = nullptr;
    second = swap(one, SourceSel::window(9), 8);
    closed = mgr.close_stream_inner(one, std::nullopt, false, 0);
    // Stream 2 asks for window 5, which is so far only the pending target of stream 1. A pending
    // target counts as taken, so the answer names stream 1.
    onto_pending = swap(two, SourceSel::window(5), 8);
  };
  EXPECT_EQ(swap(one, SourceSel::window(5), 8), (std::pair<std::uint32_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(failure(second), "Busy");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->debug(), "Busy");
  EXPECT_EQ(failure(onto_pending), "AlreadyOpen(StreamId(1))");
  // Both nested swaps failed at their claim, so the backend was called for the outer one alone.
  EXPECT_EQ(backend->calls.size(), 1u);

  const StreamDesc swapped = row(1);
  EXPECT_EQ(swapped.source, SourceSel::window(5));
  EXPECT_EQ(swapped.owner, (StreamOwner{8, 2}));
  EXPECT_EQ(swapped.state, StreamState::starting());
  EXPECT_EQ(swapped.label, "swapped");
  EXPECT_EQ(swapped.pending, std::nullopt);
  EXPECT_EQ(retired(), std::vector<std::string>{"1@0 source retargeted"});
  EXPECT_EQ(row(2).source, SourceSel::window(42));

  // Once the first committed, the second runs and moves the generation again.
  EXPECT_EQ(swap(one, SourceSel::window(9), 8), (std::pair<std::uint32_t, std::uint64_t>{2, 2}));
  EXPECT_EQ(row(1).owner, (StreamOwner{8, 3}));
  EXPECT_TRUE(mark_active_if_confirm_gen(one, 2));
  EXPECT_EQ(mgr.close_stream_inner(one, std::nullopt, false, 0), std::nullopt);
}

TEST_F(RetargetTest, RefusedSwapsLeaveTheRowsAsTheyWere) {
  testing::reserve_ids_from(4);
  ASSERT_EQ(open(SourceSel::display(2)), StreamId(4));
  ASSERT_EQ(open(SourceSel::window(42)), StreamId(5));
  // Tears down the chain only. Row 4 still looks healthy, so its swap passes every check and fails
  // first in the backend.
  ASSERT_TRUE(chains->teardown(StreamId(4)));  // its chain went away behind the registry
  chains->stuck.insert(5);
  // The stuck chain makes this close report an error. Row 5 stays Stopping and goes on holding
  // window 42, which two cases below rely on.
  ASSERT_TRUE(mgr.close_stream_inner(StreamId(5), std::nullopt, false, 0));  // stays Stopping
  session_departed(9);
  const std::vector<StreamDesc> before = snapshot();
  const std::size_t retired_before = routes->retired.size();

  struct Case {
    const char* name;
    std::uint64_t session;
    // The current stop state is 0. Ticket 1 is odd and stands for a sweep in progress; ticket 2 is
    // even but differs from the current value.
    std::uint64_t ticket;
    SourceSel target;
    std::string want;
    std::uint32_t sid;
    bool secure;
  };
  const Case cases[] = {
      {"the primary", 8, 0, SourceSel::window(7), "NoSuchStream(StreamId(0))", 0, false},
      {"no such row", 8, 0, SourceSel::window(7), "NoSuchStream(StreamId(9))", 9, false},
      {"id wider than 32 bits", 8, 0, SourceSel::window(4294967296),
       "BackendRefused(\"source id 4294967296 exceeds this platform's 32-bit id space\")", 4, false},
      {"departed session", 9, 0, SourceSel::window(7), "SessionGone(9)", 4, false},
      {"stop sweeping", 8, 1, SourceSel::window(7), "StoppedByHost", 4, false},
      {"stop since the ticket", 8, 2, SourceSel::window(7), "StoppedByHost", 4, false},
      {"secure desktop", 8, 0, SourceSel::window(7), "SecureDesktop", 4, true},
      {"a Stopping row", 8, 0, SourceSel::window(7), "Busy", 5, false},
      {"a Stopping row's source", 8, 0, SourceSel::window(42), "AlreadyOpen(StreamId(5))", 4, false},
      {"a torn-down chain", 8, 0, SourceSel::window(7), "BackendRefused(\"no live chain for sid 4\")", 4, false},
  };

  for (const Case& c : cases) {
    const Swapped got = mgr.retarget_swap_ticketed(StreamId(c.sid), c.target, "x", c.session, c.ticket, c.secure);
    EXPECT_EQ(failure(got), c.want) << c.name;
  }
  // Compares whole rows, so a claim left pending by a refused swap would show up here.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(routes->retired.size(), retired_before);
  // Of all the cases only the torn-down chain gets past the claim, hence one backend call and one
  // claim with its release.
  ASSERT_EQ(backend->calls.size(), 1u);
  EXPECT_EQ(backend->calls[0].sid, StreamId(4));
  EXPECT_EQ(chains->spawned.size(), 2u);  // nothing was started for the torn-down stream
  EXPECT_EQ(observer->events, (std::vector<std::string>{"claim 4 Window(7)", "release 4 Window(7)"}));
}

TEST_F(RetargetTest, AHostStopDuringTheSwitchLeavesTheRowStoppingUntilItsChainStops) {
  const StreamId one = open(SourceSel::display(2));
  chains->stuck.insert(1);
  std::optional<StopOutcome> stopped;
  backend->during_switch = [&](StreamId) {
    backend->during_switch = nullptr;
    // Moves the stop state from 0 to 2 while the swap holds ticket 0. The sweep gets Busy for the
    // claimed row and leaves it, so the swap has to clean up when it commits.
    stopped = mgr.stop_extra_streams_authoritative();
  };
  EXPECT_EQ(failure(swap(one, SourceSel::window(5), 8)), "StoppedByHost");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->stopped, 0u);  // the sweep met the claim
  const StreamDesc revoked = row(1);
  EXPECT_EQ(revoked.state, StreamState::stopping());
  // The backend had already switched, so the row records the new source and generation 1 even
  // though the swap is reported as stopped. The owner is unchanged because a revoked swap never
  // takes ownership.
  EXPECT_EQ(revoked.source, SourceSel::window(5));
  EXPECT_EQ(revoked.confirm_gen, 1u);
  EXPECT_EQ(revoked.owner, kOpener);
  EXPECT_EQ(revoked.pending, std::nullopt);
  EXPECT_EQ(retired(), std::vector<std::string>{"1@0 source retargeted"});
  EXPECT_EQ(log_->count("a swap revoked mid-switch could not stop its chain within the teardown bound — the row stays "
                        "Stopping and keeps its source claim"),
            1u);
  EXPECT_EQ(observer->events, (std::vector<std::string>{"claim 1 Window(5)", "release 1 Window(5)"}));
  EXPECT_EQ(failure(mgr.open_stream_ticketed(SourceSel::window(5), "w", 1, kOpener, stop_state(), false)),
            "AlreadyOpen(StreamId(1))");

  chains->stuck.clear();
  // A Stopping row accepts another close. Now that the chain can stop, the row and its encoder
  // reservation go.
  EXPECT_EQ(mgr.close_stream_inner(one, std::nullopt, false, 0), std::nullopt);
  EXPECT_FALSE(get(one));
  EXPECT_EQ(encoders_reserved(), 0u);

  // A chain that stops in time: the revoked swap removes its row itself.
  const StreamId two = open(SourceSel::display(2));
  backend->during_switch = [&](StreamId) {
    backend->during_switch = nullptr;
    (void)mgr.stop_extra_streams_authoritative();
  };
  EXPECT_EQ(failure(swap(two, SourceSel::window(5), 8)), "StoppedByHost");
  EXPECT_FALSE(get(two));
  EXPECT_FALSE(chains->has_live_chain(two));
  EXPECT_EQ(encoders_reserved(), 0u);

  // The primary has no chain of its own to wait for: its row goes at once.
  register_primary(SourceSel::display(1), "Display 1");
  backend->during_switch = [&](StreamId) {
    backend->during_switch = nullptr;
    (void)mgr.stop_extra_streams_authoritative();
  };
  // The sweep skips the primary, but it still moves the stop state, and that alone revokes this
  // retarget.
  EXPECT_EQ(failure(set_primary(SourceSel::display(3))), "StoppedByHost");
  EXPECT_FALSE(get(StreamId::PRIMARY));
}

TEST_F(RetargetTest, TheSwapperLeavingDuringTheSwitchClosesTheStreamAtThatGeneration) {
  const StreamId one = open(SourceSel::display(2));
  // Leaving does not touch the stop state, so the switch commits as generation 1. Only then is the
  // session found gone, and the stream is closed at that generation, which explains the two
  // retirements below.
  backend->during_switch = [](StreamId) { session_departed(8); };
  EXPECT_EQ(failure(swap(one, SourceSel::window(5), 8)), "SessionGone(8)");
  EXPECT_FALSE(get(one));
  EXPECT_FALSE(chains->has_live_chain(one));
  EXPECT_EQ(encoders_reserved(), 0u);
  EXPECT_EQ(retired(), (std::vector<std::string>{"1@0 source retargeted", "1@1 stream closed"}));
  EXPECT_EQ(observer->events, (std::vector<std::string>{"claim 1 Window(5)", "commit 1 Window(5)"}));
  EXPECT_EQ(log_->count("swap's acquiring session departed inside the backend call — retiring the stream sid=1 "
                        "session=8 orphan_gen=1"),
            1u);

  // Another session swaps the stream again before the orphan's close: the
  // close is fenced by the generation and leaves that stream alone.
  const StreamId two = open(SourceSel::window(42));
  Swapped later;
  backend->during_switch = [](StreamId) { session_departed(10); };
  // This hook falls between the commit of generation 1 and the orphan's close. Session 11 moves
  // the row to generation 2, so the close for generation 1 no longer matches.
  observer->after_commit = [&](StreamId sid) {
    observer->after_commit = nullptr;
    backend->during_switch = nullptr;
    later = swap(sid, SourceSel::window(6), 11);
  };
  EXPECT_EQ(failure(swap(two, SourceSel::window(5), 10)), "SessionGone(10)");
  EXPECT_EQ(later, (std::pair<std::uint32_t, std::uint64_t>{2, 2}));
  const StreamDesc kept = row(2);
  // The opener held epoch 1, and one change of owner gives 2. Had session 10 been recorded in
  // between, this would read 3.
  EXPECT_EQ(kept.owner, (StreamOwner{11, 2}));  // the departed session never owned it
  EXPECT_EQ(kept.source, SourceSel::window(6));
  EXPECT_EQ(kept.state, StreamState::starting());
  EXPECT_EQ(log_->count("a later transaction committed on this row before the orphan cleanup ran — leaving the new "
                        "owner's stream alone"),
            1u);
}

}  // namespace
}  // namespace tavric_host::stream_mgr

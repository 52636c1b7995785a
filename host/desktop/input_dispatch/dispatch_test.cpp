/*
 * Runs queued items through `dispatch_item` against a scripted backend and checks what was posted,
 * in order, as short strings such as "b272 1" or "mv". The fixture's context ties that backend to
 * a real ledger, authority and aim state, so one test can carry held buttons, an owed release or
 * an applied aim from one item to the next. Time is a plain member that tests advance by hand.
 * Telemetry counters and histograms belong to the process, so tests read them first and compare
 * differences. The aim cache is also tested directly, with explicit times.
 */
#include "host/desktop/input_dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/desktop/input_dispatch/testing/scripted_backend.h"
#include "host/platform/input_telemetry/counters.h"
#include "host/platform/input_telemetry/histogram.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::input_dispatch {
namespace {

namespace cg = platform::mac::coregraphics;
namespace tel = input_telemetry;
using input::ClientMessage;
using input::InjectorItem;
using Seen = std::vector<std::string>;
using testing::ScriptedBackend;
using namespace std::chrono_literals;

// State 1 presses and 0 releases; the scripted backend records button 272 as "b272 1" and "b272
// 0".
ClientMessage button(std::uint32_t b, std::uint32_t s) { return ClientMessage(ClientMessage::PointerButton{b, s}); }
ClientMessage move() { return ClientMessage(ClientMessage::PointerMove{1, 1, 2, 2}); }

class DispatchTest : public ::testing::Test {
 protected:
  // The log receiver, the stream table and the window server are global, so each test starts by
  // replacing or clearing them; rows or windows left by an earlier test would otherwise resolve
  // here. Display 1 has to exist because streams with a display source aim at it.
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    stream_mgr::testing::reset();
    cg::testing::reset();
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 1920, 1080}, .main = true});
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // Inserts an active row confirmed at `gen`. A routed batch is accepted only while its own
  // generation equals this one, and both helpers default to 1.
  void add_stream(std::uint32_t sid, stream_mgr::SourceSel source, std::uint32_t gen = 1) {
    stream_mgr::StreamDesc d;
    d.source = source;
    d.sid = stream_mgr::StreamId(sid);
    d.state = stream_mgr::StreamState::active();
    d.confirm_gen = gen;
    stream_mgr::testing::insert_row(d);
  }
  // Stamp 1 is the epoch a new authority starts in, so items built with the default are admitted
  // until a test quarantines or recovers it.
  InjectorItem raw(ClientMessage m, std::uint64_t stamp = 1) {
    return InjectorItem{InjectorItem::Input{std::move(m), stamp}};
  }
  InjectorItem routed(std::uint32_t sid, std::vector<ClientMessage> ops, bool raise = false, std::uint32_t gen = 1) {
    return InjectorItem{input::RoutedPointerBatch{std::move(ops), sid, gen, raise, 1}};
  }
  template <typename... M>
  static std::vector<ClientMessage> ops(M&&... m) {
    // The comma fold evaluates left to right, so the batch keeps the order in which the operations
    // were written.
    std::vector<ClientMessage> out;
    (out.push_back(std::forward<M>(m)), ...);
    return out;
  }
  void run(InjectorItem item) { dispatch_item(std::move(item), ctx_); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  ScriptedBackend backend_;
  input::ReferenceHeld ledger_;
  input_authority::Authority authority_;
  ReferenceState state_;
  // Changes only when a test adds to it; the context's clock lambda reads it on each call, so
  // cache ages are exact and no test sleeps.
  Instant now_ = Instant{} + 1h;
  DispatchContext ctx_{
      .backend = backend_, .ledger = ledger_, .authority = authority_, .state = state_, .now = [this] { return now_; }};
};

// Refusal has to hold for each kind of command, and one that carries an ack must still be
// answered, or its sender would be left without a result. Each of the three refusals adds one to
// the counter and one log line.
TEST_F(DispatchTest, AStaleStampPostsNothingAndAStaleRecoveryIsSuperseded) {
  const auto refused = tel::value(tel::Counter::RefusedStaleAuthority);
  run(raw(button(272, 1), /*stamp=*/0));
  auto ack = std::make_shared<input::Ack<input_authority::Recovery>>();
  run(InjectorItem{InjectorItem::Recover{1, ack}});  // the authority is live: not a recovery of this epoch
  auto retire = std::make_shared<input::Ack<input::RetireOutcome>>();
  run(InjectorItem{InjectorItem::RetireRoute{0, retire, 1, 1}});
  EXPECT_TRUE(backend_.seen.empty());
  EXPECT_EQ(ack->value(), input_authority::Recovery::superseded());
  EXPECT_EQ(retire->value(), input::RetireOutcome::Superseded);
  EXPECT_EQ(tel::value(tel::Counter::RefusedStaleAuthority), refused + 3);
  EXPECT_EQ(log_->count("input: refusing a command admitted under an authority that is no longer in force"), 3u);
}

TEST_F(DispatchTest, AFailedReleaseIsOwedAndRepostedBeforeTheNextRawMessage) {
  run(raw(button(272, 1)));
  backend_.answer = [](const std::string& s) {
    return s == "b272 0" ? DispatchOutcome::Failed : DispatchOutcome::Applied;
  };
  // The backend refuses the release, so the button may still be down on the platform; the ledger
  // keeps 272 as owed instead of forgetting it.
  run(raw(button(272, 0)));
  EXPECT_EQ(ledger_.buttons_owed(), (std::vector<std::uint32_t>{272}));

  // Still failing: the next message is abandoned, and booked if it owes something.
  backend_.seen.clear();
  // The owed release is tried first and fails again, so "m1" is never posted. The modifier state
  // is kept as a debt, because dropping it would leave later input with the wrong modifiers.
  run(raw(ClientMessage(ClientMessage::Mods{0x01})));
  EXPECT_EQ(backend_.seen, (Seen{"b272 0"}));
  EXPECT_TRUE(ledger_.mods_debt());

  backend_.answer = [](const std::string&) { return DispatchOutcome::Applied; };
  backend_.seen.clear();
  // Debts are settled in order before the new message: the release of 272, then the booked
  // modifiers, then the move itself.
  run(raw(move()));
  EXPECT_EQ(backend_.seen, (Seen{"b272 0", "m1", "mv"}));
  EXPECT_TRUE(ledger_.all_applied_buttons().empty());
  EXPECT_FALSE(ledger_.mods_debt());
}

TEST_F(DispatchTest, AFailedTargetRectIsReplayedUnderItsOwnStampOnly) {
  backend_.answer = [](const std::string& s) {
    return s.starts_with("rect") ? DispatchOutcome::Failed : DispatchOutcome::Applied;
  };
  // The failed aim is kept as pending together with its stamp, 1, the same stamp the following
  // move carries.
  run(raw(ClientMessage(ClientMessage::SetTargetRect{10, 20, 300, 200})));
  ASSERT_TRUE(state_.pending_aim());
  backend_.answer = [](const std::string&) { return DispatchOutcome::Applied; };
  backend_.seen.clear();
  run(raw(move()));
  // The replayed rect goes ahead of the move, which would otherwise land under the earlier aim.
  // Once posted, the aim is no longer pending and becomes the applied target.
  EXPECT_EQ(backend_.seen, (Seen{"rect 10,20,300,200", "mv"}));
  EXPECT_FALSE(state_.pending_aim());
  const control::ResolvedAim rect{control::GlobalRect{10, 20, 300, 200}};
  EXPECT_EQ(state_.applied_target(), rect);
}

// Presses are made out of order on purpose: 274 before 272, key 30 before key 15. Releases come
// out ascending within each group whatever the press order, and the modifiers are cleared last, as
// "m0".
TEST_F(DispatchTest, ReleaseAllGoesButtonsThenKeysThenModifiers) {
  run(raw(button(274, 1)));
  run(raw(button(272, 1)));
  run(raw(ClientMessage(ClientMessage::Key{30, 1})));
  run(raw(ClientMessage(ClientMessage::Key{15, 1})));
  run(raw(ClientMessage(ClientMessage::Mods{0x01})));
  backend_.seen.clear();
  run(InjectorItem{InjectorItem::ReleaseAll{1}});
  EXPECT_EQ(backend_.seen, (Seen{"b272 0", "b274 0", "k15 0", "k30 0", "m0"}));
}

TEST_F(DispatchTest, RoutedBatchAimsAtItsWindowOnceAndThenReusesTheAim) {
  const auto w = cg::testing::add_window({.owner_pid = 42, .bounds = {100, 50, 800, 600}});
  add_stream(3, stream_mgr::SourceSel::window(w));
  const auto hits = tel::value(tel::Counter::ResolveHit);
  run(routed(3, ops(move(), button(272, 1)), /*raise=*/true));
  EXPECT_EQ(backend_.seen, (Seen{"rect 100,50,800,600", "mv", "b272 1"}));
  EXPECT_EQ(backend_.raises, 1);
  // The ledger records which route pressed the button, here stream 3 at generation 1, so a later
  // route or a retirement can tell whose button it is.
  EXPECT_EQ(ledger_.button(272)->route, (input::RouteRef{3, 1}));

  // Same route within a second: a cache hit, no raise, no new aim message.
  backend_.seen.clear();
  now_ += 500ms;
  run(routed(3, ops(button(272, 0)), /*raise=*/true));
  // The resolved bounds equal the target already applied, so the rect is not posted a second time
  // and only the release goes out.
  EXPECT_EQ(backend_.seen, (Seen{"b272 0"}));
  EXPECT_EQ(backend_.raises, 1);
  EXPECT_EQ(tel::value(tel::Counter::ResolveHit), hits);  // raise forces a fresh look

  // The window moved: a fresh resolution posts the new bounds.
  cg::testing::move_window(w, {120, 50, 800, 600});
  backend_.seen.clear();
  // This batch does not ask for a raise, so a cached resolution could serve it. Moving 2 s on
  // makes the earlier one too old, which is why the new x of 120 is seen instead of 100.
  now_ += 2s;
  run(routed(3, ops(move())));
  EXPECT_EQ(backend_.seen, (Seen{"rect 120,50,800,600", "mv"}));
}

TEST_F(DispatchTest, AFailedMoveDropsTheRestAndTheNextRouteReleasesTheButtonFirst) {
  // Both streams show the same display but are different routes, so the second batch changes the
  // button's owner without changing the aim.
  add_stream(1, stream_mgr::SourceSel::display(1));
  add_stream(2, stream_mgr::SourceSel::display(1));
  backend_.answer = [](const std::string& s) { return s == "mv" ? DispatchOutcome::Failed : DispatchOutcome::Applied; };
  // The move fails in the middle, so the release after it is never posted and 272 stays held under
  // route 1, generation 1. The next route has to clean that up before its own move.
  run(routed(1, ops(button(272, 1), move(), button(272, 0))));
  EXPECT_EQ(backend_.seen, (Seen{"disp 1", "b272 1", "mv"}));
  EXPECT_EQ(ledger_.button(272)->route, (input::RouteRef{1, 1}));

  backend_.answer = [](const std::string&) { return DispatchOutcome::Applied; };
  backend_.seen.clear();
  run(routed(2, ops(move())));
  EXPECT_EQ(backend_.seen, (Seen{"b272 0", "mv"}));  // same display: the aim is suppressed
  EXPECT_TRUE(ledger_.all_applied_buttons().empty());
}

TEST_F(DispatchTest, ASourceThatMovesWhileItsTargetIsResolvedIsRefused) {
  const auto a = cg::testing::add_window({.owner_pid = 42, .bounds = {0, 0, 400, 300}});
  const auto b = cg::testing::add_window({.owner_pid = 43, .bounds = {500, 0, 400, 300}});
  add_stream(4, stream_mgr::SourceSel::window(a));
  // The hook runs after the target was resolved and before the batch is validated. The swapped row
  // keeps generation 1, so a generation check alone would let the batch act on window a while the
  // stream now shows b; the source itself must be compared too.
  ctx_.after_resolve = [&] {
    stream_mgr::testing::reset();
    add_stream(4, stream_mgr::SourceSel::window(b));  // retargeted, same generation
  };
  run(routed(4, ops(move())));
  EXPECT_TRUE(backend_.seen.empty());
  EXPECT_EQ(log_->count("input: routed operation refused — its source moved while its target was being resolved"), 1u);

  ctx_.after_resolve = [&] {
    stream_mgr::testing::reset();
    // Now the generation differs as well: the batch carries 1 and the row says 2, which is
    // reported with a different message.
    add_stream(4, stream_mgr::SourceSel::window(b), 2);
  };
  run(routed(4, ops(move())));
  EXPECT_EQ(log_->count("input: routed operation refused — its source version moved or is not a live target"), 1u);

  ctx_.after_resolve = {};
  cg::testing::remove_window(b);
  // Row and batch agree on generation 2 and nothing moves in between, so the batch is stopped only
  // because window b no longer exists.
  run(routed(4, ops(move()), false, 2));
  EXPECT_EQ(log_->count("input: routed operation dropped — target could not be aimed"), 1u);
  EXPECT_TRUE(backend_.seen.empty());
}

TEST_F(DispatchTest, TheSixtyFifthWindowRouteEvicts) {
  AimResolutionCache cache;
  const auto evicted = tel::value(tel::Counter::ResolveEvicted);
  const auto route = [](std::uint32_t i) {
    return stream_mgr::InputRoute{stream_mgr::SourceSel::window(1000 + i), stream_mgr::StreamId(i), 1};
  };
  // Entries are stamped 1 ms apart, from 0 to 63 ms, so route 0 is the oldest and filling to
  // capacity evicts nothing.
  for (std::uint32_t i = 0; i < 64; ++i) cache.put(route(i), std::nullopt, now_ + std::chrono::milliseconds(i));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(tel::value(tel::Counter::ResolveEvicted), evicted);
  cache.put(route(64), std::nullopt, now_ + 100ms);  // none a second old: the oldest goes
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_FALSE(cache.contains(route(0)));
  EXPECT_TRUE(cache.contains(route(64)));
  EXPECT_EQ(tel::value(tel::Counter::ResolveEvicted), evicted + 1);

  // Later, the first entry (in cache order) a second old goes, not the oldest.
  cache.put(route(5), std::nullopt, now_ + 1500ms);  // refreshed in place
  // At 1050 ms route 1 is 1049 ms old and is the entry that goes. Route 5 was restamped at 1500
  // ms, so it does not count as aged despite its early place.
  cache.put(route(65), std::nullopt, now_ + 1050ms);
  EXPECT_FALSE(cache.contains(route(1)));
  EXPECT_TRUE(cache.contains(route(5)));
  // Freshness runs from the refresh at 1500 ms: 900 ms later the entry is still found, while
  // exactly 1000 ms is already too old. The outer optional has a value although the stored
  // resolution is empty, so "no such window" is cached too.
  EXPECT_TRUE(cache.find(route(5), now_ + 2400ms).has_value());
  EXPECT_FALSE(cache.find(route(5), now_ + 2500ms).has_value());  // a second old: not fresh
}

TEST_F(DispatchTest, AFullCacheEvictsTheFirstEntryASecondOldBeforeTheOldest) {
  AimResolutionCache cache;
  const auto route = [](std::uint32_t i) {
    return stream_mgr::InputRoute{stream_mgr::SourceSel::window(2000 + i), stream_mgr::StreamId(i), 1};
  };
  // Route 0 is first in the cache yet has the latest stamp, which separates the two eviction
  // rules. Evicting purely by age would remove route 1 here.
  cache.put(route(0), std::nullopt, now_ + 500ms);
  for (std::uint32_t i = 1; i < 64; ++i) cache.put(route(i), std::nullopt, now_ + std::chrono::milliseconds(i));
  // At 1.6 s the first entry is 1.1 s old and the oldest 1.599 s: neither two.
  cache.put(route(64), std::nullopt, now_ + 1600ms);
  EXPECT_FALSE(cache.contains(route(0)));
  EXPECT_TRUE(cache.contains(route(1)));
  EXPECT_TRUE(cache.contains(route(64)));
}

// A recovery takes effect when it names the quarantined epoch. It releases what is still held,
// then answers with the new epoch, 2; items stamped 1 stay refused afterwards.
TEST_F(DispatchTest, RecoveryReleasesEverythingAndPublishesTheNextEpoch) {
  ASSERT_TRUE(authority_.install_process_coordinator());
  run(raw(button(273, 1)));
  ASSERT_TRUE(authority_.quarantine(1, "test"));
  backend_.seen.clear();
  auto ack = std::make_shared<input::Ack<input_authority::Recovery>>();
  run(InjectorItem{InjectorItem::Recover{1, ack}});
  EXPECT_EQ(backend_.seen, (Seen{"b273 0"}));
  EXPECT_EQ(ack->value(), input_authority::Recovery::recovered(2));
  run(raw(move(), 1));  // the old stamp stays refused
  EXPECT_EQ(backend_.seen.size(), 1u);
}

// A matching stamp is not enough: both items carry epoch 1, the authority's own, but it is
// quarantined. The stream is live, so the routed batch has no other reason to be refused.
TEST_F(DispatchTest, NoInputIsPostedUnderItsOwnEpochWhileTheAuthorityIsQuarantined) {
  ASSERT_TRUE(authority_.install_process_coordinator());
  add_stream(1, stream_mgr::SourceSel::display(1));
  ASSERT_TRUE(authority_.quarantine(1, "test"));
  struct Case {
    const char* name;
    std::function<InjectorItem()> item;
  };
  const std::vector<Case> cases = {
      {"raw message", [&] { return raw(button(272, 1), 1); }},
      {"routed batch", [&] { return routed(1, ops(move(), button(272, 1))); }},
  };
  for (const auto& c : cases) {
    const auto refused = tel::value(tel::Counter::RefusedStaleAuthority);
    run(c.item());
    EXPECT_TRUE(backend_.seen.empty()) << c.name;
    EXPECT_EQ(tel::value(tel::Counter::RefusedStaleAuthority), refused + 1) << c.name;
  }
}

// Button 272 belongs to route 1 and 273 was pressed without a route. Retiring the route releases
// the first, leaves the second held, and forgets the applied route because it was the one retired.
TEST_F(DispatchTest, RetiringARouteReleasesOnlyItsButtons) {
  add_stream(1, stream_mgr::SourceSel::display(1));
  run(routed(1, ops(button(272, 1))));
  run(raw(button(273, 1)));
  backend_.seen.clear();
  auto ack = std::make_shared<input::Ack<input::RetireOutcome>>();
  run(InjectorItem{InjectorItem::RetireRoute{1, ack, 1, 1}});
  EXPECT_EQ(backend_.seen, (Seen{"b272 0"}));
  EXPECT_EQ(ack->value(), input::RetireOutcome::Retired);
  EXPECT_EQ(state_.applied_route(), std::nullopt);
  EXPECT_EQ(ledger_.all_applied_buttons(), (std::vector<std::uint32_t>{273}));
}

// Each guarded step is one sample under each kind that names it: the wait
// for the source-commit lock lands in "source_commit_wait" and in the
// step's own wait, and the hold follows.
TEST_F(DispatchTest, GuardedStepsAreMeasuredOncePerKind) {
  add_stream(1, stream_mgr::SourceSel::display(1));
  using K = tel::Kind;
  const std::vector<K> kinds = {K::SourceCommitWait, K::PointerGuardWait, K::PointerGuardHold,
                                K::RetireGuardWait,  K::RetireGuardHold,  K::Dispatch};
  struct Case {
    const char* name;
    std::function<InjectorItem()> item;
    std::vector<std::uint64_t> samples;  // in the order of `kinds`
  };
  // The first case must run before anything else aims at display 1, or its aim would be suppressed
  // and Dispatch would count 2 instead of 3. The stale route still takes the lock to find that
  // generation 7 is not 1, so its wait and hold are sampled with nothing dispatched. The
  // retirement dispatches nothing because no button is held.
  const std::vector<Case> cases = {
      // The display aim, then both operations.
      {"routed batch", [&] { return routed(1, ops(move(), move())); }, {1, 1, 1, 0, 0, 3}},
      {"stale route", [&] { return routed(1, ops(move()), false, 7); }, {1, 1, 1, 0, 0, 0}},
      {"retire a route",
       [&] {
         return InjectorItem{InjectorItem::RetireRoute{1, std::make_shared<input::Ack<input::RetireOutcome>>(), 1, 1}};
       },
       {1, 0, 0, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> before;
    before.reserve(kinds.size());
    // Counts are taken just before each case, since the histograms keep samples from earlier cases
    // and tests.
    for (const K k : kinds) before.push_back(tel::histogram(k).count());
    run(c.item());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      EXPECT_EQ(tel::histogram(kinds[i]).count() - before[i], c.samples[i]) << tel::label(kinds[i]);
    }
  }
}

}  // namespace
}  // namespace tavric_host::input_dispatch

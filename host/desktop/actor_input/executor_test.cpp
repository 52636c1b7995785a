/*
 * Drives the executor through a recording backend and compares the strings that reach it, the
 * outcome returned and what the ledger still holds. A viewer's messages are stamped against the
 * installed route, applied, and logged as text such as "b272 1" for button 272 going down or "mv"
 * for a move. Scripts turn chosen strings into failed or ambiguous results, and hooks change the
 * controller in the middle of a batch. A hand-over takes two steps: `give` changes the fence at
 * once and `install` brings the route table to the executor, so some tests stop between the two.
 */
#include "host/desktop/actor_input/executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/desktop/actor_input/testing/rig.h"
#include "platform/mac/appkit/appkit.h"

namespace tavric_host::actor_input {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the rig's small helpers

// One executor on a recording backend, controlled by viewer A on streams
// 0 (a display) and 1 (a window) under epoch 1.
struct ExecutorRig {
  // Members are initialised in declaration order, not in the order of this list: `routes` must
  // stay declared before the viewers that take its fence, and `log`, `targets` and `installed`
  // before `ex`.
  ExecutorRig()
      : log(std::make_shared<RecordingBackend::Log>()),
        targets(std::make_shared<FixedTargets>()),
        installed(std::make_shared<Installed>()),
        a(routes.fence, 1),
        b(routes.fence, 2),
        ex(std::make_unique<RecordingBackend>(log), targets, installed) {
    targets->targets.emplace(0, FixedTargets::display(1920, 1080));
    targets->targets.emplace(1, FixedTargets::window(77, 800, 600));
    EXPECT_TRUE(ex.install(routes.give(a.id, 1, 1, {{0, 1}, {1, 1}})));
  }

  // Stamps under the lock and lets it go on return, so the executor can take the same
  // non-recursive mutex afterwards. A refused stamp fails the test but still yields a batch, with
  // a default stamp.
  Batch batch(const Viewer& v, std::uint32_t sid, std::vector<M> messages, bool raise = false) {
    auto held = installed->guard();
    auto stamped = stamp(installed->state(), *v.guard, sid);
    EXPECT_TRUE(stamped.has_value());
    return Batch{std::move(messages), v.guard, stamped.value_or(Stamp{}), raise};
  }
  ApplyOutcome apply(const Viewer& v, std::uint32_t sid, std::vector<M> messages, bool raise = false) {
    return ex.apply_with_receipt(batch(v, sid, std::move(messages), raise), std::nullopt);
  }
  // What was posted since the last call.
  std::vector<std::string> posted() {
    // `seen` counts the entries earlier calls returned, and the log itself is left whole: with
    // three read and five logged, the next call returns the last two.
    auto all = log->posted();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  bool quarantined() {
    auto held = installed->guard();
    return installed->state().quarantined;
  }

  std::shared_ptr<RecordingBackend::Log> log;
  std::shared_ptr<FixedTargets> targets;
  std::shared_ptr<Installed> installed;
  Routes routes;
  Viewer a;
  Viewer b;
  Executor ex;
  std::size_t seen = 0;
};

using V = std::vector<std::string>;

TEST(ExecutorTest, AWindowResizeChecksItsSizeAndItsTarget) {
  struct Case {
    std::uint32_t sid, gen, w, h;
    ApplyOutcome want;
  };
  // The limits are tried from both sides: widths 160 and 8192 pass while 159 and 8193 fail, and
  // height 120 passes while 119 fails. The row with generation 2 still gets a valid stamp, because
  // `batch` stamps with the installed generation 1, so its refusal comes from the generation
  // inside the message.
  const std::vector<Case> cases = {
      {1, 1, 159, 600, Failed{"invalid_size"}}, {1, 1, 160, 120, Resized{160, 120}},
      {1, 1, 8192, 8192, Resized{8192, 8192}},  {1, 1, 8193, 600, Failed{"invalid_size"}},
      {1, 1, 600, 119, Failed{"invalid_size"}}, {1, 2, 800, 600, Refused{2}},  // another generation
      {0, 1, 800, 600, Failed{"not_window"}},                                  // a display
  };
  for (const auto& c : cases) {
    // A new rig for each row, so that `posted` shows that row's resize alone.
    ExecutorRig rig;
    const auto out = rig.apply(rig.a, c.sid, msgs(M(M::WindowResize{c.sid, c.gen, c.w, c.h, "set"})));
    EXPECT_EQ(out, c.want) << c.w << "x" << c.h << " on " << c.sid << " gen " << c.gen;
    const bool resized = std::holds_alternative<Resized>(c.want);
    EXPECT_EQ(rig.posted(), resized ? V{"resize " + std::to_string(c.w) + "x" + std::to_string(c.h)} : V{});
  }
}

TEST(ExecutorTest, AnAmbiguousPressQuarantinesAndItsReleaseIsReplayedByTheNextReleaseAll) {
  ExecutorRig rig;
  // An ambiguous press may have reached the platform, so the button could be down without
  // confirmation. Its release is therefore kept as a compensation.
  rig.log->script(
      [](const std::string& s) { return s == "b272 1" ? DispatchOutcome::Ambiguous : DispatchOutcome::Applied; });
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5), button(272, 1))), ApplyOutcome{Quarantined{}});
  EXPECT_TRUE(rig.quarantined());
  EXPECT_EQ(rig.ex.compensations(), 1U);
  EXPECT_EQ(rig.posted(), (V{"rect 0,0,1920,1080", "mv", "b272 1"}));
  // Nothing more reaches the platform while quarantined.
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(6))), ApplyOutcome{Quarantined{}});
  EXPECT_EQ(rig.posted(), V{});
  // `release_all` still posts while quarantined; the owed release is replayed once and then
  // dropped.
  EXPECT_TRUE(rig.ex.release_all());
  EXPECT_EQ(rig.posted(), V{"b272 0"});
  EXPECT_EQ(rig.ex.compensations(), 0U);
}

TEST(ExecutorTest, AnAmbiguousMoveDefersWithoutQuarantine) {
  ExecutorRig rig;
  // A move holds nothing down, so an unclear result leaves nothing to compensate and no reason to
  // quarantine.
  rig.log->script(
      [](const std::string& s) { return s == "mv" ? DispatchOutcome::Ambiguous : DispatchOutcome::Applied; });
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5))), ApplyOutcome{Deferred{}});
  EXPECT_FALSE(rig.quarantined());
}

TEST(ExecutorTest, TheNextControllersFirstAimedBatchReleasesWhatThePreviousOneHeld) {
  ExecutorRig rig;
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5), button(272, 1), key(30, 1))), ApplyOutcome{Applied{}});
  (void)rig.posted();
  // The stream and generation stay the same, but the epoch goes from 1 to 2, so the button is
  // booked under a route that is no longer current.
  EXPECT_TRUE(rig.ex.install(rig.routes.give(rig.b.id, 2, 2, {{0, 1}})));
  EXPECT_EQ(rig.apply(rig.b, 0, msgs(pmove(9))), ApplyOutcome{Applied{}});
  // The button under the old route goes before the new controller's move.
  EXPECT_EQ(rig.posted(), (V{"b272 0", "mv"}));
  EXPECT_EQ(rig.ex.ledger().all_applied_buttons(), std::vector<std::uint32_t>{});
  // The key is the hand-off's to release.
  EXPECT_TRUE(rig.ex.release_all());
  // Letting the key go is followed by "m0", though no `Mods` message was sent.
  EXPECT_EQ(rig.posted(), (V{"k30 0", "m0"}));
  EXPECT_EQ(rig.ex.ledger().all_keys(), std::vector<std::uint32_t>{});
}

TEST(ExecutorTest, AModifierTheOldControllerWasOwedIsNotPressedForTheNext) {
  ExecutorRig rig;
  rig.log->script([](const std::string& s) { return s == "m1" ? DispatchOutcome::Failed : DispatchOutcome::Applied; });
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(M(M::Mods{1}))), ApplyOutcome{Deferred{}});
  EXPECT_TRUE(rig.ex.ledger().mods_debt());
  (void)rig.posted();
  // The hand-off brings the platform to no modifiers and owes nothing more.
  EXPECT_TRUE(rig.ex.release_all());
  EXPECT_EQ(rig.posted(), V{"m0"});
  EXPECT_FALSE(rig.ex.ledger().mods_debt());
  EXPECT_TRUE(rig.ex.install(rig.routes.give(rig.b.id, 2, 2, {{0, 1}})));
  EXPECT_EQ(rig.apply(rig.b, 0, msgs(key(30, 1))), ApplyOutcome{Applied{}});
  // An "m1" before the key would mean that the first viewer's modifier had been settled for the
  // second.
  EXPECT_EQ(rig.posted(), V{"k30 1"});
}

TEST(ExecutorTest, AHandOffThatCannotClearAnOwedModifierOwesNoneRatherThanIt) {
  ExecutorRig rig;
  // The prefix catches both "m1" and "m0", so neither the press nor its clearing goes through.
  rig.log->script(
      [](const std::string& s) { return s.starts_with('m') ? DispatchOutcome::Failed : DispatchOutcome::Applied; });
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(M(M::Mods{1}))), ApplyOutcome{Deferred{}});
  EXPECT_FALSE(rig.ex.release_all());
  EXPECT_TRUE(rig.quarantined());
  EXPECT_TRUE(rig.ex.ledger().mods_debt());
  // The debt remains, but its value went from 1 to 0: settling it later clears the modifiers
  // instead of pressing the old one.
  EXPECT_EQ(rig.ex.ledger().owed_mods(), 0U);
}

TEST(ExecutorTest, ABatchStampedBeforeTheHandOffIsRefusedAndPostsNothing) {
  ExecutorRig rig;
  // Stamped while A still controls, so the stamp carries revision 1 and epoch 1 into a route that
  // has moved on to 2 and 2.
  Batch stale = rig.batch(rig.a, 0, msgs(pmove(5), button(272, 1)));
  EXPECT_TRUE(rig.ex.install(rig.routes.give(rig.b.id, 2, 2, {{0, 1}})));
  const auto out = rig.ex.apply_with_receipt(stale, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Refused>(out));
  const auto code = std::get<Refused>(out).code;
  // Either answer is right: A is no longer the controller (0), and its revision and epoch are
  // stale as well (2).
  EXPECT_TRUE(code == 0 || code == 2) << int{code};
  EXPECT_EQ(rig.posted(), V{});
}

TEST(ExecutorTest, ASessionTheInstalledRouteDoesNotNameIsNotTheController) {
  ExecutorRig rig;
  // The fence already names B under the installed revision and epoch; the
  // route table naming B has not reached the executor.
  (void)rig.routes.give(rig.b.id, 1, 1, {{0, 1}, {1, 1}});
  // B's guard admits the stamp, and its revision and epoch agree with the table. The comparison
  // with the table's controller, still A, is what gives code 0.
  EXPECT_EQ(rig.apply(rig.b, 0, msgs(pmove(5))), ApplyOutcome{Refused{0}});
  EXPECT_EQ(rig.posted(), V{});
}

TEST(ExecutorTest, AHandOffWhileTheAimIsResolvedPostsNothingOfTheBatch) {
  ExecutorRig rig;
  // The button is held under stream 1 while the next batch aims at stream 0, a change of route
  // that would otherwise release it first.
  EXPECT_EQ(rig.apply(rig.a, 1, msgs(pmove(5), button(272, 1))), ApplyOutcome{Applied{}});
  (void)rig.posted();
  // Control passes to B after the first checks, while no lock is held.
  rig.targets->on_resolve = [&rig] { (void)rig.routes.give(rig.b.id, 2, 2, {{0, 1}, {1, 1}}); };
  // `apply` stamps the batch before the resolver hook runs, so it starts out valid and has to be
  // caught by a check made after resolving.
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(6))), ApplyOutcome{Refused{0}});
  EXPECT_EQ(rig.posted(), V{});  // not even the release of the other route's button
  EXPECT_EQ(rig.ex.ledger().all_applied_buttons(), std::vector<std::uint32_t>{272});
}

TEST(ExecutorTest, AHandOffBetweenTwoMessagesOfABatchStopsTheRest) {
  ExecutorRig rig;
  int moves = 0;
  // The counter makes the hook act on the first move alone. That move is already on its way and
  // gets logged; the check before the second one finds the new fence and stops the batch.
  rig.log->before = [&](const std::string& s) {
    if (s == "mv" && moves++ == 0) (void)rig.routes.give(rig.b.id, 2, 2, {{0, 1}});
  };
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5), pmove(6))), ApplyOutcome{Refused{0}});
  EXPECT_EQ(rig.posted(), (V{"rect 0,0,1920,1080", "mv"}));
}

TEST(ExecutorTest, ReleaseAllFailsWhileACompensationStaysOwed) {
  ExecutorRig rig;
  rig.log->script(
      [](const std::string& s) { return s == "b272 1" ? DispatchOutcome::Ambiguous : DispatchOutcome::Applied; });
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5), button(272, 1))), ApplyOutcome{Quarantined{}});
  // The new script lets the press pass and fails its release. A compensation that fails to replay
  // is kept, so a later call can try it again.
  rig.log->script(
      [](const std::string& s) { return s == "b272 0" ? DispatchOutcome::Failed : DispatchOutcome::Applied; });
  EXPECT_FALSE(rig.ex.release_all());
  EXPECT_EQ(rig.ex.compensations(), 1U);
  EXPECT_TRUE(rig.quarantined());
}

TEST(ExecutorTest, TwoRefocusesOfOneRouteWithinASecondRaiseOnce) {
  ExecutorRig rig;
  EXPECT_EQ(rig.apply(rig.a, 1, msgs(M(M::Refocus{1, 1}))), ApplyOutcome{Applied{}});
  // Answered as applied without a second raise, even though this message names no generation and
  // the first one did.
  EXPECT_EQ(rig.apply(rig.a, 1, msgs(M(M::Refocus{1, std::nullopt}))), ApplyOutcome{Applied{}});
  EXPECT_EQ(rig.log->raises, 1);
  // A display has nothing to raise.
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(M(M::Refocus{0, 1}))), ApplyOutcome{Applied{}});
  EXPECT_EQ(rig.log->raises, 1);
}

TEST(ExecutorTest, AnUnappliedReleaseIsOwedAndSettledBeforeTheNextInput) {
  ExecutorRig rig;
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5), button(272, 1))), ApplyOutcome{Applied{}});
  // `failures--` is reached only for "b272 0", so the first release fails and its retry passes.
  int failures = 1;
  rig.log->script([&](const std::string& s) {
    return s == "b272 0" && failures-- > 0 ? DispatchOutcome::Failed : DispatchOutcome::Applied;
  });
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(button(272, 0))), ApplyOutcome{Deferred{}});
  ASSERT_TRUE(rig.ex.ledger().button(272).has_value());
  EXPECT_TRUE(rig.ex.ledger().button(272)->release_owed);
  (void)rig.posted();
  // The owed release has to go out before the move, or the pointer would drag with a button the
  // viewer has already let go.
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(6))), ApplyOutcome{Applied{}});
  EXPECT_EQ(rig.posted(), (V{"b272 0", "mv"}));
  EXPECT_FALSE(rig.ex.ledger().button(272).has_value());
}

TEST(ExecutorTest, AnAimOnlyBatchReleasesEveryAppliedButtonFirst) {
  ExecutorRig rig;
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5), button(273, 1))), ApplyOutcome{Applied{}});
  (void)rig.posted();
  // The button was pressed under the old aim, so it goes up before the display changes and is not
  // carried across the switch.
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(M(M::SetDisplay{2}))), ApplyOutcome{Applied{}});
  EXPECT_EQ(rig.posted(), (V{"b273 0", "disp 2"}));
}

TEST(ExecutorTest, AKeyboardBatchAfterAnUnappliedAimReplaysTheAimFirst) {
  ExecutorRig rig;
  int failures = 1;
  // The prefix picks out the viewer's rectangle 5,5,50,50 and not the display's own "rect
  // 0,0,1920,1080".
  rig.log->script([&](const std::string& s) {
    return s.starts_with("rect 5") && failures-- > 0 ? DispatchOutcome::Failed : DispatchOutcome::Applied;
  });
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(M(M::SetTargetRect{5, 5, 50, 50}))), ApplyOutcome{Deferred{}});
  EXPECT_TRUE(rig.ex.has_pending_aim());
  (void)rig.posted();
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(key(30, 1), key(30, 0))), ApplyOutcome{Applied{}});
  // Keys bring no aim of their own; without the replay they would be applied while the requested
  // rectangle was still unset.
  EXPECT_EQ(rig.posted(), (V{"rect 5,5,50,50", "k30 1", "k30 0"}));
  EXPECT_FALSE(rig.ex.has_pending_aim());
}

TEST(ExecutorTest, ARetiredRouteReleasesOnlyItsOwnButtons) {
  ExecutorRig rig;
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5), button(272, 1))), ApplyOutcome{Applied{}});
  (void)rig.posted();
  EXPECT_TRUE(rig.ex.retire(RouteKey{1, 1, 1}));  // another stream's route holds nothing
  EXPECT_EQ(rig.posted(), V{});
  EXPECT_EQ(rig.ex.ledger().all_applied_buttons(), std::vector<std::uint32_t>{272});
  // The middle number is the stream: the button was pressed on stream 0, so this key finds it and
  // the one above does not.
  EXPECT_TRUE(rig.ex.retire(RouteKey{1, 0, 1}));
  EXPECT_EQ(rig.posted(), V{"b272 0"});
  EXPECT_EQ(rig.ex.ledger().all_applied_buttons(), std::vector<std::uint32_t>{});
}

TEST(ExecutorTest, AReleaseThatCannotBeAppliedQuarantinesAndStaysOwed) {
  ExecutorRig rig;
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5), button(272, 1))), ApplyOutcome{Applied{}});
  rig.log->script(
      [](const std::string& s) { return s == "b272 0" ? DispatchOutcome::Failed : DispatchOutcome::Applied; });
  // The entry outlives the failed release because it is the record that the button may still be
  // down.
  EXPECT_FALSE(rig.ex.release_all());
  EXPECT_TRUE(rig.quarantined());
  ASSERT_TRUE(rig.ex.ledger().button(272).has_value());
  EXPECT_TRUE(rig.ex.ledger().button(272)->release_owed);
}

TEST(ExecutorTest, AStreamWithoutATargetIsUnaimable) {
  ExecutorRig rig;
  // The installed route still carries stream 0, so stamping succeeds and the failure comes from
  // the resolver.
  rig.targets->targets.erase(0);
  EXPECT_EQ(rig.apply(rig.a, 0, msgs(pmove(5))), ApplyOutcome{Unaimable{}});
  EXPECT_EQ(rig.posted(), V{});
}

TEST(ExecutorTest, TheDisabledBackendAppliesNothingButAnswersTheAim) {
  Routes routes;
  Viewer a(routes.fence, 1);
  auto targets = std::make_shared<FixedTargets>();
  targets->targets.emplace(0, FixedTargets::display(1920, 1080));
  auto installed = std::make_shared<Installed>();
  // Built by hand because the rig is tied to the recording backend.
  Executor ex(std::make_unique<PhysicalBox>(std::make_unique<InputDisabled>()), targets, installed);
  EXPECT_TRUE(ex.install(routes.give(a.id, 1, 1, {{0, 1}})));
  std::expected<Stamp, Refusal> stamped;
  {
    // The inner block gives the lock back before `apply_with_receipt`, which needs the same mutex.
    auto held = installed->guard();
    stamped = stamp(installed->state(), *a.guard, 0);
  }
  ASSERT_TRUE(stamped);
  EXPECT_EQ(ex.apply_with_receipt(Batch{msgs(pmove(5)), a.guard, *stamped, false}, std::nullopt),
            ApplyOutcome{Deferred{}});
  // The stamp can be used again because nothing was installed in between. A display has nothing to
  // raise, so the refocus succeeds even here, while the move is unsupported and deferred.
  EXPECT_EQ(ex.apply_with_receipt(Batch{msgs(M(M::Refocus{0, 1})), a.guard, *stamped, false}, std::nullopt),
            ApplyOutcome{Applied{}});
}

// The clipboard watch's echo guard as the box sees it: the last text noted,
// and what the pasteboard held at the moment it was noted.
struct EchoGuard {
  std::string last;
  std::vector<std::optional<std::string>> pasteboard_when_noted;
};

TEST(ExecutorTest, TheBoxRecordsViewerTextBeforeWritingItAndForgetsItWhenTheWriteFails) {
  namespace appkit = platform::mac::appkit;
  struct Case {
    const char* name;
    bool writes_fail;
    bool raises;
    DispatchOutcome want;
    bool held_back;  // whether the echo guard holds the viewer's text afterwards
  };
  // A failed write gives two notes, "viewer text" and then an empty one, so `last` ends empty; a
  // successful write leaves the viewer's text in place.
  const std::vector<Case> cases = {
      {"written", false, false, DispatchOutcome::Applied, true},
      {"refused", true, false, DispatchOutcome::Ambiguous, false},
      {"raised", false, true, DispatchOutcome::Ambiguous, false},
  };
  for (const auto& c : cases) {
    appkit::testing::reset();
    (void)appkit::pasteboard_set_string("mac text", appkit::kTypeString);
    // Shared because the box keeps its own copy of the callback while the test reads what was
    // recorded.
    auto guard = std::make_shared<EchoGuard>();
    guard->last = "mac text";
    PhysicalBox box(std::make_unique<InputDisabled>(), [guard](std::string_view text) {
      guard->last = std::string(text);
      try {
        guard->pasteboard_when_noted.push_back(appkit::pasteboard_string(appkit::kTypeString));
      } catch (const appkit::ObjcException&) {
        // A read that raises is kept as an empty entry, so the list still shows that a note came.
        guard->pasteboard_when_noted.emplace_back(std::nullopt);
      }
    });
    // Faults are switched on only after "mac text" is in place, so they cannot spoil the starting
    // state.
    appkit::testing::set_pasteboard_writes_fail(c.writes_fail);
    appkit::testing::set_pasteboard_raises(c.raises);
    EXPECT_EQ(box.dispatch(M(M::Clipboard{"viewer text"})), c.want) << c.name;
    appkit::testing::set_pasteboard_raises(false);
    EXPECT_EQ(guard->last == "viewer text", c.held_back) << c.name;
    // A poll that lands after the write finds the text already recorded.
    ASSERT_FALSE(guard->pasteboard_when_noted.empty()) << c.name;
    EXPECT_NE(guard->pasteboard_when_noted.front(), std::optional<std::string>("viewer text")) << c.name;
  }
  appkit::testing::reset();
}

TEST(ExecutorTest, PressDelayIsWholeMillisecondsFromReceiptForPressesOnly) {
  const Instant t0{};
  // 2,700 microseconds is cut to 2, not rounded to 3. On the next line the receipt lies a second
  // after `now`, and the answer is 0 rather than a wrapped unsigned number.
  EXPECT_EQ(press_apply_delay_ms(button(272, 1), t0, t0 + std::chrono::microseconds(2'700)), 2U);
  EXPECT_EQ(press_apply_delay_ms(button(272, 1), t0 + std::chrono::seconds(1), t0), 0U);
  // Releases, keys and a missing receipt give no value rather than 0, which would read as an
  // instant press.
  EXPECT_EQ(press_apply_delay_ms(button(272, 0), t0, t0 + std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(press_apply_delay_ms(key(30, 1), t0, t0 + std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(press_apply_delay_ms(button(272, 1), std::nullopt, t0), std::nullopt);
}

}  // namespace
}  // namespace tavric_host::actor_input

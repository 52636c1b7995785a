// The rung interval for a rate and the viewport mode, over scripted inputs
// from the ladders, the pin, the primary native policy, admission and the
// producers.
#include "host/policy/adaptive/frame_pace.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/media/chain_api/chain_hints.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/frame_size.h"
#include "host/policy/adaptive/native_tx.h"
#include "platform/env/env.h"

namespace tavric_host::adaptive {
namespace {

// 40'000 us differs from the other intervals the cases expect, such as 41'666, 29'167 and 250'000,
// so a match shows that the answer came from admission.
constexpr std::uint64_t kAdmitted = 40'000;
constexpr std::uint64_t kHint = 7;

class ScriptedPace final : public FramePaceInputs {
 public:
  // A stream without an entry answers 0, which the cases treat as having no cap.
  std::uint32_t fps_cap(std::uint32_t sid) override { return caps.contains(sid) ? caps.at(sid) : 0; }
  std::optional<std::uint32_t> pin_fps() override { return pin; }
  std::uint8_t primary_has_evidence() override { return evidence; }
  bool primary_backlogged() override { return backlogged; }
  bool primary_native_startup_hold() override { return startup_hold; }
  // Records what it was asked and gives the same answer whatever the arguments, so a test can
  // check both the resulting interval and whether admission was consulted.
  std::optional<std::uint64_t> admitted_interval_us(std::uint32_t sid, std::uint32_t rate_bps, std::uint64_t pixels,
                                                    bool rate_given, std::uint64_t hint) override {
    asked.emplace_back(sid, rate_bps, pixels, rate_given, hint);
    return kAdmitted;
  }
  bool resolution_floor(std::uint32_t sid) override { return sid == 0 && floor; }
  void kick_ladder_tick() override { ++kicks; }

  std::map<std::uint32_t, std::uint32_t> caps;
  std::optional<std::uint32_t> pin;
  // As the cases show, 0 leaves the primary without an admitted interval, 1 is enough on its own,
  // and 2 counts only together with the chain's rate_has_evidence.
  std::uint8_t evidence = 1;
  bool backlogged = false;
  bool startup_hold = false;
  bool floor = true;
  int kicks = 0;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, bool, std::uint64_t>> asked;
};

// The ladders' targets: 2,000,000 bps for stream 2, none for others; no
// native policy is live.
class LadderRates final : public NativeRateInputs {
 public:
  std::uint32_t start_bps() override { return 2'000'000; }
  std::optional<std::uint32_t> primary_native_start_bps() override { return std::nullopt; }
  std::optional<std::uint32_t> native_primary_ceiling_bps() override { return std::nullopt; }
  std::optional<std::uint32_t> ladder_target_bps(std::uint32_t sid) override {
    // Streams 0 and 2 get the same figure as start_bps, so an admitted rate of 2'000'000 does not
    // tell which source supplied it. Stream 5 gets none, which the case without targets relies on.
    return sid == 2 || sid == 0 ? std::optional<std::uint32_t>(2'000'000) : std::nullopt;
  }
  void refresh_primary_native_targets() override {}
};

// Scripted inputs for one case, with the host modes it runs under.
struct InputsScope {
  InputsScope() = default;
  ~InputsScope() = default;
  // inputs() hands out pointers to this object's own members, so copying is ruled out. Declaring
  // the copy constructor also suppresses the implicit default one, hence the explicit default
  // above.
  InputsScope(const InputsScope&) = delete;
  InputsScope& operator=(const InputsScope&) = delete;
  // The result borrows from the scope and must not outlive it. Changes made to the members
  // afterwards are still seen through the pointers.
  PaceInputs inputs() { return {pace.get(), &rates, &hints, &game}; }
  std::shared_ptr<ScriptedPace> pace = std::make_shared<ScriptedPace>();
  LadderRates rates;
  chain_api::ChainHints hints;
  game_mode::GameMode game;
};

TEST(RungInterval, WhatPacesEachStream) {
  constexpr std::uint64_t kPixels = 1'000'000;
  struct Case {
    const char* what;
    std::uint32_t sid;
    std::optional<std::uint32_t> rate;
    bool rate_evidence;
    std::function<void(ScriptedPace&)> script;
    // None means unpaced. This is the final interval, which can differ from the admitted one: the
    // backlogged primary is still put to admission at 2'000'000 bps, yet ends at 250'000 us.
    std::optional<std::uint64_t> interval;
    std::optional<std::uint32_t> admitted_rate;  // none: admission not asked
  };
  const auto none = [](ScriptedPace&) {};
  // A pin of 24 fps gives 1'000'000 / 24 = 41'666 us, rounded down, while pins of 60 and 0 leave
  // the primary unpaced, and no pin reaches admission. A 30 fps cap gives 29'167 us, a little
  // shorter than the 33'333 us frame time. A 60 fps cap asks for a shorter interval than the
  // admitted 40'000 us, so the admitted one stands.
  const std::vector<Case> cases = {
      {"another stream waits for rate evidence", 2, 1'000'000, false, none, std::nullopt, std::nullopt},
      {"another stream at the given rate", 2, 1'000'000, true, none, kAdmitted, 1'000'000},
      {"another stream at its ladder target", 2, std::nullopt, true, none, kAdmitted, 2'000'000},
      {"another stream without targets", 5, std::nullopt, true, none, std::nullopt, std::nullopt},
      {"primary pinned at 24 fps", 0, 1'000'000, true, [](ScriptedPace& p) { p.pin = 24; }, 41'666, std::nullopt},
      {"primary pinned at 60 fps", 0, 1'000'000, true, [](ScriptedPace& p) { p.pin = 60; }, std::nullopt, std::nullopt},
      {"primary pinned at 0 fps", 0, 1'000'000, true, [](ScriptedPace& p) { p.pin = 0; }, std::nullopt, std::nullopt},
      {"primary without native evidence", 0, 1'000'000, true, [](ScriptedPace& p) { p.evidence = 0; }, std::nullopt,
       std::nullopt},
      {"primary evidence that needs the link's", 0, 1'000'000, false, [](ScriptedPace& p) { p.evidence = 2; },
       std::nullopt, std::nullopt},
      {"primary evidence with the link's", 0, 1'000'000, true, [](ScriptedPace& p) { p.evidence = 2; }, kAdmitted,
       1'000'000},
      {"primary at its target", 0, std::nullopt, false, none, kAdmitted, 2'000'000},
      {"backlogged primary waits 250 ms", 0, std::nullopt, false, [](ScriptedPace& p) { p.backlogged = true; }, 250'000,
       2'000'000},
      {"backlogged primary without a base", 0, std::nullopt, false,
       [](ScriptedPace& p) {
         // Without native evidence admission is not asked, so this shows that the 250 ms wait
         // applies by itself and not merely as a minimum on an admitted interval.
         p.backlogged = true;
         p.evidence = 0;
       },
       250'000, std::nullopt},
      {"a given rate is not held by the backlog", 0, 1'000'000, false, [](ScriptedPace& p) { p.backlogged = true; },
       kAdmitted, 1'000'000},
      {"a cap without a base", 2, 1'000'000, false, [](ScriptedPace& p) { p.caps[2] = 30; }, 29'167, std::nullopt},
      {"a cap below the base", 2, 1'000'000, true, [](ScriptedPace& p) { p.caps[2] = 60; }, kAdmitted, 1'000'000},
  };
  for (const Case& c : cases) {
    // A new scope for each case keeps scripted fields and recorded questions from leaking into the
    // next one.
    InputsScope scope;
    scope.hints.rate_has_evidence = c.rate_evidence;
    c.script(*scope.pace);
    EXPECT_EQ(rung_interval_us_for_rate(scope.inputs(), c.sid, kPixels, c.rate, kHint), c.interval) << c.what;
    if (c.admitted_rate) {
      // Must be an ASSERT, since indexing an empty vector below would be undefined. A failure here
      // ends the whole test, so the remaining cases do not run.
      ASSERT_EQ(scope.pace->asked.size(), 1u) << c.what;
      // The fourth value tells whether the caller supplied the rate: true for a given 1'000'000,
      // false when the rate came from a target.
      EXPECT_EQ(scope.pace->asked[0], std::tuple(c.sid, *c.admitted_rate, kPixels, c.rate.has_value(), kHint))
          << c.what;
    } else {
      EXPECT_TRUE(scope.pace->asked.empty()) << c.what;
    }
  }
}

// In game mode the rate must carry the bit-per-pixel floor: the interval is
// where it does, none at 30 fps or more, at most one frame a second.
TEST(RungInterval, GameModeKeepsTheBitsPerPixelFloor) {
  constexpr std::uint64_t kPixels = 1'000'000;
  struct Case {
    // The floor is in thousandths of a bit per pixel; none leaves the variable unset.
    std::optional<std::string> floor;
    std::uint32_t rate;
    std::optional<std::uint64_t> interval;
  };
  // The interval is pixels times floor over rate. With "125" a frame needs 1'000'000 * 0.125 =
  // 125'000 bits, which 1'250'000 bps carries in 0.1 s, or 100'000 us. At 62'500 bps it would take
  // 2 s and is cut to 1'000'000 us. The default of 0.045 needs 45'000 bits, so 22'500 bps is cut
  // in the same way.
  const std::vector<Case> cases = {
      {"125", 1'250'000, 100'000},              // 0.125 bit per pixel: 10 fps
      {"250", 1'250'000, 200'000},              // 5 fps
      {"125", 3'750'000, std::nullopt},         // 30 fps: unpaced
      {"125", 62'500, 1'000'000},               // half a frame a second: one
      {std::nullopt, 2'000'000, std::nullopt},  // 0.045 by default: 44 fps
      {std::nullopt, 22'500, 1'000'000},
      {"abc", 22'500, 1'000'000},      // unparsable: the default
      {"0", 2'000'000, std::nullopt},  // a zero floor is no floor: the default
      {"-5", 22'500, 1'000'000},
  };
  for (const Case& c : cases) {
    InputsScope scope;
    scope.game.set(true);
    scope.pace->backlogged = true;  // not in game mode
    platform::env::ScopedVar floor("TAVRIC_BPP_FLOOR", c.floor);
    EXPECT_EQ(rung_interval_us_for_rate(scope.inputs(), 0, kPixels, c.rate, kHint), c.interval)
        << c.floor.value_or("unset") << " " << c.rate;
    // Game mode computes the interval from the floor alone and does not consult admission.
    EXPECT_TRUE(scope.pace->asked.empty());
  }
}

TEST(RungInterval, WithoutInputsNothingPacesThePrimary) {
  chain_api::ChainHints hints;
  hints.rate_has_evidence = true;
  // Rate and evidence are both present here, so the missing result comes from the inputs left out
  // of the initializer.
  EXPECT_EQ(rung_interval_us_for_rate({.hints = &hints}, 0, 1'000'000, 1'000'000, kHint), std::nullopt);
}

// The ladder's tick is woken only when fitting turns on or off and the
// primary producer declares a resolution floor.
TEST(ViewportMode, WakesTheLadderOnlyWhenFittingChanges) {
  // Steps build on each other: each starts from the mode the previous one stored, and kicks is the
  // running total, not the count for that step. Reordering them changes the expected numbers.
  struct Step {
    const char* what;
    bool adaptive, fit, startup_hold, floor;
    int kicks;
  };
  // Fitting means adaptive or fit, so swapping one for the other wakes nothing. In the last step
  // adaptive does go from on to off with a floor declared, but the start-up hold makes both sides
  // count as not fitting, and the total stays at 2.
  const std::vector<Step> steps = {
      {"fitting turns on", true, false, false, true, 1},
      {"the same mode again", true, false, false, true, 1},
      {"fit instead of adaptive: still fitting", false, true, false, true, 1},
      {"fitting turns off", false, false, false, true, 2},
      {"on, but the producer declares no floor", true, false, false, false, 2},
      {"off during the start-up hold: no fitting either way", false, false, true, true, 2},
  };
  InputsScope scope;
  for (const Step& s : steps) {
    scope.pace->startup_hold = s.startup_hold;
    scope.pace->floor = s.floor;
    set_viewport_mode(scope.hints, 1280, 720, s.adaptive, s.fit, scope.pace.get());
    EXPECT_EQ(scope.pace->kicks, s.kicks) << s.what;
    EXPECT_EQ(scope.hints.adaptive.load(), s.adaptive) << s.what;
    EXPECT_EQ(scope.hints.fit.load(), s.fit) << s.what;
  }
  // Width sits in the upper 32 bits and height in the lower. The width is widened before the
  // shift, because shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(scope.hints.viewport.load(), (std::uint64_t{1280} << 32) | 720);
}

}  // namespace
}  // namespace tavric_host::adaptive

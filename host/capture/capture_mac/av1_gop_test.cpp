/*
 * Pins the key-frame policy rules as tables of cases, from the text of the two switches through
 * the requested policy to the choice between a live change and a rebuild. The functions under test
 * get their inputs as arguments, so no test sets the process environment. The rate-change test
 * chains three of them in the order a reconfiguration would: ask, create, compare.
 */
#include "host/capture/capture_mac/av1_gop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavric_host::capture_mac::av1 {
namespace {

using av1_worker::GopPolicy;

TEST(Av1Gop, FiniteNativePeriodIsAskedOnlyByExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool asked;
  };
  // Near misses such as "01" and " 1" show that the text is compared whole, with no trimming and
  // no parsing as a number.
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"true", false},
                                         {"01", false},
                                         {" 1", false},
                                         {"", false},
                                         {std::nullopt, false},
                                         {std::string("\xff", 1), false}}) {
    EXPECT_EQ(native_av1_finite_gop_requested(platform::env::Value::of(c.value)), c.asked)
        << (c.value ? *c.value : "(unset)");
  }
}

TEST(Av1Gop, TheAdaptiveNoPeriodicPolicyIsRequestedUnlessTurnedOff) {
  struct Case {
    std::optional<std::string> value;
    bool requested;
  };
  // Unset counts as a request here, unlike for the finite period, but the empty string does not: a
  // variable that is set to nothing turns the policy off.
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"1", true},
                                         {"0", false},
                                         {"", false},
                                         {" 1", false},
                                         {std::string("\xff", 1), false}}) {
    EXPECT_EQ(adaptive_no_periodic_requested(platform::env::Value::of(c.value)), c.requested)
        << (c.value ? *c.value : "(unset)");
  }
}

TEST(Av1Gop, RequestedPolicy) {
  struct Case {
    const char* what;
    GopAsk ask;
    GopPolicy expected;
  };
  // The periods follow fps * 30 - 1: 239 at 8 fps, 149 at 5 fps, and 29 at 0 fps, which is raised
  // to 1. A reservation without the finite ask gives the default policy even when the adaptive
  // mode is asked, so the adaptive policy needs the reservation to be absent.
  for (const Case& c : std::vector<Case>{
           {"nothing asked", {.fps = 8}, GopPolicy::default_policy()},
           {"finite at 8 fps", {.fps = 8, .finite = true, .reservation = 7}, GopPolicy::native_finite(7, 239)},
           {"finite at 5 fps", {.fps = 5, .finite = true, .reservation = 7}, GopPolicy::native_finite(7, 149)},
           {"finite at 0 fps counts as 1",
            {.fps = 0, .finite = true, .reservation = 7},
            GopPolicy::native_finite(7, 29)},
           {"game mode wins over a reservation",
            {.fps = 8, .game = true, .finite = true, .adaptive = true, .reservation = 7},
            GopPolicy::default_policy()},
           {"adaptive without a reservation", {.fps = 8, .adaptive = true}, GopPolicy::adaptive_no_periodic()},
           {"finite without a reservation", {.fps = 8, .finite = true}, GopPolicy::default_policy()},
           {"adaptive with a reservation but no finite ask",
            {.fps = 8, .adaptive = true, .reservation = 7},
            GopPolicy::default_policy()},
           {"a period past i32", {.fps = 100'000'000, .finite = true, .reservation = 7}, GopPolicy::default_policy()},
       }) {
    EXPECT_EQ(av1_worker_gop_with_game(c.ask), c.expected) << c.what;
  }
}

TEST(Av1Gop, FinitePeriodStaysAcrossALiveRateChangeAndASizeChangeRebuilds) {
  // The starting point is a live encoder created at 8 fps, whose period is 8 * 30 - 1 = 239.
  const GopConfig at8{1920, 1080, 8, true, GopPolicy::native_finite(7, 239)};
  // 5 fps, same size and reservation, live: the period made at 8 fps stays,
  // and the change is applied to the running encoder.
  const GopPolicy asked5 = av1_worker_gop_with_game({.fps = 5, .finite = true, .reservation = 7});
  // The policy asked at 5 fps has period 149, but the size, the reservation and live rates all
  // match, so creation_gop returns the earlier 239. That makes the two policies equal, which
  // live_compatible requires.
  const GopConfig at5{1920, 1080, 5, true, creation_gop(at8, 1920, 1080, asked5, true)};
  EXPECT_EQ(at5.gop, GopPolicy::native_finite(7, 239));
  EXPECT_TRUE(live_compatible(at8, at5));
  // A new coded size takes the period of the rate in force, and rebuilds.
  const GopConfig resized{1280, 720, 5, true, creation_gop(at8, 1280, 720, asked5, true)};
  // The size differs, so the old period is not carried over and the asked 149 stands.
  EXPECT_EQ(resized.gop, GopPolicy::native_finite(7, 149));
  // The refusal comes from the policies, 239 against 149; live_compatible compares policies and
  // rates, not sizes.
  EXPECT_FALSE(live_compatible(at8, resized));
  // Without live rates every change rebuilds with the period asked.
  const GopConfig not_live{1920, 1080, 5, false, creation_gop(at8, 1920, 1080, asked5, false)};
  // Passing false for live rates is enough to lose the old period, even though size and
  // reservation are unchanged.
  EXPECT_EQ(not_live.gop, GopPolicy::native_finite(7, 149));
  EXPECT_FALSE(live_compatible(at8, not_live));
}

TEST(Av1Gop, LiveCompatibility) {
  // The size is fixed at 1280x720 for every row, so a row's outcome depends on rate, policy and
  // the live flag alone.
  const auto cfg = [](std::uint32_t fps, GopPolicy gop, bool live = true) {
    return GopConfig{1280, 720, fps, live, gop};
  };
  const GopPolicy adaptive = GopPolicy::adaptive_no_periodic();
  struct Case {
    const char* what;
    std::optional<GopConfig> previous;
    GopConfig next;
    bool compatible;
  };
  // In the "adaptive 5 to 8" row both policies are equal and live, so the rate 8, outside the pair
  // 3 and 5, decides it. The "another reservation" row keeps the period at 149 on both sides, so
  // the reservation number alone makes the policies unequal. In the "default never" row the rates
  // 3 and 5 would pass for the adaptive policy, which shows that the kind of policy is what
  // refuses it.
  for (const Case& c : std::vector<Case>{
           {"no previous encoder", std::nullopt, cfg(5, adaptive), false},
           {"adaptive 3 to 5", cfg(3, adaptive), cfg(5, adaptive), true},
           {"adaptive 5 to 3", cfg(5, adaptive), cfg(3, adaptive), true},
           {"adaptive 5 to 8", cfg(5, adaptive), cfg(8, adaptive), false},
           {"default never", cfg(5, GopPolicy::default_policy()), cfg(3, GopPolicy::default_policy()), false},
           {"policies differ", cfg(5, adaptive), cfg(5, GopPolicy::native_finite(7, 149)), false},
           {"another reservation", cfg(5, GopPolicy::native_finite(7, 149)), cfg(8, GopPolicy::native_finite(8, 149)),
            false},
           {"previous not live", cfg(3, adaptive, false), cfg(5, adaptive), false},
       }) {
    // The row's text is added to a failure message, since the loop gives no other sign of which
    // case broke.
    EXPECT_EQ(live_compatible(c.previous, c.next), c.compatible) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::av1

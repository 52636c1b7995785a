/*
 * Checks the 250 ms spacing of key frame requests for the primary and for secondary streams, and
 * two number parsers. The gate takes its time as a microsecond argument, so most tests feed it
 * chosen values; the first derives them from the runtime's virtual clock. Tests about a sequence
 * of requests keep one gate across the calls, while the spacing table makes a new gate per row.
 */
#include "host/viewer_control/control/keyframe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {
namespace {
namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Far above the hour subtracted below, so the unsigned arithmetic does not wrap.
constexpr std::uint64_t kT0 = 1'700'000'000'000'000;

TEST(Keyframe, PrimaryRequestsCoalesceWithin250MsInVirtualTime) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    KeyframeRequestGate gate;
    std::atomic<bool> seen_visible{false};
    const rt::Instant start = rt::now();
    const auto now_us = [&] {
      return kT0 + static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - start).count());
    };
    EXPECT_TRUE(request_primary_keyframe(gate, seen_visible, now_us()));
    // Cleared so the next check shows that a refused request leaves the flag alone.
    seen_visible = false;
    co_await rt::sleep(120ms);
    EXPECT_FALSE(request_primary_keyframe(gate, seen_visible, now_us()));
    EXPECT_FALSE(seen_visible.load());
    co_await rt::sleep(180ms);  // 300 ms after the accepted one
    // The refused request at 120 ms must not restart the spacing: counted from it only 180 ms have
    // passed, which would be refused.
    EXPECT_TRUE(request_primary_keyframe(gate, seen_visible, now_us()));
    EXPECT_TRUE(seen_visible.load());
  }());
}

TEST(Keyframe, SpacingBoundaries) {
  struct Case {
    std::uint64_t after_us;
    bool accepted;
  } cases[] = {{0, false}, {120'000, false}, {249'999, false}, {250'000, true}, {300'000, true}};
  for (const Case& c : cases) {
    KeyframeRequestGate gate;
    ASSERT_TRUE(gate.try_primary(kT0));
    EXPECT_EQ(gate.try_primary(kT0 + c.after_us), c.accepted) << c.after_us;
    // Stream 2 is accepted at the same instant as the primary, so the two do not share a spacing.
    EXPECT_TRUE(gate.try_secondary(2, kT0, {}));
    EXPECT_EQ(gate.try_secondary(2, kT0 + c.after_us, {}), c.accepted) << c.after_us;
  }
}

TEST(Keyframe, AClockSteppingBackDoesNotBlockKeyFrames) {
  KeyframeRequestGate gate;
  ASSERT_TRUE(gate.try_primary(kT0));
  // Accepted although it lies before the last one, and it becomes the new reference: 100 ms after
  // it is too soon again.
  EXPECT_TRUE(gate.try_primary(kT0 - 3'600'000'000));  // an hour back
  EXPECT_FALSE(gate.try_primary(kT0 - 3'600'000'000 + 100'000));
}

TEST(Keyframe, SecondaryStreamsAreGatedApartAndPrunedOfGoneStreams) {
  KeyframeRequestGate gate;
  std::set<std::uint32_t> live = {2, 3, 4};
  const auto registered = [&](std::uint32_t sid) { return live.contains(sid); };
  EXPECT_TRUE(gate.try_secondary(2, kT0, registered));
  EXPECT_FALSE(gate.try_secondary(2, kT0 + 100'000, registered));  // a second session 100 ms later
  EXPECT_TRUE(gate.try_secondary(3, kT0 + 100'000, registered));
  EXPECT_TRUE(gate.try_secondary(4, kT0 + 100'000, registered));
  live = {4};
  // Refused, being 100 ms after stream 4's last acceptance, yet the entries of 2 and 3 are gone
  // afterwards.
  EXPECT_FALSE(gate.try_secondary(4, kT0 + 200'000, registered));
  EXPECT_EQ(gate.secondary_entries(), 1U);
}

TEST(Keyframe, StreamAdmission) {
  struct Case {
    std::optional<std::uint64_t> last;
    bool in_delivery;
    bool episode;
    std::optional<KeyRequestRefusal> refusal;
  } cases[] = {
      {std::nullopt, false, false, std::nullopt},
      {std::nullopt, true, false, KeyRequestRefusal::key_in_delivery},
      {kT0, true, true, std::nullopt},
      {kT0 - 100'000, false, false, KeyRequestRefusal::too_soon},
      {kT0 - 250'000, false, false, std::nullopt},
      {kT0 - 1, false, true, std::nullopt},
  };
  // An episode overrides both refusals: the third row passes with a key in delivery and no time
  // since the last request. A refusal leaves `last` as it was; an acceptance sets it to the
  // request's time.
  for (const Case& c : cases) {
    std::optional<std::uint64_t> last = c.last;
    auto r = admit_stream_keyframe_request(c.in_delivery, c.episode, last, kT0);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.refusal);
      EXPECT_EQ(last, c.last);
    } else {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(last, std::optional<std::uint64_t>(kT0));
    }
  }
}

TEST(Keyframe, NumberForms) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> token;
    std::optional<std::uint64_t> canonical;
  } cases[] = {
      {"7", 7, 7},
      {"0", 0, 0},
      {"+7", 7, std::nullopt},
      {"007", 7, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1a", std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL, 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  // The token form takes one plus sign and leading zeros, the canonical form just the plain
  // decimal spelling. Both refuse the value after the largest 64-bit one instead of wrapping.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_recovery_token(c.text), c.token) << c.text;
    EXPECT_EQ(parse_canonical_u64(c.text), c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace tavric_host::control

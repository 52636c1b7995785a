#include "host/encode/av1_worker/output_fence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/thread.h"

namespace tavric_host::av1_worker {
namespace {

constexpr std::uint8_t kH264 = 0;
constexpr std::uint8_t kHevc = 1;

struct Unit {
  bool key;
  std::uint64_t ts_us;
};

// What went out of `units` offered in order: 'K' a key, 'd' a delta, '.' dropped.
std::string offer(Av1OutputFence& fence, const std::vector<Unit>& units) {
  std::string out;
  for (const Unit& u : units) {
    const bool sent = fence.publish(u.key, u.ts_us, [] { return true; });
    out += sent ? (u.key ? 'K' : 'd') : '.';
  }
  return out;
}

TEST(Av1OutputFence, StartsOpenAndMovesByTheCodecPublished) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> previous_next_fenced;  // triples applied in order
    std::uint8_t state;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, kFenceOpen},
      {"H.264 published", {kH264, kH264, 1}, kFenceClosed},
      {"HEVC published", {kH264, kHevc, 0}, kFenceClosed},
      {"AV1 with a pin or native codec", {kH264, kCodecNumberAv1, 0}, kFenceOpen},
      {"AV1 fenced", {kH264, kCodecNumberAv1, 1}, kFenceOpening},
      {"AV1 left", {kH264, kCodecNumberAv1, 1, kCodecNumberAv1, kH264, 1}, kFenceClosed},
  };
  for (const Case& c : cases) {
    Av1OutputFence fence;
    const auto& steps = c.previous_next_fenced;
    for (std::size_t i = 0; i + 2 < steps.size(); i += 3) {
      (void)fence.begin(steps[i], steps[i + 1], steps[i + 2] != 0, 1000);
    }
    EXPECT_EQ(fence.state(), c.state) << c.what;
  }
}

TEST(Av1OutputFence, ASwitchToAv1PublishesFromItsFirstKeyAndNothingCapturedBeforeIt) {
  Av1OutputFence fence;
  (void)fence.begin(kH264, kH264, true, 500);
  EXPECT_EQ(offer(fence, {{true, 600}, {false, 700}}), "..") << "closed while AV1 is not the codec";

  (void)fence.begin(kH264, kCodecNumberAv1, true, 1000);
  // A key captured before the switch is stale; deltas wait for a key of the
  // switch; from the key on everything goes.
  EXPECT_EQ(offer(fence, {{true, 999}, {false, 1000}, {false, 1500}, {true, 2000}, {false, 2100}, {false, 900}}),
            "...Kd.");
  EXPECT_EQ(offer(fence, {{false, 2200}, {true, 2300}}), "dK");
}

// A trial of AV1 started while its switch opens moves the fence's start to
// the trial's: what was captured before it is dropped, keys included. Other
// events, and a fence that is not opening, keep it as it was.
TEST(Av1OutputFence, AnAv1TrialStartedDuringTheSwitchMovesItsStart) {
  using media_core::ladder::Tier;
  using tier_select::Accepted;
  using tier_select::Event;
  using tier_select::TrialStarted;
  struct Case {
    const char* what;
    Event event;
    std::uint8_t previous;
    std::uint8_t next;
    const char* out;  // of keys captured at 1500 and 1900, then a delta at 2000
  };
  const Case cases[] = {
      {"an AV1 trial while opening", TrialStarted{Tier::Av1, 20}, kH264, kCodecNumberAv1, ".Kd"},
      {"a trial of the main tier", TrialStarted{Tier::Main, 20}, kH264, kCodecNumberAv1, "KKd"},
      {"an accepted AV1 tier", Accepted{Tier::Av1, 20, 20, true, false}, kH264, kCodecNumberAv1, "KKd"},
      {"an AV1 trial while closed", TrialStarted{Tier::Av1, 20}, kCodecNumberAv1, kH264, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Av1OutputFence fence;
    (void)fence.begin(c.previous, c.next, true, 1000);
    note_tier_select_event(fence, c.event, 1800);
    EXPECT_EQ(offer(fence, {{true, 1500}, {true, 1900}, {false, 2000}}), c.out);
  }
  // Told while open, the next switch still starts at its own time.
  Av1OutputFence fence;
  note_tier_select_event(fence, TrialStarted{Tier::Av1, 20}, 5000);
  (void)fence.begin(kH264, kCodecNumberAv1, true, 1000);
  EXPECT_EQ(offer(fence, {{true, 1500}}), "K");
}

TEST(Av1OutputFence, ARepublishedAv1KeepsWaitingForTheSameKeyAndANewSwitchWaitsAgain) {
  Av1OutputFence fence;
  (void)fence.begin(kH264, kCodecNumberAv1, true, 1000);
  // The ladder publishes AV1 again on its next pass: the switch goes on,
  // its start unmoved.
  (void)fence.begin(kCodecNumberAv1, kCodecNumberAv1, true, 5000);
  EXPECT_EQ(offer(fence, {{true, 1200}, {false, 1300}}), "Kd");

  // Main, then AV1 again: the encoder's next delta refers to pictures this
  // viewer never decoded, so it waits for a new key.
  (void)fence.begin(kCodecNumberAv1, kH264, true, 6000);
  (void)fence.begin(kH264, kCodecNumberAv1, true, 7000);
  EXPECT_EQ(offer(fence, {{false, 7100}, {true, 7200}, {false, 7300}}), ".Kd");
}

TEST(Av1OutputFence, AKeyTheWireRefusedDoesNotOpenTheSwitch) {
  Av1OutputFence fence;
  (void)fence.begin(kH264, kCodecNumberAv1, true, 1000);
  EXPECT_FALSE(fence.publish(true, 1100, [] { return false; }));
  EXPECT_EQ(offer(fence, {{false, 1200}, {true, 1300}, {false, 1400}}), ".Kd");
}

TEST(Av1OutputFence, TheCodecIsStoredUnderTheFenceLock) {
  Av1OutputFence fence;
  auto guard = fence.begin(kH264, kCodecNumberAv1, true, 1000);
  EXPECT_TRUE(guard.owns_lock());
  guard.unlock();
  EXPECT_EQ(offer(fence, {{true, 1000}}), "K") << "a unit captured at the switch's start counts";
}

// The ladder moves the codec back and forth while the encoder's output
// publishes: no unit goes out while the stored codec is not AV1, and each
// switch to AV1 sends a key first.
TEST(Av1OutputFence, ACodecStoredUnderTheFenceAndTheOutputsAgree) {
  Av1OutputFence fence;
  std::uint8_t codec = kH264;  // guarded by the fence, as the ladder stores it
  std::uint32_t epoch = 0;     // switches to AV1, also stored under the fence
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> clock{1};
  std::uint32_t sent_epoch = 0;
  std::uint32_t sent = 0;
  std::uint32_t faults = 0;
  { auto guard = fence.begin(kH264, kH264, true, clock.load()); }
  auto output = platform::runtime::spawn_thread("fence-output", [&] {
    for (std::uint32_t n = 0; !done.load(); ++n) {
      const bool key = n % 7 == 0;
      (void)fence.publish(key, clock.fetch_add(1), [&] {
        if (codec != kCodecNumberAv1) ++faults;
        if (epoch != sent_epoch && !key) ++faults;
        sent_epoch = epoch;
        ++sent;
        return true;
      });
    }
  });
  for (int i = 0; i < 400; ++i) {
    const std::uint8_t next = i % 2 == 0 ? kCodecNumberAv1 : kH264;
    auto guard = fence.begin(codec, next, true, clock.fetch_add(1));
    codec = next;
    if (next == kCodecNumberAv1) ++epoch;
  }
  {
    auto guard = fence.begin(codec, kCodecNumberAv1, true, clock.fetch_add(1));
    codec = kCodecNumberAv1;
    ++epoch;
  }
  // Let the last switch open before stopping.
  while (true) {
    std::uint32_t seen = 0;
    {
      auto guard = fence.begin(codec, codec, true, clock.load());
      seen = sent_epoch == epoch ? 1 : 0;
    }
    if (seen) break;
    std::this_thread::yield();
  }
  done.store(true);
  ASSERT_TRUE(output.join());
  EXPECT_EQ(faults, 0U);
  EXPECT_GT(sent, 0U);
}

}  // namespace
}  // namespace tavric_host::av1_worker

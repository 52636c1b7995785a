/*
 * Checks the held-frame decisions and the bounds of the pending damage against tables of inputs
 * and expected results. Time enters as plain microsecond numbers, so no test has to wait. The
 * damage test ends with one accumulator taken through a sequence in which each step depends on the
 * state the previous one left.
 */
#include "host/capture/capture_mac/held.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/capture/capture_mac/pending_damage.h"

namespace tavric_host::capture_mac::cadence {
namespace {

namespace cv = platform::mac::corevideo;
using Kind = HeldAction::Kind;
using OptFid = std::optional<std::uint32_t>;
constexpr OptFid kNoFid = std::nullopt;

// The pixels play no part in the decisions; a small real buffer is made because Held needs one to
// retain. Tries stay at 0, since the back-off instant is given directly as next_us.
Held held_frame(std::uint32_t fid, OptFid key_from, std::uint64_t next_us) {
  auto pb = cv::make(16, 16, cv::kPixelFormat32BGRA, {.surface_backed = true});
  EXPECT_TRUE(pb);
  return Held{pixels::RetainedPixelBuffer::retain(pb->get(), fid, 0), 0x1, key_from, false, 0, 0, next_us, false};
}

TEST(HeldFrame, Backoff) {
  struct Case {
    std::uint8_t tries;
    std::uint64_t us;
  };
  // The rows from 3 tries on check the cap, and 255 is the largest count the type can hold, where
  // an uncapped shift would be undefined.
  for (const auto& c : std::vector<Case>{
           {0, 250'000}, {1, 500'000}, {2, 1'000'000}, {3, 2'000'000}, {4, 2'000'000}, {255, 2'000'000}}) {
    EXPECT_EQ(held_retry_backoff_us(c.tries), c.us) << int{c.tries};
  }
}

TEST(HeldFrame, KeyRequirementIsInheritedUntilAnswered) {
  // The held fid is 10 but the requirement dates from 8, so a key out at 8 is enough although it
  // is older than the held frame.
  const Held prev = held_frame(10, 8, 0);
  EXPECT_EQ(held_key_from(&prev, kNoFid, 11, false), 8u);  // no key out yet
  EXPECT_EQ(held_key_from(&prev, 7, 11, false), 8u);       // an older key does not answer it
  EXPECT_EQ(held_key_from(&prev, 8, 11, false), kNoFid);   // answered
  EXPECT_EQ(held_key_from(&prev, 8, 11, true), 11u);       // answered; this one asks anew
  EXPECT_EQ(held_key_from(nullptr, kNoFid, 11, true), 11u);
  EXPECT_EQ(held_key_from(nullptr, kNoFid, 11, false), kNoFid);
  // 4294967290 is six below the wrap, so 2 minus it is 8 in 32-bit arithmetic: key fid 2 counts as
  // later.
  const Held wrapped = held_frame(3, 4294967290u, 0);
  EXPECT_EQ(held_key_from(&wrapped, 2, 4, false), kNoFid);  // a key after the wrap answers it
}

TEST(HeldFrame, Actions) {
  // Held fid 20 submitted; next try not before 1,250,000.
  struct Case {
    const char* name;
    OptFid key_from;
    std::uint64_t now;
    OptFid out;
    OptFid key_out;
    bool current;
    bool lost;
    bool stashed;
    std::uint64_t since_last;
    // An absent interval counts as 0, which leaves the spacing gate open whatever since_last is.
    std::optional<std::uint64_t> interval;
    HeldAction action;
  };
  // Rows that name only a kind also assert that key is false, because the whole action is
  // compared. In "lost, slot not due" the back-off has passed (1,300,000 against 1,250,000), so
  // the wait comes only from 10,000 being below 20,000.
  for (const auto& c : std::vector<Case>{
           {"delivered", kNoFid, 1'300'000, 20, kNoFid, true, false, false, 300'000, std::nullopt, {Kind::Done}},
           {"delivered later fid", kNoFid, 1'300'000, 25, kNoFid, true, false, false, 300'000, {}, {Kind::Done}},
           {"older generation", kNoFid, 1'300'000, kNoFid, kNoFid, false, true, false, 300'000, {}, {Kind::Done}},
           {"still inside the encoder", kNoFid, 9'000'000, 19, kNoFid, true, false, false, 9'000'000, {}, {Kind::Wait}},
           {"no output yet: fid 0 is not delivered",
            kNoFid,
            9'000'000,
            kNoFid,
            kNoFid,
            true,
            false,
            false,
            0,
            {},
            {Kind::Wait}},
           {"lost, back-off pending", kNoFid, 1'200'000, 19, kNoFid, true, true, false, 300'000, {}, {Kind::Wait}},
           {"lost, slot not due", kNoFid, 1'300'000, 19, kNoFid, true, true, false, 10'000, 20'000, {Kind::Wait}},
           {"lost and due", kNoFid, 1'300'000, 19, kNoFid, true, true, false, 300'000, 20'000, {Kind::Resubmit}},
           {"lost, newer content stashed",
            kNoFid,
            1'300'000,
            19,
            kNoFid,
            true,
            true,
            true,
            300'000,
            {},
            {Kind::Superseded}},
           {"delivered without its key, due",
            18,
            1'300'000,
            20,
            17,
            true,
            false,
            false,
            300'000,
            {},
            {Kind::Resubmit, true}},
           {"delivered without its key, stashed",
            18,
            1'300'000,
            20,
            17,
            true,
            false,
            true,
            300'000,
            {},
            {Kind::Superseded, true}},
           {"delivered with its key", 18, 1'300'000, 20, 18, true, false, false, 300'000, {}, {Kind::Done}},
           {"lost with key owed", 20, 1'300'000, 19, kNoFid, true, true, false, 300'000, {}, {Kind::Resubmit, true}},
       }) {
    const Held h = held_frame(20, c.key_from, 1'250'000);
    EXPECT_EQ(held_frame_action(h, c.now, c.out, c.key_out, c.current, c.lost, c.stashed, c.since_last, c.interval),
              c.action)
        << c.name;
  }
}

TEST(PendingDamage, BoundsAndUnknowns) {
  using platform::mac::corevideo::DirtyRect;
  const std::vector<DirtyRect> one = {{10, 10, 20, 20}};
  const std::vector<DirtyRect> many(64, DirtyRect{0, 0, 8, 8});
  const std::vector<DirtyRect> too_many(65, DirtyRect{0, 0, 8, 8});
  // An empty list is expected to mean unknown damage, just like a missing one, and not an
  // unchanged picture.
  const std::vector<DirtyRect> empty;
  // Against a 100 by 100 frame the first rectangle lies wholly outside and is dropped, the second
  // is kept as it is, and the third is clamped to {0, 99, 10, 1}.
  const std::vector<DirtyRect> outside = {{200, 200, 5, 5}, {0, 0, 1, 1}, {-3, 98.6, 10, 10}};
  struct Case {
    const char* name;
    std::optional<std::span<const DirtyRect>> sample;
    bool full;
    std::size_t rects;
  };
  for (const auto& c : std::vector<Case>{
           {"one rectangle", std::span<const DirtyRect>(one), false, 1},
           {"64 rectangles kept", std::span<const DirtyRect>(many), false, 64},
           {"65 rectangles", std::span<const DirtyRect>(too_many), true, 0},
           {"empty list", std::span<const DirtyRect>(empty), true, 0},
           {"no list", std::nullopt, true, 0},
           {"rectangles clamped, empty ones dropped", std::span<const DirtyRect>(outside), false, 2},
       }) {
    // A new accumulator for each row, since a full state would otherwise carry over into the next.
    PendingDamage d;
    d.note(c.sample, 100, 100);
    EXPECT_EQ(d.full, c.full) << c.name;
    EXPECT_EQ(d.rects.size(), c.rects) << c.name;
  }
  PendingDamage acc;
  // Eight notes of 64 rectangles reach the limit without crossing it; the single rectangle noted
  // next makes the damage full and empties the list.
  for (int i = 0; i < 8; ++i) acc.note(std::span<const DirtyRect>(many), 100, 100);
  EXPECT_FALSE(acc.full);  // exactly 512
  acc.note(std::span<const DirtyRect>(one), 100, 100);
  EXPECT_TRUE(acc.full);
  EXPECT_TRUE(acc.rects.empty());
  acc.note(std::span<const DirtyRect>(one), 100, 100);
  EXPECT_TRUE(acc.full);  // stays unknown until taken
  // Taking the damage also resets it, so the note that follows collects rectangles again.
  EXPECT_TRUE(acc.take().full);
  EXPECT_FALSE(acc.full);
  acc.note(std::span<const DirtyRect>(outside), 100, 100);
  // A negative origin moves to 0 and keeps its width: damage is over-reported, never lost.
  EXPECT_EQ(acc.rects[1], (media_core::frame::DamageRect{0, 99, 10, 1}));
}

}  // namespace
}  // namespace tavric_host::capture_mac::cadence

/*
 * Drives the frame stash with made-up microsecond times, so every decision is checked without a
 * real clock or capture queue. A put keeps one item and tells whether a timer has to be scheduled;
 * the timer brings back a ticket, and a poll after an accepted ticket says nothing, wait, ship or
 * discard. The first tests pin these steps one at a time. The last one joins them into a small
 * simulated queue and checks the order and spacing of what gets submitted.
 */
#include "host/capture/capture_mac/decim_stash.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <queue>
#include <vector>

namespace tavric_host::capture_mac::cadence {
namespace {

using Item = std::shared_ptr<int>;

// Gives the due time of a wait and nullopt for the other actions, so one comparison checks both
// the kind and the time.
template <typename T>
std::optional<std::uint64_t> wait_due(const StashAction<T>& a) {
  if (const auto* w = std::get_if<StashWait>(&a)) return w->due_us;
  return std::nullopt;
}

// Moves the item out of a ship action. It takes a non-const reference, so the action must be a
// named variable, and a second call on the same action would find a moved-from item.
template <typename T>
std::optional<T> shipped(StashAction<T>& a) {
  if (auto* s = std::get_if<StashShip<T>>(&a)) return std::move(s->item);
  return std::nullopt;
}

TEST(DecimStash, LatestWinsAndOneTimerCounts) {
  DecimStash<Item> stash;
  auto first = std::make_shared<int>(1);
  // The weak pointer watches the first frame without keeping it alive; once the strong pointer is
  // moved into the stash, the stash alone decides when the frame is freed.
  std::weak_ptr<int> first_weak = first;
  EXPECT_TRUE(stash.put(std::move(first), 3));  // schedule a timer
  const std::uint64_t ticket = stash.schedule_ticket();
  EXPECT_FALSE(stash.put(std::make_shared<int>(2), 3));  // the armed timer comes back for it
  EXPECT_TRUE(first_weak.expired());                     // the older frame was released
  // The ticket was taken before the second put and is still good: replacing the item does not
  // supersede the timer.
  ASSERT_TRUE(stash.accept_timer(ticket));
  auto action = stash.poll(1'000'000, 0, 20'000, 3, false);
  auto item = shipped(action);
  ASSERT_TRUE(item);
  EXPECT_EQ(**item, 2);
  EXPECT_FALSE(stash.holds());
  // Shipping emptied the stash, so the very same poll now finds nothing to do.
  EXPECT_TRUE(std::holds_alternative<StashNothing>(stash.poll(1'000'000, 0, 20'000, 3, false)));
}

TEST(DecimStash, SupersededTimersDoNothing) {
  DecimStash<int> stash;
  const auto t1 = stash.schedule_ticket();
  const auto t2 = stash.schedule_ticket();
  // Taking t2 made t1 stale, so of two outstanding timers just the later one may act.
  EXPECT_FALSE(stash.accept_timer(t1));
  EXPECT_TRUE(stash.accept_timer(t2));
  EXPECT_FALSE(stash.accept_timer(t2));  // fired once already
  const auto t3 = stash.schedule_ticket();
  stash.clear();
  EXPECT_FALSE(stash.accept_timer(t3));  // clear disarms
  // After the clear no timer is armed. The first arm succeeds and obliges the caller to schedule
  // one; the second is refused because that timer is now outstanding.
  EXPECT_TRUE(stash.arm());
  EXPECT_FALSE(stash.arm());
}

// Each case polls a stash holding one item, with the last submission at 1'000'000. An interval of
// 20'000 therefore makes the slot due at 1'020'000: 1'019'999 still waits and 1'020'000 ships.
// With the clock at 900'000 the answer must also be a wait until 1'020'000, since an unsigned now
// minus last would wrap to a huge age and look due.
TEST(DecimStash, PollDecisions) {
  struct Case {
    const char* name;
    std::uint64_t stashed_gen;
    std::uint64_t now;
    std::optional<std::uint64_t> interval;
    std::uint64_t gen;
    bool av1;
    int expect;  // 0 nothing, 1 wait, 2 ship, 3 discard
    std::uint64_t due = 0;
  };
  for (const auto& c : std::vector<Case>{
           {"generation moved", 7, 2'000'000, 20'000, 8, false, 3},
           {"AV1 owns the wire", 7, 2'000'000, 20'000, 7, true, 3},
           {"one microsecond early", 7, 1'019'999, 20'000, 7, false, 1, 1'020'000},
           {"exactly due", 7, 1'020'000, 20'000, 7, false, 2},
           {"no interval", 7, 1'000'001, std::nullopt, 7, false, 2},
           {"clock behind the last submission", 7, 900'000, 20'000, 7, false, 1, 1'020'000},
       }) {
    DecimStash<int> stash;
    stash.put(5, c.stashed_gen);
    auto a = stash.poll(c.now, 1'000'000, c.interval, c.gen, c.av1);
    // The expected number is the position of the alternative in the action variant, so reordering
    // those alternatives changes what the table means.
    EXPECT_EQ(static_cast<int>(a.index()), c.expect) << c.name;
    if (c.expect == 1) {
      EXPECT_EQ(wait_due(a), c.due) << c.name;
    }
    // A wait keeps the item for the next timer; ship and discard both leave the stash empty.
    EXPECT_EQ(stash.holds(), c.expect == 1) << c.name;
  }
}

TEST(DecimStash, WakeSettle) {
  DecimStash<int> stash;
  // A first image after waking is held for 35'000 µs, from 5'000'000 to 5'035'000. The false says
  // that it is not yet the second image.
  EXPECT_EQ(stash.put_wake_settle(1, 0, 5'000'000), std::make_pair(false, std::uint64_t{5'035'000}));
  // No interval is given here, so the settle deadline alone makes this poll wait.
  EXPECT_EQ(wait_due(stash.poll(5'020'000, 0, std::nullopt, 0, false)), 5'035'000u);
  // A second image inside the window ends the settling: its due time is its own arrival,
  // 5'010'000, and no longer 5'035'000.
  EXPECT_EQ(stash.put_wake_settle(2, 0, 5'010'000), std::make_pair(true, std::uint64_t{5'010'000}));
  auto a = stash.poll(5'010'000, 0, std::nullopt, 0, false);
  EXPECT_EQ(shipped(a), 2);

  // A plain put in between clears the deadline: the next settle is a first image again.
  EXPECT_FALSE(stash.put_wake_settle(3, 0, 6'000'000).first);
  stash.put(4, 0);
  EXPECT_FALSE(stash.wake_settle_active());
  EXPECT_FALSE(stash.put_wake_settle(5, 0, 6'001'000).first);

  // A pending key does not wait for a second image; it ships once the interval allows.
  stash.cancel_wake_settle();
  // With the settling cancelled, the due time comes from the interval, 6'000'000 + 20'000, and not
  // from the settle deadline of 6'036'000. The stashed item itself survives the cancel.
  EXPECT_EQ(wait_due(stash.poll(6'002'000, 6'000'000, 20'000, 0, false)), 6'020'000u);
  auto b = stash.poll(6'020'000, 6'000'000, 20'000, 0, false);
  EXPECT_EQ(shipped(b), 5);

  // Adding 35'000 to a time this close to the maximum would wrap to 34'994, a deadline long past,
  // so the sum has to stop at the maximum.
  DecimStash<int> late;
  EXPECT_EQ(late.put_wake_settle(1, 0, UINT64_MAX - 5).second, UINT64_MAX);  // saturates
}

TEST(DecimStash, StageRequestedKey) {
  DecimStash<int> stash;
  // Without an interval the key is due at the current time, 9'000'000. The returned time is what
  // the caller schedules a timer for; nullopt means there is nothing to schedule.
  EXPECT_EQ(stage_requested_key(stash, 1, 0, 9'000'000, 1'000'000, std::nullopt), 9'000'000u);
  EXPECT_EQ(stage_requested_key(stash, 2, 0, 9'000'000, 1'000'000, std::nullopt), std::nullopt);  // timer armed
  stash.clear();
  // The clear disarmed the timer, so a time is returned again. The slot is due at 1'000'000 +
  // 640'000, later than the present 1'010'000.
  EXPECT_EQ(stage_requested_key(stash, 3, 0, 1'010'000, 1'000'000, 640'000), 1'640'000u);
  auto a = stash.poll(1'640'000, 1'000'000, 640'000, 0, false);
  EXPECT_EQ(shipped(a), 3);
}

TEST(DecimStash, ImagelessCallbackIsAFlushOpportunity) {
  EXPECT_TRUE(callback_has_no_image(false));
  EXPECT_FALSE(callback_has_no_image(true));
}

// The capture queue in virtual time: frames arrive, a frame whose slot is due
// is submitted at once (and clears the stash), others are stashed and shipped
// by the flush timer. Whatever the burst, the newest frame is submitted, no
// two submissions are closer than the interval, and every stashed frame that
// ships is the newest that had arrived.
TEST(DecimStash, BurstsNeverLoseTheirLastFrame) {
  struct Case {
    const char* name;
    std::uint64_t interval;
    std::vector<std::uint64_t> arrivals;  // µs, ascending
  };
  // Builds n arrival times at a fixed step: every(1'000'000, 16'667, 60) runs from 1'000'000 to
  // 1'983'353.
  auto every = [](std::uint64_t start, std::uint64_t step, int n) {
    std::vector<std::uint64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(start + step * static_cast<std::uint64_t>(i));
    return v;
  };
  auto concat = [](std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The cases sit on both sides of the slot length. Arrivals exactly 33'333 apart are each
  // submitted directly, while at 33'332 the second frame comes one microsecond early and has to go
  // through the stash.
  const std::vector<Case> cases = {
      {"single frame", 20'000, {1'000'000}},
      {"60 fps into a 20 ms slot", 20'000, every(1'000'000, 16'667, 60)},
      {"120 fps into a 640 ms guard", 640'000, every(1'000'000, 8'333, 100)},
      {"two frames in the same microsecond", 50'000, {1'000'000, 1'000'001, 1'000'001}},
      {"frames exactly one slot apart", 33'333, every(1'000'000, 33'333, 10)},
      {"two bursts with a pause", 100'000, concat(every(1'000'000, 5'000, 20), every(3'000'000, 2'000, 30))},
      {"burst just under the slot", 33'333, every(1'000'000, 33'332, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Timers fire this long after their due time, as a real one may be late; the stash must cope
    // with submissions that slip past the slot.
    constexpr std::uint64_t kSlackUs = 1'000;
    DecimStash<int> stash;
    std::optional<std::uint64_t> last_submit;
    std::vector<std::pair<std::uint64_t, int>> submitted;  // (time, frame)
    // A multimap keeps the timers in firing order and allows several with the same due time.
    std::multimap<std::uint64_t, std::uint64_t> timers;    // due → ticket
    int newest = -1;

    auto submit = [&](std::uint64_t now, int frame) {
      if (last_submit) {
        EXPECT_GE(now - *last_submit, c.interval) << "frame " << frame;
      }
      last_submit = now;
      submitted.emplace_back(now, frame);
      // While timers run ahead of an arrival, newest still names the previous frame, so a stashed
      // frame that is not the latest one arrived fails here.
      EXPECT_EQ(frame, newest) << "only the newest frame is ever submitted";
    };
    auto schedule = [&](std::uint64_t due) { timers.emplace(due + kSlackUs, stash.schedule_ticket()); };
    auto fire_until = [&](std::uint64_t t) {
      while (!timers.empty() && timers.begin()->first <= t) {
        // The pair is copied out before the erase, which would invalidate a reference into the
        // map.
        const auto [now, ticket] = *timers.begin();
        timers.erase(timers.begin());
        // Superseded and cleared timers stay in the map and are dropped here, when their time
        // comes.
        if (!stash.accept_timer(ticket)) continue;
        // A timer exists only after a frame was stashed, which takes an earlier submission, so the
        // fallback of 0 is never used.
        auto action = stash.poll(now, last_submit.value_or(0), c.interval, 0, false);
        if (auto frame = shipped(action)) {
          submit(now, *frame);
        } else if (auto due = wait_due(action); due && stash.arm()) {
          schedule(*due);
        }
      }
    };

    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const std::uint64_t now = c.arrivals[i];
      // Timers due by this arrival run first, while newest is still the old frame; this also keeps
      // the last submission at or before now, so the subtraction below cannot wrap.
      fire_until(now);
      newest = static_cast<int>(i);
      if (!last_submit || now - *last_submit >= c.interval) {
        submit(now, newest);
        // Without this an older stashed frame could still ship after the newer one just submitted.
        stash.clear();  // a real submission supersedes the stash
      } else if (stash.put(newest, 0)) {
        schedule(*last_submit + c.interval);
      }
    }
    // Lets time run on after the last arrival, so a frame still in the stash gets its timer.
    fire_until(UINT64_MAX);
    ASSERT_FALSE(submitted.empty());
    EXPECT_EQ(submitted.back().second, newest) << "the last frame of the burst was lost";
    EXPECT_FALSE(stash.holds());
    // Strictly rising frame numbers rule out both a frame submitted twice and one submitted out of
    // order.
    for (std::size_t i = 1; i < submitted.size(); ++i) EXPECT_LT(submitted[i - 1].second, submitted[i].second);
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::cadence

/*
 * Checks the line budgets and the event tally with hand-picked counts and instants, so no test
 * waits on a real clock. The budget tests cover caps, serials and reset, then share one budget
 * between threads. The tally test replays a list of instants through note, then flushes and notes
 * once more, since each step depends on the state the one before it left.
 */
#include "host/platform/logging/log_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

namespace tavric_host::logging {
namespace {

TEST(LineBudget, HandsOutEachSerialOnceThenNothing) {
  LineBudget budget;
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(budget.take(3), i);
  }
  EXPECT_FALSE(budget.take(3));
  EXPECT_FALSE(budget.take(3)) << "a spent budget stays spent";
  // The refused calls did not raise the count: it is still 3, which is the next serial under a cap
  // of 5.
  EXPECT_EQ(budget.take(5), 3U) << "a larger cap reaches past the lines used";
}

TEST(LineBudget, ALastLineClosesTheBudget) {
  LineBudget budget;
  EXPECT_EQ(budget.take(10), 0U);
  // Serial 1 is handed out and the count moves to 10, so the eight serials between are given up.
  EXPECT_EQ(budget.take(10, /*last=*/true), 1U);
  EXPECT_FALSE(budget.take(10));
}

TEST(LineBudget, OnceAndNextAndReset) {
  LineBudget flag;
  EXPECT_TRUE(flag.once());
  EXPECT_FALSE(flag.once());
  LineBudget numbers;
  EXPECT_EQ(numbers.next(), 1U);
  EXPECT_EQ(numbers.next(), 2U);
  numbers.reset();
  EXPECT_EQ(numbers.next(), 1U);
}

TEST(LineBudget, TheFirstOpenerSetsTheInstant) {
  LineBudget budget;
  EXPECT_EQ(budget.opened(500), 500);
  EXPECT_EQ(budget.opened(900), 500);
  budget.reset();
  // Negative instants are valid; only the smallest int64 marks an unopened budget.
  EXPECT_EQ(budget.opened(-7), -7);
}

TEST(LineBudget, ConcurrentWritersShareTheCapWithoutRepeats) {
  LineBudget budget;
  constexpr std::uint64_t kLines = 1000;
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> writers;
  writers.reserve(taken.size());
  for (auto& mine : taken) {
    // Each thread fills a vector of its own, so the budget is the only thing they share.
    writers.emplace_back([&budget, &mine] {
      // Four writers make 2400 attempts at 1000 lines, so the cap is certain to be reached.
      for (int i = 0; i < 600; ++i) {
        if (auto serial = budget.take(kLines)) mine.push_back(*serial);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::vector<std::uint64_t> all;
  for (const auto& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
  std::ranges::sort(all);
  ASSERT_EQ(all.size(), kLines);
  // After sorting, position `i` must hold serial `i`; a repeated or skipped serial would shift the
  // values out of step.
  for (std::uint64_t i = 0; i < kLines; ++i) EXPECT_EQ(all[i], i);
}

// Events at the instants (in ms, the period 1000) and the summaries each
// hands back: the first at once, then one for everything counted when the
// first event after the period arrives.
TEST(EventTally, SummarisesAtMostOnceAPeriodWithEverythingCountedSince) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> at;
    // The index of each event that gives a summary, with its events, items and span.
    std::vector<std::array<std::int64_t, 4>> summaries;
    // What `flush` hands back afterwards (events; 0: none).
    std::uint64_t flushed;
  };
  // In the storm, the event at 0 is told alone. Those at 1, 2, 3 and 999 are less than 1000 after
  // it and only counted. At 1000 the difference is no longer below the period, so event 5 gives 5
  // events, 15 items and a span of 1000.
  const Case cases[] = {
      {"a lone event is told at once", {5}, {{0, 1, 3, 0}}, 0},
      {"a storm within the period is one summary when the next second comes",
       {0, 1, 2, 3, 999, 1000},
       {{0, 1, 3, 0}, {5, 5, 15, 1000}},
       0},
      {"what the period still holds is flushed", {0, 10, 20}, {{0, 1, 3, 0}}, 2},
      {"a quiet gap's summary spans the gap", {0, 5000}, {{0, 1, 3, 0}, {1, 1, 3, 5000}}, 0},
  };
  for (const auto& k : cases) {
    EventTally tally(1000);
    std::vector<std::array<std::int64_t, 4>> got;
    for (std::size_t i = 0; i < k.at.size(); ++i) {
      // Each event carries 3 items and 1 extra, so a summary's items are three times its events
      // and its extra equals them.
      if (auto s = tally.note(k.at[i], 3, 1)) {
        EXPECT_EQ(s->extra, s->events) << k.name;
        got.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(s->events),
                       static_cast<std::int64_t>(s->items), s->span});
      }
    }
    EXPECT_EQ(got, k.summaries) << k.name;
    const auto rest = tally.flush();
    EXPECT_EQ(rest ? rest->events : 0U, k.flushed) << k.name;
    // The span can be compared with the last instant itself because the case that reaches this was
    // last told at 0: for 0, 10, 20 it is 20.
    if (rest) EXPECT_EQ(rest->span, k.at.back()) << k.name << ": up to the last event counted";
    EXPECT_FALSE(tally.flush()) << k.name << ": a flushed tally holds nothing";
    // Only 3 ms after the last event, well inside the period, so a summary here shows that flush
    // forgot the earlier one.
    EXPECT_TRUE(tally.note(k.at.back() + 3)) << k.name << ": after a flush the next event is told at once";
    // The one added is the event noted after the flush; flushing does not reset the total.
    EXPECT_EQ(tally.total(), k.at.size() + 1) << k.name;
  }
}

TEST(ProcessBudget, EachNameIsOneBudgetOfItsOwn) {
  LineBudget& verdict = process_budget(Budget::container_verdict);
  // Addresses are compared, not counts: two separate budgets could hold equal numbers.
  EXPECT_EQ(&verdict, &process_budget(Budget::container_verdict));
  EXPECT_NE(&verdict, &process_budget(Budget::unheld_pushback));
}

}  // namespace
}  // namespace tavric_host::logging

#include "host/platform/logging/log_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_EQ(budget.take(5), 3U) << "a larger cap reaches past the lines used";
}

TEST(LineBudget, ALastLineClosesTheBudget) {
  LineBudget budget;
  EXPECT_EQ(budget.take(10), 0U);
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
  EXPECT_EQ(budget.opened(-7), -7);
}

TEST(LineBudget, ConcurrentWritersShareTheCapWithoutRepeats) {
  LineBudget budget;
  constexpr std::uint64_t kLines = 1000;
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> writers;
  writers.reserve(taken.size());
  for (auto& mine : taken) {
    writers.emplace_back([&budget, &mine] {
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
  for (std::uint64_t i = 0; i < kLines; ++i) EXPECT_EQ(all[i], i);
}

TEST(ProcessBudget, EachNameIsOneBudgetOfItsOwn) {
  LineBudget& verdict = process_budget(Budget::container_verdict);
  EXPECT_EQ(&verdict, &process_budget(Budget::container_verdict));
  EXPECT_NE(&verdict, &process_budget(Budget::unheld_pushback));
}

}  // namespace
}  // namespace tavric_host::logging

#include "host/platform/process_ids/process_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tavric_host::process_ids {
namespace {

TEST(ProcessIds, TakersOnSeveralThreadsNeverSeeTheSameIdNorZero) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&taken, t] {
        taken[t].reserve(kEach);
        for (int i = 0; i < kEach; ++i) taken[t].push_back(next());
      });
    }
  }
  std::vector<std::uint64_t> all;
  for (const auto& ids : taken) {
    // Each taker sees its ids grow.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_NE(all.front(), 0u);
}

}  // namespace
}  // namespace tavric_host::process_ids

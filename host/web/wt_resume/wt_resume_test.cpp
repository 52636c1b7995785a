#include "host/web/wt_resume/wt_resume.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::wt_resume {
namespace {

class WtResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  std::size_t resumed_lines() const { return log_->count("WT session resumed by a newer connection"); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  Table table_;
};

TEST_F(WtResumeTest, SecondRegistrationEvictsFirstOnceAndTakesTheToken) {
  int first_evicted = 0;
  int second_evicted = 0;
  auto first = table_.resume("tok-aaaaaaaa", [&] { ++first_evicted; });
  EXPECT_EQ(first.generation(), 1U);
  EXPECT_EQ(resumed_lines(), 0U);
  {
    auto second = table_.resume("tok-aaaaaaaa", [&] { ++second_evicted; });
    EXPECT_EQ(second.generation(), 2U);
    EXPECT_EQ(first_evicted, 1);
    ASSERT_EQ(resumed_lines(), 1U);
    const auto e = log_->events().back();
    EXPECT_EQ(e.target, "tavric_host::wt_resume");
    EXPECT_EQ(e.level, platform::log::Level::info);
    EXPECT_NE(e.payload.find("generation=2"), std::string::npos) << e.payload;
    EXPECT_NE(e.payload.find("previous=1"), std::string::npos) << e.payload;

    // The superseded session ends later: the token stays with the newer one.
    { Registration gone = std::move(first); }
    EXPECT_EQ(table_.holder("tok-aaaaaaaa"), 2U);
  }
  EXPECT_FALSE(table_.holder("tok-aaaaaaaa").has_value());
  EXPECT_EQ(first_evicted, 1);
  EXPECT_EQ(second_evicted, 0);
}

TEST_F(WtResumeTest, ReRegistrationAfterUnregisterEvictsNothing) {
  int evicted = 0;
  {
    auto r = table_.resume("tok-bbbbbbbb", [&] { ++evicted; });
  }
  auto again = table_.resume("tok-bbbbbbbb", [&] { ++evicted; });
  EXPECT_EQ(evicted, 0);
  EXPECT_EQ(resumed_lines(), 0U);
  EXPECT_EQ(table_.holder("tok-bbbbbbbb"), again.generation());
}

TEST_F(WtResumeTest, TokensAreExactBytes) {
  struct Case {
    std::string second;
    bool evicts;
  };
  const std::vector<Case> cases = {
      {"Resume-Token", true},
      {"resume-token", false},
      {"Resume-Token ", false},
      {"Resume-Toke", false},
  };
  for (const auto& c : cases) {
    int evicted = 0;
    auto first = table_.resume("Resume-Token", [&] { ++evicted; });
    auto second = table_.resume(c.second, [] {});
    EXPECT_EQ(evicted, c.evicts ? 1 : 0) << '"' << c.second << '"';
  }
}

TEST_F(WtResumeTest, EmptyActionStillLogsAndTheActionMayReenterTheTable) {
  auto quiet = table_.resume("tok-cccccccc", EvictAction{});
  auto second = table_.resume("tok-cccccccc", [] {});
  EXPECT_EQ(resumed_lines(), 1U);

  // The action runs outside the lock: it can register and drop in the same table.
  std::optional<Registration> inner;
  auto outer = table_.resume("tok-dddddddd", [&] { inner.emplace(table_.resume("tok-eeeeeeee", [] {})); });
  auto newer = table_.resume("tok-dddddddd", [] {});
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(table_.holder("tok-eeeeeeee"), inner->generation());
}

TEST_F(WtResumeTest, MovedRegistrationUnregistersOnce) {
  auto a = table_.resume("tok-ffffffff", [] {});
  Registration b = std::move(a);
  { Registration c = std::move(b); }
  EXPECT_FALSE(table_.holder("tok-ffffffff").has_value());
}

TEST_F(WtResumeTest, ConcurrentRegistrationsLeaveOneHolderAndEvictEveryOther) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::atomic<int> evicted{0};
  std::vector<std::optional<Registration>> kept(kThreads);
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) kept[t].emplace(table_.resume("shared-token", [&] { evicted.fetch_add(1); }));
      });
    }
  }
  // Every registration but the holder was evicted exactly once.
  EXPECT_EQ(evicted.load(), kThreads * kEach - 1);
  const auto holder = table_.holder("shared-token");
  ASSERT_TRUE(holder.has_value());
  int owners = 0;
  for (auto& k : kept) owners += k->generation() == *holder ? 1 : 0;
  EXPECT_EQ(owners, 1);
  kept.clear();
  EXPECT_FALSE(table_.holder("shared-token").has_value());
}

TEST(WtResumeLive, ProcessTableIsSharedAndGenerationsDistinct) {
  auto a = resume("live-token-1", [] {});
  auto b = resume("live-token-2", [] {});
  EXPECT_NE(a.generation(), b.generation());
  EXPECT_EQ(live().holder("live-token-1"), a.generation());
}

}  // namespace
}  // namespace tavric_host::wt_resume

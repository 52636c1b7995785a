#include "host/policy/key_budget/submissions.h"

#include <gtest/gtest.h>

#include "host/policy/key_budget/testing/fake_submissions.h"

namespace tavric_host::key_budget {
namespace {

TEST(FakeSubmissions, ResolvesOnlyForTheCurrentSession) {
  testing::FakeSubmissions book;
  Submissions& submissions = book;
  submissions.record(1, {0x10, 1}, 2'000'000);
  EXPECT_EQ(submissions.resolve(1), 2'000'000u);
  submissions.record_protected(2, {0x20, 1}, 3'000'000, {{500'000}});
  EXPECT_FALSE(submissions.resolve(1)) << "recorded for a session no longer current";
  EXPECT_EQ(submissions.resolve(2), 3'000'000u);
  submissions.invalidate();
  EXPECT_FALSE(submissions.resolve(2));
}

}  // namespace
}  // namespace tavric_host::key_budget

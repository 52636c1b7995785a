// The power-assertion tool as a real child, run through the tool seam
// against the fake tool.
#include "platform/mac/caffeinate/caffeinate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/mac/tools/testing/fake_tools.h"
#include "tests/support/scratch_dir.h"

namespace platform::mac::caffeinate {
namespace {

namespace fake = platform::mac::tools::testing;

class CaffeinateTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset(); }
  void TearDown() override { testing::reset(); }
};

TEST_F(CaffeinateTest, RunsTheToolUntilItIsKilled) {
  fake::FakeTools tools;
  auto run = start({"-d", "-u"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(testing::live(), (std::vector<std::vector<std::string>>{{"-d", "-u"}}));
  auto running = (*run)->try_wait();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt);
  ASSERT_TRUE((*run)->kill());
  auto ended = (*run)->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(ended->to_string(), "signal: 9");
  auto again = (*run)->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::optional<ExitStatus>{*ended});
  EXPECT_TRUE((*run)->kill()) << "killing an ended run is no error";
  run->reset();
  EXPECT_TRUE(testing::live().empty());
}

TEST(CaffeinateExit, ARunKeptInAStaticEndsItsToolWhenTheProgramExits) {
  // The child is a fresh run of this test alone, so the run's static is made
  // before anything of the tool's own: it is destroyed after them at exit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::unique_ptr<caffeinate::Run> held;
        static fake::FakeTools tools;
        auto run = start({"-i"});
        if (!run) std::_Exit(3);
        held = std::move(*run);
        // The child runs this alone, on one thread, and must run the static destructors it tests.
        std::exit(0);  // NOLINT(concurrency-mt-unsafe)
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CaffeinateTest, DestroyingARunEndsTheTool) {
  fake::FakeTools tools;
  pid_t pid = -1;
  {
    auto run = start({"-i"});
    ASSERT_TRUE(run) << run.error();
    pid = (*run)->pid();
  }
  // Reaped by the run: no such child is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(CaffeinateTest, ARunWaitingForAProcessEndsWithIt) {
  fake::FakeTools tools;
  const pid_t watched = ::fork();
  if (watched == 0) {
    ::pause();
    ::_exit(0);
  }
  auto run = start({"-i", "-s", "-w", std::to_string(watched)});
  ASSERT_TRUE(run) << run.error();
  ::kill(watched, SIGKILL);
  ::waitpid(watched, nullptr, 0);
  auto ended = (*run)->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << ended->to_string();
  EXPECT_EQ(tools.log(), (std::vector<fake::LogEntry>{{"caffeinate", {"-i", "-s", "-w", std::to_string(watched)}}}));
}

TEST_F(CaffeinateTest, AToolThatIsNotThereFailsToStart) {
  test_support::ScratchDir empty("tavric-no-tools");
  tools::testing::ScopedRoot root(empty.path());
  auto run = start({"-i"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory");
  EXPECT_EQ(testing::started(), 0U);
}

TEST_F(CaffeinateTest, AToolThatExitsAtOnceReportsItsStatus) {
  test_support::ScratchDir root_dir("tavric-tools");
  const auto tool = tools::testing::under(root_dir.path(), tools::Tool::caffeinate);
  std::filesystem::create_directories(tool.parent_path());
  root_dir.write("usr/bin/caffeinate", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  tools::testing::ScopedRoot root(root_dir.path());
  testing::after_start(testing::wait_until_ended);
  auto run = start({"-i"});
  ASSERT_TRUE(run) << run.error();
  auto st = (*run)->try_wait();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->to_string(), "exit status: 3");
}

}  // namespace
}  // namespace platform::mac::caffeinate

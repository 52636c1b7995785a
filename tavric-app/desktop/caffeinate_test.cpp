// Keeping the Mac awake, against the fake power tool: one child however
// often it is switched on, a child that ends on its own counts as off, and
// the stored choice and the running state agree after every change.
#include "tavric-app/desktop/caffeinate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "tests/support/scratch_dir.h"
#include "tray-ipc/settings.h"

namespace tavric_app::caffeinate {
namespace {

namespace tool = ::platform::mac::caffeinate;
namespace settings = tavric_tray_ipc::settings;

class PreventSleepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool::testing::reset();
    tool::testing::after_start([this](pid_t pid) { last_pid_ = pid; });
  }
  void TearDown() override {
    (void)imp::set(false);
    tool::testing::reset();
  }
  static std::vector<std::string> expected_args() { return {"-i", "-s", "-w", std::to_string(::getpid())}; }

  ::platform::mac::tools::testing::FakeTools tools_;
  test_support::ScratchDir home_{"tavric-sleep"};
  ::platform::env::ScopedVar home_var_{"HOME", home_.path().string()};
  pid_t last_pid_ = -1;
};

TEST_F(PreventSleepTest, OnTwiceStartsOneChildWithTheFixedArguments) {
  ASSERT_TRUE(imp::set(true));
  ASSERT_TRUE(imp::set(true));
  EXPECT_EQ(tool::testing::started(), 1U);
  EXPECT_EQ(tool::testing::live(), std::vector<std::vector<std::string>>{expected_args()});
  EXPECT_TRUE(imp::is_on());
  ASSERT_TRUE(imp::set(false));
  EXPECT_FALSE(imp::is_on());
  EXPECT_TRUE(tool::testing::live().empty()) << "the child is killed and reaped";
  ASSERT_TRUE(imp::set(false)) << "off while off";
}

TEST_F(PreventSleepTest, AChildThatDiedOnItsOwnCountsAsOff) {
  ASSERT_TRUE(imp::set(true));
  ::kill(last_pid_, SIGKILL);
  tool::testing::wait_until_ended(last_pid_);
  EXPECT_FALSE(imp::is_on());
  ASSERT_TRUE(imp::set(false));
  ASSERT_TRUE(imp::set(true));
  ::kill(last_pid_, SIGKILL);
  tool::testing::wait_until_ended(last_pid_);
  ASSERT_TRUE(imp::set(true)) << "a dead child is replaced";
  EXPECT_EQ(tool::testing::started(), 3U);
  EXPECT_TRUE(imp::is_on());
}

TEST_F(PreventSleepTest, AToolThatExitsAtOnceIsAFailure) {
  test_support::ScratchDir root_dir("tavric-tools");
  const auto program =
      ::platform::mac::tools::testing::under(root_dir.path(), ::platform::mac::tools::Tool::caffeinate);
  std::filesystem::create_directories(program.parent_path());
  root_dir.write("usr/bin/caffeinate", "#!/bin/sh\nexit 2\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ::platform::mac::tools::testing::ScopedRoot root(root_dir.path());
  tool::testing::after_start(tool::testing::wait_until_ended);
  auto r = imp::set(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "caffeinate exited with exit status: 2");
  EXPECT_FALSE(imp::is_on());
}

TEST_F(PreventSleepTest, TheSwitchStoresTheChoice) {
  ASSERT_TRUE(change_prevent_sleep(false));
  EXPECT_FALSE(imp::is_on());
  EXPECT_FALSE(settings::load()->prevent_sleep);
  ASSERT_TRUE(change_prevent_sleep(true));
  EXPECT_TRUE(imp::is_on());
  EXPECT_TRUE(settings::load()->prevent_sleep);
}

TEST_F(PreventSleepTest, AChoiceThatCannotBeStoredIsSwitchedBack) {
  settings::Settings stored;
  stored.prevent_sleep = false;
  ASSERT_TRUE(settings::save_at(settings::file(), stored));
  const std::string before = test_support::read_file(settings::file());
  // The disk fills up while the settings are written.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = change_prevent_sleep(true);
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write ")) << r.error();
  EXPECT_EQ(tool::testing::started(), 1U) << "it was switched on first";
  EXPECT_FALSE(imp::is_on()) << "and ended again";
  EXPECT_TRUE(tool::testing::live().empty());
  EXPECT_EQ(test_support::read_file(settings::file()), before);
}

TEST_F(PreventSleepTest, StartUpAppliesTheStoredChoiceOrOnWhenUnreadable) {
  struct Case {
    std::string file;
    bool want_on;
  };
  const Case cases[] = {
      {R"({"prevent_sleep": false})", false},
      {R"({"prevent_sleep": true})", true},
      {R"({"prevent_sleep": "no"})", true},
      {"", true},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(settings::dir());
    home_.write("Library/Application Support/com.ilvex.tavric-desktop/settings.json", c.file);
    apply_saved_setting();
    EXPECT_EQ(imp::is_on(), c.want_on) << c.file;
    ASSERT_TRUE(imp::set(false));
  }
}

TEST_F(PreventSleepTest, AKilledProgramLeavesNoChildBehind) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t program = ::fork();
  if (program == 0) {
    // The program: switches on, says which child holds the Mac, waits to be killed.
    ::close(report[0]);
    pid_t child = -1;
    tool::testing::after_start([&child](pid_t pid) { child = pid; });
    if (!imp::set(true)) ::_exit(1);
    (void)!::write(report[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(child_fd, 0) << "the power tool runs while the program does";
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  // The tool notices its program is gone and ends; bounded so a fault fails.
  pollfd p{child_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "the power tool outlived the program";
  ::close(child_fd);
}

}  // namespace
}  // namespace tavric_app::caffeinate

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/capture/window_query/window_query.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/x11/display.h"
#include "platform/x11/private_server.h"
#include "platform/x11/test_client.h"
#include "tests/support/command.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace tavric_host::window_query {
namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;
namespace env = platform::env;
using std::chrono::steady_clock;

constexpr std::int32_t kApp = 42;
constexpr std::int32_t kOther = 77;

class RaiseWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cg::testing::reset();
    ax::testing::reset();
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    ax::testing::reset();
    cg::testing::reset();
  }
  cg::WindowId window(std::int32_t pid, std::int64_t layer = 0) {
    return cg::testing::add_window({.owner_pid = pid, .bounds = {0, 0, 400, 300}, .layer = layer});
  }
  std::size_t failures() const { return log_->count("input: window raise did not take effect"); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  env::ScopedVar scripted_{"TAVRIC_X11_DISPLAY", std::nullopt};
};

TEST_F(RaiseWindowTest, ACoveredWindowComesToTheFrontAndBecomesMainAndFocused) {
  const auto target = window(kApp);
  window(kOther);
  EXPECT_TRUE(raise_window(kApp, target));
  EXPECT_EQ(cg::testing::windows().front().id, target);
  const auto focused = ax::copy_attribute_value(*ax::create_application(kApp), ax::kFocusedWindow);
  ASSERT_TRUE(focused);
  EXPECT_EQ(std::get<ax::Element>(*focused).window, target);
  EXPECT_EQ(failures(), 0U);
}

TEST_F(RaiseWindowTest, NoProcessNeverAsksAccessibility) {
  for (const std::int32_t pid : {0, -5}) {
    EXPECT_FALSE(raise_window(pid, window(kApp)));
  }
  EXPECT_EQ(ax::testing::attribute_reads(), 0U);
  ASSERT_EQ(failures(), 2U);
  const auto lines = log_->lines();
  EXPECT_NE(lines.back().find("AxRaiseSteps { frontmost: false, raised: false, main: false }"), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find("pid=-5"), std::string::npos) << lines.back();
}

// Every step is needed: a refusal of any one, or a window the application
// does not list, answers false with the steps that did work.
TEST_F(RaiseWindowTest, AFailedStepAnswersFalse) {
  struct Case {
    const char* name;
    const char* steps;
    ax::testing::WindowScript win;
    ax::testing::ApplicationScript app;
    bool foreign = false;
    bool untrusted = false;
  };
  const Case cases[] = {
      {"frontmost refused", "frontmost: false, raised: true, main: true", {}, {.frontmost_refused = true}},
      {"raise refused", "frontmost: true, raised: false, main: true", {.raise_refused = true}, {}},
      {"main refused", "frontmost: true, raised: true, main: false", {.main_refused = true}, {}},
      {"windows unreadable", "frontmost: true, raised: false, main: false", {}, {.windows_unreadable = true}},
      {"not the application's", "frontmost: true, raised: false, main: false", {}, {}, true},
      {"not trusted", "frontmost: false, raised: false, main: false", {}, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto target = window(c.foreign ? kOther : kApp);
    ax::testing::script_application(kApp, c.app);
    ax::testing::script_window(target, c.win);
    cg::testing::set_accessibility_trusted(!c.untrusted);
    EXPECT_FALSE(raise_window(kApp, target));
    ASSERT_EQ(failures(), 1U);
    EXPECT_NE(log_->lines().back().find(c.steps), std::string::npos) << log_->lines().back();
  }
}

TEST_F(RaiseWindowTest, AnotherApplicationStayingInFrontFailsAfterTheDeadline) {
  const auto target = window(kApp);
  window(kOther);
  ax::testing::script_window(target, {.raise_ignored = true});
  const auto start = steady_clock::now();
  EXPECT_FALSE(raise_window(kApp, target));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_NE(log_->lines().back().find("frontmost: true, raised: false, main: true"), std::string::npos);
}

// The window server hides nothing: a panel of the same application above
// the target (a tooltip, a floating palette) does not count against it, a
// second document window does.
TEST_F(RaiseWindowTest, OnlySiblingWindowsOfTheApplicationCompete) {
  const auto target = window(kApp);
  const auto tooltip = window(kApp);
  ax::testing::script_window(tooltip, {.subrole = "AXFloatingWindow"});
  ax::testing::script_window(target, {.raise_ignored = true});
  EXPECT_TRUE(raise_window(kApp, target));

  const auto sibling = window(kApp);
  EXPECT_FALSE(raise_window(kApp, target));
  cg::testing::raise_window(target);  // the sibling moved behind
  cg::testing::raise_window(tooltip);
  EXPECT_TRUE(raise_window(kApp, target));
  EXPECT_NE(sibling, target);
}

TEST_F(RaiseWindowTest, WindowOrderTable) {
  const auto target = window(kApp);
  window(kOther, 25);  // a menu of another application above: passed over
  EXPECT_TRUE(raised_window_order(kApp, target, {target}));
  EXPECT_FALSE(raised_window_order(kOther, target, {})) << "the front window is another pid's";
  EXPECT_FALSE(raised_window_order(kApp, 9999, {})) << "not on screen";
  cg::testing::set_window_on_screen(target, false);
  EXPECT_FALSE(raised_window_order(kApp, target, {}));
  cg::testing::set_window_on_screen(target, true);
  const auto in_front = window(kOther);
  EXPECT_FALSE(raised_window_order(kApp, target, {}));
  cg::testing::remove_window(in_front);
  const auto raised_layer = window(kApp, 3);
  EXPECT_TRUE(raised_window_order(kApp, target, {}));
  cg::testing::override_window_key(raised_layer, cg::kWindowLayer, std::nullopt);
  EXPECT_FALSE(raised_window_order(kApp, target, {})) << "a row without a layer";
  cg::testing::override_window_key(raised_layer, cg::kWindowLayer, cg::Value{std::int64_t{3}});
  cg::testing::set_window_queries_fail(true);
  EXPECT_FALSE(raised_window_order(kApp, target, {}));
}

// A real X desktop with a window manager: the raise is a _NET_ACTIVE_WINDOW
// request, and the answer waits until the manager has both focused the
// window and stacked it in front.
class RaiseOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::tool_available("Xvfb") || !test_support::tool_available("openbox") ||
        !test_support::tool_available("xprop")) {
      GTEST_SKIP() << "needs Xvfb, openbox and xprop (scripts/packages.txt)";
    }
    auto started = platform::x11::PrivateServer::start({.width = 640, .height = 480});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    const std::string display = "DISPLAY=" + server_->display();
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) envp.push_back(*e);
    std::string display_var = display;
    envp.push_back(display_var.data());
    envp.push_back(nullptr);
    char openbox[] = "openbox";
    char* argv[] = {openbox, nullptr};
    ASSERT_EQ(posix_spawnp(&wm_, "openbox", nullptr, nullptr, argv, envp.data()), 0);
    // Windows mapped while the manager is still starting may stay unmapped.
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (test_support::run_command({"xprop", "-display", server_->display(), "-root", "_NET_SUPPORTING_WM_CHECK"})
               .out.find("window id") == std::string::npos) {
      ASSERT_LT(steady_clock::now(), deadline) << "openbox did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
    }
  }
  std::unique_ptr<platform::x11::PrivateServer> server_;
  pid_t wm_ = 0;
};

// A mapped window of process `pid`, placed where asked (a user-specified
// position and size) rather than where the manager would put it.
std::uint32_t placed(platform::x11::TestClient& apps, platform::x11::Rect r, std::uint32_t pid) {
  const auto w = apps.window(r, 0x0000ff + pid);
  apps.set_cards(w, "_NET_WM_PID", "CARDINAL", {pid});
  apps.set_cards(w, "WM_NORMAL_HINTS", "WM_SIZE_HINTS",
                 {3, static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y), r.width, r.height, 0, 0, 0, 0, 0,
                  0, 0, 0, 0, 0, 0, 0, 0});
  apps.map(w);
  return w;
}

// Whether the manager lists both windows with `front` on top within `wait`.
bool managed_in_front(std::uint32_t front, std::chrono::milliseconds wait) {
  const auto deadline = steady_clock::now() + wait;
  for (;;) {
    const auto rows = cg::window_list_copy_window_info(cg::kWindowListOptionOnScreenOnly, 0);
    if (rows && rows->size() == 2 && std::get<std::int64_t>(rows->front().at(cg::kWindowNumber)) == front) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(RaiseOnX, AClickAimedAtACoveredWindowRaisesIt) {
  env::ScopedVar selected("TAVRIC_X11_DISPLAY", server_->display());
  platform::x11::TestClient apps(server_->display());
  ASSERT_TRUE(apps.connected());
  // A manager that has just started may still miss windows mapped now: such
  // a pair is made again.
  std::uint32_t back = 0;
  std::uint32_t front = 0;
  for (int attempt = 0; attempt < 10 && front == 0; ++attempt) {
    if (back != 0) apps.destroy(back);
    if (front != 0) apps.destroy(front);
    back = placed(apps, {20, 20, 300, 200}, 4242);
    const auto made = placed(apps, {60, 60, 300, 200}, 4343);
    front = managed_in_front(made, std::chrono::seconds(2)) ? made : 0;
    if (front == 0) apps.destroy(made);
  }
  ASSERT_NE(front, 0U) << "openbox did not manage the windows";
  EXPECT_FALSE(window_uncovered_at(back, 100, 100));
  EXPECT_FALSE(raise_window(4343, back)) << "not that process's window";
  // A manager on a loaded machine may take longer than one read-back.
  bool raised = false;
  for (int attempt = 0; attempt < 20 && !raised; ++attempt) raised = raise_window(4242, back);
  EXPECT_TRUE(raised);
  EXPECT_TRUE(window_uncovered_at(back, 100, 100));
}

// The on-screen window of process `pid` (its _NET_WM_PID) and its bounds,
// once the manager shows it; 0 when none within `wait`.
std::pair<std::uint32_t, cg::BoundsDict> window_of(std::int32_t pid, std::chrono::seconds wait) {
  const auto deadline = steady_clock::now() + wait;
  for (;;) {
    if (const auto rows = cg::window_list_copy_window_info(cg::kWindowListOptionOnScreenOnly, 0)) {
      for (const auto& row : *rows) {
        const auto owner = row.find(cg::kWindowOwnerPid);
        if (owner == row.end() || std::get<std::int64_t>(owner->second) != pid) continue;
        return {static_cast<std::uint32_t>(std::get<std::int64_t>(row.at(cg::kWindowNumber))),
                std::get<cg::BoundsDict>(row.at(cg::kWindowBounds))};
      }
    }
    if (steady_clock::now() >= deadline) return {0, {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A real X client rather than a test window: an xterm, which sets its own
// _NET_WM_PID and size hints, covered by another program's window. A click
// aimed at it is handled as the input path does: the window is looked at
// under the click, raised when covered, and looked at again.
TEST_F(RaiseOnX, AClickAimedAtACoveredXtermRaisesIt) {
  if (!test_support::tool_available("xterm")) GTEST_SKIP() << "needs xterm (scripts/packages.txt)";
  env::ScopedVar selected("TAVRIC_X11_DISPLAY", server_->display());
  std::string display_var = "DISPLAY=" + server_->display();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) envp.push_back(*e);
  envp.push_back(display_var.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"xterm", "-geometry", "40x10+30+30", "-e", "sleep", "120"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t xterm = 0;
  ASSERT_EQ(posix_spawnp(&xterm, "xterm", nullptr, nullptr, argv.data(), envp.data()), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{xterm};

  const auto [term, bounds] = window_of(xterm, std::chrono::seconds(20));
  ASSERT_NE(term, 0U) << "the xterm's window did not appear";
  const double cx = bounds.at("X") + bounds.at("Width") / 2;
  const double cy = bounds.at("Y") + bounds.at("Height") / 2;
  platform::x11::TestClient apps(server_->display());
  ASSERT_TRUE(apps.connected());
  std::uint32_t cover = 0;
  for (int attempt = 0; attempt < 10 && cover == 0; ++attempt) {
    const auto made = placed(apps, {0, 0, 640, 480}, 4343);
    cover = managed_in_front(made, std::chrono::seconds(2)) ? made : 0;
    if (cover == 0) apps.destroy(made);
  }
  ASSERT_NE(cover, 0U) << "openbox did not put the covering window in front";
  EXPECT_FALSE(window_uncovered_at(term, cx, cy)) << "the click lands on the cover, not the xterm";
  EXPECT_FALSE(raise_window(4343, term)) << "not that process's window";
  bool raised = false;
  for (int attempt = 0; attempt < 20 && !raised; ++attempt) raised = raise_window(xterm, term);
  EXPECT_TRUE(raised);
  EXPECT_TRUE(window_uncovered_at(term, cx, cy)) << "the click now lands in the xterm";
  EXPECT_FALSE(window_uncovered_at(cover, cx, cy));
}

}  // namespace
}  // namespace tavric_host::window_query

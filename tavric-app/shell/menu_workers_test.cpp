// The tray's blocking choices run on threads the program owns: each is named,
// and the program waits for every one (a quit asking its question, a dialog still up) once its loop
// has ended, so none runs on against a shell being torn down.
#include "tavric-app/shell/menu_workers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <string>
#include <vector>

#include "platform/shell/builder.h"
#include "platform/shell/headless/headless.h"
#include "tavric-app/shell/platform.h"
#include "tavric-app/shell/setup.h"

namespace tavric_app::shell {
namespace {

namespace ps = ::platform::shell;

std::string this_thread_name() {
  std::array<char, 16> name{};
  (void)pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

TEST(MenuWorkersTest, JoinAllWaitsForEveryWorkerStillRunning) {
  MenuWorkers workers;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended{0};
  std::promise<std::string> named;
  workers.start("tray-quit", [&] {
    named.set_value(this_thread_name());
    released.wait();
    ++ended;
  });
  workers.start("consent-try", [&] {
    released.wait();
    ++ended;
  });
  EXPECT_EQ(named.get_future().get(), "tray-quit");
  EXPECT_EQ(workers.running(), 2u);
  release.set_value();
  workers.join_all();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(workers.running(), 0u);
}

// The tray's quit with a viewer connected, confirmed: it asks, stops the login
// agent and ends the loop from its worker, which the program then joins.
TEST(MenuWorkersTest, TheTraysQuitRunsOnAWorkerTheProgramJoinsAfterTheLoop) {
  ps::headless::HeadlessShell shell;
  shell.answer_message(true);
  MenuWorkers workers;
  std::atomic<int> stops{0};
  std::string asked_on;
  const QuitSteps steps{.active_sessions = [] { return std::uint64_t{1}; },
                        .stop_login_agent = [&]() -> std::expected<void, std::string> {
                          asked_on = this_thread_name();
                          ++stops;
                          return {};
                        }};
  ps::Builder builder("dev.tavric.menu-workers");
  builder.plugin(ps::Plugin::dialogs)
      .plugin(ps::Plugin::notifications)
      .on_run_event(on_run_event)
      .on_menu_event([&](ps::App& app, const std::string& item) { on_menu(app, item, steps, workers); });
  // The click comes as a person's would, once the tray is up.
  builder.setup([&](ps::App& app) -> std::expected<void, std::string> {
    platform::set_app(app);
    auto tray = app.create_tray(ps::TraySpec{.id = "t", .menu = {ps::MenuItem::item("quit", "Quit")}});
    if (!tray) return std::unexpected(tray.error().message);
    (void)app.run_on_main([&shell] { (void)shell.click_menu("quit"); });
    return {};
  });
  auto outcome = builder.run(shell);
  workers.join_all();
  platform::testing::forget_app();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->code, 0);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(asked_on, "tray-quit");
  EXPECT_EQ(workers.running(), 0u);
  ASSERT_EQ(shell.messages().size(), 1u);
}

}  // namespace
}  // namespace tavric_app::shell

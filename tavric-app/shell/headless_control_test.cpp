// The headless tray driven from a file: clicks reach the menu handler only
// for items the tray shows enabled, answers reach the next dialog, and lines
// that are not acts are refused without stopping the rest.
#include "tavric-app/shell/headless_control.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/builder.h"
#include "tavric-app/shell/live_shell_testing.h"
#include "tavric-app/shell/permissions.h"
#include "tavric-app/shell/setup.h"
#include "tavric-app/shell/share_out.h"
#include "tests/support/scratch_dir.h"

namespace tavric_app::shell {
namespace {

namespace ps = ::platform::shell;

TEST(HeadlessControlTest, LinesThatAreNotActsAreRefused) {
  ps::headless::HeadlessShell shell;
  for (const std::string_view line :
       {"bogus", "click", "click ", "answer maybe", "Answer yes", "share", "share ", "share relative/path", "eval",
        "eval host", "eval host ", "eval  document.title", "pick", "pick ", "pick-unticked "}) {
    EXPECT_FALSE(apply_control_line(shell, line).has_value()) << line;
  }
  // A shared path reaches every session's bulk lane.
  auto lane = host_share_out()->subscribe();
  EXPECT_TRUE(apply_control_line(shell, "share /tmp/report.pdf").has_value());
  EXPECT_EQ(lane.try_recv().value(), "/tmp/report.pdf");
  // No tray yet: nothing to click.
  EXPECT_EQ(apply_control_line(shell, "click quit").error(), "no enabled tray item quit");
  // No question open: a pick is never kept for one still to come.
  EXPECT_EQ(apply_control_line(shell, "pick Allow once").error(), "no open question has the answer Allow once");
  // No page engine, so nothing to read a page with.
  EXPECT_EQ(apply_control_line(shell, "eval host document.title").error(),
            "the headless shell has no page engine: eval needs the GTK shell");
}

TEST(HeadlessControlTest, AFileClicksTheTrayAndAnswersTheDialogInOrder) {
  test_support::ScratchDir dir("tavric-shell-control");
  // The disabled item and the bad line are passed over; the answer is
  // scripted before the click whose dialog takes it.
  const std::string file = dir.write("tray", "click copy\nbogus\r\nanswer no\n\nclick quit\n");
  ps::headless::HeadlessShell shell;
  std::unique_ptr<HeadlessControl> control;
  std::vector<std::string> clicked;
  std::optional<bool> answered;
  std::optional<std::thread> asker;
  ps::Builder builder("dev.tavric.shell-control");
  builder.plugin(ps::Plugin::dialogs)
      .plugin(ps::Plugin::notifications)
      .setup([&](ps::App& app) -> std::expected<void, std::string> {
        auto tray = app.create_tray(ps::TraySpec{
            .id = "t", .menu = {ps::MenuItem::item("copy", "Copy", false), ps::MenuItem::item("quit", "Quit")}});
        if (!tray) return std::unexpected(tray.error().message);
        auto started = HeadlessControl::start(shell, file);
        if (!started) return std::unexpected(started.error());
        control = std::move(*started);
        return {};
      })
      .on_menu_event([&](ps::App& app, const std::string& item) {
        clicked.push_back(item);
        // Dialogs block: asked off the loop's thread, as the tray's quit asks.
        asker.emplace([&answered, app] {
          auto answer = app.message(ps::MessageDialog{.kind = ps::DialogKind::warning, .title = "Quit?"});
          if (answer) answered = *answer;
          (void)app.exit(3);
        });
      });
  auto outcome = builder.run(shell);
  if (asker) asker->join();
  control.reset();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->code, 3);
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
  EXPECT_EQ(answered, false);
}

// "invoke" is the page's own call, from the page's origin; "choose" answers
// the next file chooser, a path or a cancel.
TEST(HeadlessControlTest, InvokeCallsThePageCommandAndChooseAnswersTheChooser) {
  struct Seen {
    std::string name, args, window, origin;
  };
  std::promise<Seen> seen_promise;
  auto seen = seen_promise.get_future();
  ps::Builder builder("dev.tavric.shell-control-invoke");
  builder.invoke_handler([&seen_promise](ps::Invocation call) {
    seen_promise.set_value({call.name, call.args_json, call.window, call.origin});
    (void)call.reply.resolve("null");
  });
  LiveShell live(std::move(builder));
  for (const std::string_view line : {"invoke", "invoke ", "invoke host", "invoke host ", "choose", "choose here"}) {
    EXPECT_FALSE(apply_control_line(live.shell, line).has_value()) << line;
  }
  ASSERT_TRUE(apply_control_line(live.shell, R"(invoke host save_settings {"new":{"prevent_sleep":true}})"));
  const Seen call = seen.get();
  EXPECT_EQ(call.name, "save_settings");
  EXPECT_EQ(call.args, R"({"new":{"prevent_sleep":true}})");
  EXPECT_EQ(call.window, "host");
  EXPECT_EQ(call.origin, kPageOrigin);

  ASSERT_TRUE(apply_control_line(live.shell, "choose /tmp/report one.pdf"));
  ASSERT_TRUE(apply_control_line(live.shell, "choose cancel"));
  EXPECT_EQ(live.app().pick_file(ps::FileDialog{.title = "Send"}).value(), "/tmp/report one.pdf");
  EXPECT_EQ(live.app().pick_file(ps::FileDialog{.title = "Send"}).value(), std::nullopt);
}

// The same lines on a running application, as under the GTK shell: a click
// of an enabled item and a call reach their handlers on the loop's thread;
// scripted answers are refused, the desktop's dialog being answered where it shows.
TEST(HeadlessControlTest, OnARunningApplicationClicksAndCallsGoToTheirHandlers) {
  LiveShell live;
  ASSERT_TRUE(live.app().create_tray(
      ps::TraySpec{.id = std::string(kTrayId),
                   .menu = {ps::MenuItem::item("copy", "Copy", false), ps::MenuItem::item("overview", "Open")}}));
  std::promise<std::pair<std::string, bool>> item_promise;
  auto item = item_promise.get_future();
  const ControlTarget target = app_target(
      live.app(),
      [&](ps::App& app, const std::string& id) {
        item_promise.set_value({id, app.on_main_thread()});
      },
      [&](ps::Invocation call) {
        const std::string body = "\"" + call.name + " " + call.window + " " + call.origin + " " + call.args_json + "\"";
        (void)call.reply.resolve(body);
      });
  EXPECT_EQ(apply_control_line(target, "click copy").error(), "no enabled tray item copy");
  EXPECT_EQ(apply_control_line(target, "answer yes").error(),
            "answers can be scripted on the headless shell only: answer the dialog itself");
  EXPECT_FALSE(apply_control_line(target, "choose cancel"));
  ASSERT_TRUE(apply_control_line(target, "click overview"));
  EXPECT_EQ(item.get(), (std::pair<std::string, bool>{"overview", true}));
  const auto answer = target.invoke("host", "host_ui_page", "{}").get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.body, "\"host_ui_page host tavric://localhost {}\"");
}

TEST(HeadlessControlTest, AMissingFileIsAnError) {
  ps::headless::HeadlessShell shell;
  auto control = HeadlessControl::start(shell, "/nonexistent/tavric-tray");
  ASSERT_FALSE(control);
  EXPECT_TRUE(control.error().starts_with("stat /nonexistent/tavric-tray: ")) << control.error();
}

}  // namespace
}  // namespace tavric_app::shell

// The update window's page in the GTK shell's web view (under an X server of
// its own): the prompt as rendered, a choice sent once whatever follows it,
// and the progress line for each "update-progress" the program emits.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/thread.h"
#include "platform/shell/builder.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "tavric-app/shell/shell_context.h"
#include "tavric-app/updater/updater.h"
#include "tests/support/scratch_dir.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the sanitizer looks for.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this by name and ignores leaks whose allocation stack matches one of these
  // patterns, one per line. Here they match the desktop libraries by file name, so leaks with none
  // of them on the stack are still reported.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\nleak:libatk-bridge-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libgtk-3.so\nleak:libglib-2.0.so\n";
}

namespace tavric_app::updater {
namespace {

using nlohmann::json;
namespace ps = ::platform::shell;

// Before any thread runs: when this run selects the page's tests and there
// is no display, run again under an X server and a session bus of its own.
bool display_or_restart() noexcept try {
  const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): before any thread
  // A DISPLAY that is set but empty counts as no display.
  if (display && *display) return true;
  // Ends the cycle: if this variable is present and there is still no display, the run gives up
  // instead of starting itself yet again.
  if (std::getenv("TAVRIC_SHELL_DISPLAY")) return false;  // NOLINT(concurrency-mt-unsafe): as above
  // This runs during static initialization, where main's argv is out of reach, so the arguments
  // are read back from the kernel. They are separated by NUL, hence the '\0' delimiter.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  bool selected = true;
  for (const auto& a : argv) {
    // Listing needs the names of the tests, not a display, so no restart is made for it.
    if (a.starts_with("--gtest_list_tests")) return false;
    // Without a filter the run counts as selecting these tests. The match is a plain text search:
    // --gtest_filter=UpdatePage.* restarts, --gtest_filter=Semver* does not.
    if (a.starts_with("--gtest_filter=")) selected = a.find("UpdatePage") != std::string::npos;
  }
  if (!selected) return false;
  // Resolved before the exec, because afterwards /proc/self/exe would name the shell. This path
  // also takes the place of argv[0], which is why the copying loop below starts at 1.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // execv wants non-const pointers but does not write through them. The entries point into self
  // and argv, so both must stay alive and unchanged until the call.
  std::vector<char*> args = {const_cast<char*>("/bin/sh"), const_cast<char*>(TAVRIC_SHELL_WITH_DISPLAY), self.data()};
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].data());
  // execv finds the end of the list by this null pointer.
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  // Reached when execv failed, since a successful call does not return.
  return false;
} catch (...) {
  // An exception here would leave a noexcept function during static initialization and terminate
  // the whole test program. Reporting no display lets the page's tests skip instead.
  return false;
}

// The initializer may replace the process, so it has to run at namespace scope, before a test or
// GTK has started. The tests read the result to decide whether to skip.
const bool kHaveDisplay = display_or_restart();

// Watches the update page as a person would and reports what it shows: the
// rendered prompt, then a click on "Install update", a second click and
// Escape, then the status line after each progress event.
constexpr const char* kProbe = R"JS(
(function () {
  if (document.title !== 'Software Update' && !location.pathname.endsWith('update.html')) return;
  const t = window.__TAVRIC__;
  const status = () => { const s = document.querySelector('#update-content [role=status]'); return s ? s.textContent : null; };
  function waitForPrompt() {
    const h1 = document.querySelector('#update-content h1');
    if (!h1) return setTimeout(waitForPrompt, 20);
    const buttons = Array.from(document.querySelectorAll('.dialog-footer button'));
    t.invoke('probe', {
      step: 'prompt',
      busy: document.getElementById('update-content').getAttribute('aria-busy'),
      heading: h1.textContent,
      focused: document.activeElement === h1,
      subtitle: document.querySelector('.subtitle').textContent,
      notes: document.getElementById('notes').textContent,
      buttons: buttons.map((b) => b.textContent),
    });
    buttons[2].click();
    buttons[0].click();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    t.invoke('probe', { step: 'decided', status: status(), buttons: document.querySelectorAll('.dialog-footer button').length });
  }
  document.addEventListener('DOMContentLoaded', () => {
    t.listen('update-progress', (e) => setTimeout(() => t.invoke('probe', { step: 'progress', payload: e.payload, status: status() }), 0));
    waitForPrompt();
  });
})();
)JS";

// The page drives this test. Its "decided" probe makes the handler emit the first progress step,
// and each status it reports back brings out the next. After the last report the handler sets
// `done`, the driver thread ends the shell, and the collected probes and calls are checked on the
// test's own thread.
TEST(UpdatePage, ShowsThePromptSendsOneChoiceAndFollowsTheProgress) {
  if (!kHaveDisplay)
    GTEST_SKIP() << "No display server could be started for the GTK shell: install xvfb, xauth and dbus "
                    "(scripts/packages.txt) and run the test through ctest";
  test_support::ScratchDir data("tavric-update-page");
  // The pairs sit on the edges of the display. 994 of 1000 still reads 99%, while 995 already
  // reads as installing, as a percentage rounded to 100 would. A total of 0 stands for an unknown
  // size and shows the amount instead: 1572864 / 1048576 = 1.5 MB. The last pair has more
  // downloaded than the total.
  const struct {
    std::uint64_t downloaded, total;
    const char* line;
  } steps[] = {{994, 1000, "Downloading\u2026 99%"},
               {995, 1000, "Installing\u2026"},
               {1'572'864, 0, "Downloading\u2026 1.5 MB"},
               {1'200, 1000, "Installing\u2026"}};

  // Guards probes, calls and next_step, which the invoke handler changes and the checks at the end
  // read.
  std::mutex mu;
  std::vector<json> probes;
  std::vector<std::string> calls;  // the page's update commands with their arguments
  std::promise<void> done;
  // Index of the step to emit next, so also the number emitted so far.
  std::size_t next_step = 0;
  // Empty until setup runs, as there is no application handle before that.
  std::optional<ps::App> handle;
  ::platform::runtime::Thread<void> driver;

  // Empty notes bring out the page's placeholder sentence. The attempt number is expected back in
  // both update_ready and update_decision.
  const UpdateInfo info{.version = "2.1.0", .notes = "", .current = "2.0.0", .attempt = 7};
  // Called with mu held. The caller makes sure a step is left, because the index is not checked
  // here.
  const auto emit_next = [&](const std::string& window) {
    const auto& step = steps[next_step++];
    EXPECT_TRUE(handle->emit(window, "update-progress", to_json(Progress{step.downloaded, step.total})));
  };

  ps::Builder builder("dev.tavric.updatepage");
  builder.pages(shell::make_shell_context().pages);
  // The probe waits for DOMContentLoaded, so it has to be registered before the page loads; a
  // listener added after that event would not fire.
  builder.script(kProbe);
  builder.invoke_handler([&](ps::Invocation call) {
    std::lock_guard lock(mu);
    if (call.name == "update_info") {
      calls.push_back(call.name);
      call.reply.resolve(to_json(info));
    } else if (call.name == "update_ready" || call.name == "update_decision") {
      // Parsing and dumping again removes differences in spacing and key order, so the recorded
      // call can be compared as a string.
      calls.push_back(call.name + " " + json::parse(call.args_json).dump());
      call.reply.resolve("null");
    } else if (call.name == "probe") {
      probes.push_back(json::parse(call.args_json));
      call.reply.resolve("null");
      const std::string step = probes.back().value("step", "");
      // "decided" emits step 0, and the first three progress reports emit steps 1 to 3. The fourth
      // finds next_step equal to 4 and falls through to the end of the test.
      if (step == "decided" || (step == "progress" && next_step < std::size(steps))) {
        emit_next(call.window);
      } else if (step == "progress") {
        // A promise can be set once and throws the second time. One report per emitted step brings
        // control here a single time.
        done.set_value();
      }
    } else {
      // An unexpected command is answered with an error, so the page is not left waiting for a
      // reply.
      call.reply.reject("Command " + call.name + " not found");
    }
  });
  builder.setup([&](ps::App& app) -> std::expected<void, std::string> {
    // Kept before the window is created, since the page's probes lead to emit_next, which uses the
    // handle.
    handle = app;
    if (auto w = app.create_window(
            {.label = "update", .page = "update.html", .title = "Software Update", .width = 640, .height = 470});
        !w)
      return std::unexpected(w.error().message);
    // The waiting needs its own thread because run occupies the test's thread. The handle is
    // copied; the other locals are borrowed, which the join after run makes possible. On a timeout
    // the thread records a failure and still calls exit, so that run can end.
    driver = ::platform::runtime::spawn_thread("update-page-test", [&, app] {
      // Generous: only a broken page runs into it.
      if (done.get_future().wait_for(std::chrono::seconds(90)) != std::future_status::ready)
        ADD_FAILURE() << "the page did not report back";
      (void)app.exit(0);
    });
    return {};
  });

  // The scratch directory was declared earlier, so it is destroyed after the shell that uses it.
  ps::gtk::GtkShell gtk_shell({.data_dir = data.path()});
  auto outcome = builder.run(gtk_shell);
  ASSERT_TRUE(outcome) << outcome.error().message;
  (void)driver.join();

  std::lock_guard lock(mu);
  // The fixed indexes below need at least these two probes. On failure the calls that did arrive
  // are printed, which shows how far the page got.
  ASSERT_GE(probes.size(), 2U) << ::testing::PrintToString(calls);
  const json& prompt = probes[0];
  EXPECT_EQ(prompt["busy"], "false");
  EXPECT_EQ(prompt["heading"], "Update available");
  // The probe compares document.activeElement with the heading, so this checks that focus was
  // moved there when the prompt appeared.
  EXPECT_EQ(prompt["focused"], true);
  EXPECT_EQ(prompt["subtitle"], "Tavric Desktop 2.1.0 \u00b7 Installed version 2.0.0");
  EXPECT_EQ(prompt["notes"], "No release notes were published for this update.");
  EXPECT_EQ(prompt["buttons"], json::parse(R"(["Skip this version","Remind me later","Install update"])"));
  // Read right after the click, before the first progress event is emitted, so it is the line
  // shown while no amount is known.
  EXPECT_EQ(probes[1]["status"], "Preparing download\u2026");
  EXPECT_EQ(probes[1]["buttons"], 0) << "the buttons give way to the progress line";
  // One decision: the second click and Escape after it send nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"update_info", R"(update_ready {"attempt":7})",
                                             R"(update_decision {"attempt":7,"choice":"install"})"}));
  // Two probes for prompt and decision plus four for the steps make six. It is an ASSERT because
  // the loop indexes up to the last one.
  ASSERT_EQ(probes.size(), 2 + std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(probes[2 + i]["status"], steps[i].line) << i;
}

// Presses Escape while the page still waits for its prompt, then (with a
// prompt) makes the case's choice and tries the other buttons and Escape
// after it; reports what is left on screen.
constexpr const char* kChoiceProbe = R"JS(
(function () {
  if (document.title !== 'Software Update' && !location.pathname.endsWith('update.html')) return;
  const t = window.__TAVRIC__;
  const choice = window.__UPDATE_CASE__;
  const root = () => document.getElementById('update-content');
  const status = () => { const s = document.querySelector('#update-content [role=status]'); return s ? s.textContent : null; };
  const buttons = () => Array.from(document.querySelectorAll('.dialog-footer button'));
  function report(step) {
    t.invoke('probe', {
      step,
      busy: root().getAttribute('aria-busy'),
      status: status(),
      buttons: buttons().map((b) => b.textContent),
      disabled: buttons().map((b) => b.disabled),
    });
  }
  function waitForPrompt() {
    if (!document.querySelector('#update-content h1')) return setTimeout(waitForPrompt, 20);
    const order = ['skip', 'later', 'install'];
    buttons()[order.indexOf(choice)].click();
    for (const b of buttons()) b.click();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    report('decided');
  }
  document.addEventListener('DOMContentLoaded', () => {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    t.invoke('probe', { step: 'loading', busy: root().getAttribute('aria-busy'), status: status() }).then(() => {
      if (choice) waitForPrompt();
      else setTimeout(() => report('after'), 0);
    });
  });
})();
)JS";

// Each case runs a complete shell. The reply to update_info is held back until the page's
// "loading" probe arrives, and the page sends that after pressing Escape, so the key press is
// certain to fall before the prompt. The page then makes its choice, presses everything else and
// reports once more.
TEST(UpdatePage, EscapeBeforeThePromptAndEverythingAfterLaterOrSkipSendNothing) {
  if (!kHaveDisplay)
    GTEST_SKIP() << "No display server could be started for the GTK shell: install xvfb, xauth and dbus "
                    "(scripts/packages.txt) and run the test through ctest";
  // In page order, which the probe's own list ('skip', 'later', 'install') relies on to turn a
  // choice into a button index.
  const std::vector<std::string> all_buttons{"Skip this version", "Remind me later", "Install update"};
  const struct {
    const char* choice;  // null: no prompt is pending
    // The complete expected sequence. Without a prompt not even update_ready is sent.
    std::vector<std::string> calls;
  } cases[] = {
      {"later", {"update_info", R"(update_ready {"attempt":3})", R"(update_decision {"attempt":3,"choice":"later"})"}},
      {"skip", {"update_info", R"(update_ready {"attempt":3})", R"(update_decision {"attempt":3,"choice":"skip"})"}},
      {nullptr, {"update_info"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice ? c.choice : "no prompt");
    // A new directory for each case keeps stored web data from carrying over into the next one.
    test_support::ScratchDir data("tavric-update-page");
    std::mutex mu;
    std::vector<json> probes;
    std::vector<std::string> calls;
    std::optional<ps::Reply> pending_info;  // answered only after Escape was pressed while loading
    std::promise<void> done;
    ::platform::runtime::Thread<void> driver;
    const UpdateInfo info{.version = "1.4.0", .notes = "Fixes.", .current = "1.3.9", .attempt = 3};

    ps::Builder builder("dev.tavric.updatepage");
    builder.pages(shell::make_shell_context().pages);
    // The case is set as a global ahead of the probe, which reads it when it starts. "later"
    // becomes the quoted string 'later', and a null choice becomes the literal null, which sends
    // the probe down its promptless branch.
    builder.script(std::string("window.__UPDATE_CASE__ = ") + (c.choice ? "'" + std::string(c.choice) + "'" : "null") +
                   ";\n" + kChoiceProbe);
    builder.invoke_handler([&](ps::Invocation call) {
      std::lock_guard lock(mu);
      if (call.name == "update_info") {
        calls.push_back(call.name);
        // The reply is moved out because the call object ends with this handler, while the answer
        // is due in a later one.
        pending_info.emplace(std::move(call.reply));
      } else if (call.name == "update_ready" || call.name == "update_decision") {
        calls.push_back(call.name + " " + json::parse(call.args_json).dump());
        call.reply.resolve("null");
      } else if (call.name == "probe") {
        probes.push_back(json::parse(call.args_json));
        const std::string step = probes.back().value("step", "");
        // Answered before the probe's own reply. The page goes on when that reply arrives, so by
        // then the prompt data, or the null that means no prompt, has already been sent.
        if (step == "loading" && pending_info) pending_info->resolve(c.choice ? to_json(info) : "null");
        call.reply.resolve("null");
        // A case ends with one of these two steps, depending on whether it has a choice, so its
        // promise is set once.
        if (step == "decided" || step == "after") done.set_value();
      } else {
        call.reply.reject("Command " + call.name + " not found");
      }
    });
    builder.setup([&](ps::App& app) -> std::expected<void, std::string> {
      if (auto w = app.create_window(
              {.label = "update", .page = "update.html", .title = "Software Update", .width = 640, .height = 470});
          !w)
        return std::unexpected(w.error().message);
      // Borrows this iteration's locals, so it must be joined before the iteration ends.
      driver = ::platform::runtime::spawn_thread("update-page-test", [&, app] {
        if (done.get_future().wait_for(std::chrono::seconds(90)) != std::future_status::ready)
          ADD_FAILURE() << "the page did not report back";
        (void)app.exit(0);
      });
      return {};
    });
    ps::gtk::GtkShell gtk_shell({.data_dir = data.path()});
    auto outcome = builder.run(gtk_shell);
    ASSERT_TRUE(outcome) << outcome.error().message;
    (void)driver.join();

    std::lock_guard lock(mu);
    // One "loading" probe and one closing probe, "decided" or "after"; a page that reported twice
    // would fail here.
    ASSERT_EQ(probes.size(), 2U) << ::testing::PrintToString(calls);
    EXPECT_EQ(probes[0]["busy"], "true");
    EXPECT_EQ(probes[0]["status"], "Loading update\u2026");
    EXPECT_EQ(calls, c.calls) << "Escape while loading, a second click or Escape after a choice sends nothing";
    if (c.choice) {
      // The prompt has been rendered, so the page is no longer marked busy.
      EXPECT_EQ(probes[1]["busy"], "false");
      EXPECT_EQ(probes[1]["buttons"], json(all_buttons)) << "the buttons stay on screen";
      // Later and skip leave the buttons visible but disabled. An install choice, as the first
      // test shows, removes them in favour of the progress line.
      EXPECT_EQ(probes[1]["disabled"], json::parse("[true,true,true]"));
    } else {
      EXPECT_EQ(probes[1]["busy"], "true") << "no prompt: the page stays loading";
      EXPECT_EQ(probes[1]["status"], "Loading update\u2026");
      // Compared with an empty array, since the probe lists whatever buttons exist and a page
      // without a prompt has none.
      EXPECT_EQ(probes[1]["buttons"], json::array());
    }
  }
}

}  // namespace
}  // namespace tavric_app::updater

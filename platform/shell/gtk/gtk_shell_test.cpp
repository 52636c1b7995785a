#include "platform/shell/gtk/gtk_shell.h"

#include <brotli/encode.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

// What the desktop libraries keep for the life of the process (font caches,
// the script engine's and the bus's own allocations) is theirs, not a leak of
// ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace platform::shell::gtk {
namespace {

using nlohmann::json;

// Before anything else runs: without a display, run this program again under
// an X server and a session bus of its own (once; listing tests needs none).
const bool kStartedUnderDisplay = [] {
  const char* display = std::getenv("DISPLAY");
  if ((display && *display) || std::getenv("TAVRIC_SHELL_DISPLAY")) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  for (const auto& a : argv)
    if (a.starts_with("--gtest_list_tests")) return false;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> args = {const_cast<char*>("/bin/sh"), const_cast<char*>(TAVRIC_SHELL_WITH_DISPLAY), self.data()};
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].data());
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  return false;  // could not: run as is, the display tests skip
}();

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

#define SKIP_WITHOUT_DISPLAY()                                                                          \
  if (!have_display())                                                                                  \
  GTEST_SKIP() << "No display server could be started for the GTK shell: install xvfb, xauth and dbus " \
                  "(scripts/packages.txt) and run the test through ctest"

std::string compressed(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Calls the program, listens for an event, then reads local storage; on its
// first load it stores a value and reloads, so the second report shows
// whether the value survived.
constexpr const char* kHostPage = R"HTML(<!doctype html>
<html><head><title>host</title></head><body><script>
(async () => {
  const t = window.__TAVRIC__;
  const r = {};
  try {
    r.ping = await t.invoke("ping", { n: 1 });
    try { await t.invoke("secret", {}); r.secret = "resolved"; } catch (e) { r.secret = String(e); }
    try { await t.invoke("missing"); r.missing = "resolved"; } catch (e) { r.missing = String(e); }
    const got = new Promise((resolve) => t.listen("tick", (e) => resolve(e.payload)));
    await t.invoke("emit", {});
    r.event = await got;
    r.script = window.__injected || null;
    r.stored = localStorage.getItem("tavric-host-appearance");
  } catch (e) {
    r.error = String(e);
  }
  await t.invoke("report", r);
  if (r.stored === null && !r.error) {
    localStorage.setItem("tavric-host-appearance", "dark");
    location.reload();
  }
})();
</script></body></html>)HTML";

constexpr const char* kIndexPage = R"HTML(<!doctype html>
<html><body><script>window.__TAVRIC__.invoke("index", { path: location.pathname });</script></body></html>)HTML";

TEST(GtkShell, PagesCallTheProgramHearItsEventsAndKeepLocalStorage) {
  SKIP_WITHOUT_DISPLAY();
  test_support::ScratchDir data("tavric-shell-gtk");
  PageTable pages;
  pages.add("host.html", "text/html", compressed(kHostPage));
  pages.add("index.html", "text/html", compressed(kIndexPage));

  std::mutex mu;
  std::vector<json> reports;
  std::optional<json> index;
  std::promise<void> done;
  std::optional<App> handle;
  runtime::Thread<void> driver;

  Builder builder("dev.tavric.gtktest");
  builder.plugin(Plugin::dialogs).plugin(Plugin::notifications);
  builder.pages(std::move(pages));
  builder.script("window.__injected = 'first';").script("window.__injected = 'second';");
  builder.permission_hook([](const Invocation& call) -> std::expected<void, std::string> {
    if (call.origin != GtkShell::kOrigin) return std::unexpected("Command " + call.name + " not allowed by ACL");
    if (call.name == "secret") return std::unexpected("Command secret not allowed by ACL");
    return {};
  });
  builder.invoke_handler([&](Invocation call) {
    if (call.name == "ping") {
      call.reply.resolve(R"({"pong":true})");
    } else if (call.name == "emit") {
      EXPECT_TRUE(handle->emit(call.window, "tick", R"({"n":7})"));
      call.reply.resolve("null");
    } else if (call.name == "report" || call.name == "index") {
      std::lock_guard lock(mu);
      if (call.name == "index") {
        index = json::parse(call.args_json);
      } else {
        reports.push_back(json::parse(call.args_json));
      }
      call.reply.resolve("null");
      if (reports.size() == 2 && index) done.set_value();
    } else {
      call.reply.reject("Command " + call.name + " not found");
    }
  });
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    handle = app;
    if (auto w = app.create_window({.label = "host", .page = "host", .title = "Tavric"}); !w)
      return std::unexpected(w.error().message);
    if (auto w = app.create_window({.label = "other", .page = "elsewhere", .title = "Other"}); !w)
      return std::unexpected(w.error().message);
    driver = runtime::spawn_thread("gtk-test-driver", [&, app] {
      // Generous: only a broken bridge runs into it.
      if (done.get_future().wait_for(std::chrono::seconds(90)) != std::future_status::ready)
        ADD_FAILURE() << "the pages did not report back";
      (void)app.exit(0);
    });
    return {};
  });

  GtkShell shell({.data_dir = data.path()});
  auto outcome = builder.run(shell);
  ASSERT_TRUE(outcome) << outcome.error().message;
  (void)driver.join();

  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 2u);
  const json first = reports[0];
  EXPECT_EQ(first.value("error", ""), "");
  EXPECT_EQ(first["ping"], json::parse(R"({"pong":true})"));
  EXPECT_EQ(first["secret"], "Command secret not allowed by ACL");
  EXPECT_EQ(first["missing"], "Command missing not found");
  EXPECT_EQ(first["event"], json::parse(R"({"n":7})"));
  EXPECT_EQ(first["script"], "second");
  EXPECT_TRUE(first["stored"].is_null());
  EXPECT_EQ(reports[1]["stored"], "dark");
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["path"], "/elsewhere");
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(GtkShell, SecondLaunchHandsItsArgvToTheRunningInstance) {
  SKIP_WITHOUT_DISPLAY();
  const std::string probe = TAVRIC_SHELL_GTK_PROBE;
  const std::string id = "dev.tavric.probe" + std::to_string(::getpid());

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> first_argv = {probe, id, "wait"};
  std::vector<char*> args;
  for (auto& a : first_argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t first = -1;
  ASSERT_EQ(::posix_spawn(&first, probe.c_str(), &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ASSERT_EQ(read_line(out[0]), "primary");

  auto second = test_support::run_command({probe, id, "wait", "--supervised", "a b"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "handed-over\n");
  EXPECT_EQ(read_line(out[0]),
            "second " + std::filesystem::current_path().string() + " " + probe + "|" + id + "|wait|--supervised|a b");
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);

  // With the first gone, a launch runs alone.
  auto alone = test_support::run_command({probe, id, "once"});
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(alone.out, "primary\n");
}

}  // namespace
}  // namespace platform::shell::gtk

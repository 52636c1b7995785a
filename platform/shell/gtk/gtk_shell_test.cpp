/*
 * Runs a real GtkShell through the Builder and checks what its pages, the GTK window list, the
 * session bus and a separate probe process report back. In the tests that run the GTK loop in this
 * process, a setup callback starts a driver thread and builder.run then holds the test's own
 * thread. The driver waits for a promise or makes its calls, ends the loop with app.exit and is
 * joined before the results are examined. The tray test also plays the same script on the headless
 * shell and compares the two menus. The display check comes before all of this, during static
 * initialisation, and may replace the process with one that has a display.
 */
#include "platform/shell/gtk/gtk_shell.h"

#include <brotli/encode.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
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
#include "platform/shell/headless/headless.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

// Handed to posix_spawn, so the probe inherits this process's environment and with it the DISPLAY
// the tests run under.
extern char** environ;

// What the desktop libraries keep for the life of the process (font caches,
// the script engine's and the bus's own allocations) is theirs, not a leak of
// ours.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the sanitizer looks for.
extern "C" const char* __lsan_default_suppressions() {
  // One pattern per line. A leak is left out of the report when a frame of its allocation stack
  // matches a pattern, so allocations made through other libraries or by the tests themselves
  // still count.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\nleak:libatk-bridge-2.0.so\n";
}

namespace platform::shell::gtk {
namespace {

using nlohmann::json;

// Before anything else runs (no thread reads the environment yet): without a
// display, run this program again under an X server and a session bus of its
// own (once; listing tests needs none). True when there is a display.
bool display_or_restart() noexcept try {
  // An empty DISPLAY counts as no display, the same as an unset one.
  const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): before any thread
  if (display && *display) return true;
  // Stops a second restart: with this variable set, even to an empty value, the function gives up
  // here instead of calling execv again.
  if (std::getenv("TAVRIC_SHELL_DISPLAY")) return false;  // NOLINT(concurrency-mt-unsafe): as above
  // This runs before main, so the arguments are read from the kernel. Each one ends in a NUL byte,
  // and splitting on it keeps spaces and empty arguments: the bytes "a\0\0b\0" give "a", "" and
  // "b".
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  for (const auto& a : argv)
    if (a.starts_with("--gtest_list_tests")) return false;
  // The link gives the executable's full path even when argv[0] is relative or a bare name, which
  // is why argv[0] is dropped from the copied arguments below. A failure throws and ends in the
  // catch block.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The list holds bare pointers into self and argv, so neither may change before execv. The
  // const_casts are needed because execv takes char* entries, though it does not write to them.
  std::vector<char*> args = {const_cast<char*>("/bin/sh"), const_cast<char*>(TAVRIC_SHELL_WITH_DISPLAY), self.data()};
  // Three fixed entries, argv.size() - 1 copied arguments and the closing null make argv.size() +
  // 3. With two arguments in argv that is 3 + 1 + 1 = 5.
  args.reserve(argv.size() + 3);
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].data());
  // execv finds the end of the list by this null entry. On success it does not return, so the line
  // after it is reached only when the shell could not be started.
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  return false;  // could not: run as is, the display tests skip
} catch (...) {
  // The function is noexcept and runs during static initialisation, so an escaping exception would
  // end the program. Answering false lets the display tests skip instead.
  return false;
}

// Evaluated once, before main and before GoogleTest sees the arguments. After a successful restart
// it is evaluated again in the new process image, this time with DISPLAY set.
const bool kHaveDisplay = display_or_restart();

bool have_display() { return kHaveDisplay; }

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body. Inside a helper only the helper would return and the test would go on.
#define SKIP_WITHOUT_DISPLAY()                                                                          \
  if (!have_display())                                                                                  \
  GTEST_SKIP() << "No display server could be started for the GTK shell: install xvfb, xauth and dbus " \
                  "(scripts/packages.txt) and run the test through ctest"

// Pages are added to the page table in Brotli form, so each test passes its HTML through here
// first.
std::string compressed(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  // `size` goes in as the buffer's capacity and comes out as the number of bytes written. The
  // resize below then cuts the unused tail, which would otherwise be stored as part of the page.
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
    r.plugins = Object.keys(t.plugins);
    try { await t.plugins.dialog.message("hi"); r.builtin = "resolved"; } catch (e) { r.builtin = String(e); }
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

// Reports the path it was loaded under, which shows whether a window's address survives when the
// index page is served in place of a page the table lacks.
constexpr const char* kIndexPage = R"HTML(<!doctype html>
<html><body><script>window.__TAVRIC__.invoke("index", { path: location.pathname });</script></body></html>)HTML";

// Two windows run side by side. "host" loads twice, since it stores a value and reloads, and
// "other" loads once and reports its path. The run ends when two reports and one index call have
// arrived, in whichever order.
TEST(GtkShell, PagesCallTheProgramHearItsEventsAndKeepLocalStorage) {
  SKIP_WITHOUT_DISPLAY();
  test_support::ScratchDir data("tavric-shell-gtk");
  PageTable pages;
  pages.add("host.html", "text/html", compressed(kHostPage));
  pages.add("index.html", "text/html", compressed(kIndexPage));

  // Guards reports and index, which the invoke handler writes during the run and the test reads at
  // the end.
  std::mutex mu;
  std::vector<json> reports;
  std::optional<json> index;
  std::promise<void> done;
  // A copy of the App for the invoke handler, which needs it to emit. Setup fills it before it
  // creates a window, so it is set by the time a page can call.
  std::optional<App> handle;
  runtime::Thread<void> driver;

  int icons_checked = 0;
  Builder builder("dev.tavric.gtktest");
  builder.plugin(Plugin::notifications).plugin(Plugin::dialogs);
  // Two pixels by one at four bytes each make the 8 bytes. The width of 2 is what the window check
  // in setup looks for.
  builder.default_window_icon({.width = 2, .height = 1, .rgba = std::vector<std::byte>(8, std::byte{0xff})});
  builder.pages(std::move(pages));
  // Both scripts set the same variable, so the page reading "second" shows that the one registered
  // later runs last.
  builder.script("window.__injected = 'first';").script("window.__injected = 'second';");
  // The text returned here is what the page's promise is rejected with. "secret" is turned away at
  // this point, so the handler's "not found" answer never applies to it.
  builder.permission_hook([](const Invocation& call) -> std::expected<void, std::string> {
    if (call.origin != GtkShell::kOrigin) return std::unexpected("Command " + call.name + " not allowed by ACL");
    if (call.name == "secret") return std::unexpected("Command secret not allowed by ACL");
    return {};
  });
  builder.invoke_handler([&](Invocation call) {
    if (call.name == "ping") {
      call.reply.resolve(R"({"pong":true})");
    } else if (call.name == "emit") {
      // The page registers its listener before it calls "emit" and keeps the promise for the
      // event, so the event may arrive before this call's reply without being lost.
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
      // A promise can be fulfilled only once, and this condition turns true once: the second load
      // finds the stored value and does not reload, so no third report follows, and the index page
      // calls a single time.
      if (reports.size() == 2 && index) done.set_value();
    } else {
      call.reply.reject("Command " + call.name + " not found");
    }
  });
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    handle = app;
    // The page is named "host" while the table holds "host.html". The reports coming back show
    // that the name is resolved to that entry.
    if (auto w = app.create_window({.label = "host", .page = "host", .title = "Tavric"}); !w)
      return std::unexpected(w.error().message);
    // No entry matches "elsewhere", so this window gets the index page, which then reports
    // "/elsewhere" as its path.
    if (auto w = app.create_window({.label = "other", .page = "elsewhere", .title = "Other"}); !w)
      return std::unexpected(w.error().message);
    // Each window got the default icon, in its pixels' size.
    GList* toplevels = gtk_window_list_toplevels();
    // GTK lists each toplevel it knows of, including ones this test did not create and ones
    // without a title, so windows are picked by title. This runs in setup, on the thread that runs
    // the loop.
    for (GList* it = toplevels; it != nullptr; it = it->next) {
      GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(it->data));
      const gchar* raw_title = gtk_window_get_title(GTK_WINDOW(it->data));
      const std::string title = raw_title != nullptr ? raw_title : "";
      if (title != "Tavric" && title != "Other") continue;
      // Counted so that a loop matching no window fails the later check for 2 instead of passing
      // without having tested anything.
      ++icons_checked;
      EXPECT_NE(icon, nullptr) << title;
      if (icon != nullptr) EXPECT_EQ(gdk_pixbuf_get_width(icon), 2) << title;
    }
    // Only the list belongs to the caller. The windows in it are not referenced by it and must not
    // be released here.
    g_list_free(toplevels);
    // The wait needs a thread of its own because run occupies the test's thread. `app` is captured
    // by copy and the rest by reference, which holds because the test joins the driver before its
    // locals go.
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
  EXPECT_EQ(icons_checked, 2);
  ASSERT_EQ(reports.size(), 2u);
  // The page reloads only after its first report was answered, so the first entry belongs to the
  // first load and the second to the reloaded page.
  const json first = reports[0];
  EXPECT_EQ(first.value("error", ""), "");
  EXPECT_EQ(first["ping"], json::parse(R"({"pong":true})"));
  EXPECT_EQ(first["secret"], "Command secret not allowed by ACL");
  EXPECT_EQ(first["missing"], "Command missing not found");
  EXPECT_EQ(first["event"], json::parse(R"({"n":7})"));
  EXPECT_EQ(first["script"], "second");
  // The registered plug-ins' page APIs, in the shell's order; their calls are built-in commands.
  EXPECT_EQ(first["plugins"], json::parse(R"(["dialog","notification"])"));
  EXPECT_EQ(first["builtin"], "Command plugin:dialogs|message not found");
  // The data folder is a fresh scratch directory, so nothing can be stored on the first load. The
  // "dark" read on the second load therefore comes from the value the first load saved.
  EXPECT_TRUE(first["stored"].is_null());
  EXPECT_EQ(reports[1]["stored"], "dark");
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["path"], "/elsewhere");
}

// Whether a window titled `title` is shown, read on the loop's thread.
bool shows_window(const App& app, const std::string& title) {
  // GTK is touched only in the posted task, while the caller blocks for its answer. It must be
  // called from a thread other than the loop's, which would otherwise wait for a task that only it
  // can run.
  std::promise<bool> shown;
  auto answer = shown.get_future();
  // The task refers to the promise on this stack frame. That holds because answer.get() below does
  // not return before the task has set the value. If the task is not accepted, nothing would ever
  // set it, so the function returns false without waiting.
  if (!app.run_on_main([&shown, title] {
        bool found = false;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
          const gchar* t = gtk_window_get_title(GTK_WINDOW(it->data));
          if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = true;
        }
        g_list_free(toplevels);
        shown.set_value(found);
      })) {
    return false;
  }
  return answer.get();
}

// With a timeout of zero the question expires unanswered. The driver asks first and then looks for
// the window, so the look shows whether the expired question was taken down.
TEST(GtkShell, AQuestionNobodyAnswersInTimeIsTakenDown) {
  SKIP_WITHOUT_DISPLAY();
  test_support::ScratchDir data("tavric-shell-gtk-question");
  // Three layers: the outer optional tells whether ask returned at all, the expected carries a
  // shell error, and the inner optional is empty when nobody answered in time.
  std::optional<std::expected<std::optional<ChoiceAnswer>, ShellError>> late;
  // Starts as true so that the test fails if the driver never gets as far as looking.
  bool shown_after = true;
  runtime::Thread<void> driver;
  Builder builder("dev.tavric.gtkquestion");
  builder.plugin(Plugin::dialogs);
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    driver = runtime::spawn_thread("gtk-test-driver", [&, app] {
      late = app.ask({"Tavric question", "Pick one.", {"No", "Yes"}, "Remember"}, std::chrono::milliseconds(0));
      shown_after = shows_window(app, "Tavric question");
      (void)app.exit(0);
    });
    return {};
  });
  GtkShell shell({.data_dir = data.path()});
  auto outcome = builder.run(shell);
  ASSERT_TRUE(outcome) << outcome.error().message;
  (void)driver.join();
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(*late) << late->error().message;
  // The first star opens the outer optional and the second the expected, leaving the answer
  // itself, which must be empty.
  EXPECT_EQ(**late, std::nullopt);
  EXPECT_FALSE(shown_after) << "the unanswered question is still up";
}

// Reads a byte at a time so that nothing after the newline is consumed and the next call starts on
// the next line. At end of file or on an error it returns what it has, so a probe that died early
// gives an empty string.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The first probe must stay alive while the second starts, so it is spawned by hand with its
// output on a pipe. The second is expected to hand over and exit, so run_command can simply wait
// for it.
TEST(GtkShell, SecondLaunchHandsItsArgvToTheRunningInstance) {
  SKIP_WITHOUT_DISPLAY();
  const std::string probe = TAVRIC_SHELL_GTK_PROBE;
  // The process id keeps test runs that overlap on one session bus from claiming each other's
  // application name.
  const std::string id = "dev.tavric.probe" + std::to_string(::getpid());

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The probe's standard output becomes the pipe's write end, and its copy of the read end is
  // closed, so this process alone reads from it.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // args points into these strings, so they have to stay alive and unchanged until posix_spawn has
  // returned.
  std::vector<std::string> first_argv = {probe, id, "wait"};
  std::vector<char*> args;
  args.reserve(first_argv.size() + 1);
  for (auto& a : first_argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t first = -1;
  ASSERT_EQ(::posix_spawn(&first, probe.c_str(), &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent's own write end is closed first, since while it stays open a probe that dies would
  // leave this read blocked instead of at end of file. Waiting for "primary" also makes sure the
  // first probe holds the name before the second starts.
  ASSERT_EQ(read_line(out[0]), "primary");

  // The argument "a b" contains a space to show that arguments cross to the running instance whole
  // and are not split or joined on blanks.
  auto second = test_support::run_command({probe, id, "wait", "--supervised", "a b"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "handed-over\n");
  // The first probe prints the second's working directory and then its arguments joined by bars.
  // Started in /tmp, the line would read "second /tmp", a space, and then probe, id, "wait",
  // "--supervised" and "a b" with a bar between each.
  EXPECT_EQ(read_line(out[0]),
            "second " + std::filesystem::current_path().string() + " " + probe + "|" + id + "|wait|--supervised|a b");
  // Reaps the probe and checks that it ended by itself with status 0 after the hand-over, which
  // also leaves the name free for the last launch.
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);

  // With the first gone, a launch runs alone.
  auto alone = test_support::run_command({probe, id, "once"});
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(alone.out, "primary\n");
}

// Both variables are removed because GTK can open a display through either X11 or Wayland. The
// test needs no display of its own, so it does not skip. Empty output shows that the probe failed
// before it announced itself as primary.
TEST(GtkShell, WithoutADisplayTheRunFailsSayingSo) {
  const std::string probe = TAVRIC_SHELL_GTK_PROBE;
  auto r = test_support::run_command({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", probe,
                                      "dev.tavric.nodisplay" + std::to_string(::getpid()), "once"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("The desktop shell cannot open a display."), std::string::npos) << r.err;
}

// The tray script both back-ends run: a menu changed every way it can be.
std::expected<void, std::string> tray_script(App& app) {
  // Begins as status, sep-1, pause, quit. The steps below turn that into status, open, pause,
  // sep-2, quit, with "pause" relabelled, "status" enabled and "open" disabled.
  TraySpec spec{"tavric-tray",
                {},
                true,
                "Tavric Desktop",
                {MenuItem::item("status", "Starting…", false), MenuItem::separator_item("sep-1"),
                 MenuItem::item("pause", "Pause sharing"), MenuItem::item("quit", "Quit Tavric Desktop")}};
  // The steps are not cut short at a failure. All seven run, and the first error in order is the
  // one returned.
  std::vector<std::expected<void, ShellError>> steps;
  steps.push_back(app.create_tray(spec));
  // Positions count from zero and refer to the menu as it stands at that step: 1 puts "open" right
  // after "status". Once sep-1 is gone, position 3 puts sep-2 between "pause" and "quit".
  steps.push_back(app.insert_item("tavric-tray", MenuItem::item("open", "Open Tavric Desktop"), 1));
  steps.push_back(app.set_item_text("tavric-tray", "pause", "Resume sharing"));
  steps.push_back(app.set_item_enabled("tavric-tray", "status", true));
  steps.push_back(app.set_item_enabled("tavric-tray", "open", false));
  steps.push_back(app.remove_item("tavric-tray", "sep-1"));
  steps.push_back(app.insert_item("tavric-tray", MenuItem::separator_item("sep-2"), 3));
  for (auto& step : steps)
    if (!step) return std::unexpected(step.error().message);
  return {};
}

// What a menu shows: (label, enabled), a separator as ("-", true).
using Shown = std::vector<std::pair<std::string, bool>>;

// Plays the StatusNotifier watcher on the session bus, as a desktop's panel
// would, so the indicator registers its item with the test.
class Watcher {
 public:
  // The object is registered before the name is requested, so whoever sees the name appear also
  // finds the object behind it. GDBus delivers the object's calls in the main context of the
  // thread that registers it, so they are answered once the loop runs on that thread.
  Watcher() {
    GError* error = nullptr;
    // This is the process's shared connection for the session bus, so the destructor drops a
    // reference and does not close it.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    static const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>)";
    // The registration below uses the first interface of this parsed description, and the
    // destructor releases it only after the object has been unregistered.
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The empty third slot is the property setter, which is not needed since the interface
    // declares its properties read-only.
    static const GDBusInterfaceVTable kVtable = {on_call, on_property, nullptr, {}};
    // `this` is the user data that on_call gets back, so the Watcher must stay at its address
    // while registered. Copying is deleted for that reason too, and the destructor unregisters
    // first.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &kVtable, this,
                                                nullptr, &error);
    EXPECT_NE(object_, 0u) << (error ? error->message : "");
    g_clear_error(&error);
    GVariant* owned =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_TRUE(owned) << (error ? error->message : "");
    g_clear_error(&error);
    if (owned) g_variant_unref(owned);
  }
  ~Watcher() {
    // Each step is guarded because the constructor returns early without a bus. Unregistering
    // needs the connection, so that is released last.
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (node_) g_dbus_node_info_unref(node_);
    if (bus_) g_object_unref(bus_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // (bus name, object path) of the first item that registers.
  std::future<std::pair<std::string, std::string>> registered() { return item_.get_future(); }

  // The menu the item exports over com.canonical.dbusmenu, top level, in order.
  std::expected<Shown, std::string> menu_of(const std::string& bus, const std::string& path) {
    // Works in two calls: the item's Menu property names the object that holds the menu, and
    // GetLayout on that object returns the entries. The item lives in this same process and is
    // served by the GTK loop, so this must run on another thread, or the call would block the loop
    // that has to answer it.
    GError* error = nullptr;
    GVariant* menu = g_dbus_connection_call_sync(bus_, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!menu) return std::unexpected(std::string("Menu property: ") + (error ? error->message : ""));
    // Properties.Get wraps its result in a variant, so the value has to be unpacked twice: from
    // the reply tuple and then from its box.
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    const std::string menu_path = g_variant_get_string(boxed, nullptr);
    // Kept for click, whose index refers to this read. The old ids are dropped before the layout
    // is fetched, so after a failed GetLayout a click reports "no such entry" instead of using
    // stale ids.
    menu_bus_ = bus;
    menu_path_ = menu_path;
    ids_.clear();
    g_variant_unref(boxed);
    g_variant_unref(menu);
    // In the GetLayout call, 0 is the root entry, -1 asks for all levels below it, and the empty
    // name list asks for all properties.
    const gchar* none[] = {nullptr};
    GVariant* layout =
        g_dbus_connection_call_sync(bus_, bus.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!layout) return std::unexpected(std::string("GetLayout: ") + (error ? error->message : ""));
    // The reply is a revision followed by the root node. Each node is a tuple of id, properties
    // and children, so index 1 here is the root and index 2 inside it is the list of entries.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    Shown shown;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed_child = g_variant_get_child_value(children, i);
      // The children travel as variants, so each has to be unboxed before its id and properties
      // can be read by position.
      GVariant* child = g_variant_get_variant(boxed_child);
      GVariant* props = g_variant_get_child_value(child, 1);
      const char* type = nullptr;
      const char* label = nullptr;
      // The menu protocol leaves out properties that have their default value, and
      // g_variant_lookup leaves the variable alone when a key is absent. An entry sent without
      // "enabled" or "visible" thus counts as both.
      gboolean enabled = TRUE, visible = TRUE;
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "enabled", "b", &enabled);
      g_variant_lookup(props, "visible", "b", &visible);
      // A hidden entry is left out of both lists, so position i in the returned menu and position
      // i in ids_ stay the same entry.
      if (visible) {
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        ids_.push_back(id);
        if (type && std::string(type) == "separator")
          shown.emplace_back("-", true);
        else
          shown.emplace_back(label ? label : "", enabled != FALSE);
      }
      // The type and label pointers borrow from props, so the strings are copied into `shown`
      // before this. Each getter above returned a reference of its own, which is released here.
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed_child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return shown;
  }

  // A text property of the item, as a panel reads it.
  std::expected<std::string, std::string> text_of(const std::string& bus, const std::string& path,
                                                  const std::string& name) {
    GError* error = nullptr;
    GVariant* got =
        g_dbus_connection_call_sync(bus_, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!got) return std::unexpected(name + " property: " + (error ? error->message : ""));
    GVariant* boxed = nullptr;
    g_variant_get(got, "(v)", &boxed);
    // A property that is not a string reads as empty and not as an error; only a failed call
    // returns one.
    std::string text = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ? g_variant_get_string(boxed, nullptr) : "";
    g_variant_unref(boxed);
    g_variant_unref(got);
    return text;
  }

  // Clicks the entry at `index` of what `menu_of` read last, as a panel does.
  std::expected<void, std::string> click(std::size_t index) {
    if (index >= ids_.size()) return std::unexpected("no such entry");
    GError* error = nullptr;
    // Sends the entry's own id, not its position, with the event name, an unused value and a
    // timestamp of 0. The program's handler runs on the loop's thread, so success here means the
    // event was accepted and the test still waits for the handler.
    GVariant* done =
        g_dbus_connection_call_sync(bus_, menu_bus_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", ids_[index], "clicked", g_variant_new_int32(0), 0u),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!done) return std::unexpected(std::string("Event: ") + (error ? error->message : ""));
    g_variant_unref(done);
    return {};
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    // GDBus takes plain function pointers, so the callback is static and finds its Watcher through
    // the user data.
    auto* self = static_cast<Watcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      // "&s" borrows the text from params, so it is copied into a string before use.
      g_variant_get(params, "(&s)", &service);
      const std::string s = service ? service : "";
      // An item names its object path (on the caller's bus name) or a bus name.
      auto where =
          s.starts_with("/") ? std::pair{std::string(sender), s} : std::pair{s, std::string("/StatusNotifierItem")};
      // For example, sender ":1.5" registering "/a/item" gives (":1.5", "/a/item"), while
      // registering "org.x.Item" gives ("org.x.Item", "/StatusNotifierItem").
      std::lock_guard lock(self->mu_);
      // Only the first registration fulfils the promise, since setting it twice would throw. Later
      // ones are still answered below.
      if (!self->seen_) {
        self->seen_ = true;
        self->item_.set_value(where);
      }
    }
    // Both declared methods end here with an empty reply. Without one, the caller would wait until
    // its call timed out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer) {
    const std::string p = name;
    // Tells the indicator that a panel is present to show its item, although this test only reads
    // the item over the bus.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // The property left over is the list of registered items, which is reported as empty whatever
    // has registered.
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // Zero means that no object is registered, which is what the destructor checks.
  guint object_ = 0;
  std::string menu_bus_;
  std::string menu_path_;
  // Ids of the visible entries from the last menu_of, in the order shown. Both menu_of and click
  // use it without the lock, so they belong on one thread.
  std::vector<gint32> ids_;
  // Guards seen_ and the fulfilment of item_.
  std::mutex mu_;
  bool seen_ = false;
  // A promise hands out its future once, so registered() may be called only once for each Watcher.
  std::promise<std::pair<std::string, std::string>> item_;
};

// What a panel reads of the item while its tooltip and icon change.
struct TrayTexts {
  // first_again is read after the first image has been set a second time, to compare its name with
  // first_icon.
  std::string title_at_start, title, first_icon, second_icon, first_again;
};

void read_tray_texts(const App& app, Watcher& watcher, const std::string& bus, const std::string& path,
                     TrayTexts& texts) {
  // A failed read becomes "?". That fails both title checks, and if the icon reads fail too, the
  // two names come out equal and the check that they differ fails.
  const auto text = [&](const std::string& name) { return watcher.text_of(bus, path, name).value_or("?"); };
  // The contents only have to differ from one another. Setting one, two and then one again shows
  // whether the icon's name follows the image.
  const std::vector<std::byte> one(8, std::byte{1});
  const std::vector<std::byte> two(8, std::byte{2});
  texts.title_at_start = text("Title");
  (void)app.set_tooltip("tavric-tray", "Remote access is on \u00b7 1 viewer connected");
  texts.title = text("Title");
  (void)app.set_icon("tavric-tray", one, true);
  texts.first_icon = text("IconName");
  (void)app.set_icon("tavric-tray", two, true);
  texts.second_icon = text("IconName");
  (void)app.set_icon("tavric-tray", one, true);
  texts.first_again = text("IconName");
}

TEST(GtkShell, TrayMenuOverDbusEqualsTheHeadlessRecord) {
  SKIP_WITHOUT_DISPLAY();
  // The headless record of the script.
  Shown recorded;
  {
    // The block ends the headless run before the GTK one starts, leaving only `recorded` behind.
    // Here setup itself asks for the exit, as there is nothing to wait for.
    headless::HeadlessShell fake;
    Builder builder("dev.tavric.traytest");
    builder.plugin(Plugin::notifications).setup([](App& app) -> std::expected<void, std::string> {
      auto done = tray_script(app);
      (void)app.exit(0);
      return done;
    });
    auto outcome = builder.run(fake);
    ASSERT_TRUE(outcome) << outcome.error().message;
    const auto tray = fake.tray("tavric-tray");
    ASSERT_TRUE(tray);
    // Written in the same form as menu_of's result, a separator being ("-", true) whatever its own
    // flag says, so the two lists can be compared directly.
    for (const MenuItem& item : tray->menu)
      recorded.emplace_back(item.separator ? "-" : item.label, item.separator || item.enabled);
  }
  // Checked before the GTK run so that an empty record cannot match an empty menu. The five are
  // the four original entries, plus "open" and sep-2, minus sep-1.
  ASSERT_EQ(recorded.size(), 5u);

  // Created before the shell runs, so the watcher's name is already owned when the indicator looks
  // for it.
  Watcher watcher;
  auto registered = watcher.registered();
  // Starts as an error, like clicked_sent below, so that a driver that never gets that far fails
  // the test with a reason.
  std::expected<Shown, std::string> exported = std::unexpected("not read");
  runtime::Thread<void> driver;
  test_support::ScratchDir data("tavric-shell-tray");
  Builder builder("dev.tavric.traytest");
  std::promise<std::string> click_seen;
  auto clicked = click_seen.get_future();
  std::expected<void, std::string> clicked_sent = std::unexpected("not sent");
  TrayTexts texts;
  // Fulfils a promise, so the test allows for a single menu event, the one click the driver sends.
  builder.on_menu_event([&](App&, const std::string& id) { click_seen.set_value(id); });
  builder.plugin(Plugin::notifications).setup([&](App& app) -> std::expected<void, std::string> {
    // A failed script returns before the driver is started, so no thread is left waiting on a loop
    // that will not run.
    if (auto done = tray_script(app); !done) return done;
    driver = runtime::spawn_thread("gtk-tray-driver", [&, app] {
      // Generous: only an indicator that never registers runs into it.
      if (registered.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        auto [bus, path] = registered.get();
        exported = watcher.menu_of(bus, path);
        // The script leaves status, open, pause, sep-2, quit, so index 4 is "quit". Separators
        // take up a position as well.
        if (exported) clicked_sent = watcher.click(4);  // "Quit Tavric Desktop"
        if (clicked.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
          ADD_FAILURE() << "the click on the menu never reached the program";
        read_tray_texts(app, watcher, bus, path, texts);
      } else {
        exported = std::unexpected("the indicator never registered with the watcher");
      }
      (void)app.exit(0);
    });
    return {};
  });
  GtkShell shell({.data_dir = data.path()});
  auto outcome = builder.run(shell);
  ASSERT_TRUE(outcome) << outcome.error().message;
  (void)driver.join();
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, recorded);
  // The tooltip is shown as the item's title, and every new image reaches the
  // panel under a name of its own (an indicator announces only a new name).
  EXPECT_EQ(texts.title_at_start, "Tavric Desktop");
  EXPECT_EQ(texts.title, "Remote access is on \u00b7 1 viewer connected");
  EXPECT_FALSE(texts.first_icon.empty());
  // A change of image must show up as a new name, while returning to the first image brings its
  // earlier name back.
  EXPECT_NE(texts.first_icon, texts.second_icon);
  EXPECT_EQ(texts.first_icon, texts.first_again);
  ASSERT_TRUE(clicked_sent) << clicked_sent.error();
  // The zero wait checks that the click arrived before get() is called, which would otherwise
  // block for good.
  ASSERT_EQ(clicked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(clicked.get(), "quit");
}

// The one "report" call a test page makes once it is done.
struct PageReport {
  // The page's parsed report. It is written before `done` is fulfilled and stays empty if the page
  // never reports.
  std::optional<json> body;
  std::promise<void> done;

  // Takes the page's "report" call (true), or leaves any other call to the test's handler (false).
  bool take(Invocation& call) {
    if (call.name != "report") return false;
    body = json::parse(call.args_json);
    call.reply.resolve("null");
    // A second report would make this throw, so a page sends exactly one and a PageReport serves a
    // single run.
    done.set_value();
    return true;
  }
};

// Runs `builder` on a GTK shell over `data_dir` with one window, "main", on the index page, until its page has
// reported or `wait` has passed (a failure), then ends the program.
::testing::AssertionResult run_until_reported(Builder& builder, const std::filesystem::path& data_dir,
                                              PageReport& report, std::chrono::seconds wait) {
  // Installs the builder's setup itself, so callers register pages, hooks and handlers beforehand
  // and leave setup alone. The result type lets ASSERT_TRUE print the shell's message when the run
  // fails.
  runtime::Thread<void> driver;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    if (auto w = app.create_window({.label = "main", .page = ""}); !w) return std::unexpected(w.error().message);
    driver = runtime::spawn_thread("gtk-test-driver", [&, app] {
      // On a timeout the failure is recorded and the loop is still ended, so the test finishes
      // instead of hanging in run.
      if (report.done.get_future().wait_for(wait) != std::future_status::ready)
        ADD_FAILURE() << "the page did not report back";
      (void)app.exit(0);
    });
    return {};
  });
  GtkShell shell({.data_dir = data_dir});
  auto outcome = builder.run(shell);
  if (!outcome) return ::testing::AssertionFailure() << outcome.error().message;
  (void)driver.join();
  return ::testing::AssertionSuccess();
}

// Floods the bridge, sends one call of a mebibyte and posts what is not a
// call at all, then reports what came back.
constexpr const char* kHostilePage = R"HTML(<!doctype html>
<html><body><script>
(async () => {
  const t = window.__TAVRIC__;
  const r = {};
  try {
    const calls = [];
    for (let i = 0; i < 10000; i++) calls.push(t.invoke("echo", { i }));
    const big = "x".repeat(1 << 20);
    calls.push(t.invoke("echo", { big }));
    const h = window.webkit.messageHandlers.tavric;
    h.postMessage("not a call");
    h.postMessage({ cmd: "echo", args: "{}" });
    h.postMessage({ id: 1e9, cmd: "echo", args: "{}" });
    h.postMessage("1000000000\necho\n{not json");
    h.postMessage("abc\necho\n{}");
    h.postMessage("12\necho");
    h.postMessage({ id: 1e9 + 1, cmd: 7, args: 7 });
    const answers = await Promise.all(calls);
    r.count = answers.length;
    r.in_order = answers.slice(0, 10000).every((a, i) => a.i === i);
    r.big = answers[10000].big.length;
    try { await t.invoke("echo", undefined); r.after = "ok"; } catch (e) { r.after = String(e); }
    try { const c = {}; c.self = c; await t.invoke("echo", c); r.cyclic = "resolved"; } catch (e) { r.cyclic = String(e); }
  } catch (e) {
    r.error = String(e);
  }
  await t.invoke("report", r);
})();
</script></body></html>)HTML";

TEST(GtkShell, HostileCallsAreEachAnsweredWithoutStallingTheLoop) {
  SKIP_WITHOUT_DISPLAY();
  test_support::ScratchDir data("tavric-shell-hostile");
  PageTable pages;
  pages.add("index.html", "text/html", compressed(kHostilePage));
  std::mutex mu;
  int echoes = 0;
  PageReport page;

  Builder builder("dev.tavric.hostile");
  builder.pages(std::move(pages));
  // The lock covers the whole handler, so the count and the report are changed together. The
  // report is taken first and is not counted as an echo.
  builder.invoke_handler([&](Invocation call) {
    std::lock_guard lock(mu);
    if (page.take(call)) return;
    ++echoes;
    // The arguments go back unchanged as the reply, which lets the page match each answer to its
    // own call by `i`.
    call.reply.resolve(call.args_json);
  });
  ASSERT_TRUE(run_until_reported(builder, data.path(), page, std::chrono::seconds(120)));

  std::lock_guard lock(mu);
  const std::optional<json>& report = page.body;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("error", ""), "");
  // The 10000 small calls plus the large one. Promise.all settles only if each of them was
  // answered without a rejection.
  EXPECT_EQ((*report)["count"], 10001);
  // Promise.all keeps the order of the calls whatever order the replies come in, so this shows
  // that each reply reached the call it belongs to.
  EXPECT_EQ((*report)["in_order"], true);
  EXPECT_EQ((*report)["big"], 1 << 20);
  EXPECT_EQ((*report)["after"], "ok");
  // An object that contains itself cannot be written as JSON, so the call is refused with a
  // message naming the command and adds nothing to the echo count.
  EXPECT_NE((*report)["cyclic"].get<std::string>().find("invalid args for command `echo`"), std::string::npos)
      << (*report)["cyclic"];
  // The malformed posts never reached the handler; the one with an id but
  // arguments that are not JSON was refused by the bridge itself.
  EXPECT_EQ(echoes, 10002);
}

// The window's page holds frames of other origins (another host of the
// page scheme, and a sandboxed frame of the page's own address, whose origin
// is opaque). Each posts to the bridge's message handler as the bridge
// itself would, and once more with a made-up token, then calls through its
// own frame bridge and tells the page what it got; the page then makes its
// own call and reports.
constexpr const char* kFramedPage = R"HTML(<!doctype html>
<html><body><script>
(() => {
  const t = window.__TAVRIC__;
  const r = { frames: [] };
  const want = 2;
  window.addEventListener("message", async (e) => {
    r.frames.push(String(e.data));
    if (r.frames.length < want) return;
    try { r.own = await t.invoke("own-call", { n: 1 }); } catch (err) { r.own = String(err); }
    await t.invoke("report", r);
  });
  for (const [src, sandbox] of [["tavric://elsewhere.example/frame", null], ["tavric://localhost/frame", "allow-scripts"]]) {
    const f = document.createElement("iframe");
    if (sandbox) f.setAttribute("sandbox", sandbox);
    f.src = src;
    document.body.appendChild(f);
  }
})();
</script></body></html>)HTML";

// Both frames load this page. The answer goes to the parent with "*" as target because the
// parent's origin differs from the frame's. A frame without a bridge would report "refused: no
// bridge", which the test does not accept either.
constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><body><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavric;
if (h) {
  h.postMessage("7\nframe-call\n{}");
  h.postMessage("0123456789abcdef0123456789abcdef\n8\nframe-call\n{}");
}
// The frame's own bridge: its calls are decided as a foreign page's.
const t = window.__TAVRIC__;
(t ? t.invoke("frame-call", { n: 2 }) : Promise.reject("no bridge")).then(
  (v) => parent.postMessage("answered " + JSON.stringify(v), "*"),
  (e) => parent.postMessage("refused: " + e, "*"));
</script></body></html>)HTML";

TEST(GtkShell, OnlyTheWindowsOwnPageCallsTheProgramNotAFrameOfAnotherOrigin) {
  SKIP_WITHOUT_DISPLAY();
  test_support::ScratchDir data("tavric-shell-framed");
  PageTable pages;
  pages.add("index.html", "text/html", compressed(kFramedPage));
  pages.add("frame.html", "text/html", compressed(kFramePage));
  std::mutex mu;
  // Names of the calls that reached the handler, while `decided` below also holds those the hook
  // refused.
  std::vector<std::string> calls;
  PageReport page;

  Builder builder("dev.tavric.framed");
  builder.pages(std::move(pages));
  std::vector<std::string> decided;  // each call the hook saw, with its origin
  // The inner block releases the lock once the call is noted, so the decision itself is made
  // without holding it.
  builder.permission_hook([&](const Invocation& call) -> std::expected<void, std::string> {
    {
      std::lock_guard lock(mu);
      decided.push_back(call.name + " " + call.origin);
    }
    if (call.origin != GtkShell::kOrigin) return std::unexpected("Command " + call.name + " not allowed by ACL");
    return {};
  });
  builder.invoke_handler([&](Invocation call) {
    std::lock_guard lock(mu);
    // Noted before the report is taken, so "report" appears in this list too.
    calls.push_back(call.name);
    if (page.take(call)) return;
    call.reply.resolve(R"({"ok":true})");
  });
  ASSERT_TRUE(run_until_reported(builder, data.path(), page, std::chrono::seconds(90)));

  std::lock_guard lock(mu);
  const std::optional<json>& report = page.body;
  ASSERT_TRUE(report);
  // Posts to the window's own handler without its token are no calls at all;
  // each frame's own bridge gets the hook's refusal for a page of unknown
  // origin, and nothing of theirs reaches the handler.
  EXPECT_EQ((*report)["frames"], json::parse(R"(["refused: Command frame-call not allowed by ACL",)"
                                             R"("refused: Command frame-call not allowed by ACL"])"));
  // The page makes this call after both frames were refused, so it shows that the refusals left
  // the window's own bridge working.
  EXPECT_EQ((*report)["own"], json::parse(R"({"ok":true})"));
  EXPECT_EQ(calls, (std::vector<std::string>{"own-call", "report"}));
  // The frames load independently, so the list is sorted to make the comparison independent of
  // arrival order. Each frame adds one entry, from its own bridge; its two direct posts add none,
  // or there would be more than four.
  std::ranges::sort(decided);
  EXPECT_EQ(decided, (std::vector<std::string>{"frame-call null", "frame-call null", "own-call tavric://localhost",
                                               "report tavric://localhost"}));
}

}  // namespace
}  // namespace platform::shell::gtk

/*
 * Runs real builders against a headless shell and checks both what `App` calls return and what the
 * shell recorded. Most tests use `Running`, which puts the loop on a thread of its own so that the
 * test body acts as a worker thread. Tests whose start-up is meant to fail or to be handed over
 * call `builder.run` directly, because `Running` waits for a setup step that must succeed.
 * Callbacks fire on other threads, so their results come back through promises, atomics or the
 * locked `Seen` list. Objects that a callback refers to are declared before the `Running` that
 * uses them, and so outlive its loop.
 */
#include "platform/shell/app.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/runtime/thread.h"
#include "platform/shell/builder.h"
#include "platform/shell/headless/headless.h"
#include "platform/shell/page_api.h"

namespace platform::shell {
namespace {

using headless::Answer;
using headless::HeadlessShell;
using ::testing::ElementsAre;
using RunResult = std::expected<RunOutcome, ShellError>;

// Runs a builder on a loop thread of its own; the test body plays the
// program's worker threads.
class Running {
 public:
  // The builder is borrowed, not copied, so it must outlive this object. Setup is installed before
  // the thread starts, and the constructor returns only after setup has handed over the `App`. A
  // run that ends before setup gives this wait nothing to receive, so use this class only for runs
  // expected to start.
  explicit Running(Builder& builder, const std::vector<std::string>& argv = {}, const std::string& cwd = {}) {
    builder.setup([this](App& app) -> std::expected<void, std::string> {
      ready_.set_value(app);
      return {};
    });
    // Comes after `builder.setup`, since the new thread reads the builder from here on.
    thread_ =
        runtime::spawn_thread("shell-main", [this, &builder, argv, cwd] { return builder.run(shell, argv, cwd); });
    app_.emplace(ready_.get_future().get());
  }
  // Ends and joins the loop before the members go, because the loop thread uses `shell` and
  // `ready_`. The result of `exit` is ignored, as the loop may have ended by itself; the
  // `joinable` test is for tests that have already called `join()`.
  ~Running() {
    if (thread_.joinable()) {
      (void)app_->exit(0);
      (void)thread_.join();
    }
  }

  App& app() { return *app_; }
  // Two layers of result come back: the outer one says whether the thread itself finished
  // properly, the inner one is the run's own outcome. A failed thread is folded into an ordinary
  // error, so callers have one type to check.
  RunResult join() {
    auto r = thread_.join();
    EXPECT_TRUE(r.has_value()) << "the loop thread panicked";
    return r ? std::move(*r) : RunResult(std::unexpected(ShellError{"panicked"}));
  }

  HeadlessShell shell;

 private:
  std::promise<App> ready_;
  runtime::Thread<RunResult> thread_;
  std::optional<App> app_;
};

// The buffer starts at the encoder's worst-case size. `size` goes in as that capacity and comes
// out as the number of bytes written, so the string must be cut to it afterwards; otherwise it
// would carry trailing zero bytes.
std::string compressed(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Registers six plug-ins in an order that `ScriptsAndPluginsKeepTheirOrder` compares exactly, so
// changing the order here changes that test's expectation. Tests about second launches pass their
// own id to keep apart from the default one.
Builder everything(std::string id = "dev.tavric.test") {
  Builder b(std::move(id));
  b.plugin(Plugin::single_instance)
      .plugin(Plugin::dialogs)
      .plugin(Plugin::clipboard)
      .plugin(Plugin::opener)
      .plugin(Plugin::notifications)
      .plugin(Plugin::updater);
  return b;
}

// Gives the menu status, sep-1, pause, quit at indexes 0 to 3. "status" starts disabled, which
// lets one test enable it and another check that a click on it is refused.
TraySpec tray() {
  return TraySpec{"tavric-tray",
                  {},
                  true,
                  "Tavric Desktop",
                  {MenuItem::item("status", "Starting…", false), MenuItem::separator_item("sep-1"),
                   MenuItem::item("pause", "Pause sharing"), MenuItem::item("quit", "Quit Tavric Desktop")}};
}

TEST(ShellTray, MenuChangesFromAWorkerAreAppliedWhenTheCallReturns) {
  Builder builder = everything();
  Running run(builder);
  App& app = run.app();
  // Shows that the calls below really cross threads; on the loop's own thread the test would prove
  // nothing about waiting.
  ASSERT_FALSE(app.on_main_thread());
  ASSERT_TRUE(app.create_tray(tray()));

  // Each call is checked against the record at once: a call that returned
  // before the loop applied it would show the old menu here.
  ASSERT_TRUE(app.insert_item("tavric-tray", MenuItem::item("open", "Open Tavric Desktop"), 1));
  EXPECT_EQ(run.shell.tray("tavric-tray")->menu.at(1).id, "open");
  ASSERT_TRUE(app.remove_item("tavric-tray", "sep-1"));
  ASSERT_TRUE(app.set_item_text("tavric-tray", "pause", "Resume sharing"));
  // The insert gave status, open, sep-1, pause, quit. Removing sep-1 moves "pause" from index 3 to
  // 2.
  EXPECT_EQ(run.shell.tray("tavric-tray")->menu.at(2).label, "Resume sharing");
  ASSERT_TRUE(app.set_item_enabled("tavric-tray", "status", true));
  ASSERT_TRUE(app.insert_item("tavric-tray", MenuItem::separator_item("sep-2"), 99));  // past the end: appended
  ASSERT_TRUE(app.set_tooltip("tavric-tray", "Sharing"));
  ASSERT_TRUE(app.set_icon("tavric-tray", {std::byte{1}}, false));

  // Compared with both the shell's record and `app.menu`, since the core and the back-end hold
  // separate menus and an edit that reached just one of them would go unnoticed otherwise.
  const std::vector<MenuItem> expected = {
      MenuItem::item("status", "Starting…", true), MenuItem::item("open", "Open Tavric Desktop"),
      MenuItem::item("pause", "Resume sharing"), MenuItem::item("quit", "Quit Tavric Desktop"),
      MenuItem::separator_item("sep-2")};
  const auto record = run.shell.tray("tavric-tray");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->menu, expected);
  EXPECT_EQ(*app.menu("tavric-tray"), expected);
  EXPECT_EQ(record->tooltip, "Sharing");
  EXPECT_FALSE(record->icon_is_template);
  EXPECT_EQ(record->icon_png.size(), 1u);
}

TEST(ShellTray, BadMenuCallsAreRefusedAndChangeNothing) {
  Builder builder = everything();
  Running run(builder);
  App& app = run.app();
  ASSERT_TRUE(app.create_tray(tray()));
  // The calls run in order while the array is being filled, before the loop below looks at any
  // result. The two checks after that loop therefore cover the combined effect of all these calls.
  const struct {
    std::expected<void, ShellError> result;
    const char* error;
  } cases[] = {
      {app.remove_item("other", "quit"), "No tray has the id other."},
      {app.remove_item("tavric-tray", "nothing"), "The menu of tray tavric-tray has no item nothing."},
      {app.set_item_text("tavric-tray", "nothing", "x"), "The menu of tray tavric-tray has no item nothing."},
      {app.set_item_enabled("tavric-tray", "nothing", true), "The menu of tray tavric-tray has no item nothing."},
      {app.insert_item("tavric-tray", MenuItem::item("quit", "Again"), 0),
       "The menu of tray tavric-tray already has an item quit."},
      {app.insert_item("tavric-tray", MenuItem::item("", "No id"), 0),
       "Every item of the menu of tray tavric-tray needs an id."},
      {app.create_tray(tray()), "A tray with the id tavric-tray already exists."},
      {app.create_tray(TraySpec{"twice", {}, false, "", {MenuItem::item("a", "A"), MenuItem::item("a", "B")}}),
       "The menu of tray twice has the item a twice."},
      {app.set_tooltip("other", "x"), "No tray has the id other."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.error;
    EXPECT_EQ(c.result.error().message, c.error);
  }
  // The refused insert at position 0 would show here as a new first item, and a partly applied
  // removal as a missing one.
  EXPECT_EQ(run.shell.tray("tavric-tray")->menu, tray().menu);
  // The repeated id is found before the back-end is asked, so no tray exists under this name.
  EXPECT_FALSE(run.shell.tray("twice"));
}

TEST(ShellTray, TrayNeedsTheNotificationPluginFirst) {
  Builder builder("dev.tavric.test");
  builder.plugin(Plugin::dialogs);
  Running run(builder);
  // Only the dialogs plug-in is registered, so the refusal comes from the plug-in check; the menu
  // itself is valid.
  auto made = run.app().create_tray(tray());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "The notification plug-in must be registered before the tray is built.");
  EXPECT_FALSE(run.shell.tray("tavric-tray"));
}

TEST(ShellTray, MenuClicksReachTheCallbackOnTheLoopThread) {
  Builder builder = everything();
  // A promise accepts one value, so this also guards against a second click getting through. The
  // pair carries the thread check out of the callback.
  std::promise<std::pair<std::string, bool>> clicked;
  builder.on_menu_event([&](App& app, const std::string& id) { clicked.set_value({id, app.on_main_thread()}); });
  Running run(builder);
  ASSERT_TRUE(run.app().create_tray(tray()));
  EXPECT_FALSE(run.shell.click_menu("status"));  // disabled
  EXPECT_FALSE(run.shell.click_menu("sep-1"));
  EXPECT_FALSE(run.shell.click_menu("nothing"));
  // The one enabled ordinary item of the four clicked ids, and the only click that should reach
  // the callback.
  ASSERT_TRUE(run.shell.click_menu("quit"));
  EXPECT_EQ(clicked.get_future().get(), (std::pair<std::string, bool>{"quit", true}));
}

// Events are added on the loop's thread and read from the test's, hence the mutex. `get` returns a
// copy, so the caller compares a fixed list without holding the lock.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Turns an event into one line of text so that a whole run can be compared as a list. The last
// line assumes `Exit` is the one alternative left; a new kind of event needs its own branch above
// it, or `std::get` throws.
std::string describe(const RunEvent& e) {
  if (std::holds_alternative<run_event::Ready>(e)) return "ready";
  if (auto* q = std::get_if<run_event::ExitRequested>(&e))
    return "exit-requested " + (q->code ? std::to_string(*q->code) : std::string("none"));
  if (auto* w = std::get_if<run_event::WindowDestroyed>(&e)) return "destroyed " + w->label;
  if (auto* u = std::get_if<run_event::User>(&e)) return "user " + u->message;
  return "exit " + std::to_string(std::get<run_event::Exit>(e).code);
}

// Closing "host" gives an exit request without a code, which the callback prevents. `exit(7)`
// gives one with a code, which it lets through, and "exit 7" follows.
TEST(ShellRun, LastWindowGoneAsksToExitAndTheProgramMayKeepRunning) {
  Builder builder = everything();
  Seen seen;
  builder.on_run_event([&](App&, RunEvent& e) {
    seen.add(describe(e));
    // As the menu-bar program does: keep running with no window, exit on a code.
    if (auto* q = std::get_if<run_event::ExitRequested>(&e); q && !q->code) q->prevent = true;
  });
  Running run(builder);
  App& app = run.app();
  ASSERT_TRUE(app.create_window({.label = "host", .page = "host", .title = "Tavric Desktop"}));
  ASSERT_TRUE(app.close_window("host"));
  // `window_count` also returns 0 when its call fails, so it is the successful `post_event` on the
  // next line that shows the loop still running.
  EXPECT_EQ(app.window_count(), 0u);
  ASSERT_TRUE(app.post_event("refresh"));
  ASSERT_TRUE(app.exit(7));
  // Joining before reading `seen` makes sure the final exit event is already in the list.
  auto outcome = run.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 7);
  EXPECT_FALSE(outcome->restart);
  EXPECT_THAT(seen.get(), ElementsAre("ready", "destroyed host", "exit-requested none", "user refresh",
                                      "exit-requested 7", "exit 7"));

  const std::string gone = "The shell's event loop has ended.";
  // The handle still holds the core after the loop has ended, so these calls return an error
  // instead of waiting for a thread that has finished.
  EXPECT_EQ(app.create_window({.label = "late"}).error().message, gone);
  EXPECT_EQ(app.exit(0).error().message, gone);
  EXPECT_EQ(app.run_on_main([] {}).error().message, gone);
  EXPECT_EQ(app.menu("tavric-tray").error().message, gone);
  EXPECT_FALSE(app.on_main_thread());
}

// Two windows are needed to show that closing one is not enough: the loop must still be there to
// take the close of "b". With no callback to prevent it, the exit request that follows ends the
// run with code 0.
TEST(ShellRun, LastWindowGoneEndsTheLoopWhenNothingPreventsIt) {
  Builder builder = everything();
  Running run(builder);
  ASSERT_TRUE(run.app().create_window({.label = "a"}));
  ASSERT_TRUE(run.app().create_window({.label = "b"}));
  ASSERT_TRUE(run.shell.user_closes("a"));
  ASSERT_TRUE(run.shell.user_closes("b"));
  auto outcome = run.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
  ASSERT_EQ(run.shell.closed_windows().size(), 2u);
}

// Restart is just a flag in the outcome; the second start is left to whoever called `run`.
TEST(ShellRun, RestartEndsTheRunAndAsksForAnotherStart) {
  Builder builder = everything();
  Running run(builder);
  ASSERT_TRUE(run.app().restart());
  auto outcome = run.join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->restart);
}

// Installs its own failing setup and so calls `run` on the test's thread. The callback still
// receives an exit event, with code 1, although the run itself returns an error.
TEST(ShellRun, SetupErrorStopsStartUp) {
  Builder builder = everything();
  std::promise<int> exit_code;
  builder.on_run_event([&](App&, RunEvent& e) {
    if (auto* x = std::get_if<run_event::Exit>(&e)) exit_code.set_value(x->code);
  });
  HeadlessShell shell;
  builder.setup([](App&) -> std::expected<void, std::string> { return std::unexpected("the tray icon is missing"); });
  // The setup's message comes back with a prefix, so callers see which stage failed as well as
  // why.
  auto outcome = builder.run(shell);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Failed to setup app: the tray icon is missing");
  EXPECT_EQ(exit_code.get_future().get(), 1);
}

// `plugin` returns the builder for chaining, so it has no way to report the repeat; the error
// appears when the builder is run.
TEST(ShellRun, DuplicatePluginIsRefused) {
  Builder builder("dev.tavric.test");
  builder.plugin(Plugin::dialogs).plugin(Plugin::clipboard).plugin(Plugin::dialogs);
  HeadlessShell shell;
  auto outcome = builder.run(shell);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The dialogs plug-in is registered twice.");
}

TEST(ShellRun, RunOnMainRunsLaterOnTheLoopThread) {
  Builder builder = everything();
  Running run(builder);
  std::promise<bool> on_main;
  // The task refers to locals by reference, which holds because the `get()` below keeps this
  // function from returning before the task has run.
  ASSERT_TRUE(run.app().run_on_main([&] { on_main.set_value(run.app().on_main_thread()); }));
  EXPECT_TRUE(on_main.get_future().get());
}

TEST(ShellWindows, WindowsAreRecordedAndEventsReachOnlyTheirWindow) {
  Builder builder = everything();
  Running run(builder);
  App& app = run.app();
  ASSERT_TRUE(app.create_window({.label = "host", .page = "host", .title = "Tavric", .width = 420, .height = 640}));
  ASSERT_TRUE(app.create_window({.label = "update", .page = "update", .title = "Update", .resizable = false}));
  EXPECT_EQ(app.create_window({.label = "host"}).error().message, "A window labelled host already exists.");
  EXPECT_EQ(app.create_window({}).error().message, "A window needs a label.");
  // Sends to the two windows in turn, so a shared or misdirected event list would show in the
  // checks at the end. The two events for "host" also test that order is kept.
  ASSERT_TRUE(app.emit("host", "host-ui-page", R"({"page":"status"})"));
  ASSERT_TRUE(app.emit("update", "update-progress", R"({"done":10})"));
  ASSERT_TRUE(app.emit("host", "host-ui-page", R"({"page":"access"})"));
  ASSERT_TRUE(app.unminimize_window("host"));
  ASSERT_TRUE(app.request_attention("host"));
  ASSERT_TRUE(app.show_window("host"));
  // The payload is valid JSON, so the error has to come from the window lookup.
  EXPECT_EQ(app.emit("nobody", "x", "{}").error().message, "No window is labelled nobody.");
  // The text starts with a complete object, but the check needs the whole payload to be a single
  // JSON value, so what follows the object makes it fail.
  EXPECT_EQ(app.emit("host", "x", "{\"a\":1});alert(1);({").error().message, "The payload of event x is not JSON.");
  EXPECT_EQ(app.close_window("nobody").error().message, "No window is labelled nobody.");
  EXPECT_EQ(app.window_count(), 2u);
  EXPECT_TRUE(app.has_window("update"));
  EXPECT_FALSE(app.has_window("nobody"));

  auto host = run.shell.window("host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->spec.width, 420);
  EXPECT_EQ(host->unminimized, 1);
  EXPECT_EQ(host->attention_requests, 1);
  using Event = std::pair<std::string, std::string>;
  EXPECT_THAT(host->events, ElementsAre(Event{"host-ui-page", R"({"page":"status"})"},
                                        Event{"host-ui-page", R"({"page":"access"})"}));
  EXPECT_THAT(run.shell.window("update")->events, ElementsAre(Event{"update-progress", R"({"done":10})"}));
  EXPECT_THAT(run.shell.window_labels(), ElementsAre("host", "update"));
}

TEST(ShellDialogs, WorkerThreadsGetTheScriptedAnswers) {
  Builder builder = everything();
  Running run(builder);
  App& app = run.app();
  // Scripted answers are used up in order: the first "Quit?" gets false, the second true. File
  // answers form their own queue, where an empty one means that nothing was chosen.
  run.shell.answer_message(false);
  run.shell.answer_message(true);
  run.shell.answer_file("/home/user/report.txt");
  run.shell.answer_file(std::nullopt);

  const MessageDialog quit{DialogKind::warning, "Quit?", "Viewers are connected.", "Quit"};
  // Comparing the result with a bool also fails if it holds an error, so no separate check is
  // needed.
  EXPECT_EQ(app.message(quit), false);
  EXPECT_EQ(app.message(quit), true);
  EXPECT_EQ(app.message({DialogKind::info, "Done", "Saved.", "OK"}), true);  // nothing scripted: only "OK"
  EXPECT_EQ(app.pick_file({"Choose a file"}).value(), std::optional<std::string>("/home/user/report.txt"));
  // An empty choice is a success holding an empty optional; `value()` would throw if the call had
  // failed.
  EXPECT_EQ(app.pick_file({"Choose a file"}).value(), std::optional<std::string>());
  // Both scripted answers are gone by now. This dialog offers more than "OK", so the shell reports
  // an error instead of making up a reply.
  auto unanswered = app.message(quit);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message, "No answer is scripted for the dialog \"Quit?\".");
  // Two answered questions, the notice and the unanswered question make four: a dialog is recorded
  // even when no answer is found for it.
  EXPECT_EQ(run.shell.messages().size(), 4u);
  EXPECT_EQ(run.shell.file_dialogs().size(), 2u);

  // From the loop's own thread the wait could never end: refused instead.
  std::promise<std::expected<bool, ShellError>> from_main;
  ASSERT_TRUE(app.run_on_main([&] { from_main.set_value(app.message(quit)); }));
  auto refused = from_main.get_future().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Dialogs are shown from worker threads only; the event loop's own thread would wait on itself.");
}

// The owner answers a question once it is open, as a person would.
struct Answering {
  std::string label;
  // Unset leaves the tick box as the dialog shows it, which the cases below expect to be ticked.
  std::optional<bool> option;
};

TEST(ShellDialogs, QuestionsAreAnsweredOnlyWhileOpen) {
  const ChoiceDialog asked{"Remote access", "ada wants to view.", {"No", "Allow once", "Always allow"}, "Link it"};
  struct Case {
    const char* name;
    std::optional<Answering> answer;  // unset: nobody answers
    std::optional<ChoiceAnswer> want;
  };
  // The number in `want` is the index into `asked.choices`: "No" is 0 and "Always allow" is 2. The
  // bool is the final state of the box.
  const Case cases[] = {
      {"picked, box left ticked", Answering{"Always allow", std::nullopt}, ChoiceAnswer{2, true}},
      {"picked, box cleared", Answering{"Always allow", false}, ChoiceAnswer{2, false}},
      {"declined", Answering{"No", std::nullopt}, ChoiceAnswer{0, true}},
      {"nobody answers in time", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder builder = everything();
    Running run(builder);
    // Starts as true so that the later `EXPECT_FALSE` fails if the question handler never ran at
    // all.
    std::atomic<bool> unknown_label_taken{true};
    run.shell.on_question([&, c](const headless::ChoiceRecord& q) {
      EXPECT_EQ(q.dialog.choices, asked.choices);
      unknown_label_taken = run.shell.answer_choice("Maybe");
      if (c.answer) EXPECT_TRUE(run.shell.answer_choice(c.answer->label, c.answer->option));
    });
    // Five minutes is an upper bound that an answered case should not come near; zero makes the
    // unanswered case time out without slowing the test.
    auto got = run.app().ask(asked, c.answer ? std::chrono::minutes(5) : std::chrono::milliseconds(0));
    ASSERT_TRUE(got) << got.error().message;
    // For the unanswered case `ask` succeeds with an empty optional, which equals the unset
    // `want`.
    EXPECT_EQ(*got, c.want);
    EXPECT_FALSE(unknown_label_taken);
    // Answered or withdrawn, the question is gone: a late answer finds nothing.
    EXPECT_TRUE(run.shell.open_choices().empty());
    EXPECT_FALSE(run.shell.answer_choice("Always allow"));
  }
}

// The five-minute wait must be cut short by the end of the loop, not by the clock. Running out of
// time would give an empty success, so an error here tells the two apart.
TEST(ShellDialogs, AQuestionOpenWhenTheLoopEndsIsAnError) {
  Builder builder = everything();
  Running run(builder);
  App& app = run.app();
  run.shell.on_question([&](const headless::ChoiceRecord&) { (void)app.exit(0); });
  auto got = app.ask({"Remote viewers", "Nobody is approved.", {"Close"}, std::nullopt}, std::chrono::minutes(5));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The shell's event loop has ended.");
  // The loop is already gone, yet the message is about the answers: an empty choice list is
  // refused before the loop is asked for anything.
  EXPECT_EQ(app.ask({"Empty", "No answers.", {}, std::nullopt}, std::chrono::minutes(5)).error().message,
            "A question needs at least one answer to choose.");
}

TEST(ShellFacilities, EachNeedsItsPluginAndIsRecorded) {
  {
    // The inner block ends this run before the next builder starts. No plug-ins are registered, so
    // each call below must stop at its own plug-in check.
    Builder bare("dev.tavric.bare");
    Running run(bare);
    App& app = run.app();
    const struct {
      std::expected<void, ShellError> result;
      const char* error;
    } cases[] = {
        {app.write_clipboard("x"), "The clipboard-manager plug-in is not registered."},
        {app.open_url("https://example.com/"), "The opener plug-in is not registered."},
        {app.reveal("/tmp/a"), "The opener plug-in is not registered."},
        {app.notify({"t", "b"}), "The notification plug-in is not registered."},
    };
    for (const auto& c : cases) {
      ASSERT_FALSE(c.result) << c.error;
      EXPECT_EQ(c.result.error().message, c.error);
    }
    EXPECT_EQ(app.message({}).error().message, "The dialogs plug-in is not registered.");
  }
  Builder builder = everything();
  Running run(builder);
  App& app = run.app();
  ASSERT_TRUE(app.write_clipboard("copied"));
  ASSERT_TRUE(app.open_url("x-apple.systempreferences:com.apple.preference.security"));
  ASSERT_TRUE(app.reveal("/home/user/Downloads/a.txt"));
  ASSERT_TRUE(app.notify({"Tavric Desktop", "A viewer connected."}));
  EXPECT_THAT(run.shell.clipboard(), ElementsAre("copied"));
  EXPECT_THAT(run.shell.opened_urls(), ElementsAre("x-apple.systempreferences:com.apple.preference.security"));
  EXPECT_THAT(run.shell.revealed(), ElementsAre("/home/user/Downloads/a.txt"));
  // Asserted, not just expected, because the next line reads element 0.
  ASSERT_EQ(run.shell.notifications().size(), 1u);
  EXPECT_EQ(run.shell.notifications()[0].body, "A viewer connected.");
}

TEST(ShellPages, ScriptsAndPluginsKeepTheirOrder) {
  Builder builder = everything();
  builder.script("window.__core = {};").script("window.__clipboard = {};").script("window.__dialog = {};");
  Running run(builder);
  // The plug-ins' page APIs come first, then the program's scripts.
  std::vector<std::string> want = plugin_page_scripts(run.shell.plugins());
  // Six plug-ins are registered but five scripts come back, since single-instance has no page API.
  // With the three added below the page should get eight.
  ASSERT_EQ(want.size(), 5u);
  want.insert(want.end(), {"window.__core = {};", "window.__clipboard = {};", "window.__dialog = {};"});
  EXPECT_EQ(run.shell.scripts(), want);
  EXPECT_THAT(run.shell.plugins(), ElementsAre(Plugin::single_instance, Plugin::dialogs, Plugin::clipboard,
                                               Plugin::opener, Plugin::notifications, Plugin::updater));
}

// Five plug-ins go in with the updater first, and four scripts come out with the updater last: the
// order is fixed by the shell, not by registration, and single-instance adds none.
TEST(ShellPages, PluginPageApisInTheShellsOrderOnlyForRegisteredPlugins) {
  // Registered in another order, and without the opener.
  const auto scripts = plugin_page_scripts(
      {Plugin::updater, Plugin::notifications, Plugin::single_instance, Plugin::clipboard, Plugin::dialogs});
  // Must stop the test on failure, because the loop below uses the same index for `commands`,
  // which has four entries.
  ASSERT_EQ(scripts.size(), 4u);
  const std::vector<std::string> commands{"'plugin:clipboard-manager|'", "'plugin:dialogs|'", "'plugin:notification|'",
                                          "'plugin:updater|'"};
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_NE(scripts[i].find(commands[i]), std::string::npos) << scripts[i];
    // Each attaches itself only to the core page API, and only once.
    EXPECT_NE(scripts[i].find("if (!core || !core.plugins"), std::string::npos) << scripts[i];
  }
  EXPECT_TRUE(plugin_page_scripts({Plugin::single_instance}).empty());
}

TEST(ShellWindows, AWindowWithoutAnIconGetsTheDefaultOne) {
  // A whole icon has four bytes for each pixel: 2 x 2 x 4 = 16 here, and 1 x 1 x 4 = 4 for `own`.
  // The different fill bytes tell the two icons apart in the checks.
  const WindowIcon fallback{.width = 2, .height = 2, .rgba = std::vector<std::byte>(16, std::byte{0x7f})};
  const WindowIcon own{.width = 1, .height = 1, .rgba = std::vector<std::byte>(4, std::byte{0x01})};
  Builder builder = everything();
  builder.default_window_icon(fallback);
  Running run(builder);
  App& app = run.app();
  ASSERT_TRUE(app.create_window({.label = "host", .page = "host"}));
  ASSERT_TRUE(app.create_window({.label = "update", .page = "update", .icon = own}));
  EXPECT_EQ(
      app.create_window({.label = "torn", .icon = WindowIcon{.width = 2, .height = 2, .rgba = {}}}).error().message,
      "The icon of window torn is not whole.");
  EXPECT_EQ(run.shell.window("host")->spec.icon, fallback);
  EXPECT_EQ(run.shell.window("update")->spec.icon, own);
  // The size check comes before the back-end is asked, so the refused window leaves no record.
  EXPECT_FALSE(run.shell.window("torn"));
}

TEST(ShellWindows, WithoutADefaultIconAWindowHasNone) {
  Builder builder = everything();
  Running run(builder);
  ASSERT_TRUE(run.app().create_window({.label = "host", .page = "host"}));
  // No icon in the spec and no default: the field stays unset instead of holding an empty icon.
  EXPECT_FALSE(run.shell.window("host")->spec.icon);
}

TEST(ShellRun, ADefaultIconThatIsNotWholeIsRefused) {
  // The first icon has 15 bytes where 2 x 2 x 4 = 16 are needed. In the second, zero pixels do
  // match zero bytes, so it shows that an empty size is refused in its own right.
  for (const WindowIcon& icon : {WindowIcon{.width = 2, .height = 2, .rgba = std::vector<std::byte>(15)},
                                 WindowIcon{.width = 0, .height = 0, .rgba = {}}}) {
    HeadlessShell shell;
    Builder builder("dev.tavric.icon");
    builder.default_window_icon(icon);
    auto outcome = builder.run(shell);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "The default window icon's pixels do not match its size.");
  }
}

TEST(ShellInstance, SecondLaunchHandsItsArgvToTheRunningInstance) {
  Builder first = everything("dev.tavric.single");
  std::promise<std::tuple<std::vector<std::string>, std::string, bool>> handed;
  first.on_second_instance([&](App& app, std::vector<std::string> argv, std::string cwd) {
    handed.set_value({std::move(argv), std::move(cwd), app.on_main_thread()});
  });
  // Held by pointer so that the first instance can be destroyed halfway through the test, before
  // the third is started.
  auto run = std::make_unique<Running>(first, std::vector<std::string>{"tavric-app"}, "/");

  Builder second = everything("dev.tavric.single");
  bool second_set_up = false;
  second.setup([&](App&) -> std::expected<void, std::string> {
    second_set_up = true;
    return {};
  });
  HeadlessShell other;
  // Returns on the test's thread without starting a loop, because the first instance holds the
  // same id. A hand-over counts as success with code 0, and the setup above must stay unused.
  auto outcome = second.run(other, {"tavric-app", "--supervised"}, "/home/user");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->handed_over);
  EXPECT_EQ(outcome->code, 0);
  EXPECT_FALSE(second_set_up);
  // The callback runs on another thread, so the test waits for the promise instead of reading
  // shared variables.
  auto [argv, cwd, on_main] = handed.get_future().get();
  EXPECT_THAT(argv, ElementsAre("tavric-app", "--supervised"));
  EXPECT_EQ(cwd, "/home/user");
  EXPECT_FALSE(on_main);  // the guard's own thread, not the loop's

  // With the first gone, a launch runs alone.
  ASSERT_TRUE(run->app().exit(0));
  ASSERT_TRUE(run->join());
  // The first instance must be gone before the third starts. Otherwise the third would hand its
  // launch over, skip its setup, and leave the `Running` constructor without the `App` it waits
  // for.
  run.reset();
  Builder third = everything("dev.tavric.single");
  Running alone(third);
  EXPECT_TRUE(alone.shell.running());
}

// The program's side of the bridge for these tests: "ping" answers on the
// loop, "later" from a worker thread, "lost" drops its reply, "throws" throws.
Builder bridged(std::atomic<int>& handled) {
  // `handled` is borrowed and must outlive the run. It is raised before the name is looked at, so
  // calls that throw or go unanswered count as well, while calls stopped by the permission hook do
  // not.
  Builder b = everything();
  b.permission_hook([](const Invocation& call) -> std::expected<void, std::string> {
    if (call.origin != "tavric://localhost") return std::unexpected("Command " + call.name + " not allowed by ACL");
    return {};
  });
  b.invoke_handler([&handled](Invocation call) {
    ++handled;
    if (call.name == "ping") {
      // Reports the length of the arguments, so a test can tell that they arrived: "{}" has two
      // characters and gives {"pong":2}.
      call.reply.resolve(R"({"pong":)" + std::to_string(call.args_json.size()) + "}");
    } else if (call.name == "later") {
      // Dropping the handle detaches the thread; the reply travels with it.
      runtime::spawn_thread("reply-later", [reply = std::move(call.reply)]() mutable { reply.resolve("\"late\""); });
    } else if (call.name == "throws") {
      throw std::runtime_error("handler fault");
    } else if (call.name != "lost") {
      // "lost" skips this branch too, so its reply is destroyed unanswered when the handler
      // returns.
      call.reply.reject("Command " + call.name + " not found");
    }
  });
  return b;
}

// "lost" and "throws" expect the same text: in both the reply is dropped unanswered, once by
// returning and once by the exception leaving the handler. The caller's future is still fulfilled.
TEST(ShellBridge, EachCallIsAnsweredOnceAndTheHookRunsFirst) {
  std::atomic<int> handled = 0;
  Builder builder = bridged(handled);
  Running run(builder);
  const std::string own = "tavric://localhost";
  const struct {
    const char* name;
    std::string origin;
    Answer answer;
  } cases[] = {
      {"ping", own, {true, R"({"pong":2})"}},
      {"later", own, {true, "\"late\""}},
      {"lost", own, {false, "Command lost returned no reply."}},
      {"throws", own, {false, "Command throws returned no reply."}},
      {"unknown", own, {false, "Command unknown not found"}},
      {"ping", "https://evil.example", {false, "Command ping not allowed by ACL"}},
  };
  for (const auto& c : cases) {
    const Answer got = run.shell.invoke("host", c.name, "{}", c.origin).get();
    EXPECT_EQ(got.ok, c.answer.ok) << c.name << " from " << c.origin;
    EXPECT_EQ(got.body, c.answer.body) << c.name << " from " << c.origin;
  }
  // Six calls are made and one is refused by the hook, which leaves five.
  EXPECT_EQ(handled.load(), 5);  // the refused call never reached the handler
}

// The shell itself gives this answer, in the same words that the handler in `bridged` uses for a
// name it does not know.
TEST(ShellBridge, WithoutAHandlerEveryCallIsNotFound) {
  Builder builder = everything();
  Running run(builder);
  const Answer got = run.shell.invoke("host", "ping", "{}", "tavric://localhost").get();
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.body, "Command ping not found");
}

// A program that sets no hook still never runs a call whose page the shell
// cannot name.
TEST(ShellBridge, WithoutAHookACallOfUnknownOriginIsRefused) {
  std::atomic<int> handled = 0;
  Builder builder = everything();
  builder.invoke_handler([&handled](Invocation call) {
    ++handled;
    call.reply.resolve("null");
  });
  Running run(builder);
  const Answer foreign = run.shell.invoke("host", "ping", "{}", kUnknownOrigin).get();
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.body, "Command ping not allowed by ACL");
  EXPECT_TRUE(run.shell.invoke("host", "ping", "{}", "tavric://localhost").get().ok);
  // Only the call with a named origin was counted, so the refusal came before the handler ran.
  EXPECT_EQ(handled.load(), 1);
}

TEST(ShellBridge, ReplyAnswersOnlyOnce) {
  // Incremented by the reply's callback on this same thread, so a plain int is enough. The inner
  // scope destroys the reply before the count is checked.
  int answers = 0;
  {
    Reply reply("ping", [&](bool, const std::string&) { ++answers; });
    EXPECT_TRUE(reply.resolve("1"));
    EXPECT_FALSE(reply.resolve("2"));
    EXPECT_FALSE(reply.reject("no"));
    EXPECT_TRUE(reply.answered());
  }
  EXPECT_EQ(answers, 1);  // and not again when dropped
}

TEST(ShellBridge, ManyAndLargeCallsAreEachAnsweredWithoutStallingTheLoop) {
  std::atomic<int> handled = 0;
  Builder builder = bridged(handled);
  Running run(builder);
  std::vector<std::future<Answer>> answers;
  answers.reserve(10'001);
  // The futures are kept and read later, so the calls pile up in the queue instead of being
  // answered one at a time.
  for (int i = 0; i < 10'000; ++i) answers.push_back(run.shell.invoke("host", "ping", "{}", "tavric://localhost"));
  // 1 << 20 is 1,048,576 characters. The text is not JSON, which does not matter here because
  // "ping" only measures its length.
  const std::string mib(1u << 20, 'x');
  answers.push_back(run.shell.invoke("host", "ping", mib, "tavric://localhost"));
  // The loop still serves a window call queued behind them all.
  ASSERT_TRUE(run.app().create_window({.label = "after"}));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Each future is read once, and a call left unanswered would hold the test here.
    const Answer a = answers[i].get();
    ASSERT_TRUE(a.ok) << i << ": " << a.body;
  }
  EXPECT_EQ(answers.size(), 10'001u);
  EXPECT_EQ(handled.load(), 10'001);
}

TEST(ShellBridge, CallQueuedWhenTheLoopEndsIsStillAnswered) {
  std::atomic<int> handled = 0;
  Builder builder = bridged(handled);
  Running run(builder);
  std::promise<void> gate;
  auto opened = gate.get_future();
  App app = run.app();
  // Hold the loop, queue a call behind the hold, then end the loop from it.
  ASSERT_TRUE(app.run_on_main([&opened, app] {
    // Keeps the loop's thread inside this task until the gate opens, so the call made below cannot
    // be served before `exit` has been requested.
    opened.wait();
    (void)app.exit(0);
  }));
  auto queued = run.shell.invoke("host", "ping", "{}", "tavric://localhost");
  // The order matters: the call is queued first and the gate opened second. The other way round,
  // the loop might end before the call was queued, and the answer would be the one checked for
  // `late`.
  gate.set_value();
  const Answer a = queued.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "Command ping returned no reply.");
  // The caller got an answer although the handler never ran: the queued call was dropped and its
  // reply reported that.
  EXPECT_EQ(handled.load(), 0);
  ASSERT_TRUE(run.join());
  // Made after the loop has ended, so it is refused on entry with a different message from the
  // call that was dropped in the queue.
  const Answer late = run.shell.invoke("host", "ping", "{}", "tavric://localhost").get();
  EXPECT_EQ(late.body, "The shell's event loop has ended.");
}

TEST(ShellPages, LoadServesThePageTable) {
  Builder builder = everything();
  PageTable pages;
  // The table takes content already compressed with Brotli, while `load` is expected to return the
  // plain text.
  pages.add("index.html", "text/html", compressed("hello"));
  builder.pages(std::move(pages));
  Running run(builder);
  // No page has this name, so the result also shows that an unknown path is answered with
  // index.html.
  auto page = run.shell.load("/anything");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->first, "text/html");
  EXPECT_EQ(page->second, "hello");
}

}  // namespace
}  // namespace platform::shell

// The set-up hook on the shell without a display: a menu-bar program with
// its tray, the host engine handed its configuration or the reason it cannot
// start kept for the tray; and the platform services without a shell.
#include "tavric-app/shell/setup.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/env.h"
#include "platform/mac/localauthentication/localauthentication.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/thread.h"
#include "platform/shell/builder.h"
#include "platform/shell/headless/headless.h"
#include "tavric-app/desktop/autostart.h"
#include "tavric-app/engine/serve_error.h"
#include "tavric-app/shell/host_actions.h"
#include "tavric-app/shell/host_jobs.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/host_ui.h"
#include "tavric-app/shell/live_shell_testing.h"
#include "tavric-app/shell/menu_workers.h"
#include "tavric-app/shell/platform.h"
#include "tavric-app/shell/shell_context.h"

namespace tavric_app::shell {
namespace {

namespace ps = ::platform::shell;
namespace rt = ::platform::runtime;
using ps::MenuItem;

std::vector<std::string> ids(const std::vector<MenuItem>& menu) {
  std::vector<std::string> out;
  out.reserve(menu.size());
  for (const auto& item : menu) out.push_back(item.separator ? "|" : item.id);
  return out;
}

// Runs the set-up hook on a headless shell and stops the loop once it has.
class ShellRun {
 public:
  explicit ShellRun(ShellHooks hooks) : hooks_(std::move(hooks)) {}

  std::expected<ps::RunOutcome, ps::ShellError> run() {
    ps::Builder builder{std::string(kBundleId)};
    builder.plugin(ps::Plugin::single_instance)
        .plugin(ps::Plugin::dialogs)
        .plugin(ps::Plugin::clipboard)
        .plugin(ps::Plugin::opener)
        .plugin(ps::Plugin::notifications)
        .plugin(ps::Plugin::updater)
        .pages(make_shell_context().pages)
        .setup([this](ps::App& app) {
          auto r = setup_shell(app, hooks_);
          tray_ = shell_.tray(std::string(kTrayId));
          // After what the hook posted to the loop has run.
          (void)app.run_on_main([this, app] {
            host_window_ = shell_.window(std::string(host_ui::kLabel));
            (void)app.exit(7);
          });
          return r;
        })
        .on_run_event(on_run_event);
    return builder.run(shell_);
  }

  std::optional<ps::headless::TrayRecord> tray_;
  std::optional<ps::headless::WindowRecord> host_window_;
  ps::headless::HeadlessShell shell_;

 private:
  ShellHooks hooks_;
};

struct Recorded {
  std::vector<HostHandOver> started;
  int sleep_applied = 0;
  int login_agent = 0;
  // The start-up steps after the host, in the order the hook took them.
  std::vector<std::string> steps;
};

ShellHooks hooks_for(Recorded& rec, std::expected<HostMode, std::string> mode) {
  return ShellHooks{
      .listener_config =
          [] {
            tavric_host::ServerConfig c;
            c.port = 9443;
            return c;
          },
      .login_agent = [&rec] { ++rec.login_agent; },
      .select_mode = [mode] { return mode; },
      .start_host_engine =
          [&rec](HostHandOver h) {
            rec.started.push_back(h);
            rec.steps.emplace_back("host");
          },
      .apply_sleep_setting =
          [&rec] {
            ++rec.sleep_applied;
            rec.steps.emplace_back("sleep setting");
          },
      .start_tray_refresh = [&rec](const ps::App&) { rec.steps.emplace_back("tray refresh"); },
      .start_updater =
          [&rec](const ps::App& app) {
            // The tray is up by now: a prompt's dialogs and windows have their program.
            rec.steps.emplace_back(app.has_tray(std::string(kTrayId)) ? "updater, tray up" : "updater, no tray");
          },
  };
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_serve_error(std::nullopt);
    host_ui::testing::reset_page();
  }
  void TearDown() override { set_serve_error(std::nullopt); }
};

std::vector<std::pair<std::string, std::string>> overview_event() { return {{"host-ui-page", "\"overview\""}}; }

TEST_F(SetupTest, AMenuBarProgramWithItsTrayAndTheHostStarted) {
  ::platform::env::ScopedVar debug("TAVRIC_DEBUG", std::nullopt);
  Recorded rec;
  ShellRun run(hooks_for(rec, HostMode::actor));
  auto outcome = run.run();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->code, 7);
  EXPECT_EQ(platform::mac::activation_policy(), platform::mac::ActivationPolicy::accessory) << "no Dock icon";
  ASSERT_TRUE(run.tray_.has_value());
  EXPECT_TRUE(run.tray_->icon_is_template);
  EXPECT_EQ(run.tray_->tooltip, "Tavric Desktop");
  EXPECT_FALSE(run.tray_->icon_png.empty());
  const std::vector<MenuItem> want{
      MenuItem::item("overview", "Open Tavric Desktop\u2026"),
      MenuItem::item("access", "Access\u2026"),
      MenuItem::separator_item("sep-pages"),
      MenuItem::item("copy", "Copy access link", false),
      MenuItem::item("send-file", "Send a file\u2026", false),
      MenuItem::item("stop-extra", "Stop extra screens", false),
      MenuItem::item("toggle-run", "Pause access", false),
      MenuItem::separator_item("sep-actions"),
      MenuItem::item("settings", "Settings\u2026"),
      MenuItem::item("viewers", "Remote viewers\u2026"),
      MenuItem::item("quit", "Quit Tavric Desktop"),
  };
  EXPECT_EQ(run.tray_->menu, want);
  ASSERT_EQ(rec.started.size(), 1U);
  EXPECT_EQ(rec.started[0].port, 9443);
  EXPECT_EQ(rec.started[0].config.port, 9443);
  EXPECT_EQ(rec.started[0].mode, HostMode::actor);
  EXPECT_EQ(rec.sleep_applied, 1);
  EXPECT_EQ(rec.login_agent, 1);
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"host", "sleep setting", "tray refresh", "updater, tray up"}))
      << "the updater starts once, after the tray";
  EXPECT_EQ(serve_error(), std::nullopt);
  EXPECT_EQ(help_item(), MenuItem::item("help", "Get help\u2026"));
}

TEST_F(SetupTest, TheConsentTestItemOnlyForTheDebugSwitchExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool present;
  };
  const Case cases[] = {{"1", true}, {"true", false}, {"", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    ::platform::env::ScopedVar debug("TAVRIC_DEBUG", c.value);
    Recorded rec;
    ShellRun run(hooks_for(rec, HostMode::actor));
    ASSERT_TRUE(run.run());
    ASSERT_TRUE(run.tray_.has_value());
    std::vector<std::string> want{"overview",   "access",     "|", "copy",     "send-file",
                                  "stop-extra", "toggle-run", "|", "settings", "viewers"};
    if (c.present) want.emplace_back("test-consent");
    want.emplace_back("quit");
    EXPECT_EQ(ids(run.tray_->menu), want) << c.value.value_or("(unset)");
  }
}

TEST_F(SetupTest, AModeErrorIsKeptForTheTrayAndNoHostStarts) {
  Recorded rec;
  const std::string text = "TAVRIC_HOST_CONTROL_MODE must be unset, \"reference\" or \"actor\" (got \"none\")";
  ShellRun run(hooks_for(rec, std::unexpected(text)));
  ASSERT_TRUE(run.run());
  EXPECT_TRUE(rec.started.empty());
  EXPECT_EQ(serve_error(), text);
  ASSERT_TRUE(run.tray_.has_value()) << "the tray is built all the same";
  EXPECT_EQ(rec.sleep_applied, 1);
}

TEST_F(SetupTest, AMissingPermissionBringsUpTheHostWindowOnTheOverview) {
  struct Case {
    std::string_view name;
    int prompts;         // times the system is asked
    bool screen;         // granted before the system is asked
    bool prompt_grants;  // the system's prompt grants it
    bool accessibility;
    bool window;  // the host window opens
  };
  const Case cases[] = {
      {"both granted", 0, true, false, true, false},
      {"screen granted by the prompt", 1, false, true, true, false},
      {"screen still missing", 1, false, false, true, true},
      {"accessibility missing alone", 0, true, false, false, true},
      {"both missing", 1, false, true, false, true},
  };
  for (const auto& c : cases) {
    Recorded rec;
    ShellHooks hooks = hooks_for(rec, HostMode::actor);
    bool screen = c.screen;
    int prompts = 0;
    hooks.has_screen_recording = [&screen] { return screen; };
    hooks.ensure_screen_recording = [&] {
      ++prompts;
      screen = screen || c.prompt_grants;
      return screen;
    };
    hooks.has_accessibility = [&c] { return c.accessibility; };
    ShellRun run(std::move(hooks));
    ASSERT_TRUE(run.run()) << c.name;
    EXPECT_EQ(prompts, c.prompts) << c.name;
    ASSERT_TRUE(run.tray_.has_value()) << c.name;
    ASSERT_EQ(run.host_window_.has_value(), c.window) << c.name;
    if (!c.window) {
      EXPECT_EQ(platform::mac::activation_policy(), platform::mac::ActivationPolicy::accessory) << c.name;
      continue;
    }
    EXPECT_EQ(run.host_window_->spec.page, "host.html") << c.name;
    EXPECT_EQ(run.host_window_->spec.title, "Tavric Desktop") << c.name;
    EXPECT_EQ(run.host_window_->spec.width, 885) << c.name;
    EXPECT_EQ(run.host_window_->spec.height, 630) << c.name;
    EXPECT_TRUE(run.host_window_->visible) << c.name;
    EXPECT_EQ(run.host_window_->events, overview_event()) << c.name;
    EXPECT_EQ(platform::mac::activation_policy(), platform::mac::ActivationPolicy::regular) << c.name;
    EXPECT_EQ(host_ui::page(), "overview") << c.name;
  }
}

// A later launch, as the single-instance guard hands it over.
TEST_F(SetupTest, ALaterLaunchBringsTheHostWindowForwardOrEndsAnUnsupervisedInstance) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> this_launch;
    std::vector<std::vector<std::string>> later;  // one entry per later launch
    int code;                                     // the run's end: 0 for the hand-over's exit, 7 otherwise
    int window_events;                            // pages shown in the host window; -1: no window
  };
  const Case cases[] = {
      {"plain", {"tavric-app"}, {{"tavric-app"}}, 7, 1},
      {"plain twice, one window", {"tavric-app"}, {{"tavric-app"}, {"tavric-app", "--build-info"}}, 7, 2},
      {"supervised ends a plain instance", {"tavric-app"}, {{"tavric-app", "--supervised"}}, 0, -1},
      {"supervised in a supervised one", {"tavric-app", "--supervised"}, {{"tavric-app", "--supervised"}}, 7, 1},
  };
  for (const auto& c : cases) {
    autostart::record_launch(c.this_launch);
    ps::headless::HeadlessShell shell;
    ps::Builder builder("dev.tavric.second-launch");
    std::optional<ps::headless::WindowRecord> window;
    builder.on_run_event(on_run_event).setup([&](ps::App& app) -> std::expected<void, std::string> {
      for (const auto& argv : c.later) on_second_launch(app, argv);
      (void)app.run_on_main([&, app] {
        window = shell.window(std::string(host_ui::kLabel));
        (void)app.exit(7);
      });
      return {};
    });
    auto outcome = builder.run(shell);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->code, c.code) << c.name;
    if (c.window_events < 0) {
      EXPECT_FALSE(window.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(window.has_value()) << c.name;
    EXPECT_EQ(window->events.size(), static_cast<std::size_t>(c.window_events)) << c.name;
    EXPECT_EQ(window->events.front(), overview_event().front()) << c.name;
    EXPECT_EQ(window->unminimized, c.window_events) << c.name << ": brought forward each time";
    EXPECT_EQ(window->attention_requests, c.window_events) << c.name;
  }
  autostart::record_launch(std::vector<std::string_view>{"tavric-app"});
}

// The tray's quit on its worker thread: the run ends with 0 when it quit,
// with 7 (the test's own end) when it did not.
TEST_F(SetupTest, QuitAsksWhenViewersAreConnectedAndStopsTheLoginAgentFirst) {
  struct Case {
    std::uint64_t sessions;
    std::string_view name;
    std::vector<std::string> dialogs;
    std::optional<std::string> stop_error;
    int stops;        // login-agent stops asked for
    bool app_stored;  // the application handle was stored
    bool quits;
    std::optional<bool> answer;  // the owner's answer to the confirmation
  };
  const std::string one = "1 viewer is connected. Quitting Tavric Desktop will disconnect it. Quit anyway?";
  const std::string three = "3 viewers are connected. Quitting Tavric Desktop will disconnect them. Quit anyway?";
  const Case cases[] = {
      {.sessions = 0,
       .name = "nobody connected",
       .dialogs = {},
       .stop_error = {},
       .stops = 1,
       .app_stored = true,
       .quits = true,
       .answer = {}},
      {.sessions = 1,
       .name = "one viewer, confirmed",
       .dialogs = {one},
       .stop_error = {},
       .stops = 1,
       .app_stored = true,
       .quits = true,
       .answer = true},
      {.sessions = 3,
       .name = "three viewers, declined",
       .dialogs = {three},
       .stop_error = {},
       .stops = 0,
       .app_stored = true,
       .quits = false,
       .answer = false},
      {.sessions = 3,
       .name = "viewers and nobody to ask",
       .dialogs = {},
       .stop_error = {},
       .stops = 0,
       .app_stored = false,
       .quits = false,
       .answer = {}},
      {.sessions = 0,
       .name = "the login agent cannot be stopped",
       .dialogs = {"Couldn't stop the login agent. launchctl bootout failed: exit status 5"},
       .stop_error = "launchctl bootout failed: exit status 5",
       .stops = 1,
       .app_stored = true,
       .quits = false,
       .answer = {}},
  };
  for (const auto& c : cases) {
    ps::headless::HeadlessShell shell;
    if (c.answer) shell.answer_message(*c.answer);
    int stops = 0;
    const QuitSteps steps{.active_sessions = [&c] { return c.sessions; },
                          .stop_login_agent = [&]() -> std::expected<void, std::string> {
                            ++stops;
                            if (c.stop_error) return std::unexpected(*c.stop_error);
                            return {};
                          }};
    std::optional<std::thread> worker;
    std::optional<bool> quitted;
    ps::Builder builder("dev.tavric.quit");
    builder.plugin(ps::Plugin::dialogs)
        .on_run_event(on_run_event)
        .setup([&](ps::App& app) -> std::expected<void, std::string> {
          platform::testing::forget_app();
          if (c.app_stored) platform::set_app(app);
          worker.emplace([&, app] {
            quitted = quit(app, steps);
            if (!*quitted) (void)app.exit(7);
          });
          return {};
        });
    auto outcome = builder.run(shell);
    worker->join();
    platform::testing::forget_app();
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(quitted, c.quits) << c.name;
    EXPECT_EQ(outcome->code, c.quits ? 0 : 7) << c.name;
    EXPECT_EQ(stops, c.stops) << c.name;
    std::vector<std::string> dialogs;
    for (const auto& m : shell.messages()) dialogs.push_back(m.message);
    EXPECT_EQ(dialogs, c.dialogs) << c.name;
  }
  EXPECT_EQ(quit_question(2), "2 viewers are connected. Quitting Tavric Desktop will disconnect them. Quit anyway?");
}

TEST_F(SetupTest, ThePageItemsOpenTheHostWindowOnTheirPage) {
  for (const std::string page : {"overview", "access", "help", "settings"}) {
    ps::headless::HeadlessShell shell;
    ps::Builder builder("dev.tavric.page-items");
    std::optional<ps::headless::WindowRecord> window;
    std::string remembered;
    MenuWorkers workers;
    builder.on_run_event(on_run_event).setup([&](ps::App& app) -> std::expected<void, std::string> {
      on_menu(app, page, QuitSteps{}, workers);
      (void)app.run_on_main([&, app] {
        window = shell.window(std::string(host_ui::kLabel));
        remembered = host_ui::page();
        (void)app.exit(7);
      });
      return {};
    });
    ASSERT_TRUE(builder.run(shell)) << page;
    ASSERT_TRUE(window.has_value()) << page;
    const std::vector<std::pair<std::string, std::string>> want{{"host-ui-page", "\"" + page + "\""}};
    EXPECT_EQ(window->events, want) << page;
    EXPECT_EQ(remembered, page);
  }
}

// The tray's host items run on workers, off the loop: the pause asks first
// and a cancel changes nothing, the edge link is copied, the chosen file is
// sent, and a refusal is shown in a dialog.
TEST_F(SetupTest, TheHostItemsAskCopySendAndShowWhatFailed) {
  host_ui::testing::reset();
  host_ui::testing::reset_actions();
  bool running = true;
  std::vector<std::string> shared;
  host_ui::set_host_controls(host_ui::HostControls{
      .active_sessions = [] { return std::uint64_t{2}; },
      .set_running = [&running](bool on) -> std::expected<void, std::string> {
        running = on;
        return {};
      },
      .is_running = [&running] { return running; },
      .stop_extra_streams = [] { return host_ui::ExtraStop{.ok = false, .stopped = 1, .remaining = {"Display 3"}}; },
      .share_file = [&shared](const std::string& path) { shared.push_back(path); },
  });
  Tick tick{.text = "Remote access is on", .sessions = 2, .running = true};
  tick.access = tavric_tray_ipc::AccessStatus{};
  tick.access->lan = {.enabled = true, .ready = true, .url = "http://10.0.0.5:8080/", .can_change = true};
  tick.access->edge = {.enabled = true, .ready = true, .url = "https://edge.example/h/1", .can_change = true};
  host_ui::update_status(tick);

  LiveShell live;
  ps::App app = live.app();
  live.shell.answer_message(false);
  live.shell.answer_message(true);
  live.shell.answer_file("/tmp/notes.txt");
  MenuWorkers workers;
  const auto click = [&](const std::string& id) {
    on_menu(app, id, QuitSteps{}, workers);
    workers.join_all();
  };
  click("toggle-run");
  EXPECT_TRUE(running);  // cancelled
  click("toggle-run");
  EXPECT_FALSE(running);
  click("copy");
  click("send-file");
  click("stop-extra");
  EXPECT_EQ(live.shell.clipboard(), std::vector<std::string>{"https://edge.example/h/1"});
  EXPECT_EQ(shared, std::vector<std::string>{"/tmp/notes.txt"});
  std::vector<std::string> dialogs;
  for (const auto& m : live.shell.messages()) dialogs.push_back(m.message);
  const std::string question = "2 viewers are connected. Pausing will disconnect them. Pause anyway?";
  EXPECT_EQ(dialogs, (std::vector<std::string>{question, question,
                                               "Some extra screens could not be stopped. Check the sharing list."}));
  host_ui::testing::reset_actions();
  host_ui::testing::reset();
}

// "Remote viewers…" lists the host's approved accounts and revokes the
// picked one through the settings page's own command.
TEST_F(SetupTest, TheViewersItemRevokesThePickedAccountThroughTheHost) {
  std::vector<std::string> revoked;
  set_identity_controls(
      {.approved_accounts =
           [] {
             return std::vector<tavric_tray_ipc::ApprovedAccount>{
                 {.email = "ada@example.com", .provider = "google", .subject = "111", .status = "Always allowed"},
                 {.email = "bo@example.com", .provider = "velid", .subject = "k7", .status = "Expires in 9 min"}};
           },
       .preauthorize = {},
       .revoke = [&](std::string provider,
                     std::string subject) -> ::platform::runtime::Task<std::expected<void, std::string>> {
         revoked.push_back(provider + "|" + subject);
         co_return std::expected<void, std::string>{};
       }});
  LiveShell live;
  std::vector<std::string> shown;
  live.shell.on_question([&](const ps::headless::ChoiceRecord& q) {
    shown = q.dialog.choices;
    EXPECT_TRUE(live.shell.answer_choice("Revoke bo@example.com (velid)"));
  });
  MenuWorkers workers;
  ps::App app = live.app();
  on_menu(app, "viewers", QuitSteps{}, workers);
  workers.join_all();
  EXPECT_EQ(shown,
            (std::vector<std::string>{"Close", "Revoke ada@example.com (google)", "Revoke bo@example.com (velid)"}));
  EXPECT_EQ(revoked, std::vector<std::string>{"velid|k7"});
  const auto messages = live.shell.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().message, "bo@example.com can no longer connect without asking you again.");
  set_identity_controls({});
}

TEST_F(SetupTest, TheConsentTryOutShowsTheOwnersAnswerAndGrantsNothing) {
  namespace la = ::platform::mac::localauthentication;
  struct Case {
    std::string_view dialog;  // the owner's choice in the fake dialog
    la::testing::Outcome confirmation;
    std::string result;
  };
  const Case cases[] = {
      {"always", la::testing::Outcome::success,
       "Consent test result: Allow { always: true, mode: Control, audio: false, link_device: false }"},
      {"once", la::testing::Outcome::failure, "Consent test result: Deny"},
      {"no", la::testing::Outcome::success, "Consent test result: Deny"},
  };
  for (const Case& c : cases) {
    const ::platform::mac::tools::testing::FakeTools tools;
    tools.set_state(std::string(R"({"osascript": ")") + std::string(c.dialog) + "\"}");
    la::testing::reset();
    la::testing::script(c.confirmation, "cancelled");
    ps::headless::HeadlessShell shell;
    std::optional<std::thread> worker;
    ps::Builder builder("dev.tavric.consent-test");
    builder.plugin(ps::Plugin::dialogs).on_run_event(on_run_event).setup([&](ps::App& app) {
      platform::set_app(app);
      worker.emplace([app] {
        test_consent_prompt();
        (void)app.exit(7);
      });
      return std::expected<void, std::string>{};
    });
    ASSERT_TRUE(builder.run(shell)) << c.dialog;
    worker->join();
    platform::testing::forget_app();
    const auto log = tools.log();
    ASSERT_EQ(log.size(), 1u) << c.dialog;
    EXPECT_NE(log[0].argv.back().find("someone@example.com (via google) from 192.0.2.44 \u00b7 London, UK wants to "
                                      "connect and take CONTROL of this machine."),
              std::string::npos);
    const auto messages = shell.messages();
    ASSERT_EQ(messages.size(), 1u) << c.dialog;
    EXPECT_EQ(messages[0].kind, ps::DialogKind::info);
    EXPECT_EQ(messages[0].title, "Tavric Desktop \u2014 Remote access");
    EXPECT_EQ(messages[0].message, c.result);
  }
  la::testing::reset();
}

TEST_F(SetupTest, ClosingTheLastWindowKeepsTheProgramAnExplicitExitEndsIt) {
  ps::RunEvent last_window = ps::run_event::ExitRequested{};
  ps::RunEvent quit = ps::run_event::ExitRequested{.code = 0};
  ps::headless::HeadlessShell shell;
  ps::Builder builder("dev.tavric.run-events");
  std::optional<bool> prevented_last, prevented_quit;
  builder.setup([&](ps::App& a) -> std::expected<void, std::string> {
    on_run_event(a, last_window);
    on_run_event(a, quit);
    prevented_last = std::get<ps::run_event::ExitRequested>(last_window).prevent;
    prevented_quit = std::get<ps::run_event::ExitRequested>(quit).prevent;
    (void)a.exit(0);
    return {};
  });
  ASSERT_TRUE(builder.run(shell));
  EXPECT_EQ(prevented_last, true);
  EXPECT_EQ(prevented_quit, false);
}

TEST(ShellContextTest, ThePageTableServesTheUiFolder) {
  const ShellContext ctx = make_shell_context();
  EXPECT_EQ(ctx.bundle_id, "com.ilvex.tavric-desktop");
  EXPECT_EQ(ctx.version, "0.2.4732");
  EXPECT_EQ(ctx.description.size(), 78U);
  for (const std::string_view path : {"/host", "/host.html", "/host-ui.js", "/host-ui.css", "/app-icon.png", "/update",
                                      "/update-ui.js", "/", "/nothing-here"}) {
    const ps::Page* page = ctx.pages.resolve(path);
    ASSERT_NE(page, nullptr) << path;
    auto text = ctx.pages.decoded(*page);
    ASSERT_TRUE(text) << path << ": " << text.error().message;
    EXPECT_FALSE(text->empty()) << path;
  }
  EXPECT_EQ(ctx.pages.resolve("/nothing-here")->path, "index.html");
  EXPECT_EQ(ctx.pages.resolve("/host")->content_type, "text/html");
  EXPECT_EQ(ctx.pages.decoded(*ctx.pages.resolve("/app-icon.png"))->substr(1, 3), "PNG");
  auto threaded = make_shell_context_on_thread();
  ASSERT_TRUE(threaded.has_value());
  EXPECT_EQ(threaded->plugin_config_json, ctx.plugin_config_json);
}

// A context thread that cannot be started is told apart from a build that
// failed on it, with the system's reason, so start-up can say which.
TEST(ShellContextTest, AThreadThatCannotStartIsToldApartFromAFailedBuild) {
  // No machine maps a stack of half the address space.
  auto refused = make_shell_context_on_thread(std::size_t{1} << 62);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().thread_not_started);
  EXPECT_FALSE(refused.error().reason.empty());
}

// The host window's script is the bundle built from the pages' sources, with
// its component set in it and nothing left to load; its document allows only
// scripts of its own origin.
TEST(ShellContextTest, TheHostWindowServesItsBundledScriptUnderItsOwnPolicy) {
  const ShellContext ctx = make_shell_context();
  auto script = ctx.pages.decoded(*ctx.pages.resolve("/host-ui.js"));
  ASSERT_TRUE(script);
  for (const std::string_view name : {"velid-dialog", "velid-grid", "host_ui_snapshot", "tavric-host-appearance"}) {
    EXPECT_NE(script->find(name), std::string::npos) << name;
  }
  EXPECT_EQ(script->find("from\"lit-html\""), std::string::npos);
  EXPECT_EQ(script->find("require(\""), std::string::npos);
  auto document = ctx.pages.decoded(*ctx.pages.resolve("/host.html"));
  ASSERT_TRUE(document);
  EXPECT_NE(document->find(R"(content="script-src 'self'; object-src 'none'")"), std::string::npos);
  EXPECT_NE(document->find(R"(<script src="host-ui.js" defer></script>)"), std::string::npos);
}

// Before the set-up hook stores the application handle (these run first in
// a fresh process only in the sense that nothing here stores one).
TEST(ShellContextTest, TheHostWindowGetsTheDefaultWindowIcon) {
  ShellContext ctx = make_shell_context();
  ASSERT_EQ(ctx.window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.window_icon.width, 32u);
  EXPECT_EQ(ctx.window_icon.height, 32u);
  // Drawn, not blank: some pixels are opaque.
  bool opaque = false;
  for (std::size_t i = 3; i < ctx.window_icon.rgba.size(); i += 4) opaque |= ctx.window_icon.rgba[i] == std::byte{0xff};
  EXPECT_TRUE(opaque);
  ps::headless::HeadlessShell shell;
  std::optional<ps::headless::WindowRecord> window;
  ps::Builder builder("dev.tavric.window-icon");
  builder.default_window_icon(ctx.window_icon).on_run_event(on_run_event).setup([&](ps::App& app) {
    host_ui::open(app, "overview");
    (void)app.run_on_main([&, app] {
      window = shell.window(std::string(host_ui::kLabel));
      (void)app.exit(7);
    });
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(builder.run(shell));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->spec.icon, ctx.window_icon);
}

TEST(PlatformServicesTest, PathsFromDialogAnswers) {
  struct Case {
    std::string_view answer;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/Users/me/a b.txt", "/Users/me/a b.txt"}, {"file:///Users/me/a%20b.txt", "/Users/me/a b.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},       {"file://server/share/x", std::nullopt},
      {"https://example.com/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::local_path(c.answer), c.path) << c.answer;
}

TEST(PlatformServicesTest, PrivacyPanesAndTheBundle) {
  EXPECT_EQ(platform::mac::privacy_url("accessibility"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  for (const std::string_view pane : {"screen", "", "Accessibility"}) {
    const std::string url = platform::mac::privacy_url(pane);
    EXPECT_EQ(url, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture") << pane;
    EXPECT_EQ(url.size(), 77U);
  }
  EXPECT_EQ(platform::mac::app_bundle("/Applications/Tavric Desktop.app/Contents/MacOS/tavric-app"),
            std::filesystem::path("/Applications/Tavric Desktop.app"));
  EXPECT_EQ(platform::mac::app_bundle("/usr/local/bin/tavric-app"), std::nullopt);
  EXPECT_EQ(platform::mac::app_bundle("/x.apps/Contents/MacOS/tavric-app"), std::nullopt);
}

TEST(PlatformServicesTest, RelaunchOutsideABundleStartsNothing) {
  ::platform::mac::tools::testing::FakeTools tools;
  auto r = platform::mac::relaunch_for_restart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not locate the application bundle");
  EXPECT_TRUE(tools.log().empty());
}

}  // namespace
}  // namespace tavric_app::shell

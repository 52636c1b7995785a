#include "tavric-app/main.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/host_stop.h"
#include "host/assembly/host_control_facade/mode.h"
#include "host/capture/capture_mac/display.h"
#include "host/media/native_recovery_timeline/joined.h"
#include "host/platform/deployment/deployment.h"
#include "host/platform/logging/tracing.h"
#include "host/platform/state_dir/state_dir.h"
#include "host/sessions/actor_session/activation.h"
#include "host/viewer_control/catalog_adapter/host_facts.h"
#include "host/viewer_control/input/accessibility.h"
#include "host/web/local_control/routes.h"
#include "host/web/server_config/server_config.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/tools/tools.h"
#include "platform/shell/builder.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/gtk/loader/gtk_loader.h"
#include "platform/shell/headless/headless.h"
#include "tavric-app/build_info.h"
#include "tavric-app/command_line.h"
#include "tavric-app/desktop/autostart.h"
#include "tavric-app/desktop/caffeinate.h"
#include "tavric-app/host_start.h"
#include "tavric-app/install_options/install_options.h"
#include "tavric-app/release_profile/release_profile.h"
#include "tavric-app/shell/dispatch.h"
#include "tavric-app/shell/headless_control.h"
#include "tavric-app/shell/host_actions.h"
#include "tavric-app/shell/host_jobs.h"
#include "tavric-app/shell/menu_workers.h"
#include "tavric-app/shell/platform.h"
#include "tavric-app/shell/setup.h"
#include "tavric-app/shell/shell_context.h"
#include "tavric-app/shell/tray_refresh.h"
#include "tavric-app/support/support.h"
#include "tavric-app/updater/updater.h"

namespace tavric_app {

namespace {

namespace ps = ::platform::shell;
namespace facade = tavric_host::host_control_facade;

// The permission table knows the program's own pages by the GTK shell's origin.
static_assert(shell::kPageOrigin == std::string_view(ps::gtk::GtkShell::kOrigin));

// A display to show windows and a tray on; without one the shell runs
// headless and the program serves from the terminal.
bool have_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const ::platform::env::Value value = ::platform::env::read(name);
    if (value.text() && !value.text()->empty()) return true;
  }
  return false;
}

// Without launchd there is no login agent to start the program again, so
// nothing stands in the way of the tray's quit.
// Whether the system tool a macOS-only step runs is here at all: off the Mac
// the step is not available, which is no fault to warn about.
bool system_has(::platform::mac::tools::Tool tool) {
  std::error_code ec;
  return std::filesystem::exists(::platform::mac::tools::path(tool), ec);
}

std::expected<void, std::string> stop_login_agent() {
  std::error_code ec;
  if (!std::filesystem::exists(::platform::mac::tools::path(::platform::mac::tools::Tool::launchctl), ec)) {
    TAVRIC_INFO("tavric_app", "no login agent to stop: launchctl is not on this system");
    return {};
  }
  auto stopped = autostart::imp::stop_job();
  if (stopped) TAVRIC_INFO("tavric_app", "login agent stopped");
  return stopped;
}

// The tray and the pages driven from outside, when TAVRIC_SHELL_CONTROL
// names a file; a switch that cannot be followed is said and the program
// goes on.
std::unique_ptr<shell::HeadlessControl> start_control(const std::function<shell::ControlTarget()>& target) {
  const ::platform::env::Value value = ::platform::env::read("TAVRIC_SHELL_CONTROL");
  const auto path = value.text();
  if (!path || path->empty()) return nullptr;
  auto control = shell::HeadlessControl::start(target(), std::filesystem::path(*path));
  if (!control) {
    TAVRIC_WARN("tavric_app", "TAVRIC_SHELL_CONTROL not followed", {"error", control.error()});
    return nullptr;
  }
  TAVRIC_INFO("tavric_app", "the shell follows TAVRIC_SHELL_CONTROL", {"path", std::string(*path)});
  return std::move(*control);
}

shell::QuitSteps quit_steps(const HostShared& shared);

// The running application as the outside control drives it: the tray's
// items as the menu handler takes them, page calls through the permission
// table and the dispatcher.
shell::ControlTarget page_and_tray_target(const ps::App& app, std::shared_ptr<const shell::PagePermissionTable> table,
                                          shell::MenuWorkers& workers, const HostShared& shared) {
  return shell::app_target(
      app,
      [&workers, shared](ps::App& a, const std::string& item) { shell::on_menu(a, item, quit_steps(shared), workers); },
      [table = std::move(table)](ps::Invocation call) {
        if (auto allowed = table->decide(call.name, call.window, call.window, call.origin); !allowed) {
          call.reply.reject(allowed.error());
          return;
        }
        shell::handle_page_call(std::move(call));
      });
}

// The updater replaces the program's own file; a container's program comes
// with its image and is replaced with it, so there the updater stays off.
void start_updater(const ps::App& app) {
  namespace deployment = tavric_host::deployment;
  if (deployment::resolved().kind == deployment::Resolved::Kind::container) {
    TAVRIC_INFO("tavric_app", "updater not started: a container deployment is updated with its image");
    return;
  }
  if (tavric_host::is_container()) {
    TAVRIC_INFO("tavric_app", "updater not started: the program runs in a container, updated with its image");
    return;
  }
  updater::start(app);
  TAVRIC_INFO("tavric_app", "updater started", {"first_check_s", 90}, {"every_s", 86'400});
}

shell::QuitSteps quit_steps(const HostShared& shared) {
  return shell::QuitSteps{.active_sessions = [active = shared.active] { return active->count(); },
                          .stop_login_agent = [] { return stop_login_agent(); }};
}

shell::ShellHooks shell_hooks(bool headless, const HostShared& shared) {
  return shell::ShellHooks{
      .listener_config = [] { return tavric_host::ServerConfig::from_desktop_settings(); },
      .login_agent =
          [] {
            if (!system_has(::platform::mac::tools::Tool::launchctl)) {
              TAVRIC_INFO("tavric_app",
                          "start at login is not available here: launchctl, which loads the Tavric Desktop "
                          "LaunchAgent, is not on this system");
              return;
            }
            if (auto r = platform::mac::first_run_supervision_default(); !r) {
              TAVRIC_WARN("tavric_app", "first-run supervision default could not be recorded", {"error", r.error()});
            }
            autostart::imp::ensure_loaded();
          },
      .select_mode = []() -> std::expected<shell::HostMode, std::string> {
        auto mode = facade::select_host_control_mode();
        if (!mode) return std::unexpected(mode.error().message());
        return *mode == facade::HostControlMode::Actor ? shell::HostMode::actor : shell::HostMode::reference;
      },
      .start_host_engine =
          [headless, shared](shell::HostHandOver handover) {
            const auto exit = [](int code) {
              if (auto app = platform::app()) (void)app->exit(code);
            };
            start_host_engine(handover, stdout,
                              HostEngineExits{.exit = exit,
                                              .on_failure =
                                                  [headless, exit](const std::string& reason) {
                                                    // Without a display no tray can show why: say it here and end.
                                                    if (!headless) return;
                                                    std::fprintf(stderr, "tavric-app: %s\n", reason.c_str());
                                                    exit(1);
                                                  }},
                              shared);
          },
      .apply_sleep_setting =
          [] {
            if (!system_has(::platform::mac::tools::Tool::caffeinate)) {
              TAVRIC_INFO("tavric_app",
                          "the sleep setting is not applied here: caffeinate, which keeps the Mac awake, is not on "
                          "this system");
              return;
            }
            caffeinate::apply_saved_setting();
          },
      .has_screen_recording = [] { return tavric_host::capture_mac::display::has_screen_recording(); },
      .ensure_screen_recording = [] { return tavric_host::capture_mac::display::ensure_screen_recording(); },
      .has_accessibility = [] { return tavric_host::input::has_accessibility(); },
      .start_tray_refresh =
          [controls = shared.controls](const ps::App& app) {
            // The idle bench's baseline: the same program without the refresh thread.
            if (::platform::env::read("TAVRIC_BENCH_NO_TRAY_REFRESH").text() == "1") {
              TAVRIC_INFO("tavric_app", "tray refresh off (TAVRIC_BENCH_NO_TRAY_REFRESH)");
              return;
            }
            shell::TickSources sources = shell::tick_sources(controls);
            // The extra screens as the host that serves them lists them.
            sources.extra_stream_labels = [] { return tavric_host::host_stop::extra_stream_labels(); };
            shell::start_tray_refresh(app, std::move(sources));
          },
      .start_updater = start_updater,
  };
}

}  // namespace

bool wants_build_info(std::span<const std::string_view> args) {
  return args.size() > 1 && std::ranges::find(args.subspan(1), std::string_view("--build-info")) != args.end();
}

std::optional<std::uint64_t> twochain_probe_seconds(const ::platform::env::Value& value) {
  constexpr std::uint64_t kDefault = 10;
  auto text = value.text();
  if (!text) return std::nullopt;
  if (text->starts_with('+')) text->remove_prefix(1);
  if (text->empty() || text->front() < '0' || text->front() > '9') return kDefault;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (ec != std::errc() || end != text->data() + text->size()) return kDefault;
  return seconds;
}

void keep_large_blocks_mapped() {
  // Setting the bound also stops glibc from moving it (and its trim bound).
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called before the process starts any thread
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
}

void keep_huge_pages_off() { (void)::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }

// The host window and the tray act on the host engine through these.
void wire_host_seams(const HostShared& shared) {
  shell::set_route_controls(shell::local_routes(shared.controls));
  shell::set_support_commands(shell::SupportCommands{
      .send_logs = [](const std::optional<std::string>& reply) { return support::host_ui_send_logs(reply); },
      .diagnostics = [] { return support::host_ui_diagnostics(); }});
  host_ui::set_host_controls(host_ui::HostControls{
      .active_sessions = [active = shared.active] { return active->count(); },
      .set_running = [running = shared.running](bool on) -> std::expected<void, std::string> {
        running->set_running(on);
        return {};
      },
      .is_running = [running = shared.running] { return running->is_running(); },
      .stop_extra_streams =
          [] {
            const auto outcome = tavric_host::host_stop::stop_extra_streams();
            return host_ui::ExtraStop{
                .ok = outcome.complete, .stopped = outcome.stopped, .remaining = outcome.remaining};
          }});
  shell::set_permission_checks(shell::PermissionChecks{
      .has_screen_recording = [] { return tavric_host::capture_mac::display::has_screen_recording(); },
      .ensure_screen_recording = [] { return tavric_host::capture_mac::display::ensure_screen_recording(); },
      .has_accessibility = [] { return tavric_host::input::has_accessibility(); },
      .request_accessibility = [] { return tavric_host::input::request_accessibility(); },
  });
  shell::set_update_commands(shell::UpdateCommands{
      .pending_json = []() -> std::optional<std::string> {
        const auto info = updater::update_info();
        if (!info) return std::nullopt;
        return updater::to_json(*info);
      },
      .decide = [](std::uint64_t attempt, const std::string& choice) { updater::update_decision(attempt, choice); },
      .ready = [](std::uint64_t attempt) { updater::deliver(attempt, updater::Event::ready()); },
      .check_interactive =
          [] {
            if (const auto app = platform::app()) updater::check_interactive(*app);
          },
  });
}

// What the command line asks that ends the process before anything starts
// (usage, the build line, a mistyped option, the release environment, the
// installer's run): its exit status; none when the program is to start.
std::optional<int> answer_before_start(std::span<const std::string_view> args) {
  // Usage, the build line and a mistyped option end the process before anything starts.
  const command_line::Reading asked = command_line::read(args);
  if (asked.kind == command_line::Kind::help) {
    std::fputs(command_line::usage().c_str(), stdout);
    return 0;
  }
  if (asked.kind == command_line::Kind::unknown) {
    std::fprintf(stderr, "tavric-app: unknown option \"%s\"\n%s", asked.unknown.c_str(), command_line::usage().c_str());
    return 2;
  }
  if (asked.kind == command_line::Kind::release_environment) {
    for (const auto& [name, value] : release_profile::launcher_environment()) {
      std::fprintf(stdout, "%s=%s\n", name.c_str(), value.c_str());
    }
    return 0;
  }
  if (asked.kind == command_line::Kind::version) {
    std::fprintf(stdout, "%.*s\n", static_cast<int>(build_info_line().size()), build_info_line().data());
    return 0;
  }
  // The installer's run comes first and starts nothing else: no log, no shell.
  auto install = install_options::handle_install_options(args, tavric_host::state_dir::state_dir());
  if (!install) {
    std::fprintf(stderr, "Could not configure Tavric Desktop: %s\n", install.error().long_form().c_str());
    return 1;
  }
  if (*install == install_options::Outcome::applied) return 0;
  if (wants_build_info(args)) {
    const auto line = build_info_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  return std::nullopt;
}

int main(std::span<const std::string_view> args) {
  if (const std::optional<int> ended = answer_before_start(args)) return *ended;
  tavric_host::logging::init_tracing();
  autostart::record_launch(args);
  TAVRIC_INFO("tavric_support", "Tavric tray started", {"supervised", autostart::is_supervised_launch()});
  TAVRIC_INFO("tavric_app", "starting", {"build", build_info_line()});
  // The joined native recovery timeline; it registers a native session only
  // while TAVRIC_NATIVE_GOOGCC_TIMING is "1".
  tavric_host::native_recovery_timeline::install(
      std::make_shared<tavric_host::native_recovery_timeline::JoinedTimeline>());
  if (const auto seconds = twochain_probe_seconds(::platform::env::read("TAVRIC_TWOCHAIN_PROBE"))) {
    // The self-test runs instead of the shell and the host; its result is the exit status.
    return run_twochain_self_test(*seconds) ? 0 : 1;
  }

  // The access routes' local controls (the host window's settings change
  // them, the host serves by them) and the count of the host's active
  // sessions (the quit prompt and the tray read it).
  const HostShared shared{.controls = std::make_shared<tavric_host::local_control::LocalControl>(
                              tavric_host::local_control::process_options()),
                          .active = std::make_shared<tavric_host::actor_session::ActiveSessions>(),
                          .running = std::make_shared<tavric_host::lifecycle::RunningFlag>()};
  wire_host_seams(shared);
  auto context = shell::make_shell_context_on_thread();
  if (!context) {
    if (context.error().thread_not_started) {
      std::fprintf(stderr, "tavric-app: unable to create thread with 8MiB stack: %s\n", context.error().reason.c_str());
    } else {
      std::fprintf(stderr, "tavric-app: %s\n", context.error().reason.c_str());
    }
    return 101;
  }
  const bool headless = !have_display();
  // Whether the shell got as far as the set-up hook: a run that fails before
  // it means the application itself could not be built.
  bool set_up = false;
  // The tray's blocking choices run here; joined once the loop has ended.
  shell::MenuWorkers menu_workers;
  const auto table = std::make_shared<const shell::PagePermissionTable>(std::move(context->permissions));
  // The GTK shell's outside control, started by the set-up hook.
  std::unique_ptr<shell::HeadlessControl> app_control;
  ps::Builder builder(context->bundle_id);
  builder.plugin(ps::Plugin::single_instance)
      .plugin(ps::Plugin::dialogs)
      .plugin(ps::Plugin::clipboard)
      .plugin(ps::Plugin::opener)
      .plugin(ps::Plugin::notifications)
      .plugin(ps::Plugin::updater)
      .pages(std::move(context->pages))
      .default_window_icon(std::move(context->window_icon))
      .permission_hook([table](const ps::Invocation& call) {
        // A window holds one web view, labelled as the window.
        return table->decide(call.name, call.window, call.window, call.origin);
      })
      .invoke_handler([](ps::Invocation call) { shell::handle_page_call(std::move(call)); })
      .setup([hooks = shell_hooks(headless, shared), &set_up, headless, table, &menu_workers, &app_control,
              shared](ps::App& app) {
        set_up = true;
        auto done = shell::setup_shell(app, hooks);
        // The GTK shell's application exists from here on.
        if (done && !headless) {
          app_control = start_control([&] { return page_and_tray_target(app, table, menu_workers, shared); });
        }
        return done;
      })
      .on_run_event(shell::on_run_event)
      .on_menu_event([&menu_workers, shared](ps::App& app, const std::string& item) {
        shell::on_menu(app, item, quit_steps(shared), menu_workers);
      })
      .on_second_instance([](ps::App& app, const std::vector<std::string>& argv, const std::string&) {
        shell::on_second_launch(app, argv);
      });
  std::vector<std::string> argv(args.begin(), args.end());
  std::unique_ptr<ps::Backend> backend;
  // Declared after the back-end it drives, so it ends first.
  std::unique_ptr<shell::HeadlessControl> control;
  if (headless) {
    auto shell = std::make_unique<ps::headless::HeadlessShell>();
    shell::log_questions(*shell);
    control = start_control([&] { return shell::headless_target(*shell); });
    backend = std::move(shell);
  } else {
#if defined(TAVRIC_SHELL_GTK_LINKED)
    backend = std::make_unique<ps::gtk::GtkShell>();
#else
    auto loaded = ps::gtk::load_gtk_shell();
    if (!loaded) {
      std::fprintf(stderr, "tavric-app: %s\n", loaded.error().message.c_str());
      return 1;
    }
    backend = std::move(*loaded);
#endif
  }
  TAVRIC_INFO("tavric_app", "desktop shell", {"backend", std::string(headless ? "headless" : "gtk")});
  const std::string cwd(::platform::env::read("PWD").text().value_or(""));
  auto outcome = builder.run(*backend, argv, cwd);
  control.reset();
  app_control.reset();
  menu_workers.join_all();
  shell::stop_tray_refresh();
  (void)stop_host_engine_after_loop();
  join_host_engine_if_ending();
  if (!outcome && !set_up) {
    std::fprintf(stderr, "tavric-app: error building Tavric Desktop: %s\n", outcome.error().message.c_str());
    return 101;
  }
  if (!outcome) {
    std::fprintf(stderr, "tavric-app: %s\n", outcome.error().message.c_str());
    return 1;
  }
  return outcome->code;
}

}  // namespace tavric_app

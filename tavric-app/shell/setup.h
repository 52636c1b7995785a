// The shell's set-up hook and run-loop callbacks: the program becomes a
// menu-bar application, the host engine starts on a thread of its own (or
// the reason it cannot is shown), the saved sleep setting is applied, the
// tray is built and the updater started.
//
//   builder.setup([hooks](App& app) { return setup_shell(app, hooks); })
//       .on_run_event(on_run_event).on_second_instance(on_second_launch);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "host/web/server_config/server_config.h"
#include "platform/shell/app.h"
#include "platform/shell/types.h"

namespace tavric_app::shell {

inline constexpr std::string_view kTrayId = "tavric-tray";

enum class HostMode { reference, actor };

// What the host engine thread is given.
struct HostHandOver {
  tavric_host::ServerConfig config;
  std::uint16_t port = 0;
  HostMode mode = HostMode::actor;
};

// The pieces of start-up that reach outside the shell, so the hook can run
// against stand-ins.
struct ShellHooks {
  std::function<tavric_host::ServerConfig()> listener_config;
  std::function<void()> login_agent;  // first-run default, then the repair
  std::function<std::expected<HostMode, std::string>()> select_mode;
  // Starts the host engine thread; never waits for it.
  std::function<void(HostHandOver)> start_host_engine;
  std::function<void()> apply_sleep_setting;
  // The system's permissions: screen recording (the check, and the check
  // followed by the system's prompt) and Accessibility. Unset counts as granted.
  std::function<bool()> has_screen_recording;
  std::function<bool()> ensure_screen_recording;
  std::function<bool()> has_accessibility;
  // Starts the thread that keeps the tray truthful (once per process).
  std::function<void(const ::platform::shell::App&)> start_tray_refresh;
  // Starts the updater's background checks once the tray is up, or says why
  // it stays off here.
  std::function<void(const ::platform::shell::App&)> start_updater;
};

// `TAVRIC_DEBUG` is exactly "1".
bool debug_enabled();

// The tray's menu at start, top to bottom; "help" is held back for the
// refresh to insert.
std::vector<::platform::shell::MenuItem> tray_menu(bool debug);
::platform::shell::MenuItem help_item();

std::expected<void, std::string> setup_shell(::platform::shell::App& app, const ShellHooks& hooks);

// A last window closing keeps the program in the menu bar; an explicit exit
// goes ahead.
void on_run_event(::platform::shell::App& app, ::platform::shell::RunEvent& event);
// A later launch: "--supervised" ends an instance the login agent did not
// start; otherwise this instance brings its window forward on "overview".
void on_second_launch(::platform::shell::App& app, const std::vector<std::string>& argv);
// What the tray's quit needs from the host and the login agent.
struct QuitSteps {
  std::function<std::uint64_t()> active_sessions;
  // Boots the login agent's job out, so it does not start the program again.
  std::function<std::expected<void, std::string>()> stop_login_agent;
};

// "1 viewer is connected. Quitting Tavric Desktop will disconnect it. Quit anyway?"
std::string quit_question(std::uint64_t sessions);

// The tray's quit, on a worker thread (it may ask): with viewers connected
// the owner confirms first (nobody to ask counts as no); then the login
// agent stops and the program exits with 0. A failure to stop the agent is
// shown and the program keeps running. True when the exit was asked for.
bool quit(const ::platform::shell::App& app, const QuitSteps& steps);

// Schedules a fresh launch of the bundle, then exits with 0; a relaunch
// that cannot be scheduled is "Could not restart Tavric Desktop: <why>" and
// the program keeps running.
std::expected<void, std::string> restart(const ::platform::shell::App& app);

// The tray's try-out of the owner's consent dialog, on a worker thread: a
// sample sign-in asking for control, then the outcome in an information
// dialog. Nothing is granted or stored.
void test_consent_prompt();

class MenuWorkers;

// A tray menu choice; the quit and the consent try-out run on threads of
// their own, started by `workers` (which the caller joins once the loop ends).
void on_menu(::platform::shell::App& app, const std::string& item_id, const QuitSteps& quit_steps,
             MenuWorkers& workers);

}  // namespace tavric_app::shell

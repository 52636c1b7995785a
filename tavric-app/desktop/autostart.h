// "Start at Login": a per-user launchd agent that runs this program with
// "--supervised" at login and again whenever it exits. The agent's property
// list is written here, the job is loaded, disabled and booted out through
// launchctl, and the login-items service says whether the owner allowed it.
//
//   autostart::record_launch(args);                 // once, from the entry
//   if (auto r = autostart::imp::set_enabled(true); !r) show(r.error());
//   autostart::imp::ensure_loaded();                // start-up repair, logs only
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavric_app::autostart {

// The launchd label, also the application's bundle identifier.
inline constexpr std::string_view kLabel = "com.ilvex.tavric-desktop";

// Keeps this process's command line for `is_supervised_launch`.
void record_launch(std::span<const std::string_view> args);
// Any recorded argument is exactly "--supervised".
bool is_supervised_launch();
bool is_supervised_launch(std::span<const std::string_view> args);

enum class LoginStatus { enabled, disabled, approval_required, unavailable };
// "enabled", "disabled", "approval_required", "unavailable".
std::string_view to_string(LoginStatus status);

namespace imp {

using Result = std::expected<void, std::string>;

// "gui/<uid>/<label>".
std::string service_target();
// HOME (or ".") / "Library/LaunchAgents/<label>.plist".
std::filesystem::path plist_path();
// The launch environment the bundle declares, in the tool's order: the
// "name = value" lines of PlistBuddy's print of LSEnvironment from the
// Info.plist in the executable's grandparent folder.
std::vector<std::pair<std::string, std::string>> launch_environment(const std::filesystem::path& exe);
// The property list for running `exe` supervised.
std::string plist_body(const std::filesystem::path& exe);
std::string plist_body(const std::filesystem::path& exe, const std::vector<std::pair<std::string, std::string>>& env);

// launchctl <verb> <args...>; a failed run is "launchctl <verb> failed: ...".
Result launchctl(std::string_view verb, const std::vector<std::string>& args);
// Whether launchd knows the job (print exits 0; 113 means it does not).
std::expected<bool, std::string> job_loaded();
Result check_loaded();
LoginStatus login_status();
bool is_configured();
Result set_enabled(bool on);
Result stop_job();
void ensure_loaded();
bool supervised_active();
void open_login_items();

}  // namespace imp

}  // namespace tavric_app::autostart

namespace tavric_app::platform::mac {

// Once per installation "Start at Login" is switched on, unless an agent is
// already configured; the marker in the settings folder keeps it from
// happening again, whatever the owner chooses later.
std::expected<void, std::string> first_run_supervision_default();

}  // namespace tavric_app::platform::mac

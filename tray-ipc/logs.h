// Where the desktop program keeps its logs; shared by the shell and the host.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_tray_ipc::logs {

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// `TAVRIC_LOG_FILE` when set and not empty.
std::optional<std::filesystem::path> override_file();
std::optional<std::filesystem::path> override_file(const EnvLookup& env);

// "Library/Logs" in the home folder; nothing when "HOME" is unset or empty.
// Not created here.
std::optional<std::filesystem::path> directory();
std::optional<std::filesystem::path> directory(const EnvLookup& env);

// Whether `name` is one of the logger's daily files for `prefix`:
// "<prefix>.YYYY-MM-DD.log" with ASCII digits (the date is not checked
// against the calendar).
bool is_daily_log(std::string_view name, std::string_view prefix);

}  // namespace tavric_tray_ipc::logs

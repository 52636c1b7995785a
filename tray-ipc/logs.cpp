#include "tray-ipc/logs.h"

#include "platform/env/env.h"

namespace tavric_tray_ipc::logs {

std::optional<std::string> process_env(std::string_view name) {
  // The value owns the bytes: keep it alive while they are copied.
  const platform::env::Value value = platform::env::read(name);
  auto bytes = value.bytes();
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

std::optional<std::filesystem::path> override_file(const EnvLookup& env) {
  auto value = env("TAVRIC_LOG_FILE");
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> override_file() { return override_file(process_env); }

std::optional<std::filesystem::path> directory(const EnvLookup& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / "Library" / "Logs";
}

std::optional<std::filesystem::path> directory() { return directory(process_env); }

bool is_daily_log(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] != '.') return false;
  const std::string_view rest = name.substr(prefix.size() + 1);
  if (rest.size() != 14 || !rest.ends_with(".log")) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? rest[i] != '-' : (rest[i] < '0' || rest[i] > '9')) return false;
  }
  return true;
}

}  // namespace tavric_tray_ipc::logs

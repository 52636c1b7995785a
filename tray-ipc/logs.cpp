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

}  // namespace tavric_tray_ipc::logs

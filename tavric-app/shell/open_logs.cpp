#include "tavric-app/shell/open_logs.h"

#include <system_error>

#include "tray-ipc/logs.h"

namespace tavric_app::support {

namespace {

namespace fs = std::filesystem;

// Daily names sort by date, so the greatest name is the newest file.
std::optional<fs::path> newest_daily(const fs::path& folder, std::string_view prefix) {
  std::optional<fs::path> best;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !tavric_tray_ipc::logs::is_daily_log(name, prefix)) continue;
    if (!best || name > best->filename().string()) best = entry.path();
  }
  return best;
}

}  // namespace

std::optional<fs::path> newest_log(const fs::path& folder, const std::optional<fs::path>& override_file) {
  std::error_code ec;
  if (override_file && fs::is_regular_file(*override_file, ec)) return override_file;
  if (auto host = newest_daily(folder, "tavric-desktop")) return host;
  return newest_daily(folder, "tavric-tray");
}

std::expected<void, std::string> host_ui_open_logs(const ::platform::shell::App& app) {
  const auto folder = tavric_tray_ipc::logs::directory();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) {
    return std::unexpected(std::string("Tavric Desktop hasn\u2019t created a log folder yet."));
  }
  const auto file = newest_log(*folder, tavric_tray_ipc::logs::override_file());
  const fs::path target = file.value_or(*folder);
  // Paths travel to the opener as UTF-8 text.
  const std::u8string utf8 = target.u8string();
  std::string text(utf8.begin(), utf8.end());
  if (text.empty()) return std::unexpected(std::string("The log folder path could not be opened."));
  auto opened = file ? app.reveal(std::move(text)) : app.open_url(std::move(text));
  if (!opened) return std::unexpected(opened.error().message);
  return {};
}

}  // namespace tavric_app::support

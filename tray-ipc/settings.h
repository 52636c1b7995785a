// The desktop settings: one small JSON file shared by the shell and the host
// engine in the same process. Every read goes to the file (nothing is cached),
// every change goes through `update`, which holds one process-wide lock across
// load, change and save, and every save replaces the file in one rename, so a
// reader sees the old file or the new one, never a torn one.
//
//   auto s = settings::load();                    // defaults when there is no file
//   if (!s) show(s.error().message);              // "Could not read <path>: ..."
//   settings::update([](Settings& r) { r.prevent_sleep = false; });
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavric_tray_ipc::settings {

struct Settings {
  bool enable_input = true;
  std::uint32_t video_width = 2048;
  std::string encoder = "videotoolbox";
  std::uint16_t page_port = 8080;
  std::uint32_t base_mbps = 24;
  std::uint32_t chroma_mbps = 16;
  bool notify_connections = true;
  bool prevent_sleep = true;
  bool operator==(const Settings&) const = default;
};

struct Error {
  enum class Kind : std::uint8_t {
    io,            // the file system refused; `os_error` says why
    invalid_data,  // the file is not a settings record
    unavailable,   // an earlier change failed halfway through the lock
  };
  Kind kind = Kind::io;
  int os_error = 0;
  std::string message;
};
template <typename T>
using Result = std::expected<T, Error>;

// HOME (or "." when it is unset or not text) joined with the program's
// folder under "Library/Application Support".
std::filesystem::path dir();
std::filesystem::path config_dir();
// `dir()` / "settings.json".
std::filesystem::path file();

// A settings record from JSON text: unknown keys skipped, missing keys
// defaulted, wrong types, repeated keys and trailing text refused. The
// error is the reader's, with its position.
std::expected<Settings, std::string> parse(std::string_view json);
// The file's form: pretty-printed, keys in the record's order, no final
// line break.
std::string to_json(const Settings& settings);
// The compact form the pages receive.
std::string to_compact_json(const Settings& settings);

// The stored record; the defaults when there is no file (nothing is written).
Result<Settings> load();
Result<Settings> load_from(const std::filesystem::path& path);

// Writes `settings` to `path` through an owner-only temporary file in the
// same folder, synced and renamed over the target. On failure the old file
// is untouched and the temporary file is gone. `path` must have a parent.
Result<void> save_at(const std::filesystem::path& path, const Settings& settings);

// Load, change and save under the process-wide settings lock. A load error
// is returned unchanged and nothing is written.
Result<void> update(const std::function<void(Settings&)>& change);
Result<void> update_at(const std::filesystem::path& path, const std::function<void(Settings&)>& change);

// The changes the program makes.
Result<void> set_prevent_sleep(bool on);
Result<void> set_notify_connections(bool on);
// The settings page's record replaces the stored one, except "prevent_sleep",
// which only its own switch changes.
Result<void> save_page_record(const Settings& page);
Result<void> save_page_record_at(const std::filesystem::path& path, const Settings& page);

}  // namespace tavric_tray_ipc::settings

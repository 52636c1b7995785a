// The support section of the host window: one diagnostics report (the Mac,
// its permissions, the login agent, the host's status and a privacy-filtered
// summary of recent log events), copied as text or sent to Tavric Support
// with an optional reply address, and the log folder revealed in Finder.
//
//   auto text = support::host_ui_diagnostics();                 // "Copy diagnostics"
//   auto ref = support::host_ui_send_logs(" me@example.com ");  // "TK-…" or a sentence
//
// The report never carries raw log text: only lines whose message starts with
// a known event text, and of those only whitelisted key=value fields whose
// value is a boolean or a number; whatever follows " error=" is dropped. An
// upload larger than 524,288 bytes is shrunk ring by ring first.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavric_app::support {

inline constexpr std::size_t kTailBytes = 4u << 20;
inline constexpr std::size_t kUploadLimit = 524'288;
inline constexpr std::string_view kReferencePrefix = "TK-";

struct Event {
  std::string time;
  std::string event;
  std::map<std::string, std::variant<bool, std::int64_t>> values;
};

struct LogSummary {
  std::deque<Event> events;                 // at most 128
  std::deque<Event> recent_capture_health;  // at most 32
  std::deque<Event> recent_viewer_video;    // at most 64
  std::string component = "host";
  std::string outcome = "read";  // "read", "unreadable", "not_found"
  bool tail_only = false;
};

// Reads the last 4 MiB of one log file and keeps the known events. The error
// is the I/O failure's text.
std::expected<LogSummary, std::string> log_tail(const std::filesystem::path& file, std::string_view component);

// The daily files "<prefix>.YYYY-MM-DD.log" in `folder` (regular files only), newest first.
std::vector<std::filesystem::path> daily_logs(const std::filesystem::path& folder, std::string_view prefix);
// The override log file, then the two newest daily host logs, each once.
std::vector<std::filesystem::path> host_logs(const std::optional<std::filesystem::path>& folder);

// The latest status of the host, as the tray's refresh last read it.
struct StatusTick {
  bool host_running = false;
  bool host_error = false;
  std::optional<std::uint64_t> viewers;
  std::optional<std::string> display;
  std::optional<bool> lan_ready;
  std::optional<bool> edge_ready;
};

// What the report says about the Mac and the program besides the logs.
struct Facts {
  std::string version;
  std::int64_t collected_unix_seconds = 0;
  std::optional<std::string> os_version;
  bool screen_recording = false;
  bool accessibility = false;
  std::string start_at_login = "unavailable";
  bool supervised = false;
  bool windows_service = false;
  std::optional<StatusTick> tick;
  std::optional<std::string> host_public_key;
};

// The JSON document (keys in byte order, compact), from `facts` and the host
// logs under `logs_folder`. `report()` gathers the program's own facts.
std::string report_json(const Facts& facts, const std::optional<std::filesystem::path>& logs_folder,
                        const std::optional<std::string>& reply_email = std::nullopt, int indent = -1);
Facts program_facts();
// The product version of "/usr/bin/sw_vers -productVersion" when it reads as one.
std::optional<std::string> os_version();

// The report as sent: compact, at most 524,288 bytes, shrunk when needed
// ("size_limited": true). The error is the page's sentence.
std::expected<std::string, std::string> bounded_report(const std::string& report_json);

bool valid_reply_email(std::string_view address);
// "TK-" and 20 hexadecimal digits.
bool valid_reference(std::string_view reference);

// One upload's answer: the status and body, or the request's failure.
struct Reply {
  long status = 0;
  std::string body;
};
using Post = std::function<std::expected<Reply, std::string>(const std::string& url, const std::string& body)>;
// POST with "content-type: application/json", 30 s limit, no redirects, no
// retries; `ca_file`: extra trust anchors (tests).
Post https_post(std::filesystem::path ca_file = {});
// The edge service's origin that uploads go to.
std::string_view edge_origin();

// The page commands. The error is the sentence the page shows.
std::expected<std::string, std::string> host_ui_send_logs(const std::optional<std::string>& reply_email,
                                                          const Facts& facts,
                                                          const std::optional<std::filesystem::path>& logs_folder,
                                                          const Post& post, std::string_view origin = edge_origin());
std::expected<std::string, std::string> host_ui_send_logs(const std::optional<std::string>& reply_email);
std::expected<std::string, std::string> host_ui_diagnostics();

// Reveals the newest host log (or tray log, or the folder) through `reveal`
// / `open_folder`; their errors are returned as they are.
struct Opener {
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
};
// The page's "Open logs" (tavric-app/shell/open_logs.h) reveals through the
// shell's application handle.
std::expected<void, std::string> open_logs(const std::optional<std::filesystem::path>& logs_folder,
                                           const Opener& opener);

}  // namespace tavric_app::support

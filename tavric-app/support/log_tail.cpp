// Reading the host's log files for the report: the known events and their
// whitelisted numeric or boolean fields, nothing else.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/env/env.h"
#include "tavric-app/support/support.h"
#include "tray-ipc/logs.h"

namespace tavric_app::support {

namespace {

// One recognised message: text is the prefix a log message must start with, event the name
// reported in its place, and values whether the key=value words after the prefix are read at all.
struct KnownEvent {
  std::string_view text;
  std::string_view event;
  bool values;
};

// The first matching prefix wins, so an entry whose text begins with another entry's text must
// stand before it. Keep the array size equal to the number of rows: a spare element would have an
// empty text, which every message starts with, and unknown lines would then be reported as events
// without a name.
constexpr std::array<KnownEvent, 28> kEvents{{
    {"Tavric tray started", "tray_started", true},
    {"Tavric host starting", "host_started", false},
    {"Tavric host startup failed", "host_start_failed", false},
    {"Tavric capture environment", "mac_capture_environment", true},
    {"Tavric display wake requested", "mac_display_wake_requested", true},
    {"Tavric capture output state", "mac_capture_output_state", true},
    {"Tavric viewer video progress", "viewer_video_progress", true},
    {"SCK shareable content failed", "mac_shareable_content_failed", true},
    {"SCK: no displays available", "mac_no_shareable_displays", false},
    {"SCK: chosen display vanished", "mac_display_missing", false},
    {"SCK(zc) (re)building for source", "mac_capture_build", true},
    {"VideoToolbox encoder create failed", "mac_encoder_create_failed", false},
    {"SCK(zc) start_capture failed", "mac_capture_start_failed", true},
    {"SCK(zc) start_capture timed out", "mac_capture_start_timeout", false},
    {"SCK in-process ZERO-COPY capture started", "mac_capture_started", true},
    {"SCK in-process capture started", "mac_capture_started", true},
    {"SCK(zc) error stop", "mac_capture_stopped_with_error", false},
    {"SCK(zc) stream stalled (zero callbacks)", "mac_capture_stalled", true},
    {"SCK zero-copy health", "mac_capture_health", true},
    {"WGC open failed", "windows_capture_open_failed", false},
    {"WGC capture error", "windows_capture_reopened", false},
    {"startup VDD activation (no live display)", "windows_virtual_display_activated", false},
    {"startup VDD activate failed", "windows_virtual_display_failed", false},
    {"B3 zero-copy(mac) base init", "video_initialized", true},
    {"B3 zero-copy base init", "video_initialized", true},
    {"ending session on a transport-class lane failure", "transport_failed", false},
    {"host registration cycle failed", "registration_failed", false},
    {"startup: subscribing to edge roster namespace", "registration_received", false},
}};

// The only field names that reach the report, shared by all events that read values. A word with
// another key is dropped along with its value, so a new log field stays out until it is added
// here.
constexpr std::array<std::string_view, 30> kValueKeys{"callbacks_2s",
                                                      "coded_h",
                                                      "coded_w",
                                                      "console_owner",
                                                      "display_count",
                                                      "display_wake_helper_started",
                                                      "encoded_2s",
                                                      "h",
                                                      "main_asleep",
                                                      "main_online",
                                                      "permission",
                                                      "sck_error_code",
                                                      "sck_frame_status",
                                                      "stream",
                                                      "subscribers",
                                                      "supervised",
                                                      "w",
                                                      "viewer_session",
                                                      "transport",
                                                      "media_epoch",
                                                      "host_encoded",
                                                      "host_send_ledger",
                                                      "host_rtp_packets",
                                                      "viewer_received",
                                                      "viewer_decoded",
                                                      "viewer_painted",
                                                      "decoder_errors",
                                                      "first_paint_ms",
                                                      "paint_estimated",
                                                      "visible"};

// Each ring has its own cap so that frequent lines cannot push out rare ones: 200 capture health
// lines leave the last 32 of them and cost the other two rings nothing.
constexpr std::size_t kEventsRing = 128;
constexpr std::size_t kHealthRing = 32;
constexpr std::size_t kVideoRing = 64;

// Checks the shape only, not that the digits form a real time. The length test must come first
// because it makes t[10] and back() valid; a time in whole seconds with a final Z is exactly 20
// characters.
bool timestamp_ok(std::string_view t) {
  if (t.size() < 20 || t.size() > 32 || t[10] != 'T' || t.back() != 'Z') return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
  });
}

// A fixed set instead of std::isspace, which depends on the locale and is undefined for the
// negative char values that UTF-8 bytes can have.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lets through booleans and whole numbers, so free text cannot enter the report even under an
// allowed key. Under "w", "1920" gives 1920, while "1920px", "-1", an empty text and "4294967296"
// (one past 32 bits) give nothing.
std::optional<std::variant<bool, std::int64_t>> value_of(std::string_view key, std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  const char* end = text.data() + text.size();
  if (key == "sck_error_code") {
    std::int32_t v = 0;
    const auto r = std::from_chars(text.data(), end, v);
    // from_chars stops at the first character it cannot use, so r.ptr must equal end to refuse
    // trailing text. The range includes both ends: -3801 is kept, -3700 is dropped.
    if (r.ec != std::errc{} || r.ptr != end || v < -3900 || v > -3800) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  std::uint32_t v = 0;
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc{} || r.ptr != end) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

void read_values(std::string_view rest, Event& event) {
  // Error text is free-form and may contain words that look like fields, so reading stops there.
  // In " w=1920 error=bad w=5" the width stays 1920; without the cut the later w=5 would replace
  // it.
  if (const auto cut = rest.find(" error="); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_ascii_space(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_ascii_space(rest[j])) ++j;
    // Trailing blanks yield an empty word here; it has no '=' and is skipped, and i has then
    // reached the end, which finishes the loop.
    const std::string_view word = rest.substr(i, j - i);
    i = j;
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = word.substr(0, eq);
    if (std::find(kValueKeys.begin(), kValueKeys.end(), key) == kValueKeys.end()) continue;
    // A repeated key keeps its last readable value: "w=1280 w=1920" stores 1920, and "w=1280 w=x"
    // keeps 1280.
    if (auto v = value_of(key, word.substr(eq + 1))) event.values[std::string(key)] = *v;
  }
}

// The event of one line, when it is one of the known ones.
std::optional<Event> event_of(std::string_view line) {
  // A line is taken apart as time, level, target and message, and failing any part rejects it.
  // "<time>  INFO tavric_app::shell: Tavric tray started supervised=true" has the root tavric_app
  // and becomes tray_started with supervised set to true.
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view time = line.substr(0, sp);
  if (!timestamp_ok(time)) return std::nullopt;
  // Starts on the blank after the time and skips the whole run, so a level padded to a fixed width
  // is still found.
  std::size_t i = sp;
  while (i < line.size() && is_ascii_space(line[i])) ++i;
  const auto level_end = line.find(' ', i);
  if (level_end == std::string_view::npos) return std::nullopt;
  const std::string_view level = line.substr(i, level_end - i);
  if (level != "ERROR" && level != "INFO" && level != "WARN") return std::nullopt;
  const std::string_view rest = line.substr(level_end + 1);
  // Searches for a colon followed by a space because the target itself may contain "::", as in
  // "tavric_host::capture: ".
  const auto colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view target = rest.substr(0, colon);
  // The first path segment is compared whole, so "tavric_app_extra" does not pass as tavric_app. A
  // target without "::" is its own root, since substr accepts npos as a length.
  const std::string_view root = target.substr(0, target.find("::"));
  if (root != "tavric_app" && root != "tavric_host" && root != "tavric_support") return std::nullopt;
  const std::string_view message = rest.substr(colon + 2);
  for (const auto& known : kEvents) {
    if (!message.starts_with(known.text)) continue;
    Event event{.time = std::string(time), .event = std::string(known.event), .values = {}};
    if (known.values) read_values(message.substr(known.text.size()), event);
    return event;
  }
  return std::nullopt;
}

// Drops the oldest entry when the ring is full and sets tail_only, so the summary admits that
// earlier events are absent even if the whole file was read. The cap must be at least 1, because
// pop_front needs an element.
void push(std::deque<Event>& ring, std::size_t cap, Event event, bool& tail_only) {
  if (ring.size() >= cap) {
    ring.pop_front();
    tail_only = true;
  }
  ring.push_back(std::move(event));
}

}  // namespace

std::expected<LogSummary, std::string> log_tail(const std::filesystem::path& file, std::string_view component) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::generic_category().message(errno));
  LogSummary summary;
  summary.component = std::string(component);
  in.seekg(0, std::ios::end);
  const auto length = static_cast<std::uint64_t>(in.tellg());
  std::string line;
  // Only the last kTailBytes of a longer file are read, which bounds the work. The first line of
  // that window is discarded because it may lack its beginning.
  if (length > kTailBytes) {
    in.seekg(static_cast<std::streamoff>(length - kTailBytes));
    std::getline(in, line);  // the partial line the window starts in
    summary.tail_only = true;
  } else {
    in.seekg(0);
  }
  // Also catches a failed tellg: its -1 becomes a huge length, and the stream stays failed through
  // the seek. An empty file passes and gives an empty summary.
  if (!in) return std::unexpected(std::string("the log file could not be read"));
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line break: the last line may still be being written
    if (!::platform::env::is_utf8(line)) continue;
    auto event = event_of(line);
    if (!event) continue;
    // The two periodic kinds go to rings of their own; the rest share events. Each ring stays in
    // file order, oldest first.
    if (event->event == "viewer_video_progress") {
      push(summary.recent_viewer_video, kVideoRing, std::move(*event), summary.tail_only);
    } else if (event->event == "mac_capture_health") {
      push(summary.recent_capture_health, kHealthRing, std::move(*event), summary.tail_only);
    } else {
      push(summary.events, kEventsRing, std::move(*event), summary.tail_only);
    }
  }
  // The loop normally ends at end of file, which may set failbit too, so only badbit is treated as
  // a read error.
  if (in.bad()) return std::unexpected(std::string("the log file could not be read"));
  return summary;
}

// A folder that is missing or cannot be opened gives an empty list, not an error.
std::vector<std::filesystem::path> daily_logs(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link named like a daily log is left out even if
    // it points to a regular file.
    if (entry.symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
    if (tavric_tray_ipc::logs::is_daily_log(entry.path().filename().string(), prefix)) out.push_back(entry.path());
  }
  // Descending path order is what host_logs relies on when it takes the first two entries.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// The override file comes first, then up to two daily logs. If the override is daily[0] it is not
// listed twice, but it still uses one of the two places: the result is the override and daily[1].
std::vector<std::filesystem::path> host_logs(const std::optional<std::filesystem::path>& folder) {
  std::vector<std::filesystem::path> out;
  if (auto file = tavric_tray_ipc::logs::override_file()) out.push_back(*file);
  if (folder) {
    const auto daily = daily_logs(*folder, "tavric-desktop");
    for (std::size_t i = 0; i < daily.size() && i < 2; ++i)
      if (std::find(out.begin(), out.end(), daily[i]) == out.end()) out.push_back(daily[i]);
  }
  return out;
}

}  // namespace tavric_app::support

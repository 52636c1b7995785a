/*
 * Finds out what can be captured and at which size, from window server data, command line
 * arguments and knobs. A numeric knob comes from the environment or, failing that, from a knobs
 * file that is read anew on each lookup; a text that does not parse counts as not set. Display
 * selection tries the requested index, then the main display, then the first one listed. Size
 * functions take pixel sizes and either fit them under the coding ceilings or relate them to the
 * logical size. The recorded command line is shared state behind a mutex, and tests can replace it
 * for a scope.
 */
#include "host/capture/capture_mac/display.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"

namespace tavric_host::capture_mac::display {
namespace {

// Returns a view into the given text, so it stays valid only as long as that text does. Text made
// of white space alone gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

namespace cg = platform::mac::coregraphics;
namespace sck = platform::mac::screencapturekit;

constexpr std::string_view kTarget = "tavric_host::capture_mac::display";
constexpr std::string_view kTimes = "\u00d7";  // the multiplication sign between width and height

// A float as an unsigned integer the way a saturating cast does it: negative
// and NaN give 0.
std::uint32_t sat_u32(double v) {
  // Written as a negated comparison because every comparison with NaN is false, which sends NaN
  // here as well.
  if (!(v > 0)) return 0;
  // Converting a double that does not fit the integer type is undefined behaviour, so large values
  // are cut off before the cast.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t round_u32(double v) { return sat_u32(std::round(v)); }

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + " " + std::string(kTimes) + " " + std::to_string(h);
}

// Clears the lowest bit and then applies the minimum: 1081 becomes 1080, and 1 becomes 0 and then
// 2.
std::pair<std::uint32_t, std::uint32_t> even_at_least_2(std::uint32_t w, std::uint32_t h) {
  return {std::max<std::uint32_t>(w & ~1u, 2), std::max<std::uint32_t>(h & ~1u, 2)};
}

// The first occurrence of the flag decides. If its value is missing or does not parse, later
// occurrences are not tried. The flag must be an argument of its own, so "--width=800" is not
// recognised.
std::optional<std::uint32_t> value_after(std::string_view flag) {
  const auto args = command_line();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    return parse_knob_u32(args[i + 1]);
  }
  return std::nullopt;
}

// The command line a program's main recorded (none: read the process's
// own), with its lock.
struct RecordedCommandLine {
  std::mutex mutex;
  std::optional<std::vector<std::string>> args;
};

RecordedCommandLine& recorded() {
  // A local static is built on first use and under the language's own lock, so callers need no
  // set-up order.
  static RecordedCommandLine line;
  return line;
}

std::vector<std::string> process_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

// Accepts one leading plus, which parse_u32 does not. The first character after it must be a
// digit: parse_u32 trims again, so without this check "+ 5" would pass as 5.
std::optional<std::uint32_t> parse_knob_u32(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) return std::nullopt;
  return parse_u32(text);
}

// The whole trimmed text has to be a number. "12px" fails because parsing stops before the end,
// "-1" because an unsigned parse takes no sign, and 4294967296 because it is out of range.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Returns the value of the first line that has the key and stops reading there. A file that cannot
// be opened looks the same as a key that is absent.
std::optional<std::string> knob_text_from(std::string_view key, std::string_view knobs_path) {
  // Read on every decision of some knobs, the capture queue's install among
  // them: a C stream costs a fraction of a file stream's locale set-up.
  std::FILE* in = std::fopen(std::string(knobs_path).c_str(), "r");
  if (in == nullptr) return std::nullopt;
  std::optional<std::string> found;
  std::string line;
  // The character is held in an int so that EOF stays distinct from every byte value. A last line
  // without a newline is still examined before the loop ends.
  for (int c = 0; !found && c != EOF;) {
    line.clear();
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    found = knob_line_value(line, key);
  }
  std::fclose(in);
  return found;
}

// Splits at the first equals sign, so the value may contain more of them: " A = b=c " gives "b=c"
// for the key A. A line "A=" is a match with an empty value, not a missing one.
std::optional<std::string> knob_line_value(std::string_view line, std::string_view key) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) return std::nullopt;
  return std::string(trim(line.substr(eq + 1)));
}

std::optional<std::uint32_t> env_knob_u32(std::string_view key) {
  const platform::env::Value value = platform::env::read(std::string(key));
  if (const auto text = value.text()) return parse_knob_u32(*text);
  return std::nullopt;
}

// The environment wins over the file. An environment value that does not parse falls through to
// the file, so a bad value there does not hide a good line here.
std::optional<std::uint32_t> env_u32_from(std::string_view key, std::string_view knobs_path) {
  if (auto parsed = env_knob_u32(key)) return parsed;
  if (auto text = knob_text_from(key, knobs_path)) return parse_knob_u32(*text);
  return std::nullopt;
}

std::optional<std::uint32_t> env_u32(std::string_view key) { return env_u32_from(key, KNOBS_FILE); }

std::vector<std::string> command_line() {
  {
    // The copy is made under the lock; reading the process's own command line happens after the
    // lock is released.
    std::lock_guard lock(recorded().mutex);
    if (recorded().args) return *recorded().args;
  }
  return process_command_line();
}

void set_command_line(std::vector<std::string> args) {
  std::lock_guard lock(recorded().mutex);
  recorded().args = std::move(args);
}

namespace testing {
ScopedCommandLine::ScopedCommandLine(std::vector<std::string> args) {
  std::lock_guard lock(recorded().mutex);
  // Keeps what was recorded before, including nothing at all, so nested scopes unwind correctly
  // when destroyed in reverse order.
  previous_ = std::exchange(recorded().args, std::move(args));
}
ScopedCommandLine::~ScopedCommandLine() {
  std::lock_guard lock(recorded().mutex);
  recorded().args = std::move(previous_);
}
}  // namespace testing

std::optional<std::uint32_t> display_arg() { return value_after("--display"); }
std::optional<std::uint32_t> width_arg() { return value_after("--width"); }

// Prefers the pixel size of the current display mode. Without a mode, or with a zero side in it,
// the size given by the caller is used. Both results are made even and at least 2.
std::pair<std::uint32_t, std::uint32_t> pixel_dims(std::uint32_t display_id, std::uint32_t sck_w, std::uint32_t sck_h) {
  if (const auto mode = cg::display_copy_display_mode(display_id);
      mode && mode->pixel_width > 0 && mode->pixel_height > 0)
    return even_at_least_2(mode->pixel_width, mode->pixel_height);
  return even_at_least_2(sck_w, sck_h);
}

std::vector<SourceInfo> enumerate_sources() {
  const auto content = sck::get_shareable_content();
  // A failed query gives an empty list; the error itself is not reported to the caller.
  if (!content) return {};
  std::vector<SourceInfo> out;
  for (std::size_t i = 0; i < content->displays.size(); ++i) {
    const auto& d = content->displays[i];
    const auto [w, h] = pixel_dims(d.display_id, d.width, d.height);
    // Labels count from 1 while the --display argument counts from 0, so "Display 1" is chosen
    // with --display 0.
    out.push_back({"display", d.display_id, "Display " + std::to_string(i + 1), size_text(w, h), w, h});
  }
  const auto self = static_cast<std::int64_t>(::getpid());
  for (const auto& win : content->windows) {
    const std::uint32_t w = sat_u32(win.frame.width), h = sat_u32(win.frame.height);
    // Keeps visible windows on layer 0 that are large enough. The sides are already saturated, so
    // a negative or NaN frame has become 0 and is dropped by the size check.
    if (!win.on_screen || win.window_layer != 0 || w < MIN_WINDOW_SIDE || h < MIN_WINDOW_SIDE) continue;
    // Leaves out the windows of this very process. A window without an owning application stays in
    // the list.
    if (win.owning_application && win.owning_application->process_id >= 0 && win.owning_application->process_id == self)
      continue;
    const std::string app = win.owning_application ? win.owning_application->application_name : std::string();
    const std::string title = win.title.value_or(std::string());
    // The label is the application name, else the title, else the window number.
    std::string label = !app.empty() ? app : !title.empty() ? title : "Window " + std::to_string(win.window_id);
    // The second line shows the title unless the label already does, and otherwise the size. An
    // application "Editor" with "notes.txt" gives both names; without an application name,
    // "notes.txt" is the label and the size goes below.
    std::string sub = (!title.empty() && title != label) ? title : size_text(w, h);
    out.push_back({"window", win.window_id, std::move(label), std::move(sub), w, h});
  }
  return out;
}

std::optional<std::uint32_t> resolve_display_id() {
  // Logged before the query, so the state of permission and displays stands in the log ahead of
  // any failure.
  log_capture_environment();
  const auto content = sck::get_shareable_content();
  if (!content) {
    const std::string text = content.error().text;
    TAVRIC_ERROR(kTarget, "SCK shareable content failed: " + text +
                              " — grant Screen Recording permission in System Settings → Privacy & Security");
    return std::nullopt;
  }
  if (content->displays.empty()) {
    TAVRIC_ERROR(kTarget, "SCK: no displays available");
    return std::nullopt;
  }
  if (const auto idx = display_arg()) {
    // The index counts in the order of the shareable content. An index out of range is logged and
    // then ignored, not treated as a failure.
    if (*idx < content->displays.size()) return content->displays[*idx].display_id;
    TAVRIC_WARN(kTarget, "--display out of range; using main display", {"idx", std::uint64_t{*idx}},
                {"count", static_cast<std::uint64_t>(content->displays.size())});
  }
  const auto main = cg::main_display_id();
  for (const auto& d : content->displays)
    if (d.display_id == main) return d.display_id;
  // Reached when the main display is not in the list; the list was checked above, so a first entry
  // exists.
  return content->displays.front().display_id;
}

// Fits a size under the width and height ceilings with one factor for both sides. With ceilings of
// 1920 by 1080, a 3840 by 2160 screen gets the factor 0.5 and becomes 1920 by 1072, as 1080 is cut
// to whole blocks of 16. A 1920 by 1080 screen gets the factor 1 and keeps all its rows.
std::pair<std::uint32_t, std::uint32_t> cap_dims_from(std::uint32_t w, std::uint32_t h, std::string_view knobs_path) {
  std::uint32_t ceil_w = MAX_CODED_W;
  // The knob comes before the --width argument, which comes before the built-in ceiling. The
  // height has no argument of its own.
  if (const auto v = env_u32_from("TAVRIC_MAX_CODED_W", knobs_path))
    ceil_w = *v;
  else if (const auto a = width_arg())
    ceil_w = *a;
  const std::uint32_t ceil_h = env_u32_from("TAVRIC_MAX_CODED_H", knobs_path).value_or(MAX_CODED_H);
  // A ceiling of 0 or 1 is raised to 2, so the factor cannot become zero.
  const double cw = std::max<std::uint32_t>(ceil_w, 2), ch = std::max<std::uint32_t>(ceil_h, 2);
  // Starting at 1 means a small picture is never enlarged; the side with the tighter ceiling sets
  // the factor.
  double f = 1.0;
  // A zero side is skipped because it would divide by zero; it comes out as the minimum of 16.
  if (w > 0) f = std::min(f, cw / w);
  if (h > 0) f = std::min(f, ch / h);
  // A screen within the ceilings keeps every row and column: the encoders pad
  // to their own blocks and crop in the stream, where rounding down here had
  // the capture drop rows (1080 shown as 1072). Only a scaled picture, which
  // is resampled anyway, is fitted to whole 16-pixel blocks.
  const auto side = [f](std::uint32_t v) {
    return std::max<std::uint32_t>(f >= 1.0 ? v : round_u32(v * f) & ~15u, 16);
  };
  return {side(w), side(h)};
}

std::pair<std::uint32_t, std::uint32_t> cap_dims(std::uint32_t w, std::uint32_t h) {
  return cap_dims_from(w, h, KNOBS_FILE);
}

// Pixels per point of the main display, from its widths: 3024 pixels over 1512 points give 2.
// Without a usable mode the pixels equal the points and the scale is 1, and an empty display also
// gives 1.
double main_backing_scale() {
  const auto main = cg::main_display_id();
  const double points = cg::display_bounds(main).width;
  double pixels = points;
  if (const auto mode = cg::display_copy_display_mode(main); mode && mode->pixel_width != 0) pixels = mode->pixel_width;
  return points > 0 ? std::max(pixels / points, 1.0) : 1.0;
}

// Returns the size in points and the scale in thousandths: 2880 by 1800 pixels on bounds of 1440
// by 900 give 1440 by 900 and 2000.
std::optional<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> display_logical_dims(
    std::uint32_t display_id, std::uint32_t physical_w, std::uint32_t physical_h) {
  const auto b = cg::display_bounds(display_id);
  if (!std::isfinite(b.width) || !std::isfinite(b.height) || b.width < 16 || b.height < 16) return std::nullopt;
  const double sx = physical_w / b.width, sy = physical_h / b.height;
  // Refuses a picture smaller than its logical size, such as 1280 pixels over 1440 points (0.889),
  // and one whose axes differ in scale by more than 0.02, since a single scale could not describe
  // it.
  if (sx < 0.99 || sy < 0.99 || std::fabs(sx - sy) > 0.02) return std::nullopt;
  return std::pair{std::pair{round_u32(b.width), round_u32(b.height)}, round_u32(sx * 1000.0)};
}

bool has_screen_recording() { return cg::preflight_screen_capture_access(); }

// Asks for access only when it is not there yet, because the request may show a system prompt.
// has_screen_recording only checks.
bool ensure_screen_recording() {
  if (cg::preflight_screen_capture_access()) return true;
  return cg::request_screen_capture_access();
}

void log_capture_environment() {
  std::optional<bool> console_owner;
  struct stat st {};
  // On macOS the console device belongs to the user of the graphical session, so this tells
  // whether the process runs as that user. If the call fails, the value stays unset.
  if (::stat("/dev/console", &st) == 0) console_owner = st.st_uid == ::geteuid();
  const auto list = cg::active_display_list();
  const auto main = cg::main_display_id();
  const bool permission = cg::preflight_screen_capture_access();
  const bool online = cg::display_is_online(main), asleep = cg::display_is_asleep(main);
  // Fields that could not be read are left out.
  constexpr std::string_view kMsg = "Tavric capture environment";
  // The fields are fixed at each log call, so every combination of the two optional values has its
  // own call.
  if (console_owner && list) {
    TAVRIC_INFO("tavric_support", kMsg, {"permission", permission}, {"console_owner", *console_owner},
                {"display_count", static_cast<std::uint64_t>(list->size())}, {"main_online", online},
                {"main_asleep", asleep});
  } else if (console_owner) {
    TAVRIC_INFO("tavric_support", kMsg, {"permission", permission}, {"console_owner", *console_owner},
                {"main_online", online}, {"main_asleep", asleep});
  } else if (list) {
    TAVRIC_INFO("tavric_support", kMsg, {"permission", permission},
                {"display_count", static_cast<std::uint64_t>(list->size())}, {"main_online", online},
                {"main_asleep", asleep});
  } else {
    TAVRIC_INFO("tavric_support", kMsg, {"permission", permission}, {"main_online", online}, {"main_asleep", asleep});
  }
}

// The floor is on by default. Once the variable is set, only the text "1" keeps it on; "0" and
// also "true" turn it off.
bool desktop_floor_from(const platform::env::Value& v) {
  if (!v.is_set()) return true;
  return v.text() == std::optional<std::string_view>("1");
}

namespace {
// Initialised at compile time, so it can be used from the start-up code of other source files
// whatever their order.
constinit platform::env::Switch<bool> kDesktopFloor("TAVRIC_DESKTOP_RES_FLOOR", desktop_floor_from);
}  // namespace

bool desktop_floor_enabled() { return kDesktopFloor.get(); }

namespace testing {
const platform::env::Switch<bool>& desktop_floor_switch() { return kDesktopFloor; }
}  // namespace testing

}  // namespace tavric_host::capture_mac::display

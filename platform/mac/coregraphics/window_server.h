// Displays, display modes, the window list and screen-recording access in the
// shape the host expects of CoreGraphics, and the two Accessibility actions
// the host takes on another application's window (raise it, move it).
//
// One process-wide window server holds the model: displays with bounds in
// points and a current mode in pixels, and a front-to-back list of windows
// with layer, alpha, owner and on-screen flag. Window descriptions come back as
// dictionaries keyed by the system's names ("kCGWindowBounds", ...), because
// callers must cope with keys that are missing or of the wrong type; tests can
// plant such keys.
//
// With TAVRIC_X11_DISPLAY naming an X display, the display and window queries
// answer from that display instead (x_desktop.h), and a raise asks its window
// manager; the model and the move stay scripted.
//
// Every function is thread-safe. Tests script the model through `testing`:
//
//   testing::reset();
//   testing::add_display({.id = 1, .bounds = {0, 0, 1512, 982}, .pixel_width = 3024, .pixel_height = 1964});
//   auto w = testing::add_window({.owner_pid = 42, .owner_name = "Notes", .bounds = {10, 10, 800, 600}});
//   testing::move_window(w, {50, 60, 800, 600});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::mac::coregraphics {

using DirectDisplayId = std::uint32_t;
using WindowId = std::uint32_t;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A bounds dictionary: "X", "Y", "Width", "Height".
using BoundsDict = std::map<std::string, double>;
using Value = std::variant<std::int64_t, double, bool, std::string, BoundsDict>;
using Dictionary = std::map<std::string, Value>;

inline constexpr const char* kWindowNumber = "kCGWindowNumber";
inline constexpr const char* kWindowOwnerPid = "kCGWindowOwnerPID";
inline constexpr const char* kWindowOwnerName = "kCGWindowOwnerName";
inline constexpr const char* kWindowName = "kCGWindowName";
inline constexpr const char* kWindowBounds = "kCGWindowBounds";
inline constexpr const char* kWindowLayer = "kCGWindowLayer";
inline constexpr const char* kWindowAlpha = "kCGWindowAlpha";
inline constexpr const char* kWindowIsOnscreen = "kCGWindowIsOnscreen";

// Window-list options (bit values of the system).
using WindowListOption = std::uint32_t;
inline constexpr WindowListOption kWindowListOptionAll = 0;
inline constexpr WindowListOption kWindowListOptionOnScreenOnly = 1;
inline constexpr WindowListOption kWindowListOptionOnScreenAboveWindow = 2;
inline constexpr WindowListOption kWindowListOptionOnScreenBelowWindow = 4;
inline constexpr WindowListOption kWindowListOptionIncludingWindow = 8;
inline constexpr WindowListOption kWindowListExcludeDesktopElements = 16;

struct DisplayMode {
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
};

DirectDisplayId main_display_id();
// None when the list cannot be read (scripted).
std::optional<std::vector<DirectDisplayId>> active_display_list();
std::optional<DisplayMode> display_copy_display_mode(DirectDisplayId id);
// Zero rectangle for an unknown display.
Rect display_bounds(DirectDisplayId id);
bool display_is_online(DirectDisplayId id);
bool display_is_asleep(DirectDisplayId id);

// Descriptions of exactly the windows named, off-screen ones included; none
// when the query fails (scripted).
std::optional<std::vector<Dictionary>> window_list_create_description_from_array(const std::vector<WindowId>& ids);
// The window list front to back. With kWindowListOptionOnScreenAboveWindow the
// rows above `relative_to` (and the window itself with
// kWindowListOptionIncludingWindow); none when the query fails.
std::optional<std::vector<Dictionary>> window_list_copy_window_info(WindowListOption options, WindowId relative_to);

// The platform's rectangle-from-dictionary conversion: all four keys or none.
std::optional<Rect> rect_from_dictionary(const BoundsDict& dict);
BoundsDict dictionary_from_rect(const Rect& rect);

// Screen-recording access: the preflight never prompts; the request shows the
// system prompt and answers its outcome. Both answer no while the folder
// TAVRIC_TEST_TOOL_ROOT names holds `screen-recording-denied`.
bool preflight_screen_capture_access();
bool request_screen_capture_access();

// Accessibility's window actions. Both need the process to be trusted for
// Accessibility and act only on a window of the application `pid` (a window
// number the system reused for another application is not that window).
enum class AxError : std::int32_t {
  Success = 0,
  Failure = -25200,
  InvalidUIElement = -25202,
  CannotComplete = -25204,
  APIDisabled = -25211,
};
bool ax_is_process_trusted();
// Brings the window to the front of the list and activates its application;
// on an X display, asks the window manager to (_NET_ACTIVE_WINDOW), which it
// does a moment later.
AxError ax_raise_window(std::int32_t pid, WindowId id);
// Moves the window's top-left corner to (x, y), global points; its size is
// kept.
AxError ax_set_window_position(std::int32_t pid, WindowId id, double x, double y);

namespace testing {

struct DisplaySpec {
  DirectDisplayId id = 1;
  Rect bounds{0, 0, 1920, 1080};
  // 0 × 0 means the display has no current mode.
  std::uint32_t pixel_width = 1920;
  std::uint32_t pixel_height = 1080;
  bool main = false;
  bool asleep = false;
};

struct WindowSpec {
  std::int32_t owner_pid = 100;
  std::string owner_name{};  // empty: no owning application name
  std::optional<std::string> title{};
  Rect bounds{0, 0, 800, 600};
  std::int64_t layer = 0;
  double alpha = 1.0;
  bool on_screen = true;
  bool has_owner = true;  // false: no owning application at all
};

struct WindowState {
  WindowId id = 0;
  WindowSpec spec;
};

// Empties the model: no displays, no windows, permission granted, no faults.
void reset();
// Adds a display; the first one added (or one marked main) is the main display.
void add_display(const DisplaySpec& spec);
void remove_display(DirectDisplayId id);
std::vector<DisplaySpec> displays();

// Adds a window in front of every other; returns its id (from 1000 up).
WindowId add_window(const WindowSpec& spec);
void remove_window(WindowId id);
void move_window(WindowId id, const Rect& bounds);
void set_window_on_screen(WindowId id, bool on_screen);
// Moves the window to the front of the list.
void raise_window(WindowId id);
std::optional<WindowState> window(WindowId id);
// Windows front to back.
std::vector<WindowState> windows();
// Replaces (or with none removes) one key of a window's description.
void override_window_key(WindowId id, const std::string& key, std::optional<Value> value);

void set_screen_capture_access(bool granted);
// What a request for access answers (and grants when true).
void set_request_grants(bool grants);
std::uint32_t access_requests();
void set_window_queries_fail(bool fail);
// Accessibility: whether the process is trusted (reset: trusted); whether
// every action fails with CannotComplete; the application activated last
// (0: none) and how many actions were taken.
void set_accessibility_trusted(bool trusted);
void set_ax_actions_fail(bool fail);
std::int32_t active_application();
std::uint32_t ax_actions();
void set_display_list_fails(bool fail);

}  // namespace testing

}  // namespace platform::mac::coregraphics

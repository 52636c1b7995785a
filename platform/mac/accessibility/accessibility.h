// Accessibility in the shape the host expects of it: an application element
// per process, its windows ("AXWindows"), their attributes ("AXPosition",
// "AXSize", "AXFullScreen", "AXMinimized", "AXSubrole", "AXMain"), the
// "AXRaise" action, the application's "AXFrontmost" and
// "AXEnhancedUserInterface", whether an attribute is settable, messaging
// time-outs, the private window-number call and the trust question.
//
// The elements stand over the window server's model
// (platform/mac/coregraphics): an application's windows are the windows it
// owns there, front to back, and setting a window's position or size moves it
// there, so CoreGraphics sees the change at once. Raising a window raises it
// there, and making it main makes it its application's main and focused
// window. Every call needs the process to be trusted (else `APIDisabled`), as
// on the system.
//
// With TAVRIC_X11_DISPLAY naming an X display, an application's windows are
// its client windows there, "AXRaise" asks the window manager to activate the
// window and "AXFocusedWindow" is the manager's active window when it is the
// application's.
//
// Beside windows there are the elements inside them (text fields, scroll
// areas, web areas), which tests add with a role, geometry and children, and
// the system-wide element, which answers the focused element and the focused
// application ("AXFocusedUIElement", "AXFocusedApplication"); an application
// answers its "AXFocusedWindow" and "AXMainWindow".
//
// A whole host process is scripted through a folder named by
// TAVRIC_SCRIPTED_DESKTOP (for browser tests of tavric-app): while it holds a
// file "textfocus" of four numbers "x y w h" (screen points), the
// system-wide element's focused element is an editable text field of that
// geometry.
//
// Thread-safe. Tests script behaviour through `testing`:
//
//   accessibility::testing::reset();
//   accessibility::testing::script_application(42, {.enhanced_ui = true});
//   accessibility::testing::script_window(1000, {.minimized = true});
//   auto app = accessibility::create_application(42);
//   auto windows = accessibility::copy_attribute_value(*app, accessibility::kWindows);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::mac::accessibility {

enum class AxError : std::int32_t {
  Success = 0,
  Failure = -25200,
  IllegalArgument = -25201,
  InvalidUIElement = -25202,
  CannotComplete = -25204,
  AttributeUnsupported = -25205,
  APIDisabled = -25211,
  NoValue = -25212,
};

inline constexpr std::string_view kWindows = "AXWindows";
inline constexpr std::string_view kPosition = "AXPosition";
inline constexpr std::string_view kSize = "AXSize";
inline constexpr std::string_view kFullScreen = "AXFullScreen";
inline constexpr std::string_view kMinimized = "AXMinimized";
inline constexpr std::string_view kEnhancedUserInterface = "AXEnhancedUserInterface";
inline constexpr std::string_view kFocusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view kFocusedApplication = "AXFocusedApplication";
inline constexpr std::string_view kFocusedWindow = "AXFocusedWindow";
inline constexpr std::string_view kMainWindow = "AXMainWindow";
inline constexpr std::string_view kRole = "AXRole";
inline constexpr std::string_view kValue = "AXValue";
inline constexpr std::string_view kWindow = "AXWindow";
inline constexpr std::string_view kChildren = "AXChildren";
inline constexpr std::string_view kFrontmost = "AXFrontmost";
inline constexpr std::string_view kMain = "AXMain";
inline constexpr std::string_view kSubrole = "AXSubrole";
inline constexpr std::string_view kDocument = "AXDocument";
inline constexpr std::string_view kTopLevelUIElement = "AXTopLevelUIElement";
// Actions.
inline constexpr std::string_view kRaiseAction = "AXRaise";

// An application (window 0), one of its windows, or an element inside its
// windows (node other than 0).
struct Element {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  std::uint32_t node = 0;
  bool is_application() const noexcept { return window == 0 && node == 0; }
  friend bool operator==(const Element&, const Element&) = default;
};

// The system-wide element.
Element system_wide();

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// An attribute's value: a boolean, a wrapped point or size, elements, a
// string (a role) or one element (a focused element, a window).
using Value = std::variant<bool, Point, Size, std::vector<Element>, std::string, Element>;

// The application element of `pid`; none when the system makes none.
std::optional<Element> create_application(std::int32_t pid);
AxError set_messaging_timeout(const Element& element, float seconds);
std::expected<Value, AxError> copy_attribute_value(const Element& element, std::string_view attribute);
std::expected<bool, AxError> is_attribute_settable(const Element& element, std::string_view attribute);
AxError set_attribute_value(const Element& element, std::string_view attribute, const Value& value);
// The wrapped-value constructors; none when a value cannot be made.
std::optional<Value> value_create_point(Point p);
std::optional<Value> value_create_size(Size s);
// The element at a screen point (global points), asked of the system-wide
// element: the front on-screen window there (layer 0), as a window element.
std::expected<Element, AxError> copy_element_at_position(const Element& system_wide, float x, float y);
// Performs an action ("AXRaise" on a window).
AxError perform_action(const Element& element, std::string_view action);
// The private window-number call of a window element.
std::expected<std::uint32_t, AxError> get_window(const Element& element);

// Whether the process may use Accessibility; the prompting form shows the
// system's request when `prompt` is set and the answer is no.
bool is_process_trusted();
bool is_process_trusted_with_prompt(bool prompt);

namespace testing {

struct ApplicationScript {
  // None: the application has no such attribute (reads fail).
  std::optional<bool> enhanced_ui{};
  bool enhanced_ui_set_refused = false;
  // Turning it off succeeds yet it still reads true.
  bool enhanced_ui_stays_on = false;
  // Turning it back on succeeds yet it reads false.
  bool enhanced_ui_restore_fails = false;
  bool windows_unreadable = false;
  bool no_element = false;
  // "AXFocusedWindow" and "AXMainWindow" (window numbers); none: the read fails.
  std::optional<std::uint32_t> focused_window{};
  std::optional<std::uint32_t> main_window{};
  // Setting "AXFrontmost" fails.
  bool frontmost_refused = false;
};

// An element inside a window. Absent items fail to read.
struct ElementScript {
  std::optional<std::string> role{};
  // Whether "AXValue" is settable; none: the question fails.
  std::optional<bool> value_settable = false;
  std::optional<Point> position{};
  std::optional<Size> size{};
  // Its "AXWindow" (a window number); none: the read fails.
  std::optional<std::uint32_t> window{};
  // "AXChildren"; none: the read fails.
  std::optional<std::vector<Element>> children = std::vector<Element>{};
};

struct WindowScript {
  std::optional<bool> full_screen = false;  // none: unreadable
  std::optional<bool> minimized = false;
  bool size_settable = true;
  bool settable_query_fails = false;
  bool position_unreadable = false;
  bool size_unreadable = false;
  bool position_refused = false;
  bool size_refused = false;
  // Position sets succeed but the window stays where it is.
  bool position_ignored = false;
  // The largest size the application allows.
  std::optional<Size> max_size{};
  bool number_unavailable = false;
  // "AXSubrole"; none: the read fails.
  std::optional<std::string> subrole = std::string("AXStandardWindow");
  bool raise_refused = false;
  // "AXRaise" succeeds yet the window stays where it is in the window list.
  bool raise_ignored = false;
  bool main_refused = false;
  // "AXDocument" (a file URL or a path); none: the read fails.
  std::optional<std::string> document{};
};

// A position or size set as it reached a window, with the application's
// "AXEnhancedUserInterface" at that moment (none when it has none).
struct SetRecord {
  std::uint32_t window = 0;
  std::string attribute;
  Value value;
  std::optional<bool> enhanced_ui;
};

// Back to defaults: every application plain, no records, no prompts.
void reset();
void script_application(std::int32_t pid, const ApplicationScript& script);
void script_window(std::uint32_t window, const WindowScript& script);
std::optional<bool> enhanced_ui(std::int32_t pid);
// The last messaging time-out set on an application element, if any.
std::optional<float> messaging_timeout(std::int32_t pid);
std::vector<SetRecord> sets();
void set_value_creation_fails(bool fail);
std::uint32_t trust_prompts();

// A new element of `pid` inside its windows.
Element add_element(std::int32_t pid, const ElementScript& script);
void script_element(const Element& element, const ElementScript& script);
// A window's "AXChildren" (by default none: an empty list).
void set_window_children(std::uint32_t window, std::vector<Element> children);
// What the system-wide element answers; none: the read fails.
void set_focused_element(std::optional<Element> element);
void set_focused_application(std::optional<std::int32_t> pid);
// How many attribute reads were made since the reset.
std::uint64_t attribute_reads();

}  // namespace testing

}  // namespace platform::mac::accessibility

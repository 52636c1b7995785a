// CoreGraphics event injection in the shape the host expects of it: one event
// source in the HID system state, mouse, keyboard and pixel-unit scroll-wheel
// events made from it, their integer fields (1 click state, 4 and 5 the
// deltas), flags, location and Unicode string, and posting at the HID tap.
//
// The stand-in records every posted event instead of delivering it; tests
// read the recording and can make event creation fail (a null event), as the
// system may. A program run with TAVRIC_POSTED_EVENTS_FILE set also appends
// each posted event to that file as one JSON line (type, x, y, button,
// keycode, flags, and "us", the wall clock in microseconds when posted),
// for tests that drive the whole program. With TAVRIC_X11_DISPLAY set, a
// posted event is also delivered to that X display (x_input.h). A key event carries at most 20 UTF-16 units of Unicode
// string, like the system, which keeps only the start of a longer one.
//
//   auto src = coregraphics::event_source_create_hid_system_state();
//   auto e = coregraphics::event_create_mouse_event(*src, EventType::MouseMoved, {10, 20}, 0);
//   if (e) coregraphics::event_post_hid(*e);
//   coregraphics::testing::posted();   // [MouseMoved at (10, 20)]
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mac::coregraphics {

enum class EventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
};

enum class EventField : std::uint32_t { MouseClickState = 1, MouseDeltaX = 4, MouseDeltaY = 5 };

// The modifier flag bits.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// How many UTF-16 units of a key event's string the system keeps.
inline constexpr std::size_t kUnicodeStringLimit = 20;

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Event {
  EventType type = EventType::MouseMoved;
  Point location{};
  std::uint32_t button = 0;   // mouse events
  std::uint16_t keycode = 0;  // key events
  std::uint64_t flags = 0;
  std::map<EventField, std::int64_t> fields;
  std::u16string unicode;         // key events
  std::uint32_t wheel_count = 0;  // scroll events, pixel units
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// An event the caller owns; null when creation failed. Dropping it releases it.
using EventRef = std::unique_ptr<Event>;

class EventSource {
 public:
  std::uint64_t id() const noexcept { return id_; }

 private:
  friend std::optional<EventSource> event_source_create_hid_system_state();
  explicit EventSource(std::uint64_t id) : id_(id) {}
  std::uint64_t id_;
};

std::optional<EventSource> event_source_create_hid_system_state();
EventRef event_create_mouse_event(const EventSource& source, EventType type, Point location, std::uint32_t button);
EventRef event_create_keyboard_event(const EventSource& source, std::uint16_t keycode, bool key_down);
// Pixel units; `wheel_count` 1 uses `wheel1` only, 2 both.
EventRef event_create_scroll_wheel_event(const EventSource& source, std::uint32_t wheel_count, std::int32_t wheel1,
                                         std::int32_t wheel2);
void event_set_integer_value_field(Event& event, EventField field, std::int64_t value);
void event_set_flags(Event& event, std::uint64_t flags);
void event_set_location(Event& event, Point location);
void event_keyboard_set_unicode_string(Event& event, std::u16string_view text);
void event_post_hid(const Event& event);

namespace testing {
// Forgets the recording and every scripted failure.
void reset_events();
std::vector<Event> posted();
// The next `count` creations (after `skip` successful ones) answer null.
void fail_creations(std::uint32_t count, std::uint32_t skip = 0);
// Every creation answers null until called with false.
void set_creation_fails(bool fail);
void set_source_creation_fails(bool fail);
std::uint64_t events_created();
}  // namespace testing

}  // namespace platform::mac::coregraphics

// A connection to an X display: the root window's size, the monitors XRandR
// reports, the window manager's list of client windows with their titles,
// BGRA captures of the root or a window (through MIT-SHM when the server
// shares memory with us, else plain image requests), and the areas drawn
// since the last look (XDamage on the root, which sees every window's
// drawing).
//
//   auto display = x11::Display::open(":1");
//   if (!display) fail(display.error());                  // names the display
//   auto size = (*display)->root_size();
//   std::vector<std::uint8_t> bgra(size.width * size.height * 4);
//   (*display)->capture(0, {0, 0, size.width, size.height}, bgra.data(), size.width * 4);
//   auto drawn = (*display)->take_damage();               // rectangles since the last call
//   (*display)->fake_motion(10, 20);                      // the pointer moves, as a device would move it
//   (*display)->fake_key(38, true);                       // X keycode 38: evdev 30, the A key
//   auto shape = (*display)->cursor();                    // the pointer's image and its name
//
// Thread-safe: one mutex serialises the connection. Once the server goes
// away every call answers an error naming the display; the connection never
// recovers (open a new one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Root coordinates, pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  std::string name;
  Rect bounds;
  bool primary = false;
};

// The X keycode of an evdev key code under the usual keymap (the server's
// evdev rules, which every Xorg and Xvfb uses): 8 above it.
inline constexpr std::uint32_t kEvdevToXKeycode = 8;

// X pointer buttons.
inline constexpr std::uint8_t kButtonLeft = 1;
inline constexpr std::uint8_t kButtonMiddle = 2;
inline constexpr std::uint8_t kButtonRight = 3;
inline constexpr std::uint8_t kWheelUp = 4;
inline constexpr std::uint8_t kWheelDown = 5;
inline constexpr std::uint8_t kWheelLeft = 6;
inline constexpr std::uint8_t kWheelRight = 7;

// The pointer's image as XFixes reports it.
struct Cursor {
  std::string name;  // the name its maker gave it ("xterm", "left_ptr"); empty when unnamed
  // When unnamed, the core cursor font's glyph its image is ("xterm" for a
  // program that asked for XC_xterm without a cursor theme), in whatever two
  // colours; empty when named or when no glyph looks so. Static text.
  std::string_view glyph;
  std::uint32_t serial = 0;  // changes whenever the image does
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xhot = 0;
  std::uint32_t yhot = 0;
  std::vector<std::uint32_t> argb;  // premultiplied, row by row
};

struct ClientWindow {
  std::uint32_t id = 0;
  std::string title;       // _NET_WM_NAME, else WM_NAME; empty when neither
  std::string class_name;  // the class part of WM_CLASS; empty when unset
  std::int32_t pid = 0;    // _NET_WM_PID; 0 when unset
  Rect frame;              // the client area in root coordinates
  bool viewable = false;   // mapped, with every ancestor mapped
};

class Display {
 public:
  // `name` as DISPLAY takes it (":1", "host:0.0"); empty means $DISPLAY.
  static std::expected<std::unique_ptr<Display>, std::string> open(std::string_view name);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  const std::string& name() const noexcept;
  // Current size (it follows XRandR changes).
  std::expected<Size, std::string> root_size();
  // Active monitors, the primary first (the first is marked primary when the
  // server marks none); the whole root as one monitor when it reports none.
  std::expected<std::vector<Monitor>, std::string> monitors();
  // The window manager's client windows, front to back; empty when no window
  // manager publishes a list.
  std::expected<std::vector<ClientWindow>, std::string> client_windows();
  // The root's _NET_ACTIVE_WINDOW; 0 when the manager names none.
  std::expected<std::uint32_t, std::string> active_window();
  // Asks the window manager to raise and focus `window` (a _NET_ACTIVE_WINDOW
  // request on the root, as a pager sends it); answers once the server has
  // the request, not once the manager acted on it.
  std::expected<void, std::string> activate_window(std::uint32_t window);
  // Copies `area` of `window` (0: the root) as BGRA with opaque alpha into
  // `dst`, `stride` bytes a row. The area must lie inside the window.
  std::expected<void, std::string> capture(std::uint32_t window, Rect area, std::uint8_t* dst, std::size_t stride);
  // Areas of the root drawn since the previous call, clipped to the root;
  // overlapping reports are not merged. The first call starts the watch and
  // answers nothing: a connection that never asks (one used for queries or
  // input) is not sent every drawing on the screen.
  std::expected<std::vector<Rect>, std::string> take_damage();
  // The same without the round trip: only the reports that reached us
  // already, so what another client drew a moment ago may come with a later
  // call. Cheap enough to ask whenever connection_fd() turns readable (the
  // first call starts the watch, as take_damage does, and waits for the
  // server once).
  std::expected<std::vector<Rect>, std::string> take_reported_damage();
  // The connection's socket: readable when the server sent something (a
  // damage report among it), for a watcher that sleeps until the screen is
  // drawn on. Reports read off it by other calls wait in the connection, so
  // ask take_reported_damage() before sleeping on it. -1 once the
  // connection is lost.
  int connection_fd();
  // Input through XTest, as the server's own devices would deliver it: the
  // pointer to root position (x, y), a button pressed or released, a key by
  // X keycode. Sent without waiting for the server (any later call that
  // answers from it comes after them); an error only once the connection is
  // lost, or when the server lacks XTest.
  std::expected<void, std::string> fake_motion(std::int32_t x, std::int32_t y);
  std::expected<void, std::string> fake_button(std::uint8_t button, bool press);
  std::expected<void, std::string> fake_key(std::uint8_t keycode, bool press);
  // Types Unicode code point `c`, which no key of the keymap may have: a
  // keycode the keymap leaves empty is given its keysym, then pressed and
  // released. The spare keycodes are taken in turn, so the characters of a
  // string typed in a row each keep their own while clients read them.
  std::expected<void, std::string> fake_character(char32_t c);
  // The pointer's current image and name (XFixes). Fetched again only after
  // the server said it changed, so asking often costs no round trip. The
  // first unnamed cursor renders the server's cursor font once, to tell
  // glyph cursors by their image.
  std::expected<Cursor, std::string> cursor();

  // Whether the server went away or broke the connection.
  bool lost();

  struct Impl;

 private:
  explicit Display(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::x11

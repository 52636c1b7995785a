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
  // Copies `area` of `window` (0: the root) as BGRA with opaque alpha into
  // `dst`, `stride` bytes a row. The area must lie inside the window.
  std::expected<void, std::string> capture(std::uint32_t window, Rect area, std::uint8_t* dst, std::size_t stride);
  // Areas of the root drawn since the previous call (since the connection
  // opened, the first time), clipped to the root; overlapping reports are
  // not merged.
  std::expected<std::vector<Rect>, std::string> take_damage();
  // Whether the server went away or broke the connection.
  bool lost();

  struct Impl;

 private:
  explicit Display(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::x11

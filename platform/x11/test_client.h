// A second client on an X display that draws on the root, makes windows and
// sets their properties, as another program (or a window manager) would; for
// tests. Every call returns once the server has done it.
//
//   TestClient other(server->display());
//   other.fill_root({100, 50, 80, 40}, 0x00ff00);
//   auto w = other.window({10, 20, 100, 80}, 0x0000ff);
//   other.set_text(w, "_NET_WM_NAME", "UTF8_STRING", "Notes");
//   other.map(w);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/display.h"

namespace platform::x11 {

// A key, button or pointer event one of our windows received.
struct InputEvent {
  enum class Kind : std::uint8_t { key_press, key_release, button_press, button_release };
  Kind kind = Kind::key_press;
  std::uint8_t detail = 0;  // the keycode or button
  std::int16_t x = 0;       // in the window
  std::int16_t y = 0;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

class TestClient {
 public:
  explicit TestClient(const std::string& display);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const;
  std::uint32_t root() const;
  // Fills `r` of the root with 0xRRGGBB, over any windows there.
  void fill_root(Rect r, std::uint32_t rgb);
  // An unmapped top-level window with a 0xRRGGBB background.
  std::uint32_t window(Rect r, std::uint32_t rgb);
  void map(std::uint32_t w);
  void destroy(std::uint32_t w);
  void set_text(std::uint32_t w, const char* property, const char* type, const std::string& text);
  void set_cards(std::uint32_t w, const char* property, const char* type, const std::vector<std::uint32_t>& items);
  // The keysyms the server's keymap gives `keycode` (unshifted first).
  std::vector<std::uint32_t> keysyms(std::uint8_t keycode);
  // The pointer's root position.
  std::pair<std::int16_t, std::int16_t> pointer();
  // Whether the server repeats a held key of its own (its keyboard's global auto-repeat).
  bool auto_repeat();
  // `w` receives its keys (it takes the focus) and its buttons.
  void listen(std::uint32_t w);
  // The next key or button event of a listened window; none when nothing
  // came within `wait` (the server is local: a missing event is a fault,
  // never slowness).
  std::optional<InputEvent> next_input(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // Gives `w` a cursor from the core cursor font (`glyph`, as XC_xterm is
  // 152) named `name` through XFixes (unnamed when empty), as a toolkit loading a themed cursor
  // names it.
  void set_cursor(std::uint32_t w, std::uint16_t glyph, const std::string& name);

 private:
  void sync();
  std::uint32_t atom(const char* name);
  struct Conn;
  Conn* conn_;
};

}  // namespace platform::x11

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

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x11/display.h"

namespace platform::x11 {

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

 private:
  void sync();
  std::uint32_t atom(const char* name);
  struct Conn;
  Conn* conn_;
};

}  // namespace platform::x11

#include "platform/mac/coregraphics/x_input.h"

#include <array>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/mac/coregraphics/x_desktop.h"

namespace platform::mac::coregraphics::x_input {
namespace {

// Virtual key code → evdev code: the host's key table read backwards, and the
// modifier keys it posts on their own.
// clang-format off
constexpr std::pair<std::uint8_t, std::uint8_t> kKeys[] = {
    {53, 1},   {18, 2},   {19, 3},    {20, 4},    {21, 5},    {23, 6},    {22, 7},    {26, 8},    {28, 9},
    {25, 10},  {29, 11},  {27, 12},   {24, 13},   {51, 14},   {48, 15},   {12, 16},   {13, 17},   {14, 18},
    {15, 19},  {17, 20},  {16, 21},   {32, 22},   {34, 23},   {31, 24},   {35, 25},   {33, 26},   {30, 27},
    {36, 28},  {0, 30},   {1, 31},    {2, 32},    {3, 33},    {5, 34},    {4, 35},    {38, 36},   {40, 37},
    {37, 38},  {41, 39},  {39, 40},   {50, 41},   {42, 43},   {6, 44},    {7, 45},    {8, 46},    {9, 47},
    {11, 48},  {45, 49},  {46, 50},   {43, 51},   {47, 52},   {44, 53},   {49, 57},   {122, 59},  {120, 60},
    {99, 61},  {118, 62}, {96, 63},   {97, 64},   {98, 65},   {100, 66},  {101, 67},  {109, 68},  {103, 87},
    {111, 88}, {115, 102}, {126, 103}, {116, 104}, {123, 105}, {124, 106}, {119, 107}, {125, 108}, {121, 109},
    {114, 110}, {117, 111},
    // Shift, Control, Option, Command, left then right; Caps Lock.
    {56, 42},  {60, 54},  {59, 29},   {62, 97},   {58, 56},   {61, 100},  {55, 125},  {54, 126},  {57, 58},
};
// clang-format on

constexpr std::array<std::int16_t, 128> make_keys() {
  std::array<std::int16_t, 128> t{};
  t.fill(-1);
  for (const auto& [vk, evdev] : kKeys) t[vk] = evdev;
  return t;
}
constexpr auto kKeyTable = make_keys();

// Printable ASCII from the space on: the evdev key and whether Shift types it.
// clang-format off
constexpr TypedKey kAscii[] = {
    {57, false}, {2, true},   {40, true},  {4, true},   {5, true},   {6, true},   {8, true},   {40, false},  // ' '..'\''
    {10, true},  {11, true},  {9, true},   {13, true},  {51, false}, {12, false}, {52, false}, {53, false},  // '('..'/'
    {11, false}, {2, false},  {3, false},  {4, false},  {5, false},  {6, false},  {7, false},  {8, false},   // '0'..'7'
    {9, false},  {10, false}, {39, true},  {39, false}, {51, true},  {13, false}, {52, true},  {53, true},   // '8'..'?'
    {3, true},   {30, true},  {48, true},  {46, true},  {32, true},  {18, true},  {33, true},  {34, true},   // '@'..'G'
    {35, true},  {23, true},  {36, true},  {37, true},  {38, true},  {50, true},  {49, true},  {24, true},   // 'H'..'O'
    {25, true},  {16, true},  {19, true},  {31, true},  {20, true},  {22, true},  {47, true},  {17, true},   // 'P'..'W'
    {45, true},  {21, true},  {44, true},  {26, false}, {43, false}, {27, false}, {7, true},   {12, true},   // 'X'..'_'
    {41, false}, {30, false}, {48, false}, {46, false}, {32, false}, {18, false}, {33, false}, {34, false},  // '`'..'g'
    {35, false}, {23, false}, {36, false}, {37, false}, {38, false}, {50, false}, {49, false}, {24, false},  // 'h'..'o'
    {25, false}, {16, false}, {19, false}, {31, false}, {20, false}, {22, false}, {47, false}, {17, false},  // 'p'..'w'
    {45, false}, {21, false}, {44, false}, {26, true},  {43, true},  {27, true},  {41, true},               // 'x'..'~'
};
// clang-format on
static_assert(std::size(kAscii) == 95);

constexpr std::uint16_t kShiftEvdev = 42;

struct Wheel {
  std::mutex mu;
  std::int32_t vertical = 0;  // pixels not yet a click
  std::int32_t horizontal = 0;
};

Wheel& wheel() {
  static Wheel* w = new Wheel();  // posts may come from threads at exit
  return *w;
}

std::uint8_t x_key(std::uint16_t evdev) { return static_cast<std::uint8_t>(evdev + x11::kEvdevToXKeycode); }

// Whole clicks in `pixels` more of the wheel, keeping the rest for the next turn.
std::int32_t clicks(std::int32_t& rest, std::int32_t pixels) {
  rest += pixels;
  const std::int32_t n = rest / kPixelsPerClick;
  rest -= n * kPixelsPerClick;
  return n;
}

std::expected<void, std::string> move_to(x11::Display& d, Point at) {
  return d.fake_motion(static_cast<std::int32_t>(std::lround(at.x)), static_cast<std::int32_t>(std::lround(at.y)));
}

std::expected<void, std::string> button(x11::Display& d, const Event& e, bool press) {
  if (auto moved = move_to(d, e.location); !moved) return moved;
  std::uint8_t b = x11::kButtonLeft;
  if (e.type == EventType::RightMouseDown || e.type == EventType::RightMouseUp) b = x11::kButtonRight;
  if (e.type == EventType::OtherMouseDown || e.type == EventType::OtherMouseUp)
    // 2 is the middle; the side buttons follow the wheel's four in X.
    b = e.button <= 2 ? x11::kButtonMiddle : static_cast<std::uint8_t>(std::min<std::uint32_t>(e.button + 5, 255));
  return d.fake_button(b, press);
}

std::expected<void, std::string> turn(x11::Display& d, std::uint8_t forward, std::uint8_t back, std::int32_t n) {
  const std::uint8_t b = n > 0 ? forward : back;
  for (std::int32_t i = 0; i < std::abs(n); ++i) {
    if (auto r = d.fake_button(b, true); !r) return r;
    if (auto r = d.fake_button(b, false); !r) return r;
  }
  return {};
}

std::expected<void, std::string> scroll(x11::Display& d, const Event& e) {
  // A scroll without a position of its own (location unset, the origin)
  // turns the wheel where the pointer is.
  if (e.location != Point{}) {
    if (auto moved = move_to(d, e.location); !moved) return moved;
  }
  std::int32_t up = 0, left = 0;
  {
    auto& w = wheel();
    std::lock_guard lock(w.mu);
    up = clicks(w.vertical, e.wheel1);
    left = clicks(w.horizontal, e.wheel_count >= 2 ? e.wheel2 : 0);
  }
  // Positive deltas scroll up and left, as the system's do.
  if (auto r = turn(d, x11::kWheelUp, x11::kWheelDown, up); !r) return r;
  return turn(d, x11::kWheelLeft, x11::kWheelRight, left);
}

std::expected<void, std::string> type(x11::Display& d, const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const auto key = typed_key(c);
    if (!key) {
      // Characters no US key types go on a spare keycode; a lone surrogate
      // is not a character and is dropped.
      char32_t code = c;
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
        code = 0x10000 + ((static_cast<char32_t>(c) - 0xd800) << 10) + (text[++i] - 0xdc00);
      } else if (c >= 0xd800 && c <= 0xdfff) {
        continue;
      }
      if (code < 0x20) continue;  // control characters other than Return and Tab
      if (auto r = d.fake_character(code); !r) return r;
      continue;
    }
    if (key->shift) {
      if (auto r = d.fake_key(x_key(kShiftEvdev), true); !r) return r;
    }
    if (auto r = d.fake_key(x_key(key->evdev), true); !r) return r;
    if (auto r = d.fake_key(x_key(key->evdev), false); !r) return r;
    if (key->shift) {
      if (auto r = d.fake_key(x_key(kShiftEvdev), false); !r) return r;
    }
  }
  return {};
}

std::expected<void, std::string> post_on(x11::Display& d, const Event& e) {
  switch (e.type) {
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged: return move_to(d, e.location);
    case EventType::LeftMouseDown:
    case EventType::RightMouseDown:
    case EventType::OtherMouseDown: return button(d, e, true);
    case EventType::LeftMouseUp:
    case EventType::RightMouseUp:
    case EventType::OtherMouseUp: return button(d, e, false);
    case EventType::ScrollWheel: return scroll(d, e);
    case EventType::KeyDown:
    case EventType::KeyUp: {
      // A string is typed once, on the press.
      if (!e.unicode.empty())
        return e.type == EventType::KeyDown ? type(d, e.unicode) : std::expected<void, std::string>{};
      const auto evdev = evdev_of(e.keycode);
      if (!evdev) return {};
      return d.fake_key(x_key(*evdev), e.type == EventType::KeyDown);
    }
  }
  return {};
}

}  // namespace

std::optional<std::uint16_t> evdev_of(std::uint16_t virtual_key) noexcept {
  if (virtual_key >= kKeyTable.size() || kKeyTable[virtual_key] < 0) return std::nullopt;
  return static_cast<std::uint16_t>(kKeyTable[virtual_key]);
}

std::optional<TypedKey> typed_key(char16_t c) noexcept {
  if (c == u'\n' || c == u'\r') return TypedKey{28, false};
  if (c == u'\t') return TypedKey{15, false};
  if (c < u' ' || c > u'~') return std::nullopt;
  return kAscii[c - u' '];
}

std::expected<void, std::string> post(const Event& event) {
  // The shared connection may have outlived its server (one restarted on the
  // same display): then the event goes to a fresh connection.
  return x_desktop::with_connection([&](x11::Display& d) { return post_on(d, event); });
}

}  // namespace platform::mac::coregraphics::x_input

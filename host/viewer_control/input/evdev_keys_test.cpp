#include "host/viewer_control/input/evdev_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "host/viewer_control/input/accessibility.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::input {
namespace {

// The mapped keys by their name in Linux's own header, so that a code typed
// wrong in the table shows up against the published numbering.
std::map<std::string, std::uint16_t> by_name() {
  return {
      {"KEY_ESC", 53},       {"KEY_1", 18},          {"KEY_2", 19},         {"KEY_3", 20},          {"KEY_4", 21},
      {"KEY_5", 23},         {"KEY_6", 22},          {"KEY_7", 26},         {"KEY_8", 28},          {"KEY_9", 25},
      {"KEY_0", 29},         {"KEY_MINUS", 27},      {"KEY_EQUAL", 24},     {"KEY_BACKSPACE", 51},  {"KEY_TAB", 48},
      {"KEY_Q", 12},         {"KEY_W", 13},          {"KEY_E", 14},         {"KEY_R", 15},          {"KEY_T", 17},
      {"KEY_Y", 16},         {"KEY_U", 32},          {"KEY_I", 34},         {"KEY_O", 31},          {"KEY_P", 35},
      {"KEY_LEFTBRACE", 33}, {"KEY_RIGHTBRACE", 30}, {"KEY_ENTER", 36},     {"KEY_A", 0},           {"KEY_S", 1},
      {"KEY_D", 2},          {"KEY_F", 3},           {"KEY_G", 5},          {"KEY_H", 4},           {"KEY_J", 38},
      {"KEY_K", 40},         {"KEY_L", 37},          {"KEY_SEMICOLON", 41}, {"KEY_APOSTROPHE", 39}, {"KEY_GRAVE", 50},
      {"KEY_BACKSLASH", 42}, {"KEY_Z", 6},           {"KEY_X", 7},          {"KEY_C", 8},           {"KEY_V", 9},
      {"KEY_B", 11},         {"KEY_N", 45},          {"KEY_M", 46},         {"KEY_COMMA", 43},      {"KEY_DOT", 47},
      {"KEY_SLASH", 44},     {"KEY_SPACE", 49},      {"KEY_F1", 122},       {"KEY_F2", 120},        {"KEY_F3", 99},
      {"KEY_F4", 118},       {"KEY_F5", 96},         {"KEY_F6", 97},        {"KEY_F7", 98},         {"KEY_F8", 100},
      {"KEY_F9", 101},       {"KEY_F10", 109},       {"KEY_F11", 103},      {"KEY_F12", 111},       {"KEY_HOME", 115},
      {"KEY_UP", 126},       {"KEY_PAGEUP", 116},    {"KEY_LEFT", 123},     {"KEY_RIGHT", 124},     {"KEY_END", 119},
      {"KEY_DOWN", 125},     {"KEY_PAGEDOWN", 121},  {"KEY_INSERT", 114},   {"KEY_DELETE", 117},
  };
}

std::map<std::string, std::uint32_t> linux_key_codes() {
  std::ifstream in("/usr/include/linux/input-event-codes.h");
  std::map<std::string, std::uint32_t> out;
  const std::regex define(R"(^#define\s+(KEY_\w+)\s+(\d+)\b)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, define)) out.emplace(m[1].str(), static_cast<std::uint32_t>(std::stoul(m[2].str())));
  }
  return out;
}

TEST(EvdevKeys, EveryMappedKeyAgreesWithLinuxNumbering) {
  const auto codes = linux_key_codes();
  ASSERT_FALSE(codes.empty()) << "linux/input-event-codes.h (package linux-libc-dev) is missing";
  const auto names = by_name();
  ASSERT_EQ(names.size(), 74u);
  std::set<std::uint32_t> mapped;
  for (const auto& [name, key] : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(codes.contains(name));
    const std::uint32_t code = codes.at(name);
    EXPECT_EQ(evdev_to_cgkeycode(code), key);
    mapped.insert(code);
  }
  // Every other code of the table's range is unmapped: 37 of them, the
  // modifiers and the keypad among them.
  std::size_t unmapped = 0;
  for (std::uint32_t code = 1; code <= kEvdevTableSize; ++code) {
    if (mapped.contains(code)) continue;
    EXPECT_EQ(evdev_to_cgkeycode(code), std::nullopt) << code;
    ++unmapped;
  }
  EXPECT_EQ(unmapped, 37u);
  for (const char* name : {"KEY_LEFTCTRL", "KEY_LEFTSHIFT", "KEY_RIGHTSHIFT", "KEY_LEFTALT", "KEY_CAPSLOCK",
                           "KEY_KPENTER", "KEY_RIGHTALT", "KEY_LEFTMETA"}) {
    EXPECT_EQ(evdev_to_cgkeycode(codes.at(name)), std::nullopt) << name;
  }
  EXPECT_EQ(evdev_to_cgkeycode(0), std::nullopt);
  EXPECT_EQ(evdev_to_cgkeycode(112), std::nullopt);
  EXPECT_EQ(evdev_to_cgkeycode(0xFFFFFFFFu), std::nullopt);
}

TEST(InputAccessibility, TrustAndPrompt) {
  namespace ax = platform::mac::accessibility;
  namespace cg = platform::mac::coregraphics;
  ax::testing::reset();
  cg::testing::set_accessibility_trusted(false);
  EXPECT_FALSE(has_accessibility());
  EXPECT_EQ(ax::testing::trust_prompts(), 0u);
  EXPECT_FALSE(request_accessibility());
  EXPECT_EQ(ax::testing::trust_prompts(), 1u);
  cg::testing::set_accessibility_trusted(true);
  EXPECT_TRUE(has_accessibility());
  EXPECT_TRUE(request_accessibility());
  EXPECT_EQ(ax::testing::trust_prompts(), 1u);  // no prompt once trusted
}

}  // namespace
}  // namespace tavric_host::input

#include "host/platform/own_windows/own_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace tavric_host::own_windows {
namespace {

TEST(OwnWindows, IdentityIsThisProcessAndItsExecutablesFolder) {
  const auto me = self_identity();
  EXPECT_EQ(me.pid, ::getpid());
  ASSERT_TRUE(me.executable_folder);
  EXPECT_NE(me.executable_folder->find("own_windows"), std::string::npos) << *me.executable_folder;
}

TEST(OwnWindows, FolderIsLowercasedTextWithBrokenBytesReplaced) {
  EXPECT_EQ(folder_text("/Applications/Tavric Desktop.app/Contents/MacOS/tavric"),
            "/applications/tavric desktop.app/contents/macos");
  EXPECT_EQ(folder_text("/Opt/b\xFFin/host"), "/opt/b\xEF\xBF\xBDin");
  EXPECT_EQ(folder_text("host"), std::nullopt);
}

TEST(OwnWindows, Utf8Repair) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                // truncated at the end
      {"\xE2\x82z", "\xEF\xBF\xBDz"},                            // broken three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is never valid
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(valid_utf8(in), out);
}

}  // namespace
}  // namespace tavric_host::own_windows

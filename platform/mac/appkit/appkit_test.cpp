#include "platform/mac/appkit/appkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/env/env.h"

namespace platform::mac::appkit {
namespace {

TEST(AppKitPasteboard, EveryChangeBumpsTheCountAndRaisingCallsThrow) {
  testing::reset();
  EXPECT_EQ(pasteboard_change_count(), 0);
  EXPECT_TRUE(pasteboard_set_string("hello", kTypeString));
  EXPECT_EQ(pasteboard_change_count(), 1);
  // PNG is asked for first but only text is present, so the answer is the first requested type
  // that is actually held.
  EXPECT_EQ(pasteboard_available_type({std::string(kTypePng), std::string(kTypeString)}), std::string(kTypeString));
  EXPECT_EQ(pasteboard_string(kTypeString), "hello");
  // A copy from outside replaces the contents: the count goes from 1 to 2 and the earlier text is
  // no longer readable.
  testing::external_copy(kTypePng, {1, 2, 3});
  EXPECT_EQ(pasteboard_change_count(), 2);
  EXPECT_EQ(pasteboard_string(kTypeString), std::nullopt);
  EXPECT_EQ(pasteboard_clear_contents(), 3);

  testing::set_pasteboard_writes_fail(true);
  EXPECT_FALSE(pasteboard_set_string("lost", kTypeString));
  // A refused write leaves the count at 3, so a watcher of the count sees no change.
  EXPECT_EQ(pasteboard_change_count(), 3);
  testing::set_pasteboard_raises(true);
  EXPECT_THROW(pasteboard_change_count(), ObjcException);
  EXPECT_THROW(pasteboard_set_string("x", kTypeString), ObjcException);
  testing::reset();
}

TEST(AppKitCursor, ClassCursorsAndProbedSelectors) {
  testing::reset();
  EXPECT_EQ(current_system_cursor(), "arrowCursor");
  EXPECT_TRUE(cursor_responds_to("IBeamCursor"));
  EXPECT_FALSE(cursor_responds_to("_windowResizeNorthWestSouthEastCursor"));
  testing::set_cursor_selectors({"arrowCursor", "_windowResizeNorthWestSouthEastCursor"});
  EXPECT_TRUE(cursor_responds_to("_windowResizeNorthWestSouthEastCursor"));
  testing::set_current_cursor(std::nullopt);
  EXPECT_EQ(current_system_cursor(), std::nullopt);
}

TEST(AppKitScriptedDesktop, AFolderCopiesTextSetsTheCursorAndShowsThePasteboard) {
  testing::reset();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "appkit-scripted-desktop";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto put = [&dir](const char* name, std::string_view text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next pasteboard or cursor call looks for it.
    std::ofstream(dir / name, std::ios::binary) << text;
  };
  const auto get = [&dir](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  {
    // The variable is set only for this block, which is what lets the last check run with the
    // folder still present but no longer selected.
    platform::env::ScopedVar scripted("TAVRIC_SCRIPTED_DESKTOP", dir.string());
    put("copy", "from the mac");
    EXPECT_EQ(pasteboard_change_count(), 1);  // the copy was made at this call
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
    EXPECT_EQ(pasteboard_string(kTypeString), "from the mac");
    EXPECT_EQ(pasteboard_change_count(), 1);

    EXPECT_TRUE(pasteboard_set_string("from the viewer", kTypeString));
    EXPECT_EQ(get("pasteboard"), "from the viewer");

    // The trailing newline is not part of the selector that comes back.
    put("cursor", "IBeamCursor\n");
    EXPECT_EQ(current_system_cursor(), "IBeamCursor");
    std::filesystem::remove(dir / "cursor");
    EXPECT_EQ(current_system_cursor(), "arrowCursor");
  }
  put("copy", "ignored");
  // The 2 is the scripted copy plus the viewer's write; the new "copy" file adds nothing.
  EXPECT_EQ(pasteboard_change_count(), 2);  // without the switch, the folder is not looked at
  std::filesystem::remove_all(dir);
  testing::reset();
}

}  // namespace
}  // namespace platform::mac::appkit

// The page permission table: the program's own pages read and listen in
// every window, change nothing through built-in commands, and reach the
// program's own commands; a page of another origin reaches nothing.
#include "tavric-app/shell/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavric_app::shell {
namespace {

constexpr std::string_view kOwn = kPageOrigin;
constexpr std::string_view kOther = "https://elsewhere.example";
// What a call from a frame inside one of the program's windows carries under
// GTK, whatever the frame's address.
constexpr std::string_view kFrame = "null";

TEST(PagePermissionTableTest, WhatThePagesMayCall) {
  const PagePermissionTable table = make_permission_table();
  struct Case {
    std::string_view command;
    std::string_view window;
    std::string_view origin;
    bool allowed;
  };
  const Case cases[] = {
      // Listening to the host and update pages' events, in any window.
      {"plugin:event|listen", "host", kOwn, true},
      {"plugin:event|unlisten", "update", kOwn, true},
      {"plugin:event|listen", "a-later-window", kOwn, true},
      // Reading a window and the application, not changing them.
      {"plugin:window|title", "host", kOwn, true},
      {"plugin:window|inner_size", "update", kOwn, true},
      {"plugin:window|outer_position", "host", kOwn, true},
      {"plugin:app|version", "host", kOwn, true},
      {"plugin:window|close", "host", kOwn, false},
      {"plugin:window|set_title", "host", kOwn, false},
      {"plugin:window|set_size", "host", kOwn, false},
      {"plugin:webview|create_webview", "host", kOwn, false},
      {"plugin:app|app_hide", "host", kOwn, false},
      // The plug-ins' page APIs are present but refused: the program's own commands do their jobs.
      {"plugin:clipboard-manager|write_text", "host", kOwn, false},
      {"plugin:opener|open_url", "host", kOwn, false},
      {"plugin:dialogs|message", "host", kOwn, false},
      {"plugin:updater|check", "update", kOwn, false},
      {"plugin:notification|notify", "host", kOwn, false},
      // Malformed built-in names.
      {"plugin:window", "host", kOwn, false},
      {"plugin:|title", "host", kOwn, false},
      // The program's own commands.
      {"host_status", "host", kOwn, true},
      {"host_status", "host", kOther, false},
      {"plugin:app|version", "host", kOther, false},
      {"plugin:event|listen", "host", "", false},
      // A frame inside the host window, of whatever origin.
      {"permissions", "host", kOwn, true},
      {"permissions", "host", kFrame, false},
      {"plugin:clipboard-manager|write_text", "host", kFrame, false},
      {"plugin:window|title", "host", kFrame, false},
  };
  for (const Case& c : cases) {
    const auto decided = table.decide(c.command, c.window, c.window, c.origin);
    EXPECT_EQ(decided.has_value(), c.allowed) << c.command << " from " << c.origin << " in " << c.window;
    if (!decided) EXPECT_EQ(decided.error(), "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

TEST(PagePermissionTableTest, TheCoreDefaultSetsEachWithOneGrantForEveryWindow) {
  const PagePermissionTable table = make_permission_table();
  EXPECT_EQ(table.granted().size(), 92u);
  std::map<std::string, std::size_t> per_section;
  for (const auto& [key, grants] : table.granted()) {
    ++per_section[key.first];
    ASSERT_EQ(grants.size(), 1u) << key.first << "|" << key.second;
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"*"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
  }
  const std::map<std::string, std::size_t> want{{"app", 8},   {"event", 4},   {"image", 5},
                                                {"menu", 22}, {"path", 8},    {"resources", 1},
                                                {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_section, want);
}

TEST(PagePermissionTableTest, AGrantForSomeWindowsOnly) {
  PagePermissionTable table;
  table.grant({"window", "title"}, Grant{.window_patterns = {"host-?"}, .webview_patterns = {"view-*"}});
  EXPECT_TRUE(table.decide("plugin:window|title", "host-1", "", kOwn));
  EXPECT_FALSE(table.decide("plugin:window|title", "host-12", "", kOwn));
  EXPECT_TRUE(table.decide("plugin:window|title", "update", "view-main", kOwn));
  EXPECT_FALSE(table.decide("plugin:window|title", "host-1", "", kOther));
}

TEST(GlobTest, StarsAndSingleCharacters) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const Case cases[] = {{"*", "", true},
                        {"*", "host", true},
                        {"host", "host", true},
                        {"host", "hosts", false},
                        {"h?st", "host", true},
                        {"h?st", "hst", false},
                        {"*-win", "a-b-win", true},
                        {"a*b*c", "axxbyyc", true},
                        {"a*b*c", "axxbyy", false},
                        {"", "", true},
                        {"", "x", false}};
  for (const Case& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace tavric_app::shell

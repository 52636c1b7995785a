// Which page calls the shell lets through. The program's own pages (served
// from the page table) may call the program's own commands and the core
// default abilities of the shell (application, page events, images, menus,
// paths, resources, tray, web views, windows: reading, not changing, a
// window) in every window; nothing else. A page of another origin may call
// nothing. A refusal runs nothing.
//
//   builder.permission_hook([table](const Invocation& call) {
//     return table->decide(call.name, call.window, call.window, call.origin);
//   });
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavric_app::shell {

// The address the shell serves the page table from.
inline constexpr std::string_view kPageOrigin = "tavric://localhost";

struct Grant {
  enum class Origin { own_pages };
  Origin origin = Origin::own_pages;
  std::vector<std::string> window_patterns;   // globs over window labels ("*", "?")
  std::vector<std::string> webview_patterns;  // globs over web-view labels
};

class PagePermissionTable {
 public:
  // (plug-in or core section, command) of a built-in command.
  using Key = std::pair<std::string, std::string>;

  void grant(Key command, Grant grant);
  const std::map<Key, std::vector<Grant>>& granted() const { return granted_; }

  // A built-in command is named "plugin:<section>|<command>"; any other name
  // is one of the program's own. The error is the page's rejection text:
  // "Command <name> not allowed by ACL".
  std::expected<void, std::string> decide(std::string_view command, std::string_view window, std::string_view webview,
                                          std::string_view origin) const;

 private:
  std::map<Key, std::vector<Grant>> granted_;
};

// The program's table: the nine core sections' default sets for its own
// pages in every window ("*"); nothing denied, no scopes.
PagePermissionTable make_permission_table();

// `text` matches the glob `pattern` ("*" any run, "?" one character).
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace tavric_app::shell

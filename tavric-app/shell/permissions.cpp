#include "tavric-app/shell/permissions.h"

#include <array>
#include <span>

#include "platform/shell/page_api.h"

namespace tavric_app::shell {

namespace {

struct Section {
  std::string_view name;
  std::span<const std::string_view> commands;
};

constexpr std::array<std::string_view, 8> kApp = {"name",
                                                  "version",
                                                  "identifier",
                                                  "shell_version",
                                                  "bundle_type",
                                                  "supports_multiple_windows",
                                                  "register_listener",
                                                  "remove_listener"};
constexpr std::array<std::string_view, 4> kEvent = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::array<std::string_view, 5> kImage = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::array<std::string_view, 22> kMenu = {"new",
                                                    "create_default",
                                                    "append",
                                                    "prepend",
                                                    "insert",
                                                    "remove",
                                                    "remove_at",
                                                    "items",
                                                    "get",
                                                    "text",
                                                    "set_text",
                                                    "is_enabled",
                                                    "set_enabled",
                                                    "is_checked",
                                                    "set_checked",
                                                    "set_accelerator",
                                                    "set_icon",
                                                    "popup",
                                                    "set_as_app_menu",
                                                    "set_as_window_menu",
                                                    "set_as_windows_menu_for_nsapp",
                                                    "set_as_help_menu_for_nsapp"};
constexpr std::array<std::string_view, 8> kPath = {"resolve_directory", "resolve", "normalize", "join",
                                                   "basename",          "dirname", "extname",   "is_absolute"};
constexpr std::array<std::string_view, 1> kResources = {"close"};
constexpr std::array<std::string_view, 12> kTray = {
    "new",      "get_by_id", "remove_by_id", "set_icon",    "set_icon_as_template",        "set_icon_with_as_template",
    "set_menu", "set_title", "set_tooltip",  "set_visible", "set_show_menu_on_left_click", "set_temp_dir_path"};
constexpr std::array<std::string_view, 4> kWebview = {"get_all_webviews", "webview_position", "webview_size",
                                                      "internal_toggle_devtools"};
constexpr std::array<std::string_view, 28> kWindow = {"get_all_windows",
                                                      "title",
                                                      "theme",
                                                      "scale_factor",
                                                      "inner_position",
                                                      "outer_position",
                                                      "inner_size",
                                                      "outer_size",
                                                      "current_monitor",
                                                      "primary_monitor",
                                                      "available_monitors",
                                                      "monitor_from_point",
                                                      "cursor_position",
                                                      "activity_name",
                                                      "scene_identifier",
                                                      "is_visible",
                                                      "is_focused",
                                                      "is_enabled",
                                                      "is_minimized",
                                                      "is_maximized",
                                                      "is_fullscreen",
                                                      "is_decorated",
                                                      "is_resizable",
                                                      "is_closable",
                                                      "is_minimizable",
                                                      "is_maximizable",
                                                      "is_always_on_top",
                                                      "internal_toggle_maximize"};

// The default sets of the shell's core sections: what a page may read and
// listen to. Changing a window, a web view or the application is not here.
constexpr std::array<Section, 9> kCoreDefaults = {{{"app", kApp},
                                                   {"event", kEvent},
                                                   {"image", kImage},
                                                   {"menu", kMenu},
                                                   {"path", kPath},
                                                   {"resources", kResources},
                                                   {"tray", kTray},
                                                   {"webview", kWebview},
                                                   {"window", kWindow}}};

std::unexpected<std::string> refused(std::string_view command) {
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (glob_matches(pattern, label)) return true;
  return false;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void PagePermissionTable::grant(Key command, Grant grant) { granted_[std::move(command)].push_back(std::move(grant)); }

std::expected<void, std::string> PagePermissionTable::decide(std::string_view command, std::string_view window,
                                                             std::string_view webview, std::string_view origin) const {
  const bool own_page = origin == kPageOrigin;
  if (!command.starts_with(::platform::shell::kBuiltinPrefix)) {
    // The program's own commands carry no permission list: its own pages may
    // call every one of them, any other page none.
    if (!own_page) return refused(command);
    return {};
  }
  const std::string_view rest = command.substr(::platform::shell::kBuiltinPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return refused(command);
  const auto it = granted_.find(Key{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))});
  if (it == granted_.end()) return refused(command);
  for (const Grant& grant : it->second) {
    if (grant.origin == Grant::Origin::own_pages && !own_page) continue;
    if (any_matches(grant.window_patterns, window) || any_matches(grant.webview_patterns, webview)) return {};
  }
  return refused(command);
}

PagePermissionTable make_permission_table() {
  PagePermissionTable table;
  for (const Section& section : kCoreDefaults) {
    for (const std::string_view command : section.commands) {
      table.grant({std::string(section.name), std::string(command)},
                  Grant{.origin = Grant::Origin::own_pages, .window_patterns = {"*"}, .webview_patterns = {}});
    }
  }
  return table;
}

}  // namespace tavric_app::shell

// What the desktop shell knows about this program before any window exists:
// its identity, the updater's configuration, the page table of the ui
// folder, the default window icon and which page calls are let through.
// Every value is fixed when the program is built. (The page APIs the pages
// get are the shell's and its plug-ins', platform/shell/page_api.h.)
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/page_table.h"
#include "platform/shell/types.h"
#include "tavric-app/shell/permissions.h"

namespace tavric_app::shell {

inline constexpr std::string_view kProductName = "Tavric Desktop";
inline constexpr std::string_view kBundleId = "com.ilvex.tavric-desktop";
inline constexpr std::string_view kVersion = "0.2.4732";
inline constexpr std::string_view kPackageName = "tavric-app";
inline constexpr std::string_view kDescription =
    "Tavric \u2014 system-tray app: stream this machine to a browser (macOS + Windows)";

struct ShellContext {
  std::string product_name;
  std::string bundle_id;
  std::string version;
  std::string package_name;
  std::string description;
  // The one plug-in with configuration: {"updater": {"endpoints": [...], "pubkey": ..., "windows": {...}}}.
  std::string plugin_config_json;
  ::platform::shell::PageTable pages;
  // The icon of every window that sets none: 32 x 32, 8-bit RGBA, raw.
  ::platform::shell::WindowIcon window_icon;
  PagePermissionTable permissions;
};

ShellContext make_shell_context();

// Why the context could not be built on its thread: the thread could not be
// started (with the system's reason), or the build failed on it.
struct ContextFailure {
  bool thread_not_started = false;
  std::string reason;
};

// Builds the context on a thread of its own ("shell-context") with an 8 MiB
// stack, or `stack_bytes` when given, and waits for it.
std::expected<ShellContext, ContextFailure> make_shell_context_on_thread(std::size_t stack_bytes = 8u << 20);

}  // namespace tavric_app::shell

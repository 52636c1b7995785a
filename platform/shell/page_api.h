// The page APIs of the plug-ins with page commands: one script each, run in
// every page after the shell's core page API. Each attaches itself under
// `window.__TAVRIC__.plugins` only when the core API is there, and calls
// the plug-in's built-in commands ("plugin:<name>|<command>"), which the
// program's permission hook may refuse.
//
//   window.__TAVRIC__.plugins.clipboard.writeText("hi")   // invoke("plugin:clipboard-manager|write_text", ...)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/types.h"

namespace platform::shell {

// The prefix of every built-in command: "plugin:" + plug-in + "|" + command.
inline constexpr std::string_view kBuiltinPrefix = "plugin:";

// The scripts of the registered plug-ins that have a page API, in the
// shell's fixed order (clipboard, dialogs, notifications, opener, updater),
// whatever order they were registered in.
std::vector<std::string> plugin_page_scripts(const std::vector<Plugin>& plugins);

}  // namespace platform::shell

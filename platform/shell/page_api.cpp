/*
 * Builds the JavaScript that gives a page one API object for each listed plug-in that has one. A
 * fixed table holds the members as source text, and script_of wraps them in a function that runs
 * at once and forwards calls to core.invoke. The scripts need window.__TAVRIC__ and its plugins
 * object to exist first, and do nothing without them.
 */
#include "platform/shell/page_api.h"

#include <algorithm>
#include <array>
#include <utility>

namespace platform::shell {

namespace {

struct PageApi {
  Plugin plugin;
  std::string_view key;   // its name under `__TAVRIC__.plugins`
  std::string_view body;  // the API object's members; `call(command, args)` invokes the plug-in's command
};

// The shell's fixed order of page APIs.
constexpr std::array<PageApi, 5> kApis = {{
    {Plugin::clipboard, "clipboard",
     "writeText: (text) => call('write_text', { text: String(text) }),\n"
     "    readText: () => call('read_text'),"},
    {Plugin::dialogs, "dialog",
     "message: (message, options) => call('message', { message: String(message), ...(options || {}) }),\n"
     "    ask: (message, options) => call('ask', { message: String(message), ...(options || {}) }),\n"
     "    confirm: (message, options) => call('confirm', { message: String(message), ...(options || {}) }),\n"
     "    open: (options) => call('open', { options: options || {} }),\n"
     "    save: (options) => call('save', { options: options || {} }),"},
    {Plugin::notifications, "notification",
     "isPermissionGranted: () => call('is_permission_granted'),\n"
     "    requestPermission: () => call('request_permission'),\n"
     "    notify: (options) => call('notify', { options: options || {} }),"},
    {Plugin::opener, "opener",
     "openUrl: (url) => call('open_url', { url: String(url) }),\n"
     "    openPath: (path) => call('open_path', { path: String(path) }),\n"
     "    revealItemInDir: (path) => call('reveal_item_in_dir', { path: String(path) }),"},
    {Plugin::updater, "updater",
     "check: (options) => call('check', options || {}),\n"
     "    downloadAndInstall: (rid) => call('download_and_install', { rid }),"},
}};

// The early return also covers a key that is already set, so running the script twice keeps the
// first object.
std::string script_of(const PageApi& api) {
  const std::string name(plugin_name(api.plugin));
  std::string out = "(() => {\n  const core = window.__TAVRIC__;\n  if (!core || !core.plugins || core.plugins.";
  out += api.key;
  out += ") return;\n  const call = (command, args) => core.invoke('";
  out += kBuiltinPrefix;
  out += name;
  // For the clipboard, writeText thus invokes kBuiltinPrefix, then the plug-in's name, then
  // |write_text.
  out += "|' + command, args);\n  core.plugins.";
  out += api.key;
  out += " = Object.freeze({\n    ";
  out += api.body;
  out += "\n  });\n})();\n";
  return out;
}

}  // namespace

// The order follows kApis, not the argument, and a plug-in listed twice still gives one script.
// One without an entry, such as single_instance, gives none.
std::vector<std::string> plugin_page_scripts(const std::vector<Plugin>& plugins) {
  std::vector<std::string> out;
  for (const PageApi& api : kApis) {
    if (std::ranges::find(plugins, api.plugin) != plugins.end()) out.push_back(script_of(api));
  }
  return out;
}

}  // namespace platform::shell

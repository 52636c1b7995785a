// Builds and runs the shell: plug-ins in the order the program registers
// them, the pages and their scripts, the command bridge, and the callbacks of
// the run loop. `run` owns the calling thread until the loop ends.
//
//   Builder builder("dev.tavric.desktop");
//   builder.plugin(Plugin::single_instance).plugin(Plugin::notifications)
//       .on_second_instance([](App& app, std::vector<std::string> argv, std::string cwd) { ... })
//       .setup([](App& app) -> std::expected<void, std::string> { return app.create_tray(tray).transform_error(...); })
//       .on_run_event([](App&, RunEvent& e) {
//         if (auto* q = std::get_if<run_event::ExitRequested>(&e); q && !q->code) q->prevent = true;
//       });
//   auto outcome = builder.run(backend, argv, cwd);   // expected<RunOutcome, ShellError>
//
// A set-up error ends the run with "Failed to setup app: " + its text.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/backend.h"
#include "platform/shell/bridge.h"
#include "platform/shell/page_table.h"
#include "platform/shell/types.h"

namespace platform::shell {

class Builder {
 public:
  using SetupHook = std::function<std::expected<void, std::string>(App&)>;
  using RunEventHook = std::function<void(App&, RunEvent&)>;
  using MenuHook = std::function<void(App&, const std::string& item_id)>;
  using SecondInstanceHook = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;

  explicit Builder(std::string app_id) : app_id_(std::move(app_id)) {}

  Builder& plugin(Plugin plugin);
  Builder& pages(PageTable pages);
  Builder& script(std::string source);
  // The icon of every window created without one.
  Builder& default_window_icon(WindowIcon icon);
  Builder& invoke_handler(CommandHandler handler);
  Builder& permission_hook(PermissionHook hook);
  Builder& setup(SetupHook hook);
  Builder& on_run_event(RunEventHook hook);
  Builder& on_menu_event(MenuHook hook);
  Builder& on_second_instance(SecondInstanceHook hook);

  std::expected<RunOutcome, ShellError> run(Backend& backend, const std::vector<std::string>& argv = {},
                                            const std::string& cwd = {});

 private:
  std::string app_id_;
  std::vector<Plugin> plugins_;
  PageTable pages_;
  std::vector<std::string> scripts_;
  std::optional<WindowIcon> default_icon_;
  CommandHandler handler_;
  PermissionHook permission_;
  SetupHook setup_;
  RunEventHook run_event_;
  MenuHook menu_event_;
  SecondInstanceHook second_instance_;
};

}  // namespace platform::shell

/*
 * Collects the plug-ins, pages, scripts and callbacks of a program and turns them into one run of
 * the shell. The chained setters store their argument and return the builder; nothing is checked
 * until run. There the input is checked, a Core is built around it, the single-instance claim is
 * made and the loop is entered with one LoopConfig. After the loop the Exit event is delivered
 * before the outcome is worked out.
 */
#include "platform/shell/builder.h"

#include <memory>
#include <utility>

#include "platform/shell/internal/core.h"
#include "platform/shell/page_api.h"

namespace platform::shell {

// Some names differ from their enumerators, such as "clipboard-manager" and "notification", so one
// cannot be derived from the other.
std::string_view plugin_name(Plugin plugin) {
  switch (plugin) {
    case Plugin::single_instance: return "single-instance";
    case Plugin::dialogs: return "dialogs";
    case Plugin::clipboard: return "clipboard-manager";
    case Plugin::opener: return "opener";
    case Plugin::notifications: return "notification";
    case Plugin::updater: return "updater";
  }
  return "unknown";
}

bool icon_is_whole(const WindowIcon& icon) {
  // Zero sides are refused by name, since an empty pixel buffer would match 4 * 0 * 0. A 16 by 16
  // icon needs 1024 bytes. Starting from a size_t keeps the product out of a narrower type.
  return icon.width != 0 && icon.height != 0 && icon.rgba.size() == std::size_t{4} * icon.width * icon.height;
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(plugin);
  return *this;
}
Builder& Builder::pages(PageTable pages) {
  pages_ = std::move(pages);
  return *this;
}
Builder& Builder::script(std::string source) {
  scripts_.push_back(std::move(source));
  return *this;
}
Builder& Builder::default_window_icon(WindowIcon icon) {
  default_icon_ = std::move(icon);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::permission_hook(PermissionHook hook) {
  permission_ = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_run_event(RunEventHook hook) {
  run_event_ = std::move(hook);
  return *this;
}
Builder& Builder::on_menu_event(MenuHook hook) {
  menu_event_ = std::move(hook);
  return *this;
}
Builder& Builder::on_second_instance(SecondInstanceHook hook) {
  second_instance_ = std::move(hook);
  return *this;
}

std::expected<RunOutcome, ShellError> Builder::run(Backend& backend, const std::vector<std::string>& argv,
                                                   const std::string& cwd) {
  // Each entry is compared with those before it: for dialogs, opener, dialogs the match comes at i
  // = 2, j = 0.
  for (std::size_t i = 0; i < plugins_.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (plugins_[i] == plugins_[j])
        return std::unexpected(
            ShellError{"The " + std::string(plugin_name(plugins_[i])) + " plug-in is registered twice."});

  if (default_icon_ && !icon_is_whole(*default_icon_))
    return std::unexpected(ShellError{"The default window icon's pixels do not match its size."});

  auto core = std::make_shared<internal::Core>(
      backend, plugins_, internal::Hooks{handler_, permission_, setup_, run_event_, menu_event_, second_instance_},
      default_icon_);

  if (core->has_plugin(Plugin::single_instance)) {
    // The backend keeps this callback and may call it late from another thread. A weak pointer
    // lets the Core go when run returns, and such a call then does nothing.
    std::weak_ptr<internal::Core> weak = core;
    const InstanceClaim claim =
        backend.claim_instance(app_id_, argv, cwd, [weak](std::vector<std::string> args, std::string dir) {
          if (auto c = weak.lock()) c->second_launch(std::move(args), std::move(dir));
        });
    if (claim == InstanceClaim::handed_over) return RunOutcome{0, false, true};
  }

  // The plug-ins' scripts come first, so the program's own run after them.
  std::vector<std::string> scripts = plugin_page_scripts(plugins_);
  scripts.insert(scripts.end(), scripts_.begin(), scripts_.end());
  const LoopConfig config{app_id_, plugins_, pages_, std::move(scripts), default_icon_};
  const auto ran = core->loop(config);
  if (!ran) return std::unexpected(ran.error());
  const int code = *ran;
  // Exit is delivered even when set-up failed, so the hook hears of the end before the error is
  // returned. A loop that could not run returns earlier, without it.
  RunEvent exit = run_event::Exit{code};
  core->deliver(exit);
  if (core->setup_error()) return std::unexpected(ShellError{*core->setup_error()});
  return RunOutcome{code, core->restart_requested(), false};
}

}  // namespace platform::shell

/*
 * Turns what the back-end's loop reports into calls of the program's hooks, and lets other threads
 * queue work on that loop. loop marks the span in which the back-end can be used; outside it post
 * fails with loop_gone. Closing the last window goes through request_exit, where the run_event
 * hook can refuse, while request_restart quits without asking.
 */
#include "platform/shell/internal/core.h"

#include <utility>

namespace platform::shell::internal {

ShellError loop_gone() { return ShellError{"The shell's event loop has ended."}; }

std::expected<int, ShellError> Core::loop(const LoopConfig& config) {
  {
    std::lock_guard lock(mu_);
    main_ = std::this_thread::get_id();
    alive_ = true;
  }
  auto code = backend_->run(config, *this);
  // post holds the same lock while it uses backend_, so the pointer cannot be cleared under it.
  std::lock_guard lock(mu_);
  alive_ = false;
  backend_ = nullptr;
  return code;
}

bool Core::on_main() const {
  std::lock_guard lock(mu_);
  // A thread id can be reused, so main_ counts only while the loop is alive.
  return alive_ && std::this_thread::get_id() == main_;
}

bool Core::has_plugin(Plugin plugin) const {
  for (Plugin p : plugins_)
    if (p == plugin) return true;
  return false;
}

std::expected<void, ShellError> Core::post(std::move_only_function<void()> task) {
  std::lock_guard lock(mu_);
  if (!alive_ || !backend_->post(std::move(task))) return std::unexpected(loop_gone());
  return {};
}

void Core::deliver(RunEvent& event) {
  if (!hooks_.run_event) return;
  App handle = app();
  hooks_.run_event(handle, event);
}

void Core::ready() {
  if (hooks_.setup) {
    App handle = app();
    auto result = hooks_.setup(handle);
    if (!result) {
      // A failed setup skips the Ready event. The text is kept here because the loop itself
      // returns only the code 1.
      setup_error_ = "Failed to setup app: " + result.error();
      backend_->quit(1);
      return;
    }
  }
  RunEvent event = run_event::Ready{};
  deliver(event);
}

void Core::window_destroyed(const std::string& label) {
  RunEvent event = run_event::WindowDestroyed{label};
  deliver(event);
  // Asked after the hook has run, as it may have opened another window.
  if (backend_->window_labels().empty()) request_exit(std::nullopt);
}

void Core::menu_clicked(const std::string& item_id) {
  if (!hooks_.menu) return;
  App handle = app();
  hooks_.menu(handle, item_id);
}

void Core::invoked(Invocation call) { dispatch(std::move(call), hooks_.permission, hooks_.handler); }

void Core::request_exit(std::optional<int> code) {
  RunEvent event = run_event::ExitRequested{code, false};
  deliver(event);
  if (std::get<run_event::ExitRequested>(event).prevent) return;
  backend_->quit(code.value_or(0));
}

void Core::request_restart() {
  restart_ = true;
  backend_->quit(0);
}

void Core::second_launch(std::vector<std::string> argv, std::string cwd) {
  if (!hooks_.second_instance) return;
  App handle = app();
  hooks_.second_instance(handle, std::move(argv), std::move(cwd));
}

}  // namespace platform::shell::internal

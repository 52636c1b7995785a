// The shell's core: the state behind `App`, the back-end's events, and the
// hand-off of calls from other threads onto the loop's thread.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/backend.h"
#include "platform/shell/builder.h"

namespace platform::shell::internal {

// setup, run_event, menu and second_instance may be empty, as Core tests them before calling;
// handler and permission go to dispatch untested.
struct Hooks {
  CommandHandler handler;
  PermissionHook permission;
  Builder::SetupHook setup;
  Builder::RunEventHook run_event;
  Builder::MenuHook menu;
  Builder::SecondInstanceHook second_instance;
};

ShellError loop_gone();

// Has to be owned by a shared_ptr: app and call use shared_from_this, which throws
// std::bad_weak_ptr otherwise.
class Core final : public LoopEvents, public std::enable_shared_from_this<Core> {
 public:
  Core(Backend& backend, std::vector<Plugin> plugins, Hooks hooks, std::optional<WindowIcon> default_icon = {})
      : backend_(&backend),
        plugins_(std::move(plugins)),
        hooks_(std::move(hooks)),
        default_icon_(std::move(default_icon)) {}

  // Runs the back-end's loop on the calling thread; then nothing reaches
  // the back-end any more.
  std::expected<int, ShellError> loop(const LoopConfig& config);
  void deliver(RunEvent& event);
  void second_launch(std::vector<std::string> argv, std::string cwd);

  void ready() override;
  void window_destroyed(const std::string& label) override;
  void menu_clicked(const std::string& item_id) override;
  void invoked(Invocation call) override;

  bool on_main() const;
  bool has_plugin(Plugin plugin) const;
  const std::optional<WindowIcon>& default_window_icon() const { return default_icon_; }
  std::expected<void, ShellError> post(std::move_only_function<void()> task);

  // Runs `f` on the loop's thread and waits for its result; directly when
  // already there.
  template <typename T>
  std::expected<T, ShellError> call(std::move_only_function<std::expected<T, ShellError>(Core&)> f);

  // Loop thread only.
  Backend& backend() { return *backend_; }
  void request_exit(std::optional<int> code);
  void request_restart();
  std::map<std::string, std::vector<MenuItem>>& trays() { return trays_; }

  const std::optional<std::string>& setup_error() const { return setup_error_; }
  bool restart_requested() const { return restart_; }

 private:
  App app() { return App(shared_from_this()); }

  // Guards alive_ and main_, and keeps loop from clearing backend_ while another thread is inside
  // post.
  mutable std::mutex mu_;
  Backend* backend_;
  bool alive_ = false;
  std::thread::id main_;

  const std::vector<Plugin> plugins_;
  Hooks hooks_;
  const std::optional<WindowIcon> default_icon_;
  std::map<std::string, std::vector<MenuItem>> trays_;
  // Unset unless the setup hook failed, which tells that case from a program that chose to exit
  // with 1.
  std::optional<std::string> setup_error_;
  bool restart_ = false;
};

template <typename T>
std::expected<T, ShellError> Core::call(std::move_only_function<std::expected<T, ShellError>(Core&)> f) {
  // Queuing from the loop's thread would deadlock: it would wait for a task that only it can run.
  if (on_main()) return f(*this);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<T, ShellError>> result;
    void set(std::expected<T, ShellError> r) {
      std::lock_guard lock(mu);
      // The first result stays. When f returns 5, that is stored, and the later call from the
      // destructor of Fulfil with loop_gone changes nothing.
      if (!result) result.emplace(std::move(r));
      cv.notify_all();
    }
  };
  // Answers the waiter even when the loop drops the task unrun.
  struct Fulfil {
    std::shared_ptr<Shared> shared;
    explicit Fulfil(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    // A move leaves the source's pointer null, so its destructor stays silent and only the last
    // holder answers.
    Fulfil(Fulfil&&) noexcept = default;
    Fulfil& operator=(Fulfil&&) = delete;
    ~Fulfil() {
      if (shared) shared->set(std::unexpected(loop_gone()));
    }
  };
  auto shared = std::make_shared<Shared>();
  // The task owns what it needs: self keeps the Core alive, and done answers whether the task runs
  // or is destroyed unrun.
  auto posted = post(
      [self = shared_from_this(), f = std::move(f), done = Fulfil(shared)]() mutable { done.shared->set(f(*self)); });
  if (!posted) return std::unexpected(posted.error());
  std::unique_lock lock(shared->mu);
  // The predicate also covers a result that was set before this wait began.
  shared->cv.wait(lock, [&] { return shared->result.has_value(); });
  return std::move(*shared->result);
}

}  // namespace platform::shell::internal

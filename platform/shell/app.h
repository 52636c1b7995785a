// The handle a program holds on the running shell: windows, the tray and its
// menu, dialogs, clipboard, links, notifications, exit and restart. Copies
// share one shell; every call is safe from any thread. Calls from another
// thread run on the loop's thread and wait until it has applied them; once
// the loop has ended they fail with "The shell's event loop has ended."
//
//   app.create_window({.label = "host", .page = "host", .title = "Tavric Desktop"});
//   app.emit("host", "host-ui-page", R"({"page":"status"})");
//   app.set_item_enabled("tavric-tray", "pause", false);
//   if (*app.message({.kind = DialogKind::warning, .message = "Quit?", .confirm_label = "Quit"})) app.exit(0);
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/types.h"

namespace platform::shell {

namespace internal {
class Core;
}

class App {
 public:
  explicit App(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}

  // Asks the loop to end with `code` (the run-event callback may prevent it).
  std::expected<void, ShellError> exit(int code) const;
  // Ends the loop; the run's outcome asks the caller to start again.
  std::expected<void, ShellError> restart() const;
  // Runs `task` on the loop's thread (later, even when called from it).
  std::expected<void, ShellError> run_on_main(std::move_only_function<void()> task) const;
  // Delivers a `run_event::User` to the run-event callback.
  std::expected<void, ShellError> post_event(std::string message) const;
  bool on_main_thread() const;

  std::expected<void, ShellError> create_window(WindowSpec spec) const;
  bool has_window(const std::string& label) const;
  std::size_t window_count() const;
  std::expected<void, ShellError> show_window(const std::string& label) const;
  std::expected<void, ShellError> unminimize_window(const std::string& label) const;
  std::expected<void, ShellError> request_attention(const std::string& label) const;
  std::expected<void, ShellError> close_window(const std::string& label) const;
  std::expected<void, ShellError> emit(const std::string& label, const std::string& event,
                                       const std::string& payload_json) const;
  // Evaluates `script` beside the page of window `label`, where it cannot
  // reach the bridge; `done` gets its value as JSON (or why there is none).
  std::expected<void, ShellError> evaluate_isolated(
      const std::string& label, std::string script,
      std::function<void(std::expected<std::string, ShellError>)> done) const;

  // Needs the notifications plug-in, which must be up before the tray is.
  std::expected<void, ShellError> create_tray(TraySpec spec) const;
  bool has_tray(const std::string& tray_id) const;
  std::expected<std::vector<MenuItem>, ShellError> menu(const std::string& tray_id) const;
  // Inserts before `position` (clamped to the end). Ids are unique per tray.
  std::expected<void, ShellError> insert_item(const std::string& tray_id, MenuItem item, std::size_t position) const;
  std::expected<void, ShellError> remove_item(const std::string& tray_id, const std::string& item_id) const;
  std::expected<void, ShellError> set_item_text(const std::string& tray_id, const std::string& item_id,
                                                std::string text) const;
  std::expected<void, ShellError> set_item_enabled(const std::string& tray_id, const std::string& item_id,
                                                   bool enabled) const;
  std::expected<void, ShellError> set_tooltip(const std::string& tray_id, std::string tooltip) const;
  std::expected<void, ShellError> set_icon(const std::string& tray_id, std::vector<std::byte> png,
                                           bool is_template) const;

  // Blocking dialogs, for worker threads only (from the loop's thread they
  // would wait on themselves and are refused).
  std::expected<bool, ShellError> message(MessageDialog dialog) const;
  std::expected<std::optional<std::string>, ShellError> pick_file(FileDialog dialog) const;
  // Asks `dialog` and waits up to `wait` for the answer; nothing when none
  // came in time (the question is then taken down). An error when it cannot
  // be shown or the loop ended before it was answered.
  std::expected<std::optional<ChoiceAnswer>, ShellError> ask(ChoiceDialog dialog, std::chrono::milliseconds wait) const;

  std::expected<void, ShellError> write_clipboard(std::string text) const;
  std::expected<void, ShellError> open_url(std::string url) const;
  std::expected<void, ShellError> reveal(std::string path) const;
  std::expected<void, ShellError> notify(Notification notification) const;

 private:
  std::shared_ptr<internal::Core> core_;
};

}  // namespace platform::shell

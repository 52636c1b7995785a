// What a shell back-end provides: a run loop that owns the calling thread,
// posting onto it, and the native windows, tray, dialogs and system services.
// The shell core (app.h, builder.h) calls every operation except `post` and
// `claim_instance` on the loop's thread, so a back-end needs no locking of its
// own beyond its queue. Back-ends: platform/shell/headless (records, for
// tests) and platform/shell/gtk (GTK 3 with WebKitGTK).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/bridge.h"
#include "platform/shell/page_table.h"
#include "platform/shell/types.h"

namespace platform::shell {

// What the core hands a back-end when its loop starts.
struct LoopConfig {
  std::string app_id;
  std::vector<Plugin> plugins;  // in the order registered
  PageTable pages;
  // Injected into every page, in order: the page APIs of the registered
  // plug-ins (page_api.h), then the program's own.
  std::vector<std::string> scripts;
  std::optional<WindowIcon> default_window_icon;  // for windows that set none
};

// The back-end's calls into the core, all on the loop's thread.
class LoopEvents {
 public:
  virtual ~LoopEvents() = default;
  virtual void ready() = 0;
  virtual void window_destroyed(const std::string& label) = 0;
  virtual void menu_clicked(const std::string& item_id) = 0;
  virtual void invoked(Invocation call) = 0;
};

enum class InstanceClaim {
  primary,      // no other instance: this one runs
  handed_over,  // the running instance took argv and the working folder
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the loop on the calling thread until `quit`; returns its code.
  // `ready` is called once, first. An error when the loop cannot start (no
  // display, say); `ready` is then never called.
  virtual std::expected<int, ShellError> run(const LoopConfig& config, LoopEvents& events) = 0;
  // Any thread. False once the loop has ended (the task is dropped).
  virtual bool post(std::move_only_function<void()> task) = 0;
  virtual void quit(int code) = 0;

  // Any thread, before `run`. `on_second` is called on a thread of the
  // guard's own for each later launch while this instance runs. A hand-over
  // that fails makes this launch the primary.
  virtual InstanceClaim claim_instance(
      const std::string& app_id, const std::vector<std::string>& argv, const std::string& cwd,
      std::function<void(std::vector<std::string> argv, std::string cwd)> on_second) = 0;

  virtual std::expected<void, ShellError> create_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // False when no window has the label.
  virtual bool show_window(const std::string& label) = 0;
  virtual bool unminimize_window(const std::string& label) = 0;
  virtual bool request_attention(const std::string& label) = 0;
  // Closes and destroys; `window_destroyed` follows.
  virtual bool close_window(const std::string& label) = 0;
  // Delivers `event` with a JSON payload to the page's `listen` handlers.
  virtual bool emit(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
  // Runs `script` in a script world of its own beside the window's page: it
  // reads the page's document, but neither the page's scripts nor the bridge
  // exist there, so it cannot call the program. `done` gets the value as
  // JSON, later, on the loop's thread. False when no window has the label.
  // A shell with a page engine keeps `done` until the value comes, so it is taken by value.
  virtual bool evaluate_isolated(const std::string& label, const std::string& script,
                                 // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it
                                 std::function<void(std::expected<std::string, ShellError>)> done) {
    (void)label;
    (void)script;
    done(std::unexpected(ShellError{"This shell has no page engine to evaluate scripts in."}));
    return true;
  }

  virtual std::expected<void, ShellError> create_tray(const TraySpec& spec) = 0;
  // Replaces the tray's whole menu, or one of its other properties.
  virtual void set_tray_menu(const std::string& tray_id, const std::vector<MenuItem>& menu) = 0;
  virtual void set_tray_tooltip(const std::string& tray_id, const std::string& tooltip) = 0;
  virtual void set_tray_icon(const std::string& tray_id, const std::vector<std::byte>& png, bool is_template) = 0;

  // Modal; the loop keeps serving while they are up.
  virtual std::expected<bool, ShellError> message_dialog(const MessageDialog& dialog) = 0;
  virtual std::expected<std::optional<std::string>, ShellError> file_dialog(const FileDialog& dialog) = 0;
  // Shows a question without blocking the loop and returns its id;
  // `answered` is called at most once, on the loop's thread. A question that
  // is withdrawn, or still open when the loop ends, drops `answered` uncalled.
  virtual std::expected<std::uint64_t, ShellError> open_choice(const ChoiceDialog& dialog,
                                                               std::move_only_function<void(ChoiceAnswer)> answered) {
    (void)dialog;
    (void)answered;
    return std::unexpected(ShellError{"This shell cannot ask questions."});
  }
  // Takes an open question down unanswered; false when none has the id.
  virtual bool withdraw_choice(std::uint64_t id) {
    (void)id;
    return false;
  }

  virtual std::expected<void, ShellError> write_clipboard(const std::string& text) = 0;
  virtual std::expected<void, ShellError> open_url(const std::string& url) = 0;
  virtual std::expected<void, ShellError> reveal(const std::string& path) = 0;
  virtual std::expected<void, ShellError> notify(const Notification& notification) = 0;
};

}  // namespace platform::shell

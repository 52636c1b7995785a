// The shell back-end on a Linux desktop: GTK 3 windows holding WebKitGTK
// views whose pages come from the page table on the "tavric" scheme, the
// tray through libayatana-appindicator, notifications through libnotify,
// GtkMessageDialog and the native file chooser, and GApplication's unique
// name on the session bus for the single-instance hand-over.
//
//   GtkShell shell({.data_dir = state / "webview"});
//   auto outcome = builder.run(shell, argv, cwd);   // owns this thread until the loop ends
//
// Pages reach the program through `window.__TAVRIC__.invoke(name, args)`
// (a Promise) and `window.__TAVRIC__.listen(event, handler)`. Replies and
// events are checked as JSON before they are handed to a page, so a reply
// can never carry script. The tray's tooltip has no indicator counterpart
// and is shown as the indicator's title; the template flag is kept only.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/shell/backend.h"

namespace platform::shell::gtk {

namespace internal {
struct State;
}

struct GtkOptions {
  // Local storage and caches of the pages; empty: the user's data folder.
  std::filesystem::path data_dir;
};

class GtkShell final : public Backend {
 public:
  explicit GtkShell(GtkOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The page origin the scheme serves ("tavric://localhost").
  static constexpr const char* kOrigin = "tavric://localhost";
  // The origin a call from a frame inside a window's page carries: WebKit
  // does not say which frame posted, so such a call is never the shell's own
  // page's, whatever the frame's address.
  static constexpr const char* kFrameOrigin = kUnknownOrigin;

  // Fails with "The desktop shell cannot open a display." without one.
  std::expected<int, ShellError> run(const LoopConfig& config, LoopEvents& events) override;
  bool post(std::move_only_function<void()> task) override;
  void quit(int code) override;
  InstanceClaim claim_instance(const std::string& app_id, const std::vector<std::string>& argv, const std::string& cwd,
                               std::function<void(std::vector<std::string>, std::string)> on_second) override;
  std::expected<void, ShellError> create_window(const WindowSpec& spec) override;
  std::vector<std::string> window_labels() const override;
  bool show_window(const std::string& label) override;
  bool unminimize_window(const std::string& label) override;
  bool request_attention(const std::string& label) override;
  bool close_window(const std::string& label) override;
  bool emit(const std::string& label, const std::string& event, const std::string& payload_json) override;
  bool evaluate_isolated(const std::string& label, const std::string& script,
                         std::function<void(std::expected<std::string, ShellError>)> done) override;
  std::expected<void, ShellError> create_tray(const TraySpec& spec) override;
  void set_tray_menu(const std::string& tray_id, const std::vector<MenuItem>& menu) override;
  void set_tray_tooltip(const std::string& tray_id, const std::string& tooltip) override;
  void set_tray_icon(const std::string& tray_id, const std::vector<std::byte>& png, bool is_template) override;
  std::expected<bool, ShellError> message_dialog(const MessageDialog& dialog) override;
  std::expected<std::optional<std::string>, ShellError> file_dialog(const FileDialog& dialog) override;
  std::expected<std::uint64_t, ShellError> open_choice(const ChoiceDialog& dialog,
                                                       std::move_only_function<void(ChoiceAnswer)> answered) override;
  bool withdraw_choice(std::uint64_t id) override;
  std::expected<void, ShellError> write_clipboard(const std::string& text) override;
  std::expected<void, ShellError> open_url(const std::string& url) override;
  std::expected<void, ShellError> reveal(const std::string& path) override;
  std::expected<void, ShellError> notify(const Notification& notification) override;

 private:
  std::unique_ptr<internal::State> state_;
};

}  // namespace platform::shell::gtk

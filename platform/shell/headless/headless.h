// The shell back-end without a display: it records every window, tray menu,
// dialog, notification, clipboard write and opened link, answers dialogs from
// a script, and hands page calls straight to the command bridge. Programs'
// shell code runs on it in unit tests exactly as on the GTK back-end.
//
//   HeadlessShell shell;
//   shell.answer_message(true);                         // the next dialog's answer
//   auto run = spawn_thread("shell-main", [&] { return builder.run(shell); });
//   auto answer = shell.invoke("host", "ping", "{}", "tavric://localhost").get();
//   EXPECT_EQ(shell.tray("tavric-tray")->menu.size(), 5u);
//
// Single instance is kept per app id within this process: a second run of
// the same id while one runs hands its argv over and ends.
// Every function is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/backend.h"

namespace platform::shell::headless {

struct WindowRecord {
  WindowSpec spec;
  bool visible = false;
  int unminimized = 0;
  int attention_requests = 0;
  std::vector<std::pair<std::string, std::string>> events;  // (event, payload JSON), in order
};

struct TrayRecord {
  std::string id;
  std::vector<std::byte> icon_png;
  bool icon_is_template = false;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

// A question still waiting for its answer.
struct ChoiceRecord {
  std::uint64_t id = 0;
  ChoiceDialog dialog;
};

// How a page call was answered.
struct Answer {
  bool ok = false;
  std::string body;  // JSON text when ok, else the rejection's text
};

class HeadlessShell final : public Backend {
 public:
  HeadlessShell() = default;
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Answers for the next warning and file dialogs, in order; a dialog with
  // none left fails. Information dialogs answer "OK" by themselves.
  void answer_message(bool answer);
  void answer_file(std::optional<std::string> path);
  // The owner picks the button `label` of the oldest open question that has
  // one; `option` ticks or clears its check box (left as shown when unset).
  // False when no open question has that button: an answer is never kept
  // for a question still to come.
  bool answer_choice(const std::string& label, std::optional<bool> option = std::nullopt);
  // Called on the loop's thread with each question once it is open (and so
  // can be answered).
  void on_question(std::function<void(const ChoiceRecord&)> observer);

  // A page of `window` calls `invoke(name, args)`. The call runs on the loop;
  // do not wait for the answer on the loop's own thread.
  std::future<Answer> invoke(std::string window, std::string name, std::string args_json, std::string origin);
  // The user picks a menu item; false when no tray shows it enabled.
  bool click_menu(const std::string& item_id);
  // The user closes a window; false when the loop has ended.
  bool user_closes(const std::string& label);
  // What the page table serves for a request path: (content type, text).
  std::expected<std::pair<std::string, std::string>, ShellError> load(const std::string& path) const;

  std::vector<std::string> window_labels() const override;
  std::optional<WindowRecord> window(const std::string& label) const;
  std::vector<WindowRecord> closed_windows() const;
  std::optional<TrayRecord> tray(const std::string& tray_id) const;
  std::vector<MessageDialog> messages() const;
  std::vector<FileDialog> file_dialogs() const;
  std::vector<ChoiceRecord> open_choices() const;
  std::vector<Notification> notifications() const;
  std::vector<std::string> clipboard() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> revealed() const;
  std::vector<std::string> scripts() const;
  std::vector<Plugin> plugins() const;
  bool running() const;

  // Backend.
  std::expected<int, ShellError> run(const LoopConfig& config, LoopEvents& events) override;
  bool post(std::move_only_function<void()> task) override;
  void quit(int code) override;
  InstanceClaim claim_instance(const std::string& app_id, const std::vector<std::string>& argv, const std::string& cwd,
                               std::function<void(std::vector<std::string>, std::string)> on_second) override;
  std::expected<void, ShellError> create_window(const WindowSpec& spec) override;
  bool show_window(const std::string& label) override;
  bool unminimize_window(const std::string& label) override;
  bool request_attention(const std::string& label) override;
  bool close_window(const std::string& label) override;
  bool emit(const std::string& label, const std::string& event, const std::string& payload_json) override;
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
  WindowRecord* find_window(const std::string& label);
  TrayRecord* find_tray(const std::string& tray_id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool running_ = false;
  std::optional<int> quit_;
  LoopEvents* events_ = nullptr;
  std::string instance_id_;  // the app id this shell holds the instance of

  LoopConfig config_;
  std::vector<WindowRecord> windows_;
  std::vector<WindowRecord> closed_;
  std::vector<TrayRecord> trays_;
  std::deque<bool> message_answers_;
  std::deque<std::optional<std::string>> file_answers_;
  struct OpenChoice {
    ChoiceRecord record;
    std::move_only_function<void(ChoiceAnswer)> answered;
  };
  std::vector<OpenChoice> choices_;
  std::uint64_t next_choice_ = 1;
  std::function<void(const ChoiceRecord&)> question_observer_;
  std::vector<MessageDialog> messages_;
  std::vector<FileDialog> file_dialogs_;
  std::vector<Notification> notifications_;
  std::vector<std::string> clipboard_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
};

}  // namespace platform::shell::headless

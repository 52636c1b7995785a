// The tray and the pages, driven from outside the process: what an
// end-to-end test does in place of a person at the menu bar, under the
// headless shell or the GTK one. Off unless
// `TAVRIC_SHELL_CONTROL` names a file, usually a FIFO; each line of it is one
// act, applied in order:
//
//   click <item>        picks the tray item (as a click on the GTK tray would)
//   answer yes|no       the answer to the next confirmation dialog
//   choose <path>|cancel  the answer to the next file chooser
//   invoke <window> <command> <json>
//                       a page call of that window; the answer is logged
//                       ("shell control answer", with ok and body)
//   pick <button>       the owner's answer to the open question that has that
//                       button (the consent dialog's "Allow once", the remote
//                       viewers' "Revoke …"), its check box left ticked;
//   pick-unticked <button>  the same with the check box cleared
//   share <path>        sends the file at that absolute path to the viewers
//                       (as the tray's share item will)
//   eval <window> <script>
//                       reads the window's page: the script runs in a world
//                       of its own, where the bridge does not exist, so it
//                       cannot call the program; its value is logged as JSON
//                       ("shell control eval answer"). GTK shell only: the
//                       headless one has no page engine.
//
// On the headless shell a dialog with no answer scripted counts as declined,
// as a dialog nobody answers does; a question is answered only while it is
// open (each is logged as it opens: "shell question", with its buttons), so
// no line answers one still to come. Under GTK "answer", "choose" and "pick"
// are refused (the desktop's dialog is answered where it shows). Every applied
// line is logged ("shell control"), so a test reads the order of what
// followed from the log.
//
//   auto control = HeadlessControl::start(shell, "/tmp/tray");   // before builder.run(shell)
//   auto control = HeadlessControl::start(app_target(app, on_item, on_call), "/tmp/tray");  // in set-up
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/thread.h"
#include "platform/shell/app.h"
#include "platform/shell/bridge.h"
#include "platform/shell/headless/headless.h"

namespace tavric_app::shell {

// What the lines act on.
struct ControlTarget {
  // False when no tray shows the item enabled.
  std::function<bool(const std::string& item)> click;
  std::function<std::expected<void, std::string>(bool yes)> answer;
  std::function<std::expected<void, std::string>(std::optional<std::string> path)> choose;
  // The open question's button and whether its check box stays ticked.
  std::function<std::expected<void, std::string>(const std::string& button, bool ticked)> pick;
  // A call from the program's own page origin in `window`.
  std::function<std::shared_future<::platform::shell::headless::Answer>(std::string window, std::string command,
                                                                        std::string args_json)>
      invoke;
  // Evaluates beside the window's page; the answer is logged when it comes.
  std::function<std::expected<void, std::string>(std::string window, std::string script)> eval;
};
ControlTarget headless_target(::platform::shell::headless::HeadlessShell& shell);
// Logs each question of `shell` as it opens ("shell question"), so the
// owner's tool knows what it may pick.
void log_questions(::platform::shell::headless::HeadlessShell& shell);
// A running shell's application: a click goes to `on_item` and a call to
// `on_call` (the permission check and the dispatcher), both on the loop's
// thread, once the tray shows the item enabled.
ControlTarget app_target(const ::platform::shell::App& app,
                         std::function<void(::platform::shell::App&, const std::string&)> on_item,
                         std::function<void(::platform::shell::Invocation)> on_call);

// Applies one line; the error says why it was not applied.
std::expected<void, std::string> apply_control_line(const ControlTarget& target, std::string_view line);
std::expected<void, std::string> apply_control_line(::platform::shell::headless::HeadlessShell& shell,
                                                    std::string_view line);

class HeadlessControl {
 public:
  // Reads `path` on a thread of its own until the end of a plain file, or,
  // for a FIFO, until this object is destroyed (writers may come and go).
  static std::expected<std::unique_ptr<HeadlessControl>, std::string> start(
      ::platform::shell::headless::HeadlessShell& shell, const std::filesystem::path& path);
  static std::expected<std::unique_ptr<HeadlessControl>, std::string> start(ControlTarget target,
                                                                            const std::filesystem::path& path);
  ~HeadlessControl();
  HeadlessControl(const HeadlessControl&) = delete;
  HeadlessControl& operator=(const HeadlessControl&) = delete;

 private:
  HeadlessControl(int fd, int wake_read, int wake_write) : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}
  void read_lines(const ControlTarget& target);

  int fd_;
  int wake_read_;
  int wake_write_;
  ::platform::runtime::Thread<void> reader_;
};

}  // namespace tavric_app::shell

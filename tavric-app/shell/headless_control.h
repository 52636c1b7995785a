// The tray of the headless shell, driven from outside the process: what an
// end-to-end test does in place of a person at the menu bar. Off unless
// `TAVRIC_SHELL_CONTROL` names a file, usually a FIFO; each line of it is one
// act, applied in order:
//
//   click <item>        picks the tray item (as a click on the GTK tray would)
//   answer yes|no       the answer to the next confirmation dialog
//   choose <path>|cancel  the answer to the next file chooser
//   invoke <window> <command> <json>
//                       a page call of that window; the answer is logged
//                       ("shell control answer", with ok and body)
//   share <path>        sends the file at that absolute path to the viewers
//                       (as the tray's share item will)
//
// A dialog with no answer scripted counts as declined, as a dialog nobody
// answers does. Every applied line is logged ("shell control"), so a test
// reads the order of what followed from the log.
//
//   auto control = HeadlessControl::start(shell, "/tmp/tray");   // before builder.run(shell)
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/thread.h"
#include "platform/shell/headless/headless.h"

namespace tavric_app::shell {

// Applies one line to the shell; the error says why it was not applied.
std::expected<void, std::string> apply_control_line(::platform::shell::headless::HeadlessShell& shell,
                                                    std::string_view line);

class HeadlessControl {
 public:
  // Reads `path` on a thread of its own until the end of a plain file, or,
  // for a FIFO, until this object is destroyed (writers may come and go).
  static std::expected<std::unique_ptr<HeadlessControl>, std::string> start(
      ::platform::shell::headless::HeadlessShell& shell, const std::filesystem::path& path);
  ~HeadlessControl();
  HeadlessControl(const HeadlessControl&) = delete;
  HeadlessControl& operator=(const HeadlessControl&) = delete;

 private:
  HeadlessControl(int fd, int wake_read, int wake_write) : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}
  void read_lines(::platform::shell::headless::HeadlessShell& shell);

  int fd_;
  int wake_read_;
  int wake_write_;
  ::platform::runtime::Thread<void> reader_;
};

}  // namespace tavric_app::shell

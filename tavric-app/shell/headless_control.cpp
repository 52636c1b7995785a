/*
 * Turns lines of text from a file or FIFO into acts on a shell: tray clicks, dialog answers, page
 * calls, script evaluation and file shares. A reader thread cuts the bytes into lines and hands
 * each to apply_control_line, which picks a callback of a ControlTarget. headless_target and
 * app_target build that set of callbacks for the two kinds of shell, so the parser knows neither;
 * sharing goes through host_share_out instead. Results that come later, from invoke and eval, are
 * logged rather than returned. The shell behind a target must outlive the HeadlessControl that
 * uses it.
 */
#include "tavric-app/shell/headless_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "platform/log/log.h"
#include "tavric-app/shell/permissions.h"
#include "tavric-app/shell/setup.h"
#include "tavric-app/shell/share_out.h"

namespace tavric_app::shell {

namespace {

namespace headless = ::platform::shell::headless;
namespace ps = ::platform::shell;

// Reads errno when called, so call it before anything else, such as close, can overwrite the
// value.
std::string errno_text(const std::string& what) {
  return what + ": " + std::error_code(errno, std::generic_category()).message();
}

// "<window> <command> <json>": the call a page of that window makes; the
// answer is logged once it comes.
std::expected<void, std::string> invoke_line(const ControlTarget& target, std::string_view rest) {
  // For "main save {}" first is 4 and second is 9, so the window is "main", the command is the 9 -
  // 4 - 1 = 4 characters "save", and the rest is the JSON.
  const auto first = rest.find(' ');
  if (first == std::string_view::npos || first == 0) return std::unexpected(std::string("invoke needs a window"));
  const auto second = rest.find(' ', first + 1);
  const std::string window(rest.substr(0, first));
  const std::string command(
      rest.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
  // Two spaces after the window end up here: in "main  save" second directly follows first, which
  // leaves a command of length 0.
  if (command.empty()) return std::unexpected(std::string("invoke needs a command"));
  // With no third part the command gets an empty JSON object. Anything after the second space,
  // further spaces included, is passed on unparsed.
  const std::string args = second == std::string_view::npos ? "{}" : std::string(rest.substr(second + 1));
  // Answered later when the command asks the owner first: the lines that
  // answer it must still be read.
  std::shared_future<headless::Answer> answer = target.invoke(window, command, args);
  (void)::platform::runtime::spawn_thread("control-answer", [answer, command] {
    const headless::Answer& a = answer.get();
    TAVRIC_INFO("tavric_app", "shell control answer", {"command", command}, {"ok", a.ok}, {"body", a.body});
  });
  // Success here means the call was handed over; whether the command itself worked shows up only
  // in the logged answer.
  return {};
}

// "<window> <script>": the script's value once the page engine gives it.
std::expected<void, std::string> eval_line(const ControlTarget& target, std::string_view rest) {
  // Only the first space splits, so "main 1 + 2" gives window "main" and script "1 + 2". A script
  // has to fit on one line, since a newline ends the control line.
  const auto first = rest.find(' ');
  if (first == std::string_view::npos || first == 0 || first + 1 == rest.size())
    return std::unexpected(std::string("eval needs a window and a script"));
  return target.eval(std::string(rest.substr(0, first)), std::string(rest.substr(first + 1)));
}

void log_eval_answer(const std::string& window, const std::expected<std::string, ps::ShellError>& value) {
  TAVRIC_INFO("tavric_app", "shell control eval answer", {"window", window}, {"ok", value.has_value()},
              {"body", value ? *value : value.error().message});
}

// Under a shell whose dialogs are the desktop's own, a person (or a tool
// acting as one) answers them there.
std::expected<void, std::string> no_scripted_answers() {
  return std::unexpected(std::string("answers can be scripted on the headless shell only: answer the dialog itself"));
}

}  // namespace

// The callbacks hold the shell by reference, so the returned target must not be used after the
// shell is gone.
ControlTarget headless_target(headless::HeadlessShell& shell) {
  return ControlTarget{
      .click = [&shell](const std::string& item) { return shell.click_menu(item); },
      .answer = [&shell](bool yes) -> std::expected<void, std::string> {
        // The shell reports nothing back here, so an answer line is accepted whether or not a
        // dialog is waiting for it.
        shell.answer_message(yes);
        return {};
      },
      .choose = [&shell](std::optional<std::string> path) -> std::expected<void, std::string> {
        shell.answer_file(std::move(path));
        return {};
      },
      .pick = [&shell](const std::string& button, bool ticked) -> std::expected<void, std::string> {
        if (!shell.answer_choice(button, ticked)) return std::unexpected("no open question has the answer " + button);
        return {};
      },
      .invoke =
          [&shell](std::string window, std::string command, std::string args) {
            // Shared, because invoke_line copies the future into the thread that waits for the
            // answer.
            return shell.invoke(std::move(window), std::move(command), std::move(args), std::string(kPageOrigin))
                .share();
          },
      .eval = [](const std::string&, const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("the headless shell has no page engine: eval needs the GTK shell"));
      },
  };
}

void log_questions(headless::HeadlessShell& shell) {
  shell.on_question([](const headless::ChoiceRecord& q) {
    std::string buttons;
    // Joins the labels for the log: "Yes" and "No" become "Yes | No", with no separator before the
    // first.
    for (const auto& c : q.dialog.choices) buttons += (buttons.empty() ? "" : " | ") + c;
    TAVRIC_INFO("tavric_app", "shell question", {"title", q.dialog.title}, {"message", q.dialog.message},
                {"choices", buttons}, {"option", q.dialog.option.value_or("")});
  });
}

// The callbacks keep their own copies of the App and of both handlers, so the target does not
// depend on the caller's variables staying alive.
ControlTarget app_target(const ps::App& app, std::function<void(ps::App&, const std::string&)> on_item,
                         std::function<void(ps::Invocation)> on_call) {
  return ControlTarget{
      .click =
          [app, on_item = std::move(on_item)](const std::string& item) {
            // A separator is refused even if its id matches. True means the click was queued for
            // the loop, not that on_item has already run; a post that fails also gives false.
            auto menu = app.menu(std::string(kTrayId));
            if (!menu || std::ranges::none_of(
                             *menu, [&](const ps::MenuItem& m) { return m.id == item && m.enabled && !m.separator; })) {
              return false;
            }
            // Chosen on the loop's thread, as the tray's own clicks are.
            return app.run_on_main([a = ps::App(app), on_item, item]() mutable { on_item(a, item); }).has_value();
          },
      .answer = [](bool) { return no_scripted_answers(); },
      .choose = [](const std::optional<std::string>&) { return no_scripted_answers(); },
      .pick = [](const std::string&, bool) { return no_scripted_answers(); },
      .invoke =
          [app, on_call = std::move(on_call)](std::string window, const std::string& command, std::string args) {
            // Held through a shared pointer because both the reply, which may come long after this
            // callback returns, and the failed post below need the same promise.
            auto answered = std::make_shared<std::promise<headless::Answer>>();
            std::shared_future<headless::Answer> answer = answered->get_future().share();
            ps::Invocation call{.name = command,
                                .args_json = std::move(args),
                                .window = std::move(window),
                                .origin = std::string(kPageOrigin),
                                .reply = ps::Reply(command, [answered](bool ok, std::string body) {
                                  answered->set_value(headless::Answer{.ok = ok, .body = std::move(body)});
                                })};
            // Delivered on the loop's thread, as a page's call is.
            auto posted = app.run_on_main([on_call, call = std::move(call)]() mutable { on_call(std::move(call)); });
            // A refused post becomes a failed answer, so the thread waiting on the future gets a
            // value to log.
            if (!posted) answered->set_value(headless::Answer{.ok = false, .body = posted.error().message});
            return answer;
          },
      .eval = [app](const std::string& window, std::string script) -> std::expected<void, std::string> {
        // Failures split in two: one at the start refuses the control line, while a later one
        // reaches log_eval_answer and is logged with ok false.
        auto started = app.evaluate_isolated(
            window, std::move(script),
            [window](const std::expected<std::string, ps::ShellError>& value) { log_eval_answer(window, value); });
        if (!started) return std::unexpected(started.error().message);
        return {};
      },
  };
}

std::expected<void, std::string> apply_control_line(const ControlTarget& target, std::string_view line) {
  // The length checks here and below demand something after the prefix: "click " is 6 characters,
  // so a bare "click " falls through to the refusal at the end.
  if (line.starts_with("click ") && line.size() > 6) {
    const std::string item(line.substr(6));
    if (!target.click(item)) return std::unexpected("no enabled tray item " + item);
    return {};
  }
  if (line == "answer yes" || line == "answer no") return target.answer(line == "answer yes");
  if (line == "choose cancel") return target.choose(std::nullopt);
  // The slash is part of the match so that only absolute paths pass, and substr(7) keeps it:
  // "choose /a" yields "/a".
  if (line.starts_with("choose /") && line.size() > 8) return target.choose(std::string(line.substr(7)));
  if (line.starts_with("pick ") && line.size() > 5) return target.pick(std::string(line.substr(5)), true);
  // Cannot be mistaken for "pick ", since the character after "pick" is a hyphen here and a space
  // there.
  if (line.starts_with("pick-unticked ") && line.size() > 14) return target.pick(std::string(line.substr(14)), false);
  if (line.starts_with("invoke ")) return invoke_line(target, line.substr(7));
  if (line.starts_with("eval ")) return eval_line(target, line.substr(5));
  if (line.starts_with("share /") && line.size() > 7) {
    host_share_out()->share_file(std::string(line.substr(6)));
    return {};
  }
  return std::unexpected(std::string(
      "not a control line (\"click <item>\", \"answer yes|no\", \"choose <absolute path>|cancel\", \"pick <button>\", "
      "\"invoke <window> <command> <json>\", \"eval <window> <script>\" or \"share <absolute path>\")"));
}

std::expected<void, std::string> apply_control_line(headless::HeadlessShell& shell, std::string_view line) {
  return apply_control_line(headless_target(shell), line);
}

std::expected<std::unique_ptr<HeadlessControl>, std::string> HeadlessControl::start(headless::HeadlessShell& shell,
                                                                                    const std::filesystem::path& path) {
  return start(headless_target(shell), path);
}

std::expected<std::unique_ptr<HeadlessControl>, std::string> HeadlessControl::start(ControlTarget target,
                                                                                    const std::filesystem::path& path) {
  struct stat st {};
  // The path must already exist, as nothing here creates it. Its type is needed before the open,
  // because it decides the flags.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text("stat " + path.string()));
  // A FIFO opened for reading and writing never blocks on open and never
  // reads its end when a writer leaves: the next writer's lines still come.
  const int flags = S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open " + path.string()));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    // The message is built before close, which may change errno. No object owns fd yet, so it has
    // to be closed by hand on this way out.
    const std::string error = errno_text("pipe");
    ::close(fd);
    return std::unexpected(error);
  }
  // From here the object owns all three descriptors and its destructor closes them. The
  // constructor is private, which rules out make_unique.
  std::unique_ptr<HeadlessControl> control(new HeadlessControl(fd, wake[0], wake[1]));
  // The thread uses a plain pointer to the object; that holds because the destructor joins the
  // thread before the members go away. The target moves into the thread's closure and lives as
  // long as it.
  control->reader_ = ::platform::runtime::spawn_thread(
      "shell-control", [c = control.get(), target = std::move(target)] { c->read_lines(target); });
  return control;
}

// The order matters: wake the reader, wait for it, then close what it was polling. The byte is
// left unread in the pipe, so it is noticed even if the reader was busy with a line and not yet in
// poll. Destruction therefore waits for lines already being applied.
HeadlessControl::~HeadlessControl() {
  const char stop = 0;
  (void)!::write(wake_write_, &stop, 1);
  if (reader_.joinable()) (void)reader_.join();
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void HeadlessControl::read_lines(const ControlTarget& target) {
  std::string pending;
  // The size of one read, not a limit on line length: longer lines build up in pending.
  char buf[512];
  for (;;) {
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_read_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      TAVRIC_WARN("tavric_app", "shell control stopped", {"error", errno_text("poll")});
      return;
    }
    // Looked at before the input, so a stop wins over bytes not yet read. Past this point the
    // input is what woke poll, so the read does not wait.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of a plain file, which poll keeps reporting as ready; returning here is what
    // ends the thread in that case.
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    // One read may hold several lines or part of one. After "click a\nans" the first is applied
    // and "ans" stays in pending until its newline arrives.
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Accepts files with CRLF line ends; a line that is then empty is skipped without a log
      // entry.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      // Logged first: what the line sets off logs after it.
      TAVRIC_INFO("tavric_app", "shell control", {"line", line});
      // A refused line is logged and the loop goes on, so one bad line does not stop those after
      // it.
      if (auto applied = apply_control_line(target, line); !applied) {
        TAVRIC_WARN("tavric_app", "shell control line refused", {"line", line}, {"error", applied.error()});
      }
    }
  }
}

}  // namespace tavric_app::shell

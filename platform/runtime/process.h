// Child processes with piped standard streams.
//
//   Command cmd{.program = helper_path, .args = {"--serve"}, .pipe_stdin = true,
//               .pipe_stdout = true, .kill_on_drop = true};
//   auto child = Child::spawn(cmd);                 // expected<Child, ProcessError>
//   LineReader lines(*child->take_stdout());        // 16 KiB line bound
//   auto line = co_await lines.next_line();         // expected<optional<string>, ...>
//   co_await child->stdin_pipe()->write_all(bytes, 1s);   // bounded write
//   auto status = co_await child->wait();
//
// stderr goes to /dev/null unless asked otherwise (inherited, its own pipe,
// or folded into the stdout pipe). The program is run directly (no shell),
// so arguments are never interpreted; it is a path unless `search_path`
// looks a bare name up on PATH. Spawning the
// first child makes the process ignore SIGPIPE, so writing to a child that
// exited is an error value rather than the end of this process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/fd_watch.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

struct ProcessError {
  std::string message;  // a whole sentence
  int error_code = 0;   // errno, when one applies
};

struct Command {
  std::string program{};
  std::vector<std::string> args{};
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool stderr_to_null = true;  // false: inherit this process's stderr
  bool kill_on_drop = false;
  bool pipe_stderr = false;       // a pipe of its own (take_stderr); wins over stderr_to_null
  bool stderr_to_stdout = false;  // into the stdout pipe (needs pipe_stdout); wins over stderr_to_null
  bool stdin_from_null = false;   // when not piped: /dev/null rather than this process's stdin
  bool search_path = false;       // a program name without '/' is looked up on PATH
};

struct ExitStatus {
  std::optional<int> code;    // when it exited
  std::optional<int> signal;  // when a signal ended it
  bool success() const noexcept { return code == 0; }
};

// The path of this process's executable (helpers ship beside it).
std::expected<std::filesystem::path, ProcessError> current_exe();

class ChildStdin {
 public:
  explicit ChildStdin(FdWatch w) noexcept : w_(std::move(w)) {}
  // Writes all of `bytes` within `limit`; an error if the pipe broke or the
  // time ran out (the bytes already written stay written).
  Task<std::expected<void, ProcessError>> write_all(std::span<const std::byte> bytes, Duration limit);
  Task<std::expected<void, ProcessError>> write_all(std::string_view text, Duration limit) {
    return write_all(std::as_bytes(std::span(text.data(), text.size())), limit);
  }
  void close() { w_.close(); }

 private:
  Task<std::expected<void, ProcessError>> write_loop(std::span<const std::byte> bytes);
  FdWatch w_;
};

class ChildStdout {
 public:
  explicit ChildStdout(FdWatch w) noexcept : w_(std::move(w)) {}
  // Reads what is available (waits for some); 0 bytes means end of stream.
  Task<std::expected<std::size_t, ProcessError>> read_some(std::span<std::byte> out);

 private:
  FdWatch w_;
};

// Splits a stream into lines ('\n', a trailing '\r' removed), reading in
// blocks of `block` bytes. A line longer than `max_line` is an error.
class LineReader {
 public:
  explicit LineReader(ChildStdout out, std::size_t max_line = 16 * 1024, std::size_t block = 8 * 1024)
      : out_(std::move(out)), max_line_(max_line), block_(block) {}
  // The next line; nothing at the end of the stream.
  Task<std::expected<std::optional<std::string>, ProcessError>> next_line();

 private:
  ChildStdout out_;
  std::size_t max_line_;
  std::size_t block_;
  std::string buf_;
  bool eof_ = false;
};

class Child {
 public:
  static std::expected<Child, ProcessError> spawn(const Command& cmd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t id() const noexcept { return pid_; }
  ChildStdin* stdin_pipe() noexcept { return stdin_ ? &*stdin_ : nullptr; }
  std::optional<ChildStdin> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<ChildStdout> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<ChildStdout> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Sends SIGKILL (no effect once reaped).
  void kill();
  // The exit status if the child has ended, without waiting.
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits for the child to end.
  Task<std::expected<ExitStatus, ProcessError>> wait();

 private:
  Child(pid_t pid, bool kill_on_drop) noexcept : pid_(pid), kill_on_drop_(kill_on_drop) {}
  pid_t pid_ = -1;
  bool kill_on_drop_ = false;
  std::optional<ExitStatus> status_;
  std::optional<ChildStdin> stdin_;
  std::optional<ChildStdout> stdout_;
  std::optional<ChildStdout> stderr_;
  FdWatch exit_watch_;  // pidfd: readable once the child ends
};

}  // namespace platform::runtime

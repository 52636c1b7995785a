/*
 * Starts child processes with posix_spawn and lets tasks talk to them and wait for them without
 * blocking a thread. Spawning wires the requested pipes to the child's standard descriptors and
 * keeps the parent's ends in the Child. Reads and writes try the system call first and await
 * readiness only when it would block. The exit status is collected once by waitpid and cached in
 * status_, which later waits, kill() and the destructor consult.
 */
#include "platform/runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/runtime/time.h"

extern char** environ;

namespace platform::runtime {
namespace {

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno. EMFILE, for instance, gives "Could not create the stdin pipe: Too many open files."
ProcessError os_error(std::string what, int err) { return ProcessError{what + ": " + std::strerror(err) + ".", err}; }

// With SIGPIPE ignored for the whole process, writing to a child that has closed its input fails
// with EPIPE, which write_loop returns as an error, instead of killing this process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The two cases exclude each other: a child that calls exit(3) sets only code to 3, and one ended
// by SIGKILL sets only signal to 9.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// Owns both ends of a pipe until one is moved out by setting its field to -1. Early returns in
// spawn rely on this to close whatever was already opened.
struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

}  // namespace

std::expected<std::filesystem::path, ProcessError> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(ProcessError{"Could not find this program's executable: " + ec.message() + ".", ec.value()});
  return p;
}

std::expected<Child, ProcessError> Child::spawn(const Command& cmd) {
  ignore_sigpipe_once();
  if (cmd.stderr_to_stdout && !cmd.pipe_stdout) {
    return std::unexpected(ProcessError{"Standard error can join standard output only when that is piped.", EINVAL});
  }
  Pipe in;
  Pipe out;
  Pipe err;
  int fds[2];
  if (cmd.pipe_stdin) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("Could not create the stdin pipe", errno));
    in.r = fds[0];
    in.w = fds[1];
  }
  if (cmd.pipe_stdout) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("Could not create the stdout pipe", errno));
    out.r = fds[0];
    out.w = fds[1];
  }
  if (cmd.pipe_stderr) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("Could not create the stderr pipe", errno));
    err.r = fds[0];
    err.w = fds[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipes are close-on-exec, but dup2 clears that flag on the copy, so of these pipes the
  // child keeps just the copies on 0, 1 and 2.
  if (cmd.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  } else if (cmd.stdin_from_null) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (cmd.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  if (cmd.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  } else if (cmd.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out.w, 2);
  } else if (cmd.stderr_to_null) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }

  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals stay ignored across exec, so without this reset the child would inherit the
  // ignored SIGPIPE set above.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = cmd.search_path ? ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), environ)
                                 : ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error("Could not start \"" + cmd.program + "\"", rc));

  Child child(pid, cmd.kill_on_drop);
  // The pid cannot have been reused here, since the child has not been reaped yet. If the call
  // fails, exit_watch_ stays unset and wait() falls back to checking every 10 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.exit_watch_ = FdWatch(pidfd);
  }
  // The parent's ends move into the Child; the child's ends stay in the Pipe objects and close on
  // return. If the parent kept out.w open, reading the child's output would never reach end of
  // file.
  if (cmd.pipe_stdin) {
    child.stdin_.emplace(FdWatch(std::exchange(in.w, -1)));
  }
  if (cmd.pipe_stdout) {
    child.stdout_.emplace(FdWatch(std::exchange(out.r, -1)));
  }
  if (cmd.pipe_stderr) {
    child.stderr_.emplace(FdWatch(std::exchange(err.r, -1)));
  }
  return child;
}

// Setting the source's pid to -1 makes its destructor do nothing. Otherwise returning the local
// child from spawn would kill or reap the process just started.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      kill_on_drop_(o.kill_on_drop_),
      status_(std::move(o.status_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      exit_watch_(std::move(o.exit_watch_)) {}

Child::~Child() {
  if (pid_ < 0 || status_) return;
  if (kill_on_drop_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // Reap it whenever it ends so it does not linger as a zombie.
  std::thread([pid = pid_] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void Child::kill() {
  if (pid_ >= 0 && !status_) ::kill(pid_, SIGKILL);
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  // A reaped child cannot be waited for again, so the saved status answers later calls. It also
  // stops kill() from signalling a pid the system may have reused.
  if (status_) return status_;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) return std::unexpected(os_error("Could not query the child process", errno));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = decode(st);
  exit_watch_.close();
  return status_;
}

Task<std::expected<ExitStatus, ProcessError>> Child::wait() {
  // Readiness is only a hint to look again; the result always comes from try_wait, which also
  // reaps the child.
  for (;;) {
    auto s = try_wait();
    if (!s) co_return std::unexpected(s.error());
    if (*s) co_return **s;
    if (exit_watch_) {
      co_await exit_watch_.readable();
    } else {
      co_await sleep(std::chrono::milliseconds(10));  // kernels without pidfd
    }
  }
}

// A pipe may accept only part of the data: if 4 of 10 bytes go through, the span shrinks to the
// remaining 6 and the loop continues. The caller must keep the bytes alive until the task
// finishes.
Task<std::expected<void, ProcessError>> ChildStdin::write_loop(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(w_.fd(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await w_.writable();
      continue;
    }
    co_return std::unexpected(os_error("Could not write to the child process", errno));
  }
  co_return std::expected<void, ProcessError>();
}

Task<std::expected<void, ProcessError>> ChildStdin::write_all(std::span<const std::byte> bytes, Duration limit) {
  if (!w_) co_return std::unexpected(ProcessError{"The child's standard input is closed.", EBADF});
  // The limit covers the whole write, not each chunk. The outer result tells whether time ran out,
  // the inner one how the write went; after a timeout, part of the data may already be in the
  // pipe.
  auto r = co_await timeout(limit, write_loop(bytes));
  if (!r) co_return std::unexpected(ProcessError{"Writing to the child process timed out.", ETIMEDOUT});
  co_return std::move(*r);
}

Task<std::expected<std::size_t, ProcessError>> ChildStdout::read_some(std::span<std::byte> out) {
  for (;;) {
    const ssize_t n = ::read(w_.fd(), out.data(), out.size());
    // Zero means end of file for a non-empty span, and next_line depends on that.
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      co_await w_.readable();
      continue;
    }
    co_return std::unexpected(os_error("Could not read from the child process", errno));
  }
}

// Bytes after the returned line stay in buf_ for the next call. Since the read fills buf_ across
// an await, calls on one reader must not overlap.
Task<std::expected<std::optional<std::string>, ProcessError>> LineReader::next_line() {
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_line_) break;
      co_return std::optional<std::string>(std::move(line));
    }
    if (buf_.size() > max_line_) break;
    // These bytes hold no newline, so the next search starts at the newly read data.
    scanned = buf_.size();
    if (eof_) {
      // If the output ends in "abc" without a newline, this call returns "abc" and the next
      // returns an empty optional, which marks the end.
      if (buf_.empty()) co_return std::optional<std::string>();
      std::string last = std::move(buf_);
      buf_.clear();
      co_return std::optional<std::string>(std::move(last));
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + block_);
    auto n = co_await out_.read_some(std::as_writable_bytes(std::span(buf_.data() + old, block_)));
    if (!n) {
      // Dropping the unused block keeps the partial line intact, without padding bytes.
      buf_.resize(old);
      co_return std::unexpected(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
  buf_.clear();
  co_return std::unexpected(ProcessError{"A line from the child process is longer than the limit.", EMSGSIZE});
}

}  // namespace platform::runtime

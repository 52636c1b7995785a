/*
 * Runs the power-assertion tool as a child process and ties its life to a Run object. start()
 * spawns the child and enters it in a process-wide registry; the Run then collects the exit status
 * once and keeps it, and its destructor ends the child and removes the entry. The registry is
 * guarded by its own mutex, while a Run has no lock of its own.
 */
#include "platform/mac/caffeinate/caffeinate.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/mac/tools/tools.h"

extern char** environ;

namespace platform::mac::caffeinate {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<pid_t, std::vector<std::string>>> live;  // oldest first
  std::uint64_t started = 0;
  std::function<void(pid_t)> after_start;
};

Registry& registry() {
  // Never destroyed: a run kept in a static of the caller's is destroyed at
  // exit, after a registry first used later than that static would be.
  static auto* r = new Registry();
  return *r;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Decodes a raw waitpid status: a normal exit fills `code`, death by a signal fills `signal`, and
// the other field stays empty.
ExitStatus status_of(int raw) {
  ExitStatus st;
  if (WIFEXITED(raw)) st.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) st.signal = WTERMSIG(raw);
  return st;
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown status";
}

Run::Run(pid_t pid, std::vector<std::string> args) : pid_(pid), args_(std::move(args)) {}

Run::~Run() {
  // A stored status means the child is already reaped and its pid may belong to another process,
  // so it must not be signalled. Otherwise the kill comes first, or the blocking wait could last
  // as long as the tool does.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.live, [this](const auto& entry) { return entry.first == pid_; });
}

std::expected<std::optional<ExitStatus>, std::string> Run::try_wait() {
  // A child can be reaped only once; asking the system again would fail with ECHILD, so later
  // calls answer from the stored status.
  if (status_) return status_;
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(errno_text(errno));
  // With WNOHANG, 0 means the child exists but has not ended yet.
  if (got == 0) return std::nullopt;
  status_ = status_of(raw);
  return status_;
}

// Only sends the signal. The status is still collected by try_wait(), wait() or the destructor.
std::expected<void, std::string> Run::kill() {
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<ExitStatus, std::string> Run::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(errno_text(errno));
  status_ = status_of(raw);
  return *status_;
}

std::expected<std::unique_ptr<Run>, std::string> start(std::vector<std::string> args) {
  const std::string program = tools::path(tools::Tool::caffeinate).string();
  std::vector<char*> argv;
  // Two extra slots: the program path in front and the terminating null. The pointers refer into
  // `program` and `args`, so neither may be changed or moved before the spawn.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns the error number itself, so errno is not consulted. Nothing has been
  // registered yet, so a failed start does not raise the count.
  if (rc != 0) return std::unexpected(errno_text(rc));

  std::function<void(pid_t)> hook;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    ++r.started;
    r.live.emplace_back(pid, args);
    // Copied out so the hook runs without the lock; a hook that calls live() or started() would
    // otherwise block on this mutex.
    hook = r.after_start;
  }
  // Owned before the hook runs, so if the hook throws, the child is still killed and reaped.
  auto run = std::unique_ptr<Run>(new Run(pid, std::move(args)));
  if (hook) hook(pid);
  return run;
}

namespace testing {

std::vector<std::vector<std::string>> live() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::vector<std::string>> out;
  out.reserve(r.live.size());
  for (const auto& [pid, args] : r.live) out.push_back(args);
  return out;
}

std::uint64_t started() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.started;
}

// Leaves the live list alone, since its entries belong to existing Runs and go when those are
// destroyed.
void reset() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.started = 0;
  r.after_start = nullptr;
}

void after_start(std::function<void(pid_t)> hook) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.after_start = std::move(hook);
}

void wait_until_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT reports the end without reaping, so the Run can still collect the status afterwards.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace testing

}  // namespace platform::mac::caffeinate

/*
 * Resolves each tool to a path and starts it with posix_spawn, either collecting its output until
 * it ends or leaving it in the background. The path is worked out again for each start: a scoped
 * root wins, then the environment's root, then the system table. The scoped root is one
 * process-wide value behind a mutex, so setting it affects lookups on all threads. Arguments go to
 * the tool as a vector with no shell between, so spaces and quotes in them need no escaping.
 */
#include "platform/mac/tools/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/env/env.h"
#include "platform/runtime/process.h"

extern char** environ;

namespace platform::mac::tools {

namespace {

// path is read and replaced only with mu held; an empty one means no scoped root is in force.
struct Root {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
};

Root& root() {
  static Root r;
  return r;
}

}  // namespace

std::string_view name(Tool tool) {
  switch (tool) {
    case Tool::launchctl: return "launchctl";
    case Tool::plist_buddy: return "PlistBuddy";
    case Tool::caffeinate: return "caffeinate";
    case Tool::open: return "open";
    case Tool::osascript: return "osascript";
    case Tool::sw_vers: return "sw_vers";
    case Tool::sh: return "sh";
    case Tool::dictation: return "tavric-dictation";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new Tool lacks its entry.
  return "unknown";
}

std::string_view system_path(Tool tool) {
  switch (tool) {
    case Tool::launchctl: return "/bin/launchctl";
    case Tool::plist_buddy: return "/usr/libexec/PlistBuddy";
    case Tool::caffeinate: return "/usr/bin/caffeinate";
    case Tool::open: return "/usr/bin/open";
    case Tool::osascript: return "/usr/bin/osascript";
    case Tool::sw_vers: return "/usr/bin/sw_vers";
    case Tool::sh: return "/bin/sh";
    case Tool::dictation: return "tavric-dictation";
  }
  return "unknown";
}

std::filesystem::path path(Tool tool) {
  {
    // The result is built while the lock is held, since a ScopedRoot on another thread may replace
    // r.path. The lock is gone before the environment is read.
    Root& r = root();
    std::lock_guard lock(r.mu);
    if (r.path) return testing::under(*r.path, tool);
  }
  if (auto under_test = environment_root()) return testing::under(*under_test, tool);
  if (tool == Tool::dictation) {
    auto exe = runtime::current_exe();
    // Without our own path the bare name fails to start, which the caller reports.
    return exe ? exe->parent_path() / system_path(tool) : std::filesystem::path(system_path(tool));
  }
  return std::filesystem::path(system_path(tool));
}

std::optional<std::filesystem::path> environment_root() {
  const auto value = env::read("TAVRIC_TEST_TOOL_ROOT");
  const auto text = value.text();
  if (!text || text->empty()) return std::nullopt;
  std::filesystem::path folder(*text);
  // A relative folder would follow the working directory; it is not taken.
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

std::string Output::status_text() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown status";
}

// A tool that starts and then fails is still a result: exit code 5 comes back in code, not as the
// error.
std::expected<Output, std::string> run_tool(Tool tool, const std::vector<std::string>& args) {
  const auto os = [](int err) { return std::error_code(err, std::generic_category()).message(); };
  // argv points into program and args, so both must stay alive and unchanged until the spawn
  // returns.
  const std::string program = path(tool).string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  // Close-on-exec keeps the pipe ends out of other children. The copies dup2 makes at 1 and 2 lack
  // that flag, so the tool keeps just those.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::unexpected(os(errno));
  if (::pipe2(err.data(), O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(os(e));
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number instead of setting errno. The parent's write ends are
  // closed by now; with one still open, the reads below would never see end of file.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(os(rc));
  }
  Output result;
  // Both pipes are watched together: reading one to its end first could block forever while the
  // tool waits for room in the other.
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  std::array<char, 4096> buf{};
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN, because a hangup can arrive alone and the read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, and the cleanup after the loop skips them, so the
        // stream isn't closed twice.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os(errno));
  }
  if (WIFEXITED(raw)) result.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  return result;
}

std::expected<void, std::string> start_tool(Tool tool, const std::vector<std::string>& args) {
  const std::string program = path(tool).string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // 0 is opened for reading, 1 and 2 for writing, so the tool holds none of this program's own
  // standard streams.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()).message());
  // Reaped whenever it ends, so it never lingers as a zombie.
  std::thread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

namespace testing {

// relative_path drops the leading slash. Without that, joining "/scratch/a" and "/bin/sh" would
// give "/bin/sh" and lose the root.
std::filesystem::path under(const std::filesystem::path& root, Tool tool) {
  return root / std::filesystem::path(system_path(tool)).relative_path();
}

// The replaced root is kept in previous_, so scopes nest, provided they end in the reverse order
// of their start.
ScopedRoot::ScopedRoot(std::filesystem::path path) {
  Root& r = root();
  std::lock_guard lock(r.mu);
  previous_ = std::exchange(r.path, std::move(path));
}

ScopedRoot::~ScopedRoot() {
  Root& r = root();
  std::lock_guard lock(r.mu);
  r.path = std::move(previous_);
}

}  // namespace testing

}  // namespace platform::mac::tools

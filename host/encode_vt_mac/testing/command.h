// Runs a program with arguments (no shell) and collects its exit status and
// output; for tests that ask ffprobe/ffmpeg about produced streams.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tavric_host::encode_vt_mac::testing {

struct CommandResult {
  int exit_code = -1;  // -1: could not run or did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

inline std::string drain_fd(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

inline CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult r;
  // Standard error goes to a temporary file so that a full pipe cannot stall the child.
  char err_path[] = "/tmp/tavric-cmd-err-XXXXXX";
  int err_fd = ::mkstemp(err_path);
  int out_pipe[2];
  if (err_fd < 0 || ::pipe(out_pipe) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  if (rc == 0) {
    r.out = drain_fd(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  ::close(out_pipe[0]);
  ::lseek(err_fd, 0, SEEK_SET);
  r.err = drain_fd(err_fd);
  ::close(err_fd);
  ::unlink(err_path);
  return r;
}

}  // namespace tavric_host::encode_vt_mac::testing

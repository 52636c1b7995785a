#include "platform/x11/private_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace platform::x11 {

std::expected<std::unique_ptr<PrivateServer>, std::string> PrivateServer::start(const ServerOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(std::string("cannot make a pipe: ") + std::generic_category().message(errno));
  const std::string fd = std::to_string(fds[1]);
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // "-r": no auto-repeat. Keys are injected as the Mac posts them, each press a key-down of its own and no repeat
  // of the system's (a held key repeats as the viewer's browser sends it again); a server that repeated a key
  // whose release came late would type it a dozen times. The start flag is the only switch Xvfb honours.
  std::vector<std::string> args = {"Xvfb", "-r",   "-displayfd", fd,    "-screen",
                                   "0",    screen, "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Forked by hand: the server must die with the process that started it
  // (a test that crashes leaves no server behind), and must not hold our
  // standard streams open.
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("cannot start Xvfb: ") + std::generic_category().message(errno));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd_no = 0; fd_no < 3; ++fd_no) ::dup2(null, fd_no);
    ::fcntl(fds[1], F_SETFD, 0);  // the server writes its number here
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // A server that has not answered in this long is stuck, not slow.
    if (::poll(&p, 1, 20'000) <= 0) break;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      return std::unexpected(std::string("cannot start Xvfb: it is not installed (the xvfb package)"));
    return std::unexpected(std::string("Xvfb did not come up"));
  }
  return std::unique_ptr<PrivateServer>(new PrivateServer(pid, ":" + number));
}

void PrivateServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
  // Xvfb picks its number by binding the display's abstract socket name
  // (with -displayfd it takes no lock file), so holding that name, bound
  // but not listening, keeps the number taken; a client asking for it is
  // refused there and at the dead server's socket file alike.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: the abstract namespace
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0)
    held_number_ = fd;
  else
    ::close(fd);
}

PrivateServer::~PrivateServer() {
  if (held_number_ >= 0) ::close(held_number_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace platform::x11

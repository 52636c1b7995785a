// A private Xvfb for tests and demonstrations: started on the first free
// display number (the server itself picks it and tells us once it accepts
// connections, so nothing waits on a guess), stopped with the object, or
// when the thread that started it ends (a crashed test leaves none behind).
//
//   auto server = x11::PrivateServer::start({.width = 640, .height = 480});
//   if (!server) GTEST_SKIP() << server.error();
//   auto display = x11::Display::open((*server)->display());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform::x11 {

struct ServerOptions {
  std::uint32_t width = 640;
  std::uint32_t height = 480;
};

class PrivateServer {
 public:
  // Fails with a message when Xvfb is not installed or does not come up.
  static std::expected<std::unique_ptr<PrivateServer>, std::string> start(const ServerOptions& options);
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // ":N".
  const std::string& display() const noexcept { return display_; }
  // Ends the server now (as a crash would) and reaps it. The display's
  // number stays taken until this object goes: a server another test starts
  // meanwhile must not come up on it, or a test of a lost display finds one.
  void kill();

 private:
  PrivateServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
  int held_number_ = -1;  // a socket bound to the display's name, never listening
};

}  // namespace platform::x11

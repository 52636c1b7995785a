#include "tavric-app/engine/port_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "tavric-app/engine/serve_error.h"

namespace tavric_app {

namespace {

std::expected<void, std::string> try_listen(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto os = [](int err) {
    return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
  };
  if (fd < 0) return std::unexpected(os(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc = 0;
  if (family == AF_INET6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc == 0) rc = ::listen(fd, 128);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os(err));
  return {};
}

}  // namespace

std::expected<void, std::string> probe_port(std::uint16_t port) {
  if (auto v6 = try_listen(AF_INET6, port); !v6) return v6;
  return try_listen(AF_INET, port);
}

::platform::runtime::Task<void> wait_until_port_free(std::uint16_t port, PortProbe probe) {
  for (;;) {
    auto free = probe(port);
    if (free) {
      set_serve_error(std::nullopt);
      co_return;
    }
    TAVRIC_ERROR("tavric_app", fmt::format("viewer port {} not bindable: {}", port, free.error()));
    set_serve_error(fmt::format("Can't serve \u2014 port {} is in use ({})", port, free.error()));
    co_await ::platform::runtime::sleep(kPortRetry);
  }
}

}  // namespace tavric_app

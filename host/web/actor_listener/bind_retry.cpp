/*
 * Opens the UDP half of a listener: it parses a numeric address, creates and binds a non-blocking
 * socket, and reports the port the system really assigned. Failures come back as a sentence plus
 * the errno, and the owning socket type closes the descriptor on each early return.
 */
#include "host/web/actor_listener/internal/bind_retry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace tavric_host::actor_listener::internal {

void UdpSocket::close() noexcept {
  // The descriptor is cleared as it is closed, so a second call, or the destructor after an
  // explicit close, does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// An IPv6 address needs brackets, or its own colons would run into the port: "::" and 0 give
// "[::]:0".
std::string address_text(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::expected<UdpSocket, BindFailure> bind_udp_socket(const std::string& address, std::uint16_t port) {
  auto failed = [](std::string what) {
    // Read first, because building the message may itself change errno.
    const int err = errno;
    return std::unexpected(BindFailure{std::move(what) + ": " + std::generic_category().message(err) + ".", err});
  };
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(storage);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    // Only numeric addresses parse, so a host name is refused here. The error number is 0 because
    // no system call failed.
    if (::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) != 1) {
      return std::unexpected(BindFailure{"The listen address \"" + address + "\" is not valid.", 0});
    }
    length = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(storage);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a4.sin_addr) != 1) {
      return std::unexpected(BindFailure{"The listen address \"" + address + "\" is not valid.", 0});
    }
    length = sizeof a4;
  }
  UdpSocket socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), 0);
  if (socket.fd() < 0) return failed("Could not open a UDP socket");
  if (v6) {
    // Must be set before the bind; it lets an IPv6 socket also take IPv4 traffic.
    const int off = 0;
    if (::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return failed("Could not make the UDP socket dual-stack");
    }
  }
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return failed("Could not bind UDP " + address_text(address, port));
  }
  // With port 0 the number is known only after the bind, so it is read back from the socket.
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return failed("Could not read the UDP socket's address");
  }
  const std::uint16_t bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                                                : reinterpret_cast<sockaddr_in&>(local).sin_port);
  // The descriptor moves into a new owner that carries the real port; the old one is left with -1
  // and closes nothing.
  return UdpSocket(socket.release(), bound);
}

}  // namespace tavric_host::actor_listener::internal

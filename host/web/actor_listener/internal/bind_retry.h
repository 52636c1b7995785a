// Binding one port number for TCP and UDP together, with the retries an
// ephemeral port needs: UDP is bound first on a port the system picks and TCP
// on the same number; when that number is taken for TCP, the UDP socket is
// closed and the next attempt starts with a fresh one. A fixed port is tried
// once, TCP first.
//
// The binders are parameters so that the retry rules can be checked without
// exhausting real ports:
//   bind_udp(port) -> std::expected<UdpSocket, BindFailure>
//   bind_tcp(port) -> Task<std::expected<Tcp, BindFailure>>
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/task.h"

namespace tavric_host::actor_listener::internal {

// Attempts in all when the port is 0; the last failure is returned.
inline constexpr int kEphemeralBindAttempts = 128;

struct BindFailure {
  std::string message;
  int os_error = 0;  // errno of the failed call, 0 when none
};

// An owned UDP socket descriptor; closed unless released.
class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  UdpSocket& operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      port_ = o.port_;
    }
    return *this;
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { close(); }

  int fd() const noexcept { return fd_; }
  std::uint16_t port() const noexcept { return port_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void close() noexcept;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds a dual-stack (for an IPv6 address) UDP socket on `address` and `port`.
std::expected<UdpSocket, BindFailure> bind_udp_socket(const std::string& address, std::uint16_t port);

// "[::]:0", "127.0.0.1:8443".
std::string address_text(const std::string& address, std::uint16_t port);

template <typename Tcp>
struct BoundPort {
  Tcp tcp;
  UdpSocket udp;
  std::uint16_t port = 0;
  int attempts = 0;
};

inline bool retryable_tcp_failure(const BindFailure& failure) {
  return failure.os_error == EADDRINUSE || failure.os_error == EACCES;
}

template <typename Tcp, typename BindUdp, typename BindTcp>
platform::runtime::Task<std::expected<BoundPort<Tcp>, std::string>> bind_one_port(std::string address,
                                                                                  std::uint16_t port, BindUdp bind_udp,
                                                                                  BindTcp bind_tcp) {
  const std::string listen = address_text(address, port);
  // "Actor listener <step> address=<address> attempt=<n>: <error>"
  auto failed = [](std::string_view step, const std::string& where, int attempt, const std::string& error) {
    std::string text = "Actor listener ";
    text.append(step).append(" address=").append(where).append(" attempt=").append(std::to_string(attempt));
    text.append(": ").append(error);
    return std::unexpected(std::move(text));
  };
  int attempt = 0;
  for (;;) {
    ++attempt;
    UdpSocket udp;
    std::uint16_t tcp_port = port;
    if (port == 0) {
      auto ephemeral = bind_udp(std::uint16_t{0});
      if (!ephemeral) co_return failed("ephemeral UDP bind", listen, attempt, ephemeral.error().message);
      udp = std::move(*ephemeral);
      tcp_port = udp.port();
    }
    std::expected<Tcp, BindFailure> tcp = co_await bind_tcp(tcp_port);
    if (!tcp) {
      if (port == 0 && attempt < kEphemeralBindAttempts && retryable_tcp_failure(tcp.error())) {
        udp.close();
        continue;
      }
      co_return failed("TCP bind", address_text(address, tcp_port), attempt, tcp.error().message);
    }
    if (port != 0) {
      auto fixed = bind_udp(port);
      if (!fixed) co_return failed("explicit UDP bind", listen, attempt, fixed.error().message);
      udp = std::move(*fixed);
    }
    co_return BoundPort<Tcp>{std::move(*tcp), std::move(udp), tcp_port, attempt};
  }
}

}  // namespace tavric_host::actor_listener::internal

// A STUN server of the tests' own on loopback: it answers each Binding
// request with a success response whose XOR-MAPPED-ADDRESS is the address it
// is told to report (a NAT's public side), or the request's own source
// address (no NAT: the agent finds its host address again and prunes it), or
// it stays silent (a server that is reached but never answers). Either way it
// counts the requests it received, so a test knows the agent asked.
//
//   StunResponder stun(StunResponder::Mode::mapped, "127.0.0.2", 40000);
//   platform::env::ScopedVar seam("TAVRIC_ICE_STUN", stun.url());   // "stun:127.0.0.1:<port>"
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/thread.h"

namespace tavric_host::signaling::testing {

class StunResponder {
 public:
  enum class Mode { mapped, reflect, silent };

  explicit StunResponder(Mode mode, const std::string& mapped_ip = "127.0.0.2", std::uint16_t mapped_port = 40000)
      : mode_(mode), state_(std::make_shared<State>()) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||  // NOLINT(*-reinterpret-cast)
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {             // NOLINT(*-reinterpret-cast)
      return;
    }
    port_ = ntohs(addr.sin_port);
    mapped_.sin_family = AF_INET;
    mapped_.sin_port = htons(mapped_port);
    ::inet_pton(AF_INET, mapped_ip.c_str(), &mapped_.sin_addr);
    thread_ = platform::runtime::spawn_thread("stun-responder", [this] { serve(); });
  }
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;
  ~StunResponder() {
    state_->stop.store(true);
    if (thread_.joinable()) (void)thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return port_ != 0; }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  int requests() const { return state_->requests.load(); }

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
  };

  static std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320U & (0U - (c & 1U)));
    }
    return ~c;
  }
  static void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  static void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
  }

  // A Binding success response for the request `req`, reporting `who`. An
  // RFC 5389 request (magic cookie) gets XOR-MAPPED-ADDRESS and FINGERPRINT;
  // an RFC 3489 one (what libnice's discovery sends) gets MAPPED-ADDRESS.
  static std::vector<std::uint8_t> success(const std::uint8_t* req, const sockaddr_in& who) {
    const bool cookie = req[4] == 0x21 && req[5] == 0x12 && req[6] == 0xA4 && req[7] == 0x42;
    std::vector<std::uint8_t> b;
    put16(b, 0x0101);
    put16(b, 0);                           // length, filled below
    b.insert(b.end(), req + 4, req + 20);  // magic cookie (or id) and transaction id
    put16(b, cookie ? 0x0020 : 0x0001);
    put16(b, 8);
    put16(b, 0x0001);
    const std::uint16_t port = ntohs(who.sin_port);
    const std::uint32_t ip = ntohl(who.sin_addr.s_addr);
    put16(b, cookie ? static_cast<std::uint16_t>(port ^ 0x2112U) : port);
    put32(b, cookie ? ip ^ 0x2112A442U : ip);
    const auto length = static_cast<std::uint16_t>(b.size() - 20 + (cookie ? 8 : 0));
    b[2] = static_cast<std::uint8_t>(length >> 8);
    b[3] = static_cast<std::uint8_t>(length);
    if (cookie) {
      const std::uint32_t fp = crc32(b.data(), b.size()) ^ 0x5354554EU;
      put16(b, 0x8028);
      put16(b, 4);
      put32(b, fp);
    }
    return b;
  }

  void serve() {
    std::array<std::uint8_t, 1500> buf{};
    while (!state_->stop.load()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),  // NOLINT
                                &len);
      // A Binding request (type 0x0001), with or without the magic cookie.
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
      state_->requests.fetch_add(1);
      if (mode_ == Mode::silent) continue;
      const auto reply = success(buf.data(), mode_ == Mode::mapped ? mapped_ : from);
      (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),  // NOLINT
                     sizeof from);
    }
  }

  Mode mode_;
  std::shared_ptr<State> state_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in mapped_{};
  platform::runtime::Thread<void> thread_;
};

}  // namespace tavric_host::signaling::testing

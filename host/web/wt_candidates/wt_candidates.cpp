#include "host/web/wt_candidates/wt_candidates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "host/platform/state_dir/state_dir.h"

namespace tavric_host::wt_candidates {

namespace {

// A datagram socket, closed when it goes.
class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const noexcept { return fd_; }
  bool open() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

bool connect_v4(const Socket& s, const char* address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (::inet_pton(AF_INET, address, &to.sin_addr) != 1) return false;
  return ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
}

std::optional<Ipv4> probe_v4() {
  const Socket s(AF_INET);
  if (!s.open()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) return std::nullopt;
  if (!connect_v4(s, "192.168.255.255") && !connect_v4(s, "1.1.1.1")) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  if (local.sin_family != AF_INET) return std::nullopt;
  Ipv4 out{};
  std::memcpy(out.data(), &local.sin_addr, out.size());
  return out;
}

std::optional<Ipv6> probe_v6() {
  const Socket s(AF_INET6);
  if (!s.open()) return std::nullopt;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) return std::nullopt;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9);
  if (::inet_pton(AF_INET6, "2606:4700:4700::1111", &to.sin6_addr) != 1) return std::nullopt;
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return std::nullopt;
  sockaddr_in6 local{};
  socklen_t length = sizeof(local);
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  if (local.sin6_family != AF_INET6) return std::nullopt;
  Ipv6 out{};
  std::memcpy(out.data(), &local.sin6_addr, out.size());
  return out;
}

bool usable(const Ipv4& a) {
  const bool unspecified = a == Ipv4{};
  return a[0] != 127 && !unspecified;
}

bool usable(const Ipv6& a) {
  Ipv6 loopback{};
  loopback[15] = 1;
  const bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  return a != Ipv6{} && a != loopback && !link_local;
}

std::string text_of(const Ipv4& a) {
  char out[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, a.data(), out, sizeof(out));
  return out;
}

std::string text_of(const Ipv6& a) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a.data(), out, sizeof(out));
  return out;
}

}  // namespace

LocalProbes system_probes() { return LocalProbes{.ipv4 = probe_v4, .ipv6 = probe_v6}; }

Candidates wt_candidates(const wt_cert::CertPublication& published, std::optional<std::uint16_t> port,
                         const LocalProbes& probes) {
  const std::optional<std::string> hash = published.wt_cert_sha256_hex();
  if (!hash || !port) return {};
  const std::string suffix = ":" + std::to_string(*port);
  Candidates found;
  if (probes.ipv4) {
    if (const auto v4 = probes.ipv4(); v4 && usable(*v4)) found.candidates.push_back(text_of(*v4) + suffix);
  }
  if (probes.ipv6) {
    if (const auto v6 = probes.ipv6(); v6 && usable(*v6)) {
      found.candidates.push_back("[" + text_of(*v6) + "]" + suffix);
    }
  }
  if (found.candidates.empty()) return {};
  found.cert_sha256 = *hash;
  return found;
}

std::optional<std::string> remote_access_url(
    const std::function<std::optional<std::string>(std::string_view)>& read_state) {
  const std::optional<std::string> host = read_state("host-name");
  const std::optional<std::string> domain = read_state("access-domain");
  if (!host || !domain) return std::nullopt;
  return "https://" + *host + "." + *domain;
}

std::optional<std::string> remote_access_url() {
  return remote_access_url([](std::string_view name) { return state_dir::read_state(name); });
}

}  // namespace tavric_host::wt_candidates

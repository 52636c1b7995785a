#include "host/signaling/ice_servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <optional>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"

namespace tavric_host::signaling {
namespace {

constexpr const char* kTarget = "tavric_host::signaling";

bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

// "stun:name:port?query" with the name replaced by its first IPv4 address;
// nothing when the name does not resolve. Blocking.
std::optional<std::string> with_address(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string rest = url.substr(colon + 1);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q);
    rest.resize(q);
  }
  if (rest.starts_with('[')) return url;  // IPv6 literals are bracketed; names never are
  std::string host = rest;
  std::string port;
  if (auto c = rest.rfind(':'); c != std::string::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c);
  }
  if (host.empty() || is_ip_literal(host)) return url;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::array<char, INET_ADDRSTRLEN> text{};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);  // NOLINT(*-reinterpret-cast)
  const bool ok = inet_ntop(AF_INET, &sin->sin_addr, text.data(), text.size()) != nullptr;
  freeaddrinfo(found);
  if (!ok) return std::nullopt;
  return url.substr(0, colon + 1) + std::string(text.data()) + port + query;
}

}  // namespace

IceServerList default_ice_servers() {
  const auto v = platform::env::read("TAVRIC_ICE_STUN");
  IceServerEntry entry;
  if (!v.text()) {
    for (auto u : kPublicStunUrls) entry.urls.emplace_back(u);
    return {std::move(entry)};
  }
  const std::string_view text = *v.text();
  if (text.empty() || text == "none") return {};
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    auto url = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!url.empty()) entry.urls.emplace_back(url);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (entry.urls.empty()) return {};
  return {std::move(entry)};
}

IceServerList host_ice_servers(IceServerList given) {
  IceServerList out = default_ice_servers();
  const auto no_turn = platform::env::read("TAVRIC_ICE_NO_TURN");
  if (no_turn.text() == "1") return out;
  for (auto& e : given) out.push_back(std::move(e));
  return out;
}

platform::runtime::Task<std::vector<platform::webrtc::IceServer>> resolve_ice_servers(IceServerList list) {
  struct Resolved {
    std::string url;
    std::optional<std::string> literal;
    std::string username, credential;
  };
  auto job = platform::runtime::spawn_blocking([list = std::move(list)]() {
    std::vector<Resolved> out;
    for (const auto& e : list)
      for (const auto& u : e.urls) out.push_back({u, with_address(u), e.username, e.credential});
    return out;
  });
  auto joined = co_await std::move(job);
  std::vector<platform::webrtc::IceServer> servers;
  if (!joined) co_return servers;
  for (const auto& r : *joined) {
    if (!r.literal) {
      TAVRIC_WARN(kTarget, "ICE server name did not resolve — leaving it out", {"url", r.url});
      continue;
    }
    auto parsed = platform::webrtc::IceServer::parse_url(*r.literal, r.username, r.credential);
    if (!parsed) {
      TAVRIC_WARN(kTarget, "ICE server URL not usable — leaving it out", {"url", r.url},
                  {"error", parsed.error().message});
      continue;
    }
    servers.push_back(std::move(*parsed));
  }
  co_return servers;
}

}  // namespace tavric_host::signaling

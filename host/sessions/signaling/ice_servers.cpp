/*
 * Turns configured and caller-given ICE URLs into the records the WebRTC stack takes, replacing
 * host names by IPv4 addresses. URLs share one path: a blocking-pool job looks the names up, then
 * each result is parsed or gets a reason for being left out. The default entry takes that path
 * only when the ICE loop has no stored result that still fits; given servers, when used, take it
 * on every call. Unusable URLs are logged and dropped, so callers get a shorter list rather than
 * an error.
 */
#include "host/sessions/signaling/ice_servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/clock.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;

constexpr const char* kTarget = "tavric_host::signaling";

// inet_pton returns 1 only for a complete address of the family asked for, so names and bracketed
// IPv6 addresses give false. The buffer fits the larger IPv6 form and its content is not used.
bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

// "stun:name:port?query" with the name replaced by its first IPv4 address;
// nothing when the name does not resolve. Blocking.
std::optional<std::string> with_address(const std::string& url) {
  // For "stun:name:3478?transport=udp" the first colon ends the scheme, the query is cut off as
  // "?transport=udp", and the last colon splits the rest into "name" and ":3478". Port and query
  // keep their delimiters, so the parts can simply be joined again.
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
  // Nothing to look up: the URL goes on unchanged, and the parser decides whether it is usable.
  if (host.empty() || is_ip_literal(host)) return url;
  addrinfo hints{};
  // Asking for IPv4 only is also what makes the cast to sockaddr_in below valid.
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

struct Resolved {
  std::string url;
  std::optional<std::string> literal;  // none: the name did not resolve
  std::string username, credential;
};

// Every URL of `list` with its name looked up, on the blocking pool; none
// when the pool cannot run it.
rt::Task<std::optional<std::vector<Resolved>>> look_up(IceServerList list) {
  // The list moves into the job, so the pool thread shares no data with the waiting coroutine.
  auto job = rt::spawn_blocking([list = std::move(list)]() {
    std::vector<Resolved> out;
    for (const auto& e : list)
      for (const auto& u : e.urls) out.push_back({u, with_address(u), e.username, e.credential});
    return out;
  });
  auto joined = co_await std::move(job);
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

// The stack's record of one looked-up URL, or why it is left out.
std::expected<web::IceServer, std::string> record_of(const Resolved& r) {
  if (!r.literal) return std::unexpected("its name did not resolve");
  auto parsed = web::IceServer::parse_url(*r.literal, r.username, r.credential);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

// An unset variable has no text and compares unequal to "1", which leaves TURN on.
bool turn_off() { return platform::env::read("TAVRIC_ICE_NO_TURN").text() == "1"; }

std::string joined(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& u : urls) out += (out.empty() ? "" : " ") + u;
  return out;
}

// Says what changed in what the default entry leaves out: once when a name
// is first left out, once when they all resolve again, else only at debug.
void tell_left_out(const web::ResolvedIceServers& now, const std::optional<web::ResolvedIceServers>& before) {
  const bool same_list = before && before->urls == now.urls;
  // The entries carry their reason, so a URL that is still left out but for a different reason
  // counts as a change.
  if (same_list && before->left_out == now.left_out) {
    if (!now.left_out.empty())
      TAVRIC_DEBUG(kTarget, "default ICE servers still left out", {"left_out", joined(now.left_out)});
    return;
  }
  if (!now.left_out.empty()) {
    TAVRIC_INFO(kTarget, "default ICE servers left out: their names do not resolve or their URLs are not usable",
                {"left_out", joined(now.left_out)}, {"kept", now.servers.size()},
                {"retry_s", std::chrono::seconds(kDefaultIceRetry).count()});
  } else if (same_list) {
    // Said only when the same list had something left out before; a first lookup that resolves
    // everything logs nothing.
    TAVRIC_INFO(kTarget, "default ICE servers all resolve now", {"kept", now.servers.size()});
  }
}

// The default entry's records: as the loop keeps them while they are still
// what is configured and nothing left out is due for another look.
rt::Task<std::vector<web::IceServer>> resolve_default(std::shared_ptr<web::IceLoop> loop) {
  IceServerList list = default_ice_servers();
  web::ResolvedIceServers fresh;
  for (const auto& e : list) fresh.urls.insert(fresh.urls.end(), e.urls.begin(), e.urls.end());
  std::optional<web::ResolvedIceServers> kept;
  if (loop) kept = loop->resolved_servers();
  // A complete result does not expire by age, while one with names left out is reused at four
  // minutes and looked up again at five. A changed URL list always forces a new lookup.
  if (kept && kept->urls == fresh.urls && (kept->left_out.empty() || rt::now() - kept->resolved_at < kDefaultIceRetry))
    co_return kept->servers;
  fresh.resolved_at = rt::now();
  auto looking = look_up(std::move(list));
  auto looked = co_await std::move(looking);
  // Nothing is stored when the pool could not run the job, so the next call tries again.
  if (!looked) co_return std::vector<web::IceServer>{};
  for (const auto& r : *looked) {
    auto record = record_of(r);
    if (record) {
      fresh.servers.push_back(std::move(*record));
    } else {
      fresh.left_out.push_back(r.url + " (" + record.error() + ")");
    }
  }
  std::vector<web::IceServer> servers = fresh.servers;
  // What comes back serves as the earlier state to compare with. It replaces the value read above,
  // which may be out of date after the wait for the lookup. Without a loop there is no earlier
  // state, so each call reports its omissions anew.
  if (loop) kept = loop->keep_resolved_servers(fresh);
  tell_left_out(fresh, kept);
  co_return servers;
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
  // Empty pieces are skipped: "a,,b" gives the two URLs "a" and "b".
  for (;;) {
    const auto comma = text.find(',', start);
    auto url = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!url.empty()) entry.urls.emplace_back(url);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A text of commas alone gives no entry at all, rather than an entry without URLs.
  if (entry.urls.empty()) return {};
  return {std::move(entry)};
}

IceServerList host_ice_servers(IceServerList given) {
  IceServerList out = default_ice_servers();
  if (turn_off()) return out;
  for (auto& e : given) out.push_back(std::move(e));
  return out;
}

platform::runtime::Task<std::vector<platform::webrtc::IceServer>> resolve_ice_servers(IceServerList list) {
  auto looking = look_up(std::move(list));
  auto looked = co_await std::move(looking);
  std::vector<platform::webrtc::IceServer> servers;
  if (!looked) co_return servers;
  // Keeps the order of the list, minus what is left out.
  for (const auto& r : *looked) {
    auto record = record_of(r);
    if (record) {
      servers.push_back(std::move(*record));
    } else if (!r.literal) {
      TAVRIC_WARN(kTarget, "ICE server name did not resolve — leaving it out", {"url", r.url});
    } else {
      TAVRIC_WARN(kTarget, "ICE server URL not usable — leaving it out", {"url", r.url}, {"error", record.error()});
    }
  }
  co_return servers;
}

platform::runtime::Task<std::vector<platform::webrtc::IceServer>> resolve_host_ice_servers(
    std::shared_ptr<platform::webrtc::IceLoop> loop, IceServerList given) {
  auto defaults = resolve_default(std::move(loop));
  auto servers = co_await std::move(defaults);
  // Checked before the lookup, so unwanted or absent servers cost no second job on the pool.
  if (turn_off() || given.empty()) co_return servers;
  auto resolving = resolve_ice_servers(std::move(given));
  auto more = co_await std::move(resolving);
  for (auto& m : more) servers.push_back(std::move(m));
  co_return servers;
}

}  // namespace tavric_host::signaling

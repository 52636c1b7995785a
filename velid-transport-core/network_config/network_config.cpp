/*
 * Turns the text settings of an endpoint config into checked values: addresses to advertise, DER
 * certificates for relay TLS and a discovery plan. apply_network_settings runs the three checkers
 * in a fixed order and passes on the first error, so settings come back only when every check has
 * passed. Certificates take two stages, from PEM blocks to DER bytes and then a trial parse of
 * each. Nothing is kept between calls except the thread's OpenSSL error queue, which the helpers
 * clear around their use.
 */
#include "velid-transport-core/network_config/network_config.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "velid-transport-core/endpoint_config/socket_addr.h"
#include "velid-transport-core/endpoint_config/url.h"

namespace velid_transport_core::network_config {

using endpoint_config::trim;

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Keeps the configured order and any duplicates; the first bad entry discards the addresses parsed
// before it. Errors quote the entry untrimmed, as the user wrote it.
Result<std::vector<topology::SocketAddr>> advertise_addrs(const CoreEndpointConfig& config) {
  std::vector<topology::SocketAddr> out;
  for (const auto& entry : config.advertise_addrs) {
    auto addr = endpoint_config::parse_socket_addr(trim(entry));
    if (!addr)
      return fail(fmt::format("invalid advertise_addrs entry '{}': {} (expected IP:port)", entry, addr.error()));
    if (endpoint_config::is_unspecified(addr->ip) || addr->port == 0) {
      return fail(fmt::format("advertise_addrs entry '{}' needs a specific IP and a non-zero port", entry));
    }
    out.push_back(*addr);
  }
  return out;
}

namespace {

// Takes the oldest queued error and drops the rest, so a later call on this thread does not report
// leftovers.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {};
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Every CERTIFICATE block of a PEM file, in order (DER bytes).
std::expected<std::vector<std::string>, std::string> certificate_blocks(const std::string& pem) {
  // The BIO reads straight from `pem` without copying, so the string has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<std::string> out;
  // The loop below tells its normal end from a failure by the queue's last error, so stale entries
  // must go first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // Running out of input is also reported as an error, "no start line". Any other code means a
      // damaged block, and then the blocks already collected are dropped too.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // no further block
      }
      return std::unexpected(openssl_error());
    }
    // Blocks of other kinds, such as a private key, are skipped without an error; a file with only
    // a key yields an empty list, which the caller rejects. The explicit length matters because
    // DER may contain zero bytes.
    if (std::string_view(name) == "CERTIFICATE") out.emplace_back(reinterpret_cast<const char*>(data), len);
    // PEM_read_bio allocates all three buffers anew for each block, skipped ones included.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

bool usable_anchor(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (cert == nullptr) return false;
  // d2i_X509 moves `p` past what it parsed, so a certificate followed by extra bytes stops short
  // of the end and is refused.
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(cert);
  return whole;
}

}  // namespace

// No paths and `only` unset gives an empty optional, meaning no CA setting at all, not an empty
// trust list. Otherwise all files are read before any certificate is parsed, so an unreadable last
// file is reported ahead of an unusable certificate in the first.
Result<std::optional<CaTrust>> ca_tls_config(const std::vector<std::string>& paths, bool only,
                                             const std::string& label) {
  if (paths.empty()) {
    if (only) return fail(fmt::format("{}: trusting only these roots needs at least one file", label));
    return std::optional<CaTrust>{};
  }
  CaTrust trust{only ? CaTrust::Kind::OnlyTheseRoots : CaTrust::Kind::ExtraRoots, {}};
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
      const int err = errno != 0 ? errno : EIO;
      // The system's text becomes the cause, and the label with the path becomes the message the
      // caller sees.
      return std::unexpected(Error(fmt::format("{} (os error {})", std::generic_category().message(err), err))
                                 .context(fmt::format("{}: cannot read {}", label, path)));
    }
    auto blocks = certificate_blocks(bytes.str());
    if (!blocks) return fail(fmt::format("{}: {}: invalid PEM: {}", label, path, blocks.error()));
    if (blocks->empty()) return fail(fmt::format("{}: {} holds no PEM CERTIFICATE block", label, path));
    for (auto& b : *blocks) trust.certificates_der.push_back(std::move(b));
  }
  // Counts across all files instead of stopping at the first: one good file plus one holding a
  // good and a bad block reports 1.
  std::size_t unusable = 0;
  for (const auto& der : trust.certificates_der) unusable += usable_anchor(der) ? 0 : 1;
  if (unusable > 0) return fail(fmt::format("{}: {} certificate(s) are not usable trust anchors", label, unusable));
  return std::optional<CaTrust>(std::move(trust));
}

// The mode is trimmed but compared case-sensitively. An empty mode is inferred: custom if an
// origin or relay is set, default otherwise. Named modes must agree with those settings.
Result<DiscoveryPlan> discovery_plan(const CoreEndpointConfig& config) {
  std::optional<std::string> origin;
  // A blank origin counts as unset, so "  " alone still gives the default plan.
  if (config.discovery_dns_origin && !trim(*config.discovery_dns_origin).empty()) {
    std::string_view o = trim(*config.discovery_dns_origin);
    while (o.ends_with('.')) o.remove_suffix(1);
    // Trailing dots are gone by now: " dns.example.. " is stored as "dns.example".
    origin = std::string(o);
  }
  const bool custom = origin.has_value() || !config.discovery_pkarr_relays.empty();
  const std::string mode = config.discovery ? std::string(trim(*config.discovery)) : std::string();
  // Runs only once the mode is settled, so a conflict between mode and settings is reported before
  // any bad relay URL.
  auto custom_plan = [&]() -> Result<DiscoveryPlan> {
    DiscoveryPlan plan{DiscoveryPlan::Mode::Custom, {}, origin};
    for (const auto& entry : config.discovery_pkarr_relays) {
      auto url = endpoint_config::parse_url(trim(entry));
      if (!url) return fail(fmt::format("invalid discovery_pkarr_relays URL '{}': {}", entry, url.error()));
      if (url->scheme != "http" && url->scheme != "https") {
        return fail(fmt::format("discovery_pkarr_relays URL '{}' must be http(s), not {}", entry, url->scheme));
      }
      // Stores the trimmed text the user gave; the parsed URL serves only for the checks.
      plan.relays.emplace_back(trim(entry));
    }
    return plan;
  };
  auto needs_custom = [&] {
    return fail(fmt::format("discovery_dns_origin / discovery_pkarr_relays require discovery \"custom\", got {}",
                            quoted(mode)));
  };
  if (mode.empty()) return custom ? custom_plan() : Result<DiscoveryPlan>(DiscoveryPlan{});
  if (mode == "default") return custom ? needs_custom() : Result<DiscoveryPlan>(DiscoveryPlan{});
  if (mode == "none") {
    if (custom) return needs_custom();
    return DiscoveryPlan{DiscoveryPlan::Mode::None, {}, std::nullopt};
  }
  if (mode == "custom") {
    if (!custom) return fail("discovery \"custom\" requires discovery_dns_origin or discovery_pkarr_relays");
    return custom_plan();
  }
  return fail(fmt::format("unsupported discovery: {} (expected default, none or custom)", quoted(mode)));
}

Result<NetworkSettings> apply_network_settings(platform::p2p::Builder& /*builder*/, const CoreEndpointConfig& config) {
  NetworkSettings out;
  auto external = advertise_addrs(config);
  if (!external) return std::unexpected(external.error());
  // Checked after parsing, so a malformed address is reported in preference to this conflict.
  if (!external->empty() && config.clear_ip_transports) {
    return fail("advertise_addrs needs direct IP transports, but clear_ip_transports is set");
  }
  out.external_addrs = std::move(*external);
  // Comes before ca_tls_config, which would reject the same combination with a more general text
  // that does not name relay_ca_only.
  if (config.relay_ca_only && config.relay_ca_certs.empty()) {
    return fail("relay_ca_only requires at least one relay_ca_certs file");
  }
  auto ca = ca_tls_config(config.relay_ca_certs, config.relay_ca_only, "relay_ca_certs");
  if (!ca) return std::unexpected(ca.error());
  out.relay_ca = std::move(*ca);
  auto plan = discovery_plan(config);
  if (!plan) return std::unexpected(plan.error());
  out.discovery = std::move(*plan);
  return out;
}

}  // namespace velid_transport_core::network_config

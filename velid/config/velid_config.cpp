/*
 * Checks one configuration record and translates it into the endpoint configuration of the
 * transport core. The builder stores values unchecked; each check runs only when its method is
 * called, and defaults for unset lease values are filled in there, not in the record. The key file
 * must be resolved before the translation, because the translation copies only the key held in the
 * record and does not look at the file. Lease timing, peer tickets and the response buffer limit
 * are not part of the translated result, so callers get them through their own methods.
 */
#include "velid/config/velid_config.h"

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/env/env.h"
#include "platform/runtime/panic.h"
#include "velid-transport-core/address_book/address_book.h"
#include "velid-transport-core/hlc/hlc.h"

namespace velid::config {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each default stands in for its own unset value, and the pair is checked together afterwards.
// Setting only a refresh of 200 s therefore fails against the default lifetime of 180 s.
constexpr auto kDefaultRefresh = std::chrono::nanoseconds(60s);
constexpr auto kDefaultTtl = std::chrono::nanoseconds(180s);
constexpr auto kMaxTtl = std::chrono::nanoseconds(3600s);

Error invalid(std::string text) { return Error(error::InvalidArgument{std::move(text)}); }

std::string compact(std::chrono::nanoseconds d) { return velid_transport_core::hlc::compact_duration(d); }

// The bytes as UTF-8, each byte that starts no well-formed character as U+FFFD.
std::string lossy_utf8(std::string_view s) {
  // Well-formed text is returned as it is; the loop below runs only when some byte has to be
  // replaced.
  if (platform::env::is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length is a guess from the first byte alone. A stray continuation byte such as 0x82 gets
    // 2 here and is turned down by the check that follows.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The length test comes first because substr would shorten a character cut off at the end of
    // the input.
    if (i + len <= s.size() && platform::env::is_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a good character right after a bad byte is still found. The
      // input 'a', 0xE2, 0x82 gives "a" and two U+FFFD: 0xE2 asks for three bytes where two are
      // left, then 0x82 asks for two where one is left.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// A ticket counts as open when it has no credential at all, or one of kind 0 that carries no data.
// Kind 0 with data is refused like any other kind.
bool open_credential(const ticket::Ticket& t) {
  const auto& c = t.inner().credential;
  return !c || (c->kind() == 0 && c->data().empty());
}

// None and LocalOnly both read "none" here. What tells them apart in the endpoint configuration is
// clear_relay_transports, so the two have to be kept in step.
std::string_view discovery_text(Discovery d) {
  switch (d) {
    case Discovery::Default: return "default";
    case Discovery::Custom: return "custom";
    default: return "none";
  }
}

}  // namespace

std::string_view RelayMode::to_text() const {
  switch (kind) {
    case Kind::Custom: return "custom";
    case Kind::Staging: return "staging";
    case Kind::Disabled: return "disabled";
    default: return "default";
  }
}

VelidConfigBuilder VelidConfig::builder() { return VelidConfigBuilder(); }

Result<void> check_response_buffer_bytes(std::string_view label, std::uint64_t value) {
  if (value >= 1 && value <= kMaxResponseBufferBytes) return {};
  return std::unexpected(invalid(fmt::format(
      "{} {} is outside 1..={} bytes (1 byte to 128 MiB; 128 MiB is the default and the maximum, the setting only "
      "tightens it)",
      label, value, kMaxResponseBufferBytes)));
}

Result<void> VelidConfig::validate_response_buffer_bytes() const {
  // An unset limit passes, and no default is filled in.
  if (!response_buffer_bytes) return {};
  return check_response_buffer_bytes("response_buffer_bytes", *response_buffer_bytes);
}

// The order of the checks decides which error is reported: a refresh of 0 s with a lifetime of
// 3601 s breaks two rules and names the refresh. Equal values fail, since the lifetime must be
// strictly longer. As the refresh is above zero and below the lifetime, the lifetime needs no test
// of its own against zero, and the cap of 3600 s bounds both.
Result<LeaseTiming> VelidConfig::endpoint_lease_timing() const {
  const auto refresh = endpoint_lease_refresh.value_or(kDefaultRefresh);
  const auto ttl = endpoint_lease_ttl.value_or(kDefaultTtl);
  if (refresh <= std::chrono::nanoseconds::zero())
    return std::unexpected(invalid("endpoint_lease_refresh must be greater than zero"));
  if (ttl <= refresh)
    return std::unexpected(invalid(fmt::format(
        "endpoint_lease_ttl ({}) must be longer than endpoint_lease_refresh ({})", compact(ttl), compact(refresh))));
  if (ttl > kMaxTtl)
    return std::unexpected(
        invalid(fmt::format("endpoint_lease_ttl ({}) must be at most {}", compact(ttl), compact(kMaxTtl))));
  return LeaseTiming{refresh, ttl};
}

// Stops at the first bad entry and names it by its index, counted from zero; tickets parsed before
// it are dropped. On success the result has one ticket per entry, in the same order.
Result<std::vector<ticket::Ticket>> VelidConfig::peer_tickets() const {
  std::vector<ticket::Ticket> out;
  out.reserve(peer_addrs.size());
  for (std::size_t i = 0; i < peer_addrs.size(); ++i) {
    // Trimming moves only the ends of this view, so the entry in the record keeps its surrounding
    // spaces or line break.
    std::string_view text = peer_addrs[i];
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    auto t = ticket::Ticket::from_base58(text);
    if (!t) return std::unexpected(invalid(fmt::format("peer_addrs entry {} is not a valid address ticket", i)));
    if (!open_credential(*t))
      return std::unexpected(
          invalid(fmt::format("peer_addrs entry {} must carry the Open credential: routing hints grant nothing", i)));
    // The converted address is thrown away. The conversion is tried here so that an unusable
    // address is reported with its entry number.
    if (!velid_transport_core::core_to_endpoint_addr(t->to_node_addr().to_core()))
      return std::unexpected(invalid(fmt::format("peer_addrs entry {} has address material that cannot be used", i)));
    out.push_back(std::move(*t));
  }
  return out;
}

// Runs the full parse and drops the tickets, so it accepts and refuses exactly what peer_tickets
// does, with the same texts.
Result<void> VelidConfig::validate_peer_addrs() const {
  auto t = peer_tickets();
  if (!t) return std::unexpected(t.error());
  return {};
}

// With a file present, its key is used, and a configured key must equal it. With no file, the
// configured key or a new random one is written. The record's key is assigned last, so any error
// leaves it as it was, and a repeated call finds the file and the record in agreement.
Result<std::optional<id::Bytes32>> VelidConfig::resolve_secret_key_file() {
  // Without a key file the configured key is handed back, which may be none; no key is generated
  // in this case.
  if (!secret_key_file) return secret_key;
  const fs::path path = expand_tilde(*secret_key_file);
  auto stored = id::SecretKey::read_file_if_exists(path);
  if (!stored) return std::unexpected(stored.error());
  id::Bytes32 key{};
  if (*stored) {
    // This comparison comes before any assignment: choosing either key silently would change the
    // node's identity.
    if (secret_key && *secret_key != (*stored)->bytes())
      return std::unexpected(invalid(fmt::format(
          "secret_key and {} hold different keys; one node has one identity, so set whichever is current and remove "
          "the other",
          path_text(path))));
    key = (*stored)->bytes();
  } else {
    if (secret_key) {
      key = *secret_key;
    } else {
      auto fresh = platform::crypto::random_array<32>();
      // Going on would leave the key with the zero bytes it was initialised with, so the process
      // stops instead.
      if (!fresh) platform::runtime::panic("OS CSPRNG unavailable");
      key = *fresh;
    }
    // The key is written before it is carried in the record. In the other order, a failed write
    // would leave the node with an identity that is gone after a restart.
    if (auto w = id::SecretKey(key).write_file(path); !w) return std::unexpected(w.error());
  }
  secret_key = key;
  return secret_key;
}

bool VelidConfig::is_enrollment_enabled() const {
  // An explicit value wins in both directions: false keeps enrollment off even with a filled
  // roster. Only when it is unset do the other settings decide.
  if (enrollment.enabled) return *enrollment.enabled;
  return enrollment.any_setting();
}

velid_transport_core::endpoint_config::CoreEndpointConfig VelidConfig::to_core_endpoint_config() const {
  velid_transport_core::endpoint_config::CoreEndpointConfig c;
  c.relay_mode = std::string(relay.to_text());
  // URLs left over from another relay kind are not passed on.
  if (relay.kind == RelayMode::Kind::Custom) c.relay_urls = relay.urls;
  // These are the 32 raw bytes, not hex text. They may include zero bytes, so the string must be
  // handled by its length.
  if (secret_key) c.secret_key = std::string(secret_key->begin(), secret_key->end());
  const TransportSettings& t = transport;
  c.bind_addr = t.bind_addr;
  c.bind_addr_v6 = t.bind_addr_v6;
  c.advertise_addrs = t.advertise_addrs;
  for (const auto& p : t.relay_ca_certs) c.relay_ca_certs.push_back(path_text(p));
  c.relay_ca_only = t.relay_ca_only;
  c.clear_ip_transports = t.clear_ip_transports;
  c.discovery = std::string(discovery_text(t.discovery));
  // LocalOnly also switches the relay transports off, whatever relay mode was set above.
  c.clear_relay_transports = t.discovery == Discovery::LocalOnly;
  // The DNS origin and pkarr relays count only for Custom. Under any other mode they are dropped
  // without an error.
  if (t.discovery == Discovery::Custom) {
    c.discovery_dns_origin = t.discovery_dns_origin;
    c.discovery_pkarr_relays = t.discovery_pkarr_relays;
  }
  c.portmapper_config = t.portmapper_config;
  c.proxy_url = t.proxy_url;
  c.docs_cache_bytes = docs_cache_bytes;
  c.blobs_cache_bytes = blobs_cache_bytes;
  c.alpns = alpns;
  c.transport_max_concurrent_bidi_streams = t.max_concurrent_bidi_streams;
  c.transport_max_concurrent_uni_streams = t.max_concurrent_uni_streams;
  c.transport_stream_receive_window = t.stream_receive_window;
  c.transport_receive_window = t.receive_window;
  c.transport_max_idle_timeout_ms = t.max_idle_timeout_ms;
  c.transport_keep_alive_interval_ms = t.keep_alive_interval_ms;
  c.transport_initial_mtu = t.initial_mtu;
  c.transport_mtu_discovery_upper_bound = t.mtu_discovery_upper_bound;
  // Copied only when set, so an unset controller leaves the core's own value in place.
  if (t.congestion_controller) c.transport_congestion_controller = *t.congestion_controller;
  c.online_timeout_ms = t.online_timeout_ms;
  c.hook_timeout_ms = t.hook_timeout_ms;
  c.hook_failure_mode = t.hook_failure_mode;
  c.blob_compression_level = t.blob_compression_level;
  c.reuse_bind_ports = t.reuse_bind_ports;
  return c;
}

fs::path expand_tilde(const fs::path& path) {
  const std::string text = path_text(path);
  const platform::env::Value home = platform::env::read("HOME");
  const auto bytes = home.bytes();
  // Without a readable HOME the path is returned with its tilde; that is not reported as an error.
  if (!bytes) return path;
  if (text == "~") return fs::path(std::string(*bytes));
  // Both characters of "~/" are cut off. With the slash kept, "/keys" would count as an absolute
  // path and operator/ would discard HOME. A form such as "~other/x" matches neither test and
  // stays as it is.
  if (text.starts_with("~/")) return fs::path(std::string(*bytes)) / text.substr(2);
  return path;
}

// Setters for a single value overwrite, so the last call wins. No setter validates; a bad value
// shows only when the matching check is called. Since build() moves the record out, a builder is
// meant to be used for one configuration.
VelidConfigBuilder& VelidConfigBuilder::relay(RelayMode mode) {
  config_.relay = std::move(mode);
  return *this;
}
VelidConfigBuilder& VelidConfigBuilder::secret_key(const id::Bytes32& key) {
  config_.secret_key = key;
  return *this;
}
VelidConfigBuilder& VelidConfigBuilder::secret_key_file(fs::path path) {
  config_.secret_key_file = std::move(path);
  return *this;
}
VelidConfigBuilder& VelidConfigBuilder::data_dir(fs::path dir) {
  config_.data_dir = std::move(dir);
  return *this;
}
// Appends, as alpn does, so repeated calls collect entries. The call order fixes the index that
// ticket errors report.
VelidConfigBuilder& VelidConfigBuilder::peer_addr(std::string ticket) {
  config_.peer_addrs.push_back(std::move(ticket));
  return *this;
}
VelidConfigBuilder& VelidConfigBuilder::alpn(std::string alpn) {
  config_.alpns.push_back(std::move(alpn));
  return *this;
}
VelidConfigBuilder& VelidConfigBuilder::bind_addr(std::string addr) {
  config_.transport.bind_addr = std::move(addr);
  return *this;
}
VelidConfigBuilder& VelidConfigBuilder::docs_cache_bytes(std::uint64_t n) {
  config_.docs_cache_bytes = n;
  return *this;
}
VelidConfigBuilder& VelidConfigBuilder::blobs_cache_bytes(std::uint64_t n) {
  config_.blobs_cache_bytes = n;
  return *this;
}
VelidConfigBuilder& VelidConfigBuilder::response_buffer_bytes(std::uint64_t n) {
  config_.response_buffer_bytes = n;
  return *this;
}
// Sets both values together, so neither default is mixed with a value given here.
VelidConfigBuilder& VelidConfigBuilder::endpoint_lease_timing(std::chrono::nanoseconds refresh,
                                                              std::chrono::nanoseconds ttl) {
  config_.endpoint_lease_refresh = refresh;
  config_.endpoint_lease_ttl = ttl;
  return *this;
}

}  // namespace velid::config

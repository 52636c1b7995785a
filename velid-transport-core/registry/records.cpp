// The record writers.
#include <charconv>
#include <cmath>

#include "velid-transport-core/registry/records.h"

namespace velid_transport_core::registry {
namespace {

// The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of the
// 24-byte buffer and its error code is ignored. Narrower fields widen on the way in: an event's
// std::uint8_t type of 2 comes out as the digit 2, not as the byte 0x02.
void write_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Absent and empty stay distinct: nullopt gives null, an empty string gives "".
void write_opt(const std::optional<std::string>& v, std::string& out) {
  if (v) {
    write_json_string(*v, out);
  } else {
    out += "null";
  }
}

// The comma goes before each element but the first, so an empty list gives [] and two elements
// give ["a","b"].
void write_list(const std::vector<std::string>& v, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    write_json_string(v[i], out);
  }
  out += ']';
}

// The name is copied without escaping, so it must hold no quote, backslash or control character.
// Pass first = true right after an opening brace; otherwise the comma that separates this member
// from the previous one is written here.
void key(std::string_view name, std::string& out, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20 test
    // below; the unsigned value keeps it on the copy branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_lease(const EndpointLease& l, std::string& out) {
  out += '{';
  key("endpoint_id", out, true);
  write_json_string(l.endpoint_id, out);
  key("contract_id", out);
  write_json_string(l.contract_id, out);
  key("service", out);
  write_json_string(l.service, out);
  key("version", out);
  write_int(l.version, out);
  key("lease_expires_epoch_ms", out);
  write_int(l.lease_expires_epoch_ms, out);
  key("lease_seq", out);
  write_int(l.lease_seq, out);
  key("alpn", out);
  write_json_string(l.alpn, out);
  key("serialization_modes", out);
  write_list(l.serialization_modes, out);
  key("feature_flags", out);
  write_list(l.feature_flags, out);
  key("relay_url", out);
  write_opt(l.relay_url, out);
  key("direct_addrs", out);
  write_list(l.direct_addrs, out);
  key("load", out);
  // JSON has no NaN or infinity, so those are written as null like an absent load, and a reader
  // cannot tell the cases apart.
  if (l.load && std::isfinite(*l.load)) {
    char buf[32];
    // The float overload gives the shortest text that reads back to the same float: 0.1f is
    // written as 0.1 and 1.0f as 1.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *l.load);
    (void)ec;
    out.append(buf, end);
  } else {
    out += "null";
  }
  key("language_runtime", out);
  write_opt(l.language_runtime, out);
  key("velid_version", out);
  write_json_string(l.velid_version, out);
  key("policy_realm", out);
  write_opt(l.policy_realm, out);
  key("health_status", out);
  write_json_string(l.health_status, out);
  key("tags", out);
  write_list(l.tags, out);
  key("updated_at_epoch_ms", out);
  write_int(l.updated_at_epoch_ms, out);
  out += '}';
}

void write_event(const GossipEvent& e, std::string& out) {
  out += '{';
  key("type", out, true);
  write_int(e.type, out);
  key("service", out);
  write_opt(e.service, out);
  key("version", out);
  if (e.version) {
    write_int(*e.version, out);
  } else {
    out += "null";
  }
  key("channel", out);
  write_opt(e.channel, out);
  key("contract_id", out);
  write_opt(e.contract_id, out);
  key("endpoint_id", out);
  write_opt(e.endpoint_id, out);
  key("key_prefix", out);
  write_opt(e.key_prefix, out);
  key("timestamp_ms", out);
  write_int(e.timestamp_ms, out);
  out += '}';
}

void write_hint(const SignedHint& h, std::string& out) {
  out += '{';
  key("event", out, true);
  // The event is nested through write_event, so a change to that writer's bytes changes the hint
  // message as well.
  write_event(h.event, out);
  key("lease_seq", out);
  write_int(h.lease_seq, out);
  key("signer", out);
  write_json_string(h.signer, out);
  key("signature", out);
  write_json_string(h.signature, out);
  out += '}';
}

void write_artifact(const ArtifactRef& a, std::string& out) {
  out += '{';
  key("contract_id", out, true);
  write_json_string(a.contract_id, out);
  key("collection_hash", out);
  write_json_string(a.collection_hash, out);
  key("provider_endpoint_id", out);
  write_opt(a.provider_endpoint_id, out);
  key("relay_url", out);
  write_opt(a.relay_url, out);
  key("ticket", out);
  write_opt(a.ticket, out);
  key("published_by", out);
  write_json_string(a.published_by, out);
  key("published_at_epoch_ms", out);
  write_int(a.published_at_epoch_ms, out);
  key("collection_format", out);
  write_json_string(a.collection_format, out);
  out += '}';
}

}  // namespace velid_transport_core::registry

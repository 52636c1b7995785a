/*
 * Turns the ice-servers header of a relayed request into the list of TURN servers the host can
 * use. The request form settles how often the header occurs and hands a single value on; the value
 * form then checks text, size, base64url, JSON, array shape and entry count in that order, and a
 * fault in any of these yields an empty list. After that the entries stand alone: each is decoded,
 * checked against the limits and stripped to its usable URLs, and a bad one is skipped while its
 * neighbours stay. No state is kept between calls, and faults show only as warnings.
 */
#include "host/sessions/signaling_expose/ice_header.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/log/log.h"
#include "strict-json/de.h"
#include "strict-json/value.h"

namespace tavric_host::signaling_expose {
namespace {

constexpr const char* kTarget = "tavric_host::signaling_expose";

// An entry as the edge wrote it; nothing when it does not decode.
std::optional<signaling::IceServerEntry> decode_entry(const strict_json::BufferedValue& v) {
  // Unknown members are tolerated, but a wrong type or a missing one of the three known members
  // voids the entry. A repeated name does too, so two readings of one entry cannot differ over
  // which value counts.
  if (v.kind() != strict_json::ValueKind::Object) return std::nullopt;
  std::optional<std::vector<std::string>> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::vector<std::string_view> seen;
  for (const auto& m : v.members()) {
    for (auto k : seen)
      if (k == m.key) return std::nullopt;  // any member twice, ignored ones too
    seen.push_back(m.key);
    auto take_string = [&](std::optional<std::string>& slot) {
      if (slot || m.value.kind() != strict_json::ValueKind::String) return false;
      slot = std::string(m.value.as_string());
      return true;
    };
    if (m.key == "urls") {
      // An empty array still fills urls, so such an entry decodes here and is turned down later by
      // well_formed.
      if (urls || m.value.kind() != strict_json::ValueKind::Array) return std::nullopt;
      urls.emplace();
      for (const auto& u : m.value.elements()) {
        if (u.kind() != strict_json::ValueKind::String) return std::nullopt;
        urls->emplace_back(u.as_string());
      }
    } else if (m.key == "username") {
      if (!take_string(username)) return std::nullopt;
    } else if (m.key == "credential") {
      if (!take_string(credential)) return std::nullopt;
    }
  }
  if (!urls || !username || !credential) return std::nullopt;
  return signaling::IceServerEntry{std::move(*urls), std::move(*username), std::move(*credential)};
}

// The limits apply to all URLs of the entry, also to those filtered out afterwards: one 300-byte
// "stun:" URL costs the entry its good "turn:" URL. A "turns:" URL is enough to pass here, though
// the caller's filter will not keep it.
bool well_formed(const signaling::IceServerEntry& e) {
  if (e.urls.empty()) return false;
  bool turn = false;
  for (const auto& u : e.urls) {
    if (u.size() > kIceUrlMaxBytes) return false;
    turn = turn || u.starts_with("turn:") || u.starts_with("turns:");
  }
  auto secret_ok = [](const std::string& s) { return !s.empty() && s.size() <= kIceSecretMaxBytes; };
  return turn && secret_ok(e.username) && secret_ok(e.credential);
}

}  // namespace

signaling::IceServerList edge_ice_servers(const platform::http::Request& request) {
  const auto values = request.header_values(kIceServersHeader);
  if (values.empty()) return {};
  if (values.size() > 1) {
    TAVRIC_WARN(kTarget, "relayed webrtc offer: duplicate ice-servers header — ignoring");
    return {};
  }
  return edge_ice_servers_from_value(values.front());
}

signaling::IceServerList edge_ice_servers_from_value(std::string_view value) {
  // An empty value gets past this check, the size check and the decoding, and is refused as not
  // JSON.
  if (!platform::http::is_visible_ascii(value)) {
    TAVRIC_WARN(kTarget, "relayed webrtc offer: ice-servers header not valid header text — ignoring");
    return {};
  }
  if (value.size() > kIceHeaderMaxBytes) {
    TAVRIC_WARN(kTarget, "relayed webrtc offer: ice-servers header oversized — ignoring",
                {"len", static_cast<std::uint64_t>(value.size())});
    return {};
  }
  auto bytes = platform::crypto::base64url_decode(value);
  if (!bytes) {
    TAVRIC_WARN(kTarget, "relayed webrtc offer: ice-servers header not base64url — ignoring",
                {"error", bytes.error().message});
    return {};
  }
  const std::string text(bytes->begin(), bytes->end());
  strict_json::Document doc(text);
  strict_json::de::Reader reader(text);
  auto root = reader.read_document(doc);
  std::optional<std::string> err;
  if (!root) {
    err = root.error().to_string();
  } else if (auto end = reader.finish(); !end) {
    err = end.error().to_string();
  }
  if (err) {
    TAVRIC_WARN(kTarget, "relayed webrtc offer: ice-servers header not JSON — ignoring", {"error", *err});
    return {};
  }
  if (root->kind() != strict_json::ValueKind::Array) {
    TAVRIC_WARN(kTarget, "relayed webrtc offer: ice-servers header not an array — ignoring");
    return {};
  }
  // Counted before the entries are looked at, so five entries lose the whole header even if some
  // of them are malformed.
  if (root->size() > kIceMaxEntries) {
    TAVRIC_WARN(kTarget, "relayed webrtc offer: ice-servers entry count over cap — ignoring",
                {"count", static_cast<std::uint64_t>(root->size())});
    return {};
  }
  signaling::IceServerList out;
  for (const auto& element : root->elements()) {
    auto entry = decode_entry(element);
    if (!entry || !well_formed(*entry)) {
      TAVRIC_WARN(kTarget, "relayed webrtc offer: malformed ice-servers entry — skipping");
      continue;
    }
    std::vector<std::string> kept;
    for (auto& u : entry->urls) {
      // "turns:" does not match this prefix, since its fifth character is "s" and not ":". A
      // "turn:" URL without a transport is kept, as is one with "transport=udp".
      if (u.starts_with("turn:") && u.find("transport=tcp") == std::string::npos &&
          u.find("transport=tls") == std::string::npos)
        kept.push_back(std::move(u));
    }
    if (kept.empty()) {
      TAVRIC_WARN(kTarget, "relayed webrtc offer: ice-servers entry has no host-usable udp turn: url — skipping");
      continue;
    }
    // Replaced only after the check for an empty result, so an entry in the returned list has at
    // least one URL. Entries and URLs keep the order of the header.
    entry->urls = std::move(kept);
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace tavric_host::signaling_expose

/*
 * Builds the slash-separated registry keys and undoes the escaping of their segments. Text
 * segments pass through one escaping function before they are joined, so a '/' inside a name can't
 * be taken for a separator. Endpoint ids are compared separately, without regard to ASCII case.
 */
#include "velid-transport-core/registry/keys.h"

#include <fmt/format.h>

namespace velid_transport_core::registry {

std::string key_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The escape character is escaped too, otherwise a literal "%2F" would decode to '/'. "a/b%"
    // becomes "a%2Fb%25".
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> decode_key_segment(std::string_view segment) {
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Near the end this yields fewer than two characters, which match neither escape. Lowercase
    // "2f" is refused as well, so each text has one encoded form.
    const std::string_view next = segment.substr(i + 1, 2);
    if (next == "25") {
      out += '%';
    } else if (next == "2F") {
      out += '/';
    } else {
      return std::nullopt;
    }
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return out;
}

std::string lease_prefix(std::string_view service, std::string_view contract_id) {
  return fmt::format("services/{}/contracts/{}/endpoints/", key_segment(service), key_segment(contract_id));
}

std::string lease_key(std::string_view service, std::string_view contract_id, std::string_view endpoint_id) {
  return lease_prefix(service, contract_id) + key_segment(endpoint_id) + "/";
}

std::string version_key(std::string_view service, std::int32_t version) {
  return fmt::format("services/{}/versions/v{}/", key_segment(service), version);
}

std::string contract_key(std::string_view contract_id) {
  return fmt::format("contracts/{}/", key_segment(contract_id));
}

std::string manifest_key(std::string_view contract_id) {
  return fmt::format("manifests/{}/", key_segment(contract_id));
}

bool is_own_lease(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace velid_transport_core::registry

// The URL checks the node's settings need: an absolute URL with a scheme,
// and a host for the schemes that carry one. Texts are kept as written.
#pragma once

#include <cctype>
#include <expected>
#include <string>
#include <string_view>

namespace velid_transport_core::endpoint_config {

struct ParsedUrl {
  std::string scheme;  // lower case
  // Holds neither user info nor port; an IPv6 host keeps its square brackets. Empty when no "//"
  // follows the scheme.
  std::string host;
  std::string text;  // as given
};

// Checks the scheme first, then the characters of the whole text, then the authority, so a text
// with several faults reports the earliest of these. An authority of "u@h:80" leaves the host "h".
inline std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  const auto colon = text.find(':');
  // The colon == 0 test also guards text[0]. The cast matters because isalpha is undefined for
  // negative char values.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected(std::string("relative URL without a base"));
  }
  ParsedUrl out;
  for (char c : text.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(std::string("relative URL without a base"));
    }
    out.scheme += static_cast<char>(std::tolower(u));
  }
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::unexpected(std::string("invalid URL character"));
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // The last '@' ends the user info, so an earlier '@' stays part of it and never reaches the
    // host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // Brackets are handled before the port split, since the colons inside an IPv6 address would
    // otherwise be taken for the port separator.
    if (host.starts_with('[')) {
      const auto close = host.find(']');
      if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
      host = host.substr(0, close + 1);
    } else if (const auto pc = host.rfind(':'); pc != std::string_view::npos) {
      const std::string_view port = host.substr(pc + 1);
      // An empty port passes: "h:" gives the host "h".
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected(std::string("invalid port number"));
      }
      host = host.substr(0, pc);
    }
    out.host = std::string(host);
  }
  // Other schemes may have an empty host, so "data:x" is accepted while "http:x" is refused.
  const bool special =
      out.scheme == "http" || out.scheme == "https" || out.scheme == "ws" || out.scheme == "wss" || out.scheme == "ftp";
  if (special && out.host.empty()) return std::unexpected(std::string("empty host"));
  out.text = std::string(text);
  return out;
}

}  // namespace velid_transport_core::endpoint_config

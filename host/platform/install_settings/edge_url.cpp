#include "host/platform/install_settings/edge_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace tavric_host::install_settings {
namespace {

constexpr std::string_view kNodeJson = "/_velid/node.json";

Error parse_error(std::string_view cause) { return Error{"invalid Tavric edge URL: " + std::string(cause)}; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The WHATWG preprocessing: C0 controls and spaces off both ends, tabs and
// line ends anywhere dropped, a backslash read as a slash.
std::string preprocess(std::string_view text) {
  const auto trimmed = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c == '\\' ? '/' : c);
  }
  return out;
}

// What a WHATWG parser percent-encodes after the authority (and a "%" that
// starts no escape), so that RFC 3986 accepts what the browser's parser does.
std::string encode_tail(std::string_view tail) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  constexpr std::string_view kEncoded = " \"<>`{}|^[]";
  std::string out;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    const bool lone_percent = c == '%' && !(i + 2 < tail.size() && is_hex(tail[i + 1]) && is_hex(tail[i + 2]));
    if (c < 0x20 || c >= 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos || lone_percent) {
      out.push_back('%');
      out.push_back(kHex[c >> 4U]);
      out.push_back(kHex[c & 0xFU]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A special URL's authority follows "https:" after any number of slashes.
std::string with_authority(std::string text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || lowered(text.substr(0, colon)) != "https") return text;
  std::size_t start = colon + 1;
  while (start < text.size() && text[start] == '/') ++start;
  std::string rest = text.substr(start);
  const auto end = rest.find_first_of("/?#");
  if (end != std::string::npos) rest = rest.substr(0, end) + encode_tail(std::string_view(rest).substr(end));
  return "https://" + rest;
}

bool is_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const auto l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path with "." and ".." segments resolved, as a WHATWG parser does.
std::string resolve_dots(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::size_t at = 1;  // past the leading slash
  for (;;) {
    const auto slash = path.find('/', at);
    const auto segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (is_dot(segment)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    at = slash + 1;
  }
  std::string out;
  for (const auto segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  return out.empty() ? "/" : out;
}

// A host name whose last label is a number is an IPv4 address to a WHATWG
// parser, which would rewrite it; only the plain dotted form is taken.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const auto label = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (label.empty()) return false;
  if (std::ranges::all_of(label, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return label.size() >= 2 && label[0] == '0' && lower(label[1]) == 'x' && std::ranges::all_of(label.substr(2), is_hex);
}

Result<std::string> host_text(const boost::urls::url_view& url) {
  const std::string_view host(url.encoded_host().data(), url.encoded_host().size());
  if (host.empty()) return std::unexpected(parse_error("the URL has no host"));
  if (url.host_type() == boost::urls::host_type::name) {
    const bool plain =
        std::ranges::all_of(host, [](char c) { return c != '%' && static_cast<unsigned char>(c) < 0x80; });
    if (!plain) return std::unexpected(parse_error("the host name must be plain ASCII"));
    if (ends_in_number(host)) return std::unexpected(parse_error("the host is not a dotted IPv4 address"));
  }
  return lowered(host);
}

// The port as a WHATWG parser keeps it: none when empty or 443.
Result<std::string> port_text(std::string_view authority) {
  // The port is what follows the authority's last colon (past any IPv6
  // brackets and user information), and must be digits only. Read from the
  // text itself: Boost.URL 1.81 takes "host:8x" as port 8.
  const auto after = authority.find_last_of("]@");
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (after != std::string_view::npos && colon < after)) return std::string();
  const std::string_view digits = authority.substr(colon + 1);
  if (digits.empty()) return std::string();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
    return std::unexpected(parse_error("the port must be a number up to 65535"));
  }
  if (value == 443) return std::string();
  return ":" + std::to_string(value);
}

}  // namespace

Result<std::string> edge_bootstrap_url(std::string_view text) {
  const std::string prepared = with_authority(preprocess(text));
  auto parsed = boost::urls::parse_uri(prepared);
  if (!parsed) return std::unexpected(parse_error(parsed.error().message()));
  const boost::urls::url_view& url = *parsed;
  const bool https = lowered(std::string_view(url.scheme().data(), url.scheme().size())) == "https";
  if (https && !url.has_authority()) return std::unexpected(parse_error("the URL has no host"));
  auto host = https ? host_text(url) : Result<std::string>(std::string());
  if (!host) return std::unexpected(host.error());
  const std::string_view authority = std::string_view(prepared).substr(std::min(prepared.size(), std::size_t{8}));
  auto port =
      https ? port_text(authority.substr(0, authority.find_first_of("/?#"))) : Result<std::string>(std::string());
  if (!port) return std::unexpected(port.error());
  const bool credentials = url.has_userinfo() && (!url.encoded_user().empty() || !url.encoded_password().empty());
  const std::string path = resolve_dots(std::string_view(url.encoded_path().data(), url.encoded_path().size()));
  if (!https || credentials || url.has_query() || url.has_fragment() || (path != "/" && path != kNodeJson)) {
    return std::unexpected(Error{std::string(kEdgeUrlRule)});
  }
  return "https://" + *host + *port + std::string(kNodeJson);
}

Result<std::optional<std::string>> saved_edge_bootstrap_url(const std::optional<std::filesystem::path>& state_dir) {
  if (!state_dir) return std::optional<std::string>();
  auto saved = read_optional(*state_dir / kEdgeUrlFile);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::optional<std::string>();
  auto url = edge_bootstrap_url(**saved);
  if (!url) return std::unexpected(url.error());
  return std::optional<std::string>(std::move(*url));
}

}  // namespace tavric_host::install_settings

#include "velid-expose/codec.h"

#include <fmt/format.h>

#include <limits>

#include "platform/env/env.h"

namespace velid_expose::codec {

namespace {

constexpr std::uint8_t kFormatVersion = 1;
constexpr std::string_view kEnd = "unexpected end of head";

std::unexpected<CodecError> fail(std::string message, std::optional<std::string> cause = std::nullopt) {
  return std::unexpected(CodecError{std::move(message), std::move(cause)});
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> token_problem(std::string_view s, std::string_view what) {
  if (s.empty()) return fmt::format("empty {}", what);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_tchar(static_cast<unsigned char>(s[i]))) return fmt::format("invalid {} byte at {}", what, i);
  }
  return std::nullopt;
}

bool uri_byte(unsigned char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\'; }

// A request target: origin form, absolute form, authority form or "*".
std::optional<std::string> uri_problem(std::string_view u) {
  if (u.empty()) return "empty string";
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (!uri_byte(static_cast<unsigned char>(u[i]))) return fmt::format("invalid uri character at {}", i);
  }
  if (u == "*" || u.front() == '/') return std::nullopt;
  const std::size_t scheme_end = u.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view scheme = u.substr(0, scheme_end);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return "invalid scheme";
    for (const char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "invalid scheme";
    }
    const std::string_view rest = u.substr(scheme_end + 3);
    const std::size_t auth_end = rest.find_first_of("/?#");
    if (rest.substr(0, auth_end).empty()) return "empty authority";
    return std::nullopt;
  }
  // Authority form: host and port, nothing else.
  if (u.find_first_of("/?#@") != std::string_view::npos || u.front() == ':') return "invalid authority";
  return std::nullopt;
}

bool value_byte(unsigned char c) { return c == 0x09 || (c >= 0x20 && c != 0x7F); }

std::uint8_t version_code(HttpVersion v) { return static_cast<std::uint8_t>(v); }

HttpVersion version_of(std::uint8_t code) { return code <= 4 ? static_cast<HttpVersion>(code) : HttpVersion::http1_1; }

std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Result<std::uint32_t> Reader::u32() {
  if (pos_ > std::numeric_limits<std::size_t>::max() - 4) return fail("length overflow");
  if (bytes_.size() - std::min(pos_, bytes_.size()) < 4) return fail(std::string(kEnd));
  const std::uint32_t v = le32(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<ByteView> Reader::take(std::uint32_t n) {
  if (pos_ > std::numeric_limits<std::size_t>::max() - n) return fail("length overflow");
  if (pos_ + n > bytes_.size()) return fail(std::string(kEnd));
  const ByteView out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<void> Reader::finish() const {
  if (pos_ < bytes_.size()) return fail(fmt::format("{} trailing byte(s) in head", bytes_.size() - pos_));
  return {};
}

Result<std::vector<HeaderField>> read_headers(Reader& r) {
  auto count = r.u32();
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxHeaderCount) return fail(fmt::format("header count {} is more than {}", *count, kMaxHeaderCount));
  std::vector<HeaderField> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name_len = r.u32();
    if (!name_len) return std::unexpected(name_len.error());
    auto name = r.take(*name_len);
    if (!name) return std::unexpected(name.error());
    if (auto p = token_problem(as_text(*name), "header name")) return fail("invalid header name", *p);
    auto value_len = r.u32();
    if (!value_len) return std::unexpected(value_len.error());
    auto value = r.take(*value_len);
    if (!value) return std::unexpected(value.error());
    for (const std::uint8_t c : *value) {
      if (!value_byte(c)) return fail("invalid header value", "failed to parse header value");
    }
    std::string lower(as_text(*name));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(HeaderField{std::move(lower), std::string(as_text(*value))});
  }
  return out;
}

Result<RequestHead> decode_request_head(ByteView bytes) {
  if (bytes.empty()) return fail(std::string(kEnd));
  if (bytes[0] != kFormatVersion)
    return fail(fmt::format("unsupported H3-object format version {} (expected {})", bytes[0], kFormatVersion));
  if (bytes.size() < 2) return fail(std::string(kEnd));
  RequestHead head;
  head.version = version_of(bytes[1]);
  if (bytes.size() < 6) return fail(std::string(kEnd));
  const std::uint32_t m = le32(bytes.data() + 2);
  if (bytes.size() - 6 < m) return fail(std::string(kEnd));
  const std::string_view method = as_text(bytes.subspan(6, m));
  if (auto p = token_problem(method, "method")) return fail("invalid method", *p);
  head.method = std::string(method);

  Reader r(bytes);
  r.skip(6 + static_cast<std::size_t>(m));
  auto uri_len = r.u32();
  if (!uri_len) return std::unexpected(uri_len.error());
  auto uri = r.take(*uri_len);
  if (!uri) return std::unexpected(uri.error());
  const std::string_view text = as_text(*uri);
  if (!platform::env::is_utf8(text)) return fail("uri not utf-8");
  if (auto p = uri_problem(text)) return fail("invalid uri", *p);
  head.uri = std::string(text);

  auto headers = read_headers(r);
  if (!headers) return std::unexpected(headers.error());
  head.headers = std::move(*headers);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return head;
}

Result<void> put_headers(Bytes& out, const std::vector<HeaderField>& headers) {
  if (headers.size() > std::numeric_limits<std::uint32_t>::max()) return fail("too many headers");
  put_u32(out, static_cast<std::uint32_t>(headers.size()));
  for (const auto& h : headers) {
    if (h.name.size() > std::numeric_limits<std::uint32_t>::max() ||
        h.value.size() > std::numeric_limits<std::uint32_t>::max())
      return fail("field exceeds u32 length");
    put_u32(out, static_cast<std::uint32_t>(h.name.size()));
    out.insert(out.end(), h.name.begin(), h.name.end());
    put_u32(out, static_cast<std::uint32_t>(h.value.size()));
    out.insert(out.end(), h.value.begin(), h.value.end());
  }
  return {};
}

Result<Bytes> encode_response_head(const ResponseHead& head) {
  Bytes out;
  out.reserve(64);
  out.push_back(kFormatVersion);
  out.push_back(version_code(head.version));
  out.push_back(static_cast<std::uint8_t>(head.status & 0xFF));
  out.push_back(static_cast<std::uint8_t>(head.status >> 8));
  if (auto ok = put_headers(out, head.headers); !ok) return std::unexpected(ok.error());
  return out;
}

platform::http::Version to_http(HttpVersion v) {
  switch (v) {
    case HttpVersion::http0_9:
    case HttpVersion::http1_0: return platform::http::Version::http1_0;
    case HttpVersion::http2: return platform::http::Version::http2;
    case HttpVersion::http3: return platform::http::Version::http3;
    default: return platform::http::Version::http1_1;
  }
}

HttpVersion from_http(platform::http::Version v) {
  switch (v) {
    case platform::http::Version::http1_0: return HttpVersion::http1_0;
    case platform::http::Version::http2: return HttpVersion::http2;
    case platform::http::Version::http3: return HttpVersion::http3;
    default: return HttpVersion::http1_1;
  }
}

}  // namespace velid_expose::codec

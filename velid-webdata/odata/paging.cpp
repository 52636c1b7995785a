/*
 * Builds the text of a skip token from a paging position and the hash of a request key, encodes it
 * as base64url, and on the way back refuses text that is not exactly in that form. Encoding and
 * decoding share the same helpers for numbers, hashes and literals, so the two directions must
 * change together. A caller passes the same request key to both sides; a differing hash ends
 * decoding. NextPage::link sits on top and picks the encoder that fits how the set is paged.
 */
#include "velid-webdata/odata/paging.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/base64.h"
#include "velid-webdata/ir/utf8.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_odata::paging {

namespace {

// Trimming makes "/Items", "Items/" and "//Items/" give one key, so a token survives a change of
// outer slashes.
std::string_view key_path(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The -1 for "=", "+", "/" and white space is what makes base64url_decode strict.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!velid_webdata_ir::utf8::decode(s, i, len)) return false;
    i += len;
  }
  return true;
}

std::string top_field(std::optional<std::uint64_t> top) { return top ? std::to_string(*top) : std::string("-"); }

template <class N>
std::optional<N> number(std::string_view s) {
  // from_chars takes a minus only for signed N, so "-9" can be a keyset position but not a skip or
  // a top.
  if (s.empty() || s.front() == '+') return std::nullopt;
  N n{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The pointer must reach the end, or "10x" would read as 10. A value too large for N arrives
  // here as an error code.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// "-" or an unsigned decimal; the outer none is a malformed field.
std::optional<std::optional<std::uint64_t>> top_of(std::string_view s) {
  // The inner optional is spelled out because a plain std::nullopt would empty the outer one and
  // report "-" as malformed.
  if (s == "-") return std::optional<std::uint64_t>();
  auto n = number<std::uint64_t>(s);
  if (!n) return std::nullopt;
  return std::optional<std::uint64_t>(*n);
}

// Empty fields are kept, so "a.b." gives three and a stray final dot changes the count the
// decoders check. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// The token's text: base64url that decodes to UTF-8, else none.
std::optional<std::string> token_text(std::string_view token) {
  auto text = base64url_decode(token);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return text;
}

// One cursor value: the text must be exactly one literal of the IR's text form.
std::optional<Value> cursor_value(std::string_view text) {
  auto tokens = velid_webdata_text::text::lex(text);
  if (!tokens || tokens->size() != 1) return std::nullopt;
  auto v = velid_webdata_text::text::literal(tokens->front());
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<Cursor> decode_cursor(std::string_view text, std::string_view request_key) {
  // Requires the "3." that decode_resume has matched, since removing more than the text holds is
  // undefined.
  text.remove_prefix(2);
  // Only the first two dots are searched for, not split with fields(), because a string value may
  // hold dots itself.
  const std::size_t top_end = text.find('.');
  if (top_end == std::string_view::npos) return std::nullopt;
  auto top = top_of(text.substr(0, top_end));
  text.remove_prefix(top_end + 1);
  const std::size_t hash_end = text.find('.');
  if (!top || hash_end == std::string_view::npos || text.substr(0, hash_end) != hash_hex(request_key)) {
    return std::nullopt;
  }
  text.remove_prefix(hash_end + 1);
  Cursor out{*top, {}};
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    // The length, not a delimiter, ends each value: in "3:'b'1:1" three bytes give 'b', then one
    // byte gives 1.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto len = number<std::size_t>(text.substr(0, colon));
    text.remove_prefix(colon + 1);
    // Checked against what is left after the colon, so the cut and the removal below stay inside
    // the text.
    if (!len || *len > text.size()) return std::nullopt;
    auto v = cursor_value(text.substr(0, *len));
    if (!v) return std::nullopt;
    out.values.push_back(std::move(*v));
    text.remove_prefix(*len);
  }
  return out;
}

std::optional<Offset> decode_offset(std::string_view text, std::string_view request_key) {
  const auto f = fields(text);
  if (f.size() != 4 || f[0] != "1" || f[3] != hash_hex(request_key)) return std::nullopt;
  auto skip = number<std::uint64_t>(f[1]);
  auto top = top_of(f[2]);
  if (!skip || !top) return std::nullopt;
  return Offset{*skip, *top};
}

}  // namespace

bool pages(std::string_view part) {
  const std::string_view name = part.substr(0, part.find('='));
  std::string decoded = percent::decode(name).value_or(std::string(name));
  for (char& c : decoded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view n = decoded;
  if (n.starts_with('$')) n.remove_prefix(1);
  return n == "skiptoken" || n == "skip" || n == "top";
}

// Kept parts stay as written and in their order, so reordering or re-encoding them makes another
// key. Dropping the paging parts lets the first page and its successors share one.
std::string request_key(std::string_view path, std::span<const std::string> parts) {
  std::string out(key_path(path));
  out += '?';
  bool first = true;
  for (const std::string& part : parts) {
    if (pages(part)) continue;
    // Depends on parts kept, not parts seen, so a dropped "$top=25" in front leaves no leading
    // "&".
    if (!first) out += '&';
    out += part;
    first = false;
  }
  return out;
}

std::string hash_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, a signed char of 0x80 or above would sign-extend and flip the upper bits
    // of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  std::string out(16, '0');
  for (std::size_t i = 16; i-- > 0; h >>= 4) out[i] = "0123456789abcdef"[h & 0xF];
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  return platform::crypto::base64url_encode(platform::crypto::as_bytes(bytes));
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // One leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out of the top harmlessly, as only the low `bits` bits still count. "-_8" is
    // 62, 63, 60: after two characters 0xFB comes out with four bits left, after the third 0xFF.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string encode(TopSkip state, std::string_view request_key) {
  // The skip is written before the top, the reverse of TopSkip: {15, 10} becomes "1.10.15." and
  // the hash.
  return base64url_encode("1." + std::to_string(state.skip) + "." + top_field(state.top) + "." + hash_hex(request_key));
}

std::string encode_keyset(std::int64_t position, std::optional<std::uint64_t> top, std::string_view request_key) {
  return base64url_encode("2." + std::to_string(position) + "." + top_field(top) + "." + hash_hex(request_key));
}

std::optional<std::string> encode_cursor(std::optional<std::uint64_t> top, std::span<const Value> values,
                                         std::string_view request_key) {
  std::string text = "3." + top_field(top) + "." + hash_hex(request_key) + ".";
  for (const Value& v : values) {
    const std::string canonical = velid_webdata_ir::value::to_string(v);
    // Reads the text back with the decoder's own parser, so a value decode_cursor would refuse
    // never gets into a token.
    if (!cursor_value(canonical)) return std::nullopt;
    text += std::to_string(canonical.size());
    text += ':';
    text += canonical;
  }
  return base64url_encode(text);
}

std::optional<Keyset> decode_keyset(std::string_view token, std::string_view request_key) {
  auto text = token_text(token);
  if (!text) return std::nullopt;
  const auto f = fields(*text);
  if (f.size() != 4 || f[0] != "2" || f[3] != hash_hex(request_key)) return std::nullopt;
  auto position = number<std::int64_t>(f[1]);
  auto top = top_of(f[2]);
  if (!position || !top) return std::nullopt;
  return Keyset{*position, *top};
}

// Keyset tokens fail here too, because decode_offset insists on form "1"; they go through
// decode_keyset. Every failure ends in the same error.
std::expected<Resume, error::ODataError> decode_resume(std::string_view token, std::string_view request_key) {
  auto text = token_text(token);
  if (text && text->starts_with("3.")) {
    if (auto c = decode_cursor(*text, request_key)) return Resume(std::move(*c));
  } else if (text) {
    if (auto o = decode_offset(*text, request_key)) return Resume(*o);
  }
  return std::unexpected(invalid_token());
}

error::ODataError invalid_token() {
  return error::ODataError::invalid_query("$skiptoken is not valid for this request").with_target("$skiptoken");
}

std::expected<std::string, error::ODataError> NextPage::link(const std::optional<std::vector<Value>>& last) const {
  // A finished link wins, and `last` is then not looked at.
  if (finished) return *finished;
  if (!last) return std::unexpected(error::ODataError::bug("the cursor of a page's last row is missing"));
  if (keyset) {
    // The kind is checked before as_int64, so a null or a double becomes an internal error rather
    // than a position.
    if (last->size() != 1 || last->front().kind() != Value::Kind::Int64) {
      return std::unexpected(error::ODataError::bug("the keyset column of a page's last row is not an Int64"));
    }
    return prefix + encode_keyset(last->front().as_int64(), top, request_key);
  }
  auto token = encode_cursor(top, *last, request_key);
  if (!token) return std::unexpected(error::ODataError::bug("a cursor value of a page's last row has no text"));
  return prefix + *token;
}

// Values follow the order of `columns`, not of the row. One position outside the row voids the
// whole cursor, which link then reports as missing.
std::optional<std::vector<Value>> NextPage::cursor_of(std::span<const Value> row,
                                                      std::span<const std::size_t> columns) {
  std::vector<Value> out;
  out.reserve(columns.size());
  for (const std::size_t at : columns) {
    if (at >= row.size()) return std::nullopt;
    out.push_back(row[at]);
  }
  return out;
}

}  // namespace velid_webdata_odata::paging

/*
 * Writes token values as the text of a weak entity tag and reads such text back into values. On
 * the way out, `encode` joins the output of `item` with `~`; on the way in, `Condition::parse`
 * splits a header into opaque tags, and `Condition::tokens` splits each tag at `~` and passes the
 * parts to `decode`, which unescapes them and reads them by property type. Both directions rest on
 * one escape rule, so a change to what is written must be matched by what is read.
 */
#include "velid-webdata/odata/etag.h"

#include <charconv>
#include <cstdint>

#include "platform/crypto/base64.h"
#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/utf8.h"

namespace velid_webdata_odata::etag {

namespace {

// Shared by `escape` and `unescape`, which must agree on the set. `~` separates items, `!` alone
// is null, `"` ends a tag and `%` starts an escape, so none of these may appear raw inside a
// value. The parameter is unsigned so that bytes from 0x80 up count as above 0x7E, not as negative
// numbers.
bool needs_escape(unsigned char c) {
  return c < 0x21 || c > 0x7E || c == '!' || c == '"' || c == '%' || c == ',' || c == '\\' || c == '~';
}

}  // namespace

void escape(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Text that needs no escaping is appended in one piece. Otherwise the plain prefix is copied and
  // the loop starts at the first special byte: for `a~b` that is index 1, giving `a`, `%7E`, `b`.
  std::size_t plain = 0;
  while (plain < bytes.size() && !needs_escape(static_cast<unsigned char>(bytes[plain]))) ++plain;
  if (plain == bytes.size()) {
    out += bytes;
    return;
  }
  out += bytes.substr(0, plain);
  for (std::size_t i = plain; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (needs_escape(c)) {
      out += '%';
      out += kHex[c >> 4U];
      out += kHex[c & 0x0FU];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Kinds with a compact form of their own return from the switch; the rest fall out of it and go
// through the string cast.
void item(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: out += '!'; return;
    case K::Int64: out += std::to_string(v.as_int64()); return;
    case K::Decimal: {
      std::string text = v.as_decimal().to_string();
      // Trailing zeros may go only behind a decimal point: `10.500` becomes `10.5` and `7.000`
      // first `7.` and then `7`, but `100` must stay `100`. Equal numbers stored with different
      // scales thus give the same tag.
      if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
      }
      out += text;
      return;
    }
    case K::String: escape(out, v.as_string().view()); return;
    case K::Binary: {
      const auto& bytes = v.as_binary();
      // A binary value without a byte buffer is encoded like an empty one, as empty text, which
      // differs from the `!` of null.
      out += platform::crypto::base64url_encode(bytes ? platform::crypto::ByteView(bytes->data(), bytes->size())
                                                      : platform::crypto::ByteView());
      return;
    }
    case K::Enum: out += std::to_string(v.as<velid_webdata_ir::value::EnumValue>().value); return;
    default: break;
  }
  const auto text = velid_webdata_ir::value::cast_scalar(
      v, velid_webdata_ir::types::ScalarType::of(velid_webdata_ir::types::ScalarType::Kind::String));
  if (!text || text->kind() != K::String) {
    out += "%00";
    return;
  }
  escape(out, text->as_string().view());
}

std::string encode(std::span<const std::pair<SharedStr, std::size_t>> columns, std::span<const Value> row) {
  std::string out = "W/\"";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += '~';
    const std::size_t at = columns[i].second;
    // The position is checked against the row, so a bad index costs one null item and the number
    // of items still equals the number of columns.
    item(out, at < row.size() ? row[at] : Value::null());
  }
  out += '"';
  return out;
}

namespace {

// Accepts both letter cases, although `escape` writes upper case; -1 marks any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url: whole groups of four, then a last group of two or
// three characters; a last group of one, or any other character, fails.
std::optional<std::basic_string<unsigned char>> unpadded_base64url(std::string_view text) {
  // One leftover character carries just 6 bits, too few for a byte. `AQIDB` has length 5 and fails
  // here.
  if (text.size() % 4 == 1) return std::nullopt;
  std::basic_string<unsigned char> out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int d = base64url_digit(c);
    if (d < 0) return std::nullopt;
    bits = (bits << 6U) | static_cast<std::uint32_t>(d);
    held += 6;
    // Each character adds 6 bits, and a byte is taken from the top as soon as 8 are held. For `_w`
    // the digits are 63 and 48: 12 bits, 0xFF0, give the byte 0xFF and leave 4 bits, which are
    // dropped. Older bits shifted out of `bits` were already written.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<unsigned char>((bits >> static_cast<unsigned>(held)) & 0xFFU));
    }
  }
  return out;
}

velid_webdata_ir::types::ScalarType token_type(const velid_webdata_catalog::entity_set::Property& p) {
  return p.ty.column_type().scalar;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::string> unescape(std::string_view item) {
  std::string out;
  out.reserve(item.size());
  for (std::size_t i = 0; i < item.size(); ++i) {
    const auto c = static_cast<unsigned char>(item[i]);
    if (c == '%') {
      // Both digits must lie inside the item: `%7` has size 2, and 0 + 2 reaches it, so it fails
      // instead of reading past the end.
      if (i + 2 >= item.size()) return std::nullopt;
      const int hi = hex_digit(item[i + 1]);
      const int lo = hex_digit(item[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment skips the `%`.
      i += 2;
      continue;
    }
    // A raw byte that `escape` would have encoded cannot come from it, so the item is refused, a
    // bare `!` included.
    if (needs_escape(c)) return std::nullopt;
    out += static_cast<char>(c);
  }
  // Checked on the decoded bytes, since one character may span several escapes: `%C3%A4` is a
  // single letter, while `%FF` decodes to a byte that starts no valid sequence.
  for (std::size_t i = 0; i < out.size();) {
    std::size_t len = 1;
    if (!velid_webdata_ir::utf8::decode(out, i, len)) return std::nullopt;
    i += len;
  }
  return out;
}

std::optional<Value> read_as(const velid_webdata_ir::types::ScalarType& target, std::string_view text) {
  using SK = velid_webdata_ir::types::ScalarType::Kind;
  switch (target.kind) {
    case SK::Decimal: {
      auto d = velid_webdata_ir::decimal::Decimal::from_str(text);
      if (!d) return std::nullopt;
      return Value::decimal(*d);
    }
    case SK::String: return Value::string(SharedStr(text));
    case SK::Binary: {
      auto bytes = unpadded_base64url(text);
      if (!bytes) return std::nullopt;
      return Value::binary(std::move(*bytes));
    }
    case SK::Enum: {
      // An optional sign, then decimal digits within the signed 64-bit range.
      std::string_view digits = text;
      const bool negative = digits.starts_with('-');
      // `from_chars` takes a minus but no plus, so the sign is cut off and only a minus is put
      // back. The digit check after it stops a second sign, as in `+-3`.
      if (negative || digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
      std::int64_t n = 0;
      const std::string signed_text = (negative ? "-" : "") + std::string(digits);
      const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
      // The range error catches 9223372036854775808, and comparing the end pointer catches
      // trailing text such as `3x`.
      if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
      return Value::enumeration(velid_webdata_ir::value::EnumValue{target.enum_name, n});
    }
    default: break;
  }
  auto cast = velid_webdata_ir::value::cast_scalar(Value::string(SharedStr(text)), target);
  // A cast that gives null counts as unreadable, because null has its own item, `!`.
  if (!cast || cast->is_null()) return std::nullopt;
  return cast;
}

std::optional<std::vector<Value>> decode(const velid_webdata_catalog::entity_set::EntitySet& set,
                                         std::span<const std::pair<std::string_view, std::string_view>> items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& [name, item] : items) {
    // Tested on the raw item, before unescaping, which would refuse it. The one-character string
    // `!` arrives as `%21` and is not mistaken for null.
    if (item == "!") {
      out.push_back(Value::null());
      continue;
    }
    const auto text = unescape(item);
    if (!text) return std::nullopt;
    const auto prop = set.token_property(name);
    if (!prop) return std::nullopt;
    auto v = read_as(token_type(*prop), *text);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

std::optional<Condition> Condition::parse(std::string_view header) {
  while (!header.empty() && blank(header.front())) header.remove_prefix(1);
  while (!header.empty() && blank(header.back())) header.remove_suffix(1);
  // The star counts only when it is the whole header. `*, "a"` goes on to the loop and fails there
  // for want of a quote.
  if (header == "*") return Condition{true, {}};
  Condition out;
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < header.size() && blank(header[i])) ++i;
  };
  while (true) {
    skip();
    // Reaching the end is fine only after at least one tag, so an empty or blank header falls
    // through to the quote check and fails.
    if (i == header.size() && !out.tags.empty()) break;  // a trailing comma
    // Steps over `W/` but stays on the quote, so weak and strong tags share the code below. The
    // prefix is not kept.
    if (header.substr(i).starts_with("W/\"")) i += 2;
    if (i >= header.size() || header[i] != '"') return std::nullopt;
    // Tags have no escape for a quote, so the next one closes the tag.
    const std::size_t close = header.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.tags.emplace_back(header.substr(i + 1, close - i - 1));
    i = close + 1;
    skip();
    if (i == header.size()) break;
    if (header[i] != ',') return std::nullopt;
    ++i;
  }
  return out;
}

bool Condition::matches(std::string_view etag) const {
  if (any) return true;
  // Brings the argument to the form in which `parse` stores tags, so `W/"a"`, `"a"` and `a` all
  // match a stored `a`.
  if (etag.size() > 1 && etag.starts_with("W/")) etag.remove_prefix(2);
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  for (const std::string& tag : tags) {
    if (tag == etag) return true;
  }
  return false;
}

// The result may be shorter than `tags` and does not line up with it by index. For `*` the tag
// list is empty and so is the result; callers must look at `any` themselves.
std::vector<std::vector<Value>> Condition::tokens(const velid_webdata_catalog::entity_set::EntitySet& set) const {
  std::vector<std::vector<Value>> out;
  const auto names = set.token_columns();
  if (!names) return out;
  for (const std::string& tag : tags) {
    std::vector<std::pair<std::string_view, std::string_view>> items;
    std::string_view rest = tag;
    for (std::size_t k = 0;; ++k) {
      const std::size_t tilde = rest.find('~');
      const std::string_view part = rest.substr(0, tilde);
      // Parts beyond the known columns get an empty name, so the index stays in range while the
      // count still grows and shows the mismatch below.
      items.emplace_back(k < names->size() ? std::string_view((*names)[k]) : std::string_view(), part);
      if (tilde == std::string_view::npos) break;
      rest.remove_prefix(tilde + 1);
    }
    if (items.size() != names->size()) continue;
    if (auto values = decode(set, items)) out.push_back(std::move(*values));
  }
  return out;
}

}  // namespace velid_webdata_odata::etag

/*
 * Converts keys between the integer a column stores, Int64 or UInt128, and the text clients see:
 * plain decimal, zero-padded decimal, or a base64url id made of a tag and eight key bytes.
 * Codec::decode and Codec::encode choose the path by the codec's form. Decoding is strict: `007`
 * as a plain decimal, a signed zero and stray low bits are refused, so that one key does not get
 * several spellings. Failures come back as CodecError values, which decode_for turns into a
 * message naming the property and the codec.
 */
#include "velid-webdata/catalog/codec.h"

#include <cstring>

#include "velid-webdata/ir/int128.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/utf8.h"

namespace velid_webdata_catalog::codec {

namespace ir = velid_webdata_ir;
using ir::int128::u128;
using ir::value::Value;

namespace {

// A character's position is its six-bit value, in both directions, so reordering the string would
// change the ids already given out.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view stored_name(Stored s) { return s == Stored::Int64 ? "Int64" : "UInt128"; }

// `what` completes the phrase "is not ...", so callers pass words that fit there.
CodecError invalid(std::string_view text, std::string_view what) {
  return {CodecError::Kind::Invalid, "`" + std::string(text) + "` is not " + std::string(what)};
}

// True for empty text, so callers check the length themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits only (already checked), with overflow detection, towards a negative
// value when `negative` so that the most negative Int64 is reached.
std::optional<std::int64_t> to_int64(std::string_view digits, bool negative) {
  std::int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

std::optional<u128> to_u128(std::string_view digits) {
  u128 v = 0;
  const u128 max = ~static_cast<u128>(0);
  for (char c : digits) {
    const auto d = static_cast<u128>(c - '0');
    // Asks whether v * 10 + d would pass the maximum without computing it. With a maximum of 255
    // and d = 6 the limit is 24: 24 goes on to 246, while 25 would be 256 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Four characters carry three bytes. Two or three left over carry one or two more, but a single
  // one holds only six bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits are not cleared; they drop off the top of the unsigned value, and only the lowest
    // `bits` bits are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Without this check `QQ` and `QR` would both decode to the byte 0x41.
  if ((acc & ((1U << bits) - 1)) != 0) return std::nullopt;  // leftover low bits must be zero
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    // The cast stops a byte of 0x80 or more from being sign-extended, which would overwrite the
    // bits still waiting in acc.
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // The last bits are filled up with zeros on the right and no `=` is added, which is the form
  // base64url_decode expects.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::expected<Value, CodecError> decode_decimal(Stored stored, std::string_view text) {
  if (stored == Stored::UInt128) {
    // `0` passes; empty text, `007` and anything with a sign do not.
    const bool canonical = !text.empty() && all_digits(text) && (text[0] != '0' || text == "0");
    if (!canonical) return std::unexpected(invalid(text, "an unsigned integer in canonical decimal form"));
    const auto v = to_u128(text);
    if (!v) return std::unexpected(invalid(text, "within the range of a UInt128"));
    return Value::uint128(ir::value::U128::from(*v));
  }
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  // Also refuses a lone `-` and `-0`, which would be a second spelling of zero.
  const bool canonical =
      !digits.empty() && all_digits(digits) && (digits[0] != '0' || digits == "0") && !(negative && digits == "0");
  if (!canonical) return std::unexpected(invalid(text, "an integer in canonical decimal form"));
  const auto v = to_int64(digits, negative);
  if (!v) return std::unexpected(invalid(text, "within the range of an Int64"));
  return Value::int64(*v);
}

std::expected<Value, CodecError> decode_padded(Stored stored, std::uint8_t n, std::string_view text) {
  // For a UInt128 the minus stays in the digits and fails the check below.
  const bool negative = stored == Stored::Int64 && text.starts_with('-');
  std::string_view digits = negative ? text.substr(1) : text;
  // The sign does not count towards the width: with n = 6, `-000042` is accepted and gives -42.
  if (digits.size() != n || !all_digits(digits)) {
    return std::unexpected(invalid(text, "exactly " + std::to_string(n) + " digits"));
  }
  while (!digits.empty() && digits[0] == '0') digits.remove_prefix(1);
  // Nothing is left when all the digits were zeros, so zero is answered here.
  if (digits.empty()) {
    if (negative) return std::unexpected(invalid(text, "zero in canonical form (zero has no sign)"));
    return stored == Stored::Int64 ? Value::int64(0) : Value::uint128({});
  }
  const std::string range = "within the range of a " + std::string(stored_name(stored));
  if (stored == Stored::UInt128) {
    const auto v = to_u128(digits);
    if (!v) return std::unexpected(invalid(text, range));
    return Value::uint128(ir::value::U128::from(*v));
  }
  const auto v = to_int64(digits, negative);
  if (!v) return std::unexpected(invalid(text, range));
  return Value::int64(*v);
}

std::expected<Value, CodecError> decode_global(const Tag& tag, std::string_view text) {
  const auto bytes = base64url_decode(text);
  if (!bytes) return std::unexpected(invalid(text, "a global id (unpadded base64url)"));
  // The last eight bytes are the key and whatever precedes them is the tag, so the subtraction
  // below needs at least eight.
  if (bytes->size() < 8) return std::unexpected(invalid(text, "a global id"));
  const std::string_view head = std::string_view(*bytes).substr(0, bytes->size() - 8);
  // The error carries the name of the set that was expected, not the text that came in.
  if (head != tag.bytes()) return std::unexpected(CodecError{CodecError::Kind::WrongSet, std::string(tag.text())});
  std::uint64_t key = 0;
  // The highest byte comes first, as encode writes it. Collecting into an unsigned value and
  // casting at the end brings negative keys back.
  for (std::size_t i = bytes->size() - 8; i < bytes->size(); ++i) {
    key = (key << 8) | static_cast<unsigned char>((*bytes)[i]);
  }
  return Value::int64(static_cast<std::int64_t>(key));
}

// Only ever lengthens: a number with more than n digits is returned whole.
std::string zero_filled(std::string digits, std::uint8_t n) {
  if (digits.size() < n) digits.insert(0, n - digits.size(), '0');
  return digits;
}

}  // namespace

std::optional<Tag> Tag::of(std::string_view name) {
  // Counts bytes, not characters, and has to come before memcpy, which checks no bounds.
  if (name.size() > 32) return std::nullopt;
  Tag t;
  std::memcpy(t.bytes_.data(), name.data(), name.size());
  t.len_ = static_cast<std::uint8_t>(name.size());
  return t;
}

// Gives the tag only if all of it is valid UTF-8, otherwise empty text. Comparing ids uses bytes()
// instead, so it does not depend on this. The test for a zero length keeps the loop from standing
// still.
std::string_view Tag::text() const {
  const std::string_view b = bytes();
  for (std::size_t i = 0; i < b.size();) {
    std::size_t len = 0;
    if (!ir::utf8::decode(b, i, len) || len == 0) return {};
    i += len;
  }
  return b;
}

std::string CodecError::to_string() const {
  return kind == Kind::WrongSet ? "the global id is not an id of `" + text + "`" : text;
}

// A short name for messages, such as `Int64Padded6` or `UInt128Text`.
std::string Codec::alias() const {
  switch (form.kind) {
    case Form::Kind::Decimal: return std::string(stored_name(stored)) + "Text";
    case Form::Kind::Padded: return std::string(stored_name(stored)) + "Padded" + std::to_string(form.digits);
    case Form::Kind::GlobalId: return "GlobalId_" + std::string(form.tag.text());
  }
  return {};
}

std::string Codec::debug() const {
  std::string form_text;
  switch (form.kind) {
    case Form::Kind::Decimal: form_text = "Decimal"; break;
    case Form::Kind::Padded: form_text = "Padded(" + std::to_string(form.digits) + ")"; break;
    case Form::Kind::GlobalId: {
      form_text = "GlobalId(\"";
      for (const char c : form.tag.text()) {
        if (c == '"' || c == '\\') form_text += '\\';
        form_text += c;
      }
      form_text += "\")";
      break;
    }
  }
  return "Codec { stored: " + std::string(stored_name(stored)) + ", form: " + form_text + " }";
}

std::expected<Value, CodecError> Codec::decode(std::string_view text) const {
  switch (form.kind) {
    case Form::Kind::Decimal: return decode_decimal(stored, text);
    case Form::Kind::Padded: return decode_padded(stored, form.digits, text);
    case Form::Kind::GlobalId: return decode_global(form.tag, text);
  }
  return std::unexpected(invalid(text, "a key"));
}

std::expected<std::string, CodecError> Codec::encode(const Value& value) const {
  // The kind is checked first because the code below reads the value as the stored type without
  // asking again.
  const bool fits = stored == Stored::Int64 ? value.kind() == Value::Kind::Int64 : value.kind() == Value::Kind::UInt128;
  if (!fits) {
    return std::unexpected(CodecError{
        CodecError::Kind::Mismatch,
        "a " + std::string(stored_name(stored)) + " field holds " + ir::types::to_string(ir::value::type_of(value))});
  }
  if (stored == Stored::UInt128) {
    const std::string digits = value.as<ir::value::U128>().to_string();
    return form.kind == Form::Kind::Padded ? zero_filled(digits, form.digits) : digits;
  }
  const std::int64_t v = value.as_int64();
  switch (form.kind) {
    case Form::Kind::Decimal: return std::to_string(v);
    case Form::Kind::Padded: {
      // Negating in unsigned arithmetic also works for the lowest Int64, whose magnitude,
      // 9223372036854775808, does not fit in an Int64.
      const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      // The sign goes in front of the filled digits: -42 with six digits becomes `-000042`.
      return (v < 0 ? "-" : "") + zero_filled(std::to_string(magnitude), form.digits);
    }
    case Form::Kind::GlobalId: {
      std::string bytes(form.tag.bytes());
      const auto key = static_cast<std::uint64_t>(v);
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((key >> shift) & 0xFF));
      return base64url_encode(bytes);
    }
  }
  return std::to_string(v);
}

// With a property the message reads like "`Ref` (Int64Padded6): `12` is not exactly 6 digits";
// without one it starts with "Int64Padded6 value:".
std::expected<Value, std::string> decode_for(std::optional<std::string_view> property, const Codec& codec,
                                             std::string_view text) {
  auto v = codec.decode(text);
  if (v) return *v;
  if (property)
    return std::unexpected("`" + std::string(*property) + "` (" + codec.alias() + "): " + v.error().to_string());
  return std::unexpected(codec.alias() + " value: " + v.error().to_string());
}

}  // namespace velid_webdata_catalog::codec

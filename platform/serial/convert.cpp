/*
 * Turns one scalar field of a message into a local scalar of another type, refusing values that
 * would change on the way. read_converted_scalar takes the null flag, read_remote decodes the
 * bytes into a Remote, and to_bool, to_int, to_float or to_text brings that to the local kind.
 * Literals, wire decimals and the digits of doubles meet in Decimal, whose normalised form lets
 * equal values be compared field by field. The converters return a bare reason, which
 * conversion_failed wraps in an Error naming both types. The value's bytes are already consumed
 * when a conversion is refused.
 */
#include "platform/serial/convert.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

namespace platform::serial {

namespace {

// A decimal number: digits without leading or trailing zeros (empty for zero), times 10^exp.
struct Decimal {
  // Kept for a zero as well, so that float_to_text can write "-0.0".
  bool negative = false;
  // For "120.50" the digits are "1205" and exp is -1: the last zero moves into the exponent, and
  // 1205 times 10^-1 is the value.
  std::string digits;
  int64_t exp = 0;
};

// A remote value as read, before conversion. A decimal keeps its unscaled
// digits and scale as sent (for its text) and its normalised value.
struct Remote {
  // Decides which of the fields below carries the value; the others keep their defaults. Both text
  // and decimal use s.
  enum class Kind { boolean, sint, uint, real, text, decimal } kind = Kind::sint;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;  // a text, or a decimal's unscaled digits
  // The value is the unscaled integer times 10^-scale, so 150 with scale 2 is 1.50 and a negative
  // scale adds zeros.
  int32_t scale = 0;
  Decimal d;
};

// What a decimal may hold and still be converted: as many significant digits as
// a numeric text may have, and a power of ten of its last digit within ±kMaxExp.
// Past these no target holds it exactly, and working it out would cost time
// and memory a hostile sender chooses.
constexpr std::size_t kMaxDigits = 256;
// Loses no double that could match: 10^400 is past the largest one, and a double whose last digit
// stands at 10^-400 carries a factor 5^400, which alone has 280 digits and so exceeds kMaxDigits.
constexpr int64_t kMaxExp = 400;
// 10^256 < 2^851: no unscaled value within the digit bound needs more bytes.
constexpr std::size_t kMaxDecimalBytes = 107;
// parse_literal spells this bound and kMaxDigits as plain 320 and 256. The numbers must change
// together, or float_to_text could write a text that parse_literal refuses.
constexpr std::size_t kMaxTextChars = 320;

// Gives each nonzero value one form, on which same_value, decimal_to_int and to_bool rely. Digits
// "00120" with exp -2 become "12" with exp -1: leading zeros just go, while a trailing zero raises
// the exponent.
void normalise(Decimal& d) {
  std::size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
  d.digits.erase(0, lead);
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exp;
  }
  // A zero written as "0e5" would otherwise keep its exponent. The sign is left as it was.
  if (d.digits.empty()) d.exp = 0;
}

// Both sides must be normalised; "10" with exp 0 and "1" with exp 1 would compare as different.
bool same_value(const Decimal& a, const Decimal& b) {
  // Zeros are equal whatever their signs.
  if (a.digits.empty() && b.digits.empty()) return true;
  return a.negative == b.negative && a.digits == b.digits && a.exp == b.exp;
}

// Parses the decimal literal grammar; nothing else is a number.
std::optional<Decimal> parse_literal(std::string_view s) {
  // Bounds the work before a character is looked at.
  if (s.empty() || s.size() > 320) return std::nullopt;
  Decimal d;
  std::size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const std::size_t int_len = i - int_start;
  // Needs at least one digit before the point, so "-" and ".5" fail, and allows a leading zero
  // only when it stands alone: "0.7" passes, "007" does not.
  if (int_len == 0 || (int_len > 1 && s[int_start] == '0')) return std::nullopt;
  d.digits.assign(s.substr(int_start, int_len));
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t f_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point must have a digit after it: "1." is refused.
    if (i == f_start) return std::nullopt;
    d.digits.append(s.substr(f_start, i - f_start));
    // Fraction digits join the integer ones and lower the exponent instead: "1.25" becomes "125"
    // with exp -2.
    d.exp -= static_cast<int64_t>(i - f_start);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    // A plus sign is not taken, so "1e+5" ends with no exponent digits and is refused below.
    if (i < s.size() && s[i] == '-') {
      eneg = true;
      ++i;
    }
    const std::size_t e_start = i;
    int64_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Saturates so that a long run of exponent digits can't overflow. In a text of at most 320
      // characters a million is already far outside what a double or a 64-bit integer can hold, so
      // a clamped nonzero literal is still refused later.
      e = std::min<int64_t>(e * 10 + (s[i] - '0'), 1'000'000);
      ++i;
    }
    if (i == e_start) return std::nullopt;
    d.exp += eneg ? -e : e;
  }
  // Anything left over, a trailing space included, makes the text no number.
  if (i != s.size()) return std::nullopt;
  normalise(d);
  // Counted after normalising, so a 1 followed by 300 zeros passes as a single digit.
  if (d.digits.size() > 256) return std::nullopt;
  return d;
}

// Exact decimal expansion of a finite double.
Decimal exact_decimal(double v) {
  // The value is m times 2^e. For a negative e, 2^e equals 5^-e times 10^e, so multiplying m by 5
  // that many times leaves a pure power of ten. For 0.75, m is 3 * 2^51 and e is -53; m * 5^53 is
  // 75 * 10^51, and normalise turns that with exp -53 into "75" with exp -2. The caller must rule
  // out infinity and NaN, whose bits would be read here as an ordinary number.
  Decimal d;
  const auto bits = std::bit_cast<uint64_t>(v);
  d.negative = (bits >> 63) != 0;
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = 0;
  if (biased == 0) {
    // Subnormal numbers have no implied top bit and share one exponent.
    e = -1074;
  } else {
    m |= uint64_t{1} << 52;
    // 1075 is the exponent bias 1023 plus the 52 fraction bits, which makes m a whole number.
    e = biased - 1075;
  }
  // Zero must leave here, since big would stay empty and big.back() needs an element. The sign is
  // already set.
  if (m == 0) return d;
  // Little-endian base 1e9 big number.
  std::vector<uint32_t> big;
  while (m != 0) {
    big.push_back(static_cast<uint32_t>(m % 1'000'000'000));
    m /= 1'000'000'000;
  }
  auto mul = [&big](uint32_t k) {
    uint64_t carry = 0;
    for (auto& limb : big) {
      // A limb is below 10^9 and k is 2 or 5, so the product and carry stay far within 64 bits.
      const uint64_t x = static_cast<uint64_t>(limb) * k + carry;
      limb = static_cast<uint32_t>(x % 1'000'000'000);
      carry = x / 1'000'000'000;
    }
    while (carry != 0) {
      big.push_back(static_cast<uint32_t>(carry % 1'000'000'000));
      carry /= 1'000'000'000;
    }
  };
  // At most one of these two loops runs: e is positive, up to 971, for large values and negative,
  // down to -1074, for small ones.
  for (int k = 0; k < e; ++k) mul(2);
  for (int k = 0; k < -e; ++k) mul(5);
  d.exp = e < 0 ? e : 0;
  std::string digits = std::to_string(big.back());
  for (std::size_t k = big.size() - 1; k-- > 0;) {
    // Limbs below the top one stand for exactly nine digits, so their leading zeros must be put
    // back: top limb 1 and next limb 5 read "1000000005", not "15".
    std::string part = std::to_string(big[k]);
    digits.append(9 - part.size(), '0');
    digits.append(part);
  }
  d.digits = std::move(digits);
  normalise(d);
  return d;
}

// Decimal digits of a two's-complement little-endian integer of at most
// kMaxDecimalBytes bytes; sets `negative`.
std::string integer_digits(std::span<const uint8_t> le, bool& negative) {
  // Works on a copy holding the magnitude. The bytes 0x6A 0xFF are -150: inverted they are 0x95
  // 0x00, adding one gives 0x96 0x00, and the result is "150" with `negative` set.
  std::vector<uint8_t> mag(le.begin(), le.end());
  negative = !mag.empty() && (mag.back() & 0x80) != 0;
  if (negative) {  // two's complement: invert and add one
    bool carry = true;
    for (auto& byte : mag) {
      byte = static_cast<uint8_t>(~byte + (carry ? 1 : 0));
      // The added one moves on only past a byte that wrapped to zero.
      carry = carry && byte == 0;
    }
  }
  std::vector<uint32_t> big;  // little-endian base 1e9
  // Starts at the most significant byte, multiplying by 256 and adding the next byte. High zero
  // bytes push no limb, so the top limb is never zero and the digits have no leading zeros.
  for (std::size_t k = mag.size(); k-- > 0;) {
    uint64_t carry = mag[k];
    for (auto& limb : big) {
      const uint64_t x = static_cast<uint64_t>(limb) * 256 + carry;
      limb = static_cast<uint32_t>(x % 1'000'000'000);
      carry = x / 1'000'000'000;
    }
    while (carry != 0) {
      big.push_back(static_cast<uint32_t>(carry % 1'000'000'000));
      carry /= 1'000'000'000;
    }
  }
  // No bytes at all, or nothing but zero bytes. decimal_text compares against exactly this "0".
  if (big.empty()) return "0";
  std::string digits = std::to_string(big.back());
  for (std::size_t k = big.size() - 1; k-- > 0;) {
    std::string part = std::to_string(big[k]);
    digits.append(9 - part.size(), '0');
    digits.append(part);
  }
  return digits;
}

// A decimal's text: its unscaled digits with the scale's fraction digits kept
// ("1.50"), or with an exponent when the scale is far from zero.
std::string decimal_text(const Remote& r) {
  // Builds on the unscaled digits in r.s, because r.d has lost its trailing zeros: 150 with scale
  // 2 must give "1.50", while r.d holds "15" with exp -1.
  std::string out = r.d.negative ? "-" : "";
  const std::string& u = r.s;
  const int64_t scale = r.scale;
  // A zero shows its scale too: scale 2 gives "0.00".
  if (u == "0" && scale >= 0 && scale <= 64) return scale == 0 ? "0" : "0." + std::string(scale, '0');
  if (scale == 0) return out + u;
  if (scale < 0 && scale >= -64) return out + u + std::string(static_cast<std::size_t>(-scale), '0');
  if (scale > 0 && scale <= 64) {
    const auto frac = static_cast<std::size_t>(scale);
    // More digits than the scale leaves at least one before the point.
    if (u.size() > frac) return out + u.substr(0, u.size() - frac) + "." + u.substr(u.size() - frac);
    // Pads up to the point: 5 with scale 3 becomes "0.005".
    return out + "0." + std::string(frac - u.size(), '0') + u;
  }
  // 15 with scale 70 becomes "15e-70". The exponent form keeps the text short where padding would
  // need as many zeros as the sender's scale says.
  return out + u + "e" + std::to_string(-scale);
}

// Gives refused conversions one wording; both types appear by number.
std::unexpected<Error> conversion_failed(uint32_t remote, uint32_t local, std::string_view reason) {
  return fail(ErrorKind::invalid_data, "compatible scalar conversion from remote type " + std::to_string(remote) +
                                           " to local type " + std::to_string(local) +
                                           " failed: " + std::string(reason));
}

// Exact, since a double holds each finite half value. 0x3C00 has exponent 15 and fraction 0, so it
// is 1024 * 2^-10, which is 1.
double half_to_double(uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1F;
  const int frac = h & 0x3FF;
  double v = 0;
  if (exp == 0) {
    v = std::ldexp(frac, -24);
  } else if (exp == 31) {
    v = frac == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    // 1024 is the implied top bit; 25 is the bias 15 plus the ten fraction bits.
    v = std::ldexp(frac + 1024, exp - 25);
  }
  return sign != 0 ? -v : v;
}

// Reads exactly one value of the remote type. `local` serves only the text of a refusal; errors
// from the reader itself pass through unchanged.
Result<Remote> read_remote(ByteReader& in, uint32_t kind, uint32_t local) {
  Remote r;
  r.kind = Remote::Kind::sint;
  auto take_fixed = [&](int bytes) -> Result<uint64_t> { return in.fixed(bytes); };
  switch (kind) {
    case tid::boolean: {
      auto b = in.u8();
      if (!b) return std::unexpected(b.error());
      if (*b > 1) return conversion_failed(kind, local, "invalid bool encoding");
      r.kind = Remote::Kind::boolean;
      r.b = *b == 1;
      return r;
    }
    case tid::int8:
    case tid::int16:
    case tid::int32:
    case tid::int64: {
      const int bytes = kind == tid::int8 ? 1 : kind == tid::int16 ? 2 : kind == tid::int32 ? 4 : 8;
      auto v = take_fixed(bytes);
      if (!v) return std::unexpected(v.error());
      const int shift = 64 - 8 * bytes;
      // Moves the value's sign bit to bit 63 and back, which copies it into the upper bits: the
      // single byte 0xFE becomes -2.
      r.i = static_cast<int64_t>(*v << shift) >> shift;
      return r;
    }
    case tid::varint32: {
      auto v = in.var_i32();
      if (!v) return std::unexpected(v.error());
      r.i = *v;
      return r;
    }
    case tid::varint64: {
      auto v = in.var_i64();
      if (!v) return std::unexpected(v.error());
      r.i = *v;
      return r;
    }
    case tid::uint8:
    case tid::uint16:
    case tid::uint32:
    case tid::uint64: {
      const int bytes = kind == tid::uint8 ? 1 : kind == tid::uint16 ? 2 : kind == tid::uint32 ? 4 : 8;
      auto v = take_fixed(bytes);
      if (!v) return std::unexpected(v.error());
      r.kind = Remote::Kind::uint;
      r.u = *v;
      return r;
    }
    case tid::var_uint32: {
      auto v = in.var_u32();
      if (!v) return std::unexpected(v.error());
      r.kind = Remote::Kind::uint;
      r.u = *v;
      return r;
    }
    case tid::var_uint64: {
      auto v = in.var_u64();
      if (!v) return std::unexpected(v.error());
      r.kind = Remote::Kind::uint;
      r.u = *v;
      return r;
    }
    case tid::float16:
    case tid::bfloat16: {
      auto v = take_fixed(2);
      if (!v) return std::unexpected(v.error());
      r.kind = Remote::Kind::real;
      // A bfloat16 is the upper half of a binary32, so shifting it up by 16 bits gives a complete
      // float.
      r.f = kind == tid::float16 ? half_to_double(static_cast<uint16_t>(*v))
                                 : static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(*v << 16)));
      return r;
    }
    case tid::float32: {
      auto v = take_fixed(4);
      if (!v) return std::unexpected(v.error());
      r.kind = Remote::Kind::real;
      r.f = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(*v)));
      return r;
    }
    case tid::float64: {
      auto v = in.f64();
      if (!v) return std::unexpected(v.error());
      r.kind = Remote::Kind::real;
      r.f = *v;
      return r;
    }
    case tid::string: {
      auto s = in.text(true);
      if (!s) return std::unexpected(s.error());
      r.kind = Remote::Kind::text;
      r.s = std::move(*s);
      return r;
    }
    case tid::tagged_int64:
    case tid::tagged_uint64: {
      // Four bytes holding the value shifted left by one when the first
      // byte's low bit is clear; else that byte marks eight bytes after it.
      auto first = in.fixed(1);
      if (!first) return std::unexpected(first.error());
      const bool wide = (*first & 1) != 0;
      auto rest = in.fixed(wide ? 8 : 3);
      if (!rest) return std::unexpected(rest.error());
      // In the short form the first byte is the lowest of the four; in the wide form it is a
      // marker and not part of the value.
      const uint64_t v = wide ? *rest : (*first | (*rest << 8));
      if (kind == tid::tagged_int64) {
        // The cast to a signed 32-bit type has to come before the shift, so that the shift keeps
        // the sign: 0xFFFFFFFE is -2 and gives -1.
        r.i =
            wide ? static_cast<int64_t>(v) : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)) >> 1);
      } else {
        r.kind = Remote::Kind::uint;
        r.u = wide ? v : static_cast<uint32_t>(v) >> 1;
      }
      return r;
    }
    case tid::decimal: {
      // The scale, then the unscaled value's byte count and its bytes.
      auto scale = in.var_i32();
      if (!scale) return std::unexpected(scale.error());
      auto n = in.var_u32();
      if (!n) return std::unexpected(n.error());
      // The count comes from the message, so the bytes must be known to be there before they are
      // sliced.
      if (auto ok = in.need(*n); !ok) return std::unexpected(ok.error());
      const auto bytes = in.slice(in.pos(), in.pos() + *n);
      (void)in.skip(*n);
      const auto bounds = [&] {
        return conversion_failed(kind, local, "converted decimal exceeds compatible conversion bounds");
      };
      // Checked ahead of integer_digits, whose work grows with the square of the byte count.
      if (*n > kMaxDecimalBytes) return bounds();
      r.kind = Remote::Kind::decimal;
      r.scale = *scale;
      // Also sets the sign in r.d, which decimal_text reads.
      r.s = integer_digits(bytes, r.d.negative);
      r.d.digits = r.s;
      // Widened before negating, because the lowest 32-bit scale has no positive counterpart in 32
      // bits.
      r.d.exp = -static_cast<int64_t>(*scale);
      normalise(r.d);
      if (r.d.digits.empty()) r.d.negative = false;
      // Applies to the normalised form: 1000 with scale 401 has exp -398 and is accepted.
      if (r.d.digits.size() > kMaxDigits || r.d.exp > kMaxExp || r.d.exp < -kMaxExp) return bounds();
      return r;
    }
    default:
      return fail(ErrorKind::unsupported,
                  "reading remote type " + std::to_string(kind) + " as a scalar is not supported");
  }
}

using Reason = std::expected<void, std::string_view>;

std::expected<int64_t, std::string_view> decimal_to_int(const Decimal& d) {
  if (d.digits.empty()) return 0;
  // In normalised form a negative exponent means a nonzero fraction digit: "2.0" arrives as "2"
  // with exp 0 and passes, "1.50" as "15" with exp -1 and does not.
  if (d.exp < 0) return std::unexpected("decimal value is not integral");
  // Also bounds the second loop below, as a literal's exponent may be near a million.
  if (static_cast<int64_t>(d.digits.size()) + d.exp > 19) return std::unexpected("integer value is out of range");
  // At most 19 digits: below 10^19, which fits an unsigned 64-bit number.
  uint64_t v = 0;
  for (char c : d.digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  for (int64_t k = 0; k < d.exp; ++k) v *= 10;
  // A negative value may reach 2^63, one more than the largest positive one.
  const uint64_t limit = d.negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (v > limit) return std::unexpected("integer value is out of range");
  // Negates in unsigned arithmetic, so that 2^63 becomes the lowest int64_t without signed
  // overflow.
  if (d.negative) return static_cast<int64_t>(~v + 1);
  return static_cast<int64_t>(v);
}

std::expected<int64_t, std::string_view> to_int(const Remote& r) {
  switch (r.kind) {
    case Remote::Kind::boolean: return r.b ? 1 : 0;
    case Remote::Kind::sint: return r.i;
    case Remote::Kind::uint:
      if (r.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::unexpected("integer value is out of range");
      }
      return static_cast<int64_t>(r.u);
    case Remote::Kind::real:
      if (std::isnan(r.f)) return std::unexpected("NaN is not convertible");
      if (std::isinf(r.f)) return std::unexpected("infinity is only convertible to floating targets");
      if (std::trunc(r.f) != r.f) return std::unexpected("decimal value is not integral");
      // Must come before the cast, which is undefined out of range. The upper bound is exclusive
      // because 2^63 is a double but 2^63 - 1 is not.
      if (r.f < -9223372036854775808.0 || r.f >= 9223372036854775808.0) {
        return std::unexpected("integer value is out of range");
      }
      return static_cast<int64_t>(r.f);
    case Remote::Kind::text: {
      auto d = parse_literal(r.s);
      if (!d) return std::unexpected("invalid numeric literal");
      return decimal_to_int(*d);
    }
    case Remote::Kind::decimal: return decimal_to_int(r.d);
  }
  return std::unexpected("invalid numeric literal");
}

// The binary64 value of a decimal when it holds it exactly.
std::expected<double, std::string_view> decimal_to_float(const Decimal& d, std::string_view overflow) {
  // Lets strtod round, then expands the result exactly and compares. "0.5" comes back as "5" with
  // exp -1 and passes; the double nearest to "0.1" expands to 55 digits and is refused. The caller
  // supplies the overflow text, as literals and wire decimals word it differently.
  if (d.digits.empty()) return 0.0;
  // Written without a decimal point, since strtod takes that character from the locale.
  const std::string literal = (d.negative ? "-" : "") + d.digits + "e" + std::to_string(d.exp);
  const double v = std::strtod(literal.c_str(), nullptr);
  // exact_decimal needs a finite number. A value that is too small needs no test here: it rounds
  // to something same_value rejects.
  if (std::isinf(v)) return std::unexpected(overflow);
  if (!same_value(exact_decimal(v), d)) {
    return std::unexpected("decimal value is not exactly representable by target float");
  }
  return v;
}

std::expected<double, std::string_view> to_float(const Remote& r) {
  switch (r.kind) {
    case Remote::Kind::boolean: return r.b ? 1.0 : 0.0;
    case Remote::Kind::sint: {
      const auto d = static_cast<double>(r.i);
      // Casting back shows whether rounding took place: 2^53 + 1 becomes 2^53 and is refused. The
      // bound is tested first because the largest int64_t rounds up to 2^63, which can't be cast
      // back.
      if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != r.i) {
        return std::unexpected("integer value is not exactly representable by target float");
      }
      return d;
    }
    case Remote::Kind::uint: {
      const auto d = static_cast<double>(r.u);
      if (d >= 18446744073709551616.0 || static_cast<uint64_t>(d) != r.u) {
        return std::unexpected("integer value is not exactly representable by target float");
      }
      return d;
    }
    case Remote::Kind::real:
      // Infinity is let through, as the target can hold it.
      if (std::isnan(r.f)) return std::unexpected("NaN is not convertible");
      return r.f;
    case Remote::Kind::text: {
      auto d = parse_literal(r.s);
      if (!d) return std::unexpected("invalid numeric literal");
      return decimal_to_float(*d, "float value is out of range");
    }
    // A decimal past binary64's range would become an infinity.
    case Remote::Kind::decimal: return decimal_to_float(r.d, "float value is not finite");
  }
  return std::unexpected("invalid numeric literal");
}

std::expected<bool, std::string_view> to_bool(const Remote& r) {
  switch (r.kind) {
    case Remote::Kind::boolean: return r.b;
    case Remote::Kind::sint:
      if (r.i == 0 || r.i == 1) return r.i == 1;
      return std::unexpected("numeric value is not 0 or 1");
    case Remote::Kind::uint:
      if (r.u == 0 || r.u == 1) return r.u == 1;
      return std::unexpected("numeric value is not 0 or 1");
    case Remote::Kind::real:
      if (!std::isfinite(r.f)) return std::unexpected("non-finite float is not convertible to bool");
      if (r.f == 0.0 || r.f == 1.0) return r.f == 1.0;
      return std::unexpected("numeric value is not 0 or 1");
    case Remote::Kind::text:
      // Text must match exactly; "1" and "True" are refused, though the number 1 is accepted.
      if (r.s == "true") return true;
      if (r.s == "false") return false;
      return std::unexpected("string is not an exact bool literal");
    case Remote::Kind::decimal:
      if (r.d.digits.empty()) return false;
      // 1.00 arrives here as "1" with exp 0. Ten has the same digits but exp 1, so the exponent
      // must be tested too.
      if (!r.d.negative && r.d.digits == "1" && r.d.exp == 0) return true;
      return std::unexpected("numeric value is not 0 or 1");
  }
  return std::unexpected("string is not an exact bool literal");
}

std::expected<std::string, std::string_view> to_text(const Remote& r) {
  switch (r.kind) {
    case Remote::Kind::boolean: return std::string(r.b ? "true" : "false");
    case Remote::Kind::sint: return std::to_string(r.i);
    case Remote::Kind::uint: return std::to_string(r.u);
    case Remote::Kind::real: {
      if (!std::isfinite(r.f)) return std::unexpected("numeric string conversion requires a finite float");
      auto t = float_to_text(r.f);
      // The value is known to be finite here, so size is the one reason left for a refusal.
      if (!t) return std::unexpected("float decimal expansion is too large");
      return *t;
    }
    case Remote::Kind::text: return r.s;
    case Remote::Kind::decimal: return decimal_text(r);
  }
  return std::string();
}

// Has to give the same alternative of Scalar as the path for a present value: both varint kinds
// are int64_t.
Scalar default_of(uint32_t local_kind) {
  switch (local_kind) {
    case tid::boolean: return false;
    case tid::float64: return 0.0;
    case tid::string: return std::string();
    default: return int64_t{0};
  }
}

}  // namespace

Result<std::string> float_to_text(double v) {
  if (!std::isfinite(v)) return fail(ErrorKind::invalid_data, "numeric string conversion requires a finite float");
  const Decimal d = exact_decimal(v);
  // The text must read back as a number: no more digits or characters than a
  // numeric text may have (the exact expansion of a tiny or huge binary64 has
  // hundreds of digits).
  const auto point = d.exp < 0 ? static_cast<std::size_t>(-d.exp) : 0;
  // Works out the length before building the text. 12.5 is "125" with exp -1: the larger of 3 and
  // 2, plus the point, is 4. 0.125 has 3 digits after the point, so the larger of 3 and 4, plus
  // the point, is 5.
  const std::size_t chars = (d.negative ? 1 : 0) + (d.exp >= 0 ? d.digits.size() + static_cast<std::size_t>(d.exp) + 2
                                                               : std::max(d.digits.size(), point + 1) + 1);
  if (d.digits.size() > kMaxDigits || chars > kMaxTextChars) {
    return fail(ErrorKind::invalid_data, "float decimal expansion is too large");
  }
  std::string out = d.negative ? "-" : "";
  if (d.digits.empty()) return out + "0.0";
  if (d.exp >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp), '0');
    return out + ".0";
  }
  const auto frac = static_cast<std::size_t>(-d.exp);
  // "125" with exp -1 splits into "12.5"; "625" with exp -4 takes the other branch, needs one zero
  // of padding and gives "0.0625".
  if (d.digits.size() > frac) {
    out += d.digits.substr(0, d.digits.size() - frac) + "." + d.digits.substr(d.digits.size() - frac);
  } else {
    out += "0." + std::string(frac - d.digits.size(), '0') + d.digits;
  }
  return out;
}

Result<Scalar> read_converted_scalar(ReadContext& ctx, const FieldType& remote, uint32_t local_kind) {
  auto& in = ctx.in();
  if (remote.nullable) {
    auto flag = in.u8();
    if (!flag) return std::unexpected(flag.error());
    // A null has no value bytes after its flag.
    if (*flag == 0xFD) return default_of(local_kind);
    if (*flag != 0xFF) {
      return fail(ErrorKind::invalid_data,
                  "invalid compatible scalar null flag " + std::to_string(static_cast<int8_t>(*flag)));
    }
  }
  auto r = read_remote(in, remote.type_id, local_kind);
  if (!r) return std::unexpected(r.error());
  auto failed = [&](std::string_view reason) { return conversion_failed(remote.type_id, local_kind, reason); };
  switch (local_kind) {
    case tid::boolean: {
      auto v = to_bool(*r);
      if (!v) return failed(v.error());
      return Scalar(*v);
    }
    case tid::varint32:
    case tid::varint64: {
      auto v = to_int(*r);
      if (!v) return failed(v.error());
      // Narrows by range alone; the Scalar still holds an int64_t.
      if (local_kind == tid::varint32 &&
          (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())) {
        return failed("integer value is out of range");
      }
      return Scalar(*v);
    }
    case tid::float64: {
      auto v = to_float(*r);
      if (!v) return failed(v.error());
      return Scalar(*v);
    }
    case tid::string: {
      auto v = to_text(*r);
      if (!v) return failed(v.error());
      return Scalar(std::move(*v));
    }
    default:
      return fail(ErrorKind::unsupported,
                  "conversion to local type " + std::to_string(local_kind) + " is not supported");
  }
}

}  // namespace platform::serial

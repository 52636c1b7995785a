/*
 * Converts scalar values to and from their canonical texts. Reading enters through parse_prefixed,
 * which picks a kind from a literal's prefix word, or through parse_canonical, which picks it from
 * a target type; both hand over to one strict reader per kind. Writing goes through
 * canonical_string to the format functions, which append to a string using small shared helpers.
 * Readers check the shape of a text first and its ranges afterwards, and report failure as an
 * empty optional. The functions keep no state between calls.
 */
#include "velid-webdata/ir/value_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velid-webdata/ir/internal/shortest_double.h"

namespace velid_webdata_ir::value {

namespace {

using SK = types::ScalarType::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not hexadecimal, so callers must test both digits before
// combining them into a byte.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text counts as false, which is how the number readers below reject a missing number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Digits only, no sign; checked to fit.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Optional sign ("+" only when allow_plus), then digits, as a signed 64-bit number.
std::optional<std::int64_t> read_i64(std::string_view s, bool allow_plus) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || (allow_plus && s[0] == '+'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  int128::u128 v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v at or below 2^63, so the next multiplication cannot
    // overflow 128 bits however long the text is.
    if (v > (static_cast<int128::u128>(1) << 63)) return std::nullopt;
  }
  // The magnitude 2^63 is allowed with a minus sign only: "-9223372036854775808" is read, the same
  // digits without the sign are not.
  if (!neg && v > static_cast<int128::u128>(INT64_MAX)) return std::nullopt;
  // Negating as unsigned avoids signed overflow for 2^63, which has no positive 64-bit counterpart
  // and must come out as INT64_MIN.
  return neg ? static_cast<std::int64_t>(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v))
             : static_cast<std::int64_t>(v);
}

// Writes the last two decimal digits, zero-padded: 7 gives "07". Higher digits are dropped, so
// callers pass values below 100.
void two(std::string& out, std::uint32_t v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Writes nothing for zero, otherwise 3, 6 or 9 digits, the shortest group that loses nothing:
// 500000000 gives ".500", 1000 gives ".000001" and 1500 gives ".000001500".
void write_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u", nanos);
  std::size_t digits = 9;
  if (nanos % 1000000 == 0)
    digits = 3;
  else if (nanos % 1000 == 0)
    digits = 6;
  out += '.';
  out.append(buf, digits);
}

void write_year(std::string& out, std::int32_t year) {
  // Years outside 0..9999 carry a sign, as the date library writes them.
  char buf[16];
  // The width in the signed format counts the sign, so -5 becomes "-0005" and 10000 becomes
  // "+10000".
  if (year >= 0 && year <= 9999)
    std::snprintf(buf, sizeof buf, "%04d", year);
  else
    std::snprintf(buf, sizeof buf, "%+05d", year);
  out += buf;
}

void write_date(std::string& out, const Date& d) {
  std::int32_t y;
  std::uint32_t m, day;
  d.ymd(y, m, day);
  write_year(out, y);
  out += '-';
  two(out, m);
  out += '-';
  two(out, day);
}

void write_time(std::string& out, std::uint32_t secs, std::uint32_t nanos) {
  two(out, secs / 3600);
  out += ':';
  two(out, secs / 60 % 60);
  out += ':';
  two(out, secs % 60);
  write_fraction(out, nanos);
}

// Rounds toward negative infinity where C++ division truncates toward zero: -1 / 86400 is 0, but
// the result here is -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<Date> read_date(std::string_view s) {
  // is_date_shape looks at the first ten characters alone, so the exact length is tested here.
  // After both checks the three parts are known to be digits and can be dereferenced unchecked.
  if (s.size() != 10 || !is_date_shape(s)) return std::nullopt;
  const auto y = read_u64(s.substr(0, 4));
  const auto m = read_u64(s.substr(5, 2));
  const auto d = read_u64(s.substr(8, 2));
  return Date::from_ymd(static_cast<std::int32_t>(*y), static_cast<std::uint32_t>(*m), static_cast<std::uint32_t>(*d));
}

// HH:MM[:SS[.F]] with ranges checked; seconds required when asked.
std::optional<TimeOfDay> read_time(std::string_view s, bool seconds_required) {
  // The shape check makes the fixed indexes below valid: a text that passes has 5, 8 or 10 to 18
  // characters.
  if (!is_time_shape(s)) return std::nullopt;
  if (seconds_required && s.size() < 8) return std::nullopt;
  const std::uint32_t h = static_cast<std::uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
  const std::uint32_t m = static_cast<std::uint32_t>((s[3] - '0') * 10 + (s[4] - '0'));
  std::uint32_t sec = 0;
  std::uint32_t nanos = 0;
  if (s.size() >= 8) {
    sec = static_cast<std::uint32_t>((s[6] - '0') * 10 + (s[7] - '0'));
    if (s.size() > 8) {
      std::string frac(s.substr(9));
      // Padding on the right turns the fraction into nanoseconds: "5" becomes "500000000". The
      // shape allows at most nine digits, so the number fits 32 bits.
      frac.resize(9, '0');
      nanos = static_cast<std::uint32_t>(std::stoul(frac));
    }
  }
  // Neither 24:00 nor a leap second 60 is accepted.
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return TimeOfDay{h * 3600 + m * 60 + sec, nanos};
}

std::optional<Value> parse_double(std::string_view s) {
  if (s == "INF") return Value::dbl(HUGE_VAL);
  if (s == "-INF") return Value::dbl(-HUGE_VAL);
  // One fixed bit pattern is used, so NaNs read from text are identical bit for bit.
  if (s == "NaN") return Value::dbl(std::bit_cast<double>(0x7FF8000000000000ULL));
  // The grammar is checked by hand because from_chars is more lenient: it would also take "inf",
  // "1." and ".5". Digits are required before the point, after it, and in an exponent.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == int_start) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    const std::size_t f = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == f) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t e = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == e) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinity, or zero when too small; strtod knows which.
    const std::string copy(s);
    // from_chars leaves v unchanged when out of range, so the number is read again. The copy
    // supplies the terminating null that strtod needs and a string_view does not guarantee.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return Value::dbl(v);
}

std::optional<Value> parse_uint128(std::string_view s) {
  // A leading zero is refused unless the whole text is "0", so each number has one spelling.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int128::u128 v = 0;
  for (char c : s) {
    const int128::u128 next = v * 10 + static_cast<unsigned>(c - '0');
    // The first test catches overflow in the multiplication, the second a wrap in the addition. At
    // v = max / 10, v * 10 ends in 50 and the maximum ends in 55, so a last digit of 6 wraps next
    // to 0.
    if (v > (~static_cast<int128::u128>(0)) / 10 || next < v * 10) return std::nullopt;
    v = next;
  }
  return Value::uint128(U128::from(v));
}

// Bytes are stored in the order they are written. Each dash-separated group has an even number of
// digits, so s[i + 1] stays within the group and the text.
std::optional<Value> parse_guid(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  Guid g;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int a = hex_digit(s[i]);
    const int b = hex_digit(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    g.bytes[byte++] = static_cast<std::uint8_t>(a * 16 + b);
    i += 2;
  }
  return Value::guid(g);
}

std::optional<Value> parse_date_time_offset(std::string_view s) {
  // Sixteen characters is the minimum: ten for the date, the 'T' and HH:MM.
  if (s.size() < 16 || s[10] != 'T' || !is_date_shape(s)) return std::nullopt;
  const auto date = read_date(s.substr(0, 10));
  if (!date) return std::nullopt;
  const std::string_view rest = s.substr(11);
  // The search starts after the 'T', so the dashes of the date cannot be mistaken for the sign of
  // an offset.
  const std::size_t stop = rest.find_first_of("Z+-");
  const std::string_view time_part = rest.substr(0, stop);
  if (!is_time_shape(time_part)) return std::nullopt;
  std::int32_t offset = 0;
  const std::size_t off_at = rest.find_first_of("Zz+-");
  const bool has_offset = off_at != std::string_view::npos;
  if (has_offset) {
    const auto o = parse_offset(rest.substr(off_at));
    if (!o) return std::nullopt;
    offset = *o;
  }
  // Seconds may be left out only when no offset is written; the offset is then taken as zero.
  const auto time = read_time(time_part, has_offset);
  if (!time) return std::nullopt;
  const std::int64_t local = static_cast<std::int64_t>(date->days) * 86400 + time->secs;
  // The stored seconds are UTC, so the offset is subtracted: 12:00:00+01:00 is 43200 - 3600 =
  // 39600 seconds into the day. The offset is kept beside them for writing the local time back.
  return Value::date_time_offset(DateTimeOffset{local - offset, time->nanos, offset});
}

std::optional<Value> parse_duration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] != 'P') return std::nullopt;
  s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  const std::size_t t = s.find('T');
  const std::string_view day_part = s.substr(0, t);
  std::string_view time_part = t == std::string_view::npos ? std::string_view() : s.substr(t + 1);
  // A 'T' must be followed by something: "PT" and "P1DT" are refused.
  if (t != std::string_view::npos && time_part.empty()) return std::nullopt;

  const int128::i128 limit = Duration::kMaxNanos;
  int128::i128 total = 0;
  // Both the part and the running total are held within the limit, so a part that is too large
  // fails even if a later one of opposite sign would cancel it.
  auto add = [&](int128::i128 part) {
    if (part > limit || part < -limit) return false;
    total += part;
    return total <= limit && total >= -limit;
  };
  if (!day_part.empty()) {
    if (day_part.back() != 'D') return std::nullopt;
    // Each component may carry its own sign, and a leading minus negates the final sum: "-P1DT-1H"
    // is -(24 - 1) hours.
    const auto days = read_i64(day_part.substr(0, day_part.size() - 1), true);
    if (!days || !add(static_cast<int128::i128>(*days) * 86400 * 1000000000)) return std::nullopt;
  }
  if (t != std::string_view::npos) {
    // Hours, minutes and seconds are cut off the front in that order. A wrong order fails by
    // itself: in "1M2H" the text before 'H' is "1M2", which is no number.
    const std::size_t h = time_part.find('H');
    if (h != std::string_view::npos) {
      const auto hours = read_i64(time_part.substr(0, h), true);
      if (!hours || !add(static_cast<int128::i128>(*hours) * 3600 * 1000000000)) return std::nullopt;
      time_part.remove_prefix(h + 1);
    }
    const std::size_t m = time_part.find('M');
    if (m != std::string_view::npos) {
      const auto minutes = read_i64(time_part.substr(0, m), true);
      if (!minutes || !add(static_cast<int128::i128>(*minutes) * 60 * 1000000000)) return std::nullopt;
      time_part.remove_prefix(m + 1);
    }
    if (!time_part.empty()) {
      if (time_part.back() != 'S') return std::nullopt;
      std::string_view sec = time_part.substr(0, time_part.size() - 1);
      const std::size_t dot = sec.find('.');
      std::string_view frac;
      if (dot != std::string_view::npos) {
        frac = sec.substr(dot + 1);
        sec = sec.substr(0, dot);
        if (frac.size() > 9) return std::nullopt;
        for (char c : frac) {
          if (!is_digit(c)) return std::nullopt;
        }
      }
      const auto whole = read_i64(sec, true);
      if (!whole) return std::nullopt;
      std::string padded(frac);
      padded.resize(9, '0');
      const int128::i128 nanos = std::stoll(padded);
      // The fraction belongs to the number it is written in: PT-1.5S is -1.5 s.
      const bool seconds_negative = sec[0] == '-';
      const int128::i128 secs_part =
          static_cast<int128::i128>(*whole) * 1000000000 + (seconds_negative ? -nanos : nanos);
      if (!add(secs_part)) return std::nullopt;
    }
  }
  // The limit is symmetric, so negating the total keeps it in range.
  if (negative) total = -total;
  const auto d = Duration::from_nanos(total);
  if (!d) return std::nullopt;
  return Value::duration(*d);
}

std::optional<Value> parse_binary(std::string_view body) {
  // An even length keeps body[i + 1] in bounds. An empty body is valid and gives an empty binary.
  if (body.size() % 2 != 0) return std::nullopt;
  std::basic_string<unsigned char> bytes;
  bytes.reserve(body.size() / 2);
  for (std::size_t i = 0; i < body.size(); i += 2) {
    // Two hexadecimal digits exactly; the canonical text has no signs.
    const int a = hex_digit(body[i]);
    const int b = hex_digit(body[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(a * 16 + b));
  }
  return Value::binary(std::move(bytes));
}

std::optional<Value> parse_enum(std::string_view body) {
  // The last colon separates name and number, so the name may contain colons itself: "a:b:2" is
  // member 2 of "a:b". An empty name is refused.
  const std::size_t colon = body.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto n = read_i64(body.substr(colon + 1), false);
  if (!n) return std::nullopt;
  return Value::enumeration(EnumValue{shared_str::SharedStr(body.substr(0, colon)), *n});
}

}  // namespace

// Tests the first ten characters and ignores what follows, so a date with a time passes too.
// Ranges are not checked: "2024-99-99" has the right shape.
bool is_date_shape(std::string_view text) {
  if (text.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_digit(text[i])) return false;
  }
  return true;
}

// Accepts HH:MM, HH:MM:SS, or the latter with one to nine fraction digits. Digits are checked but
// not ranges. Each length test must stay ahead of the index it protects.
bool is_time_shape(std::string_view text) {
  auto dd = [&](std::size_t i) { return is_digit(text[i]) && is_digit(text[i + 1]); };
  if (text.size() < 5 || !dd(0) || text[2] != ':' || !dd(3)) return false;
  if (text.size() == 5) return true;
  if (text.size() < 8 || text[5] != ':' || !dd(6)) return false;
  if (text.size() == 8) return true;
  if (text[8] != '.' || text.size() < 10 || text.size() > 18) return false;
  for (std::size_t i = 9; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

std::optional<std::int32_t> parse_offset(std::string_view text) {
  if (text == "Z" || text == "z") return 0;
  // Six characters are a sign with HH:MM, nine add :SS. With the length settled, the fixed indexes
  // below are in bounds.
  if (text.size() != 6 && text.size() != 9) return std::nullopt;
  if (text[0] != '+' && text[0] != '-') return std::nullopt;
  auto dd = [&](std::size_t i) -> int {
    return is_digit(text[i]) && is_digit(text[i + 1]) ? (text[i] - '0') * 10 + (text[i + 1] - '0') : -1;
  };
  const int h = dd(1);
  const int m = text[3] == ':' ? dd(4) : -1;
  int sec = 0;
  if (text.size() == 9) sec = text[6] == ':' ? dd(7) : -1;
  if (h < 0 || m < 0 || sec < 0 || m > 59 || sec > 59) return std::nullopt;
  const std::int32_t total = h * 3600 + m * 60 + sec;
  // The hour has no check of its own; this bound keeps it under 24, with 23:59:59 = 86399 as the
  // largest offset. "+01:30" gives 5400.
  if (total > 86399) return std::nullopt;
  return text[0] == '-' ? -total : total;
}

std::string format_double(double x) {
  // A NaN loses its sign and payload in the text, so reading it back gives the fixed pattern of
  // parse_double. NaN and infinities are handled here so that the digit routine gets finite
  // numbers.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "INF" : "-INF";
  return internal::shortest_text(internal::shortest_digits(x));
}

std::string format_date(const Date& d) {
  std::string out;
  write_date(out, d);
  return out;
}

std::string format_time_of_day(const TimeOfDay& t) {
  std::string out;
  write_time(out, t.secs, t.nanos);
  return out;
}

std::string format_date_time_offset(const DateTimeOffset& v) {
  // An instant near the ends of the 64-bit range saturates rather than wraps.
  std::int64_t local;
  if (__builtin_add_overflow(v.utc_secs, static_cast<std::int64_t>(v.offset), &local)) {
    // The addition can only overflow in the direction of the offset, so the sign of the offset
    // picks the end of the range.
    local = v.offset > 0 ? INT64_MAX : INT64_MIN;
  }
  // Flooring puts an instant before day zero on the previous day: local -1 gives day -1 and, with
  // the remainder below, second 86399, written as 23:59:59.
  std::int64_t days = floor_div(local, 86400);
  // From the remainder: local - days * 86400 overflows at the bottom of the range.
  const auto secs = static_cast<std::uint32_t>((local % 86400 + 86400) % 86400);
  // Instants beyond the 32-bit day range are clamped rather than wrapped; they
  // cannot be read from text in the first place.
  if (days > INT32_MAX) days = INT32_MAX;
  if (days < INT32_MIN) days = INT32_MIN;
  std::string out;
  write_date(out, Date{static_cast<std::int32_t>(days)});
  out += 'T';
  write_time(out, secs, v.nanos);
  // A zero offset is written as Z, so a text read with "+00:00" comes back in that form.
  if (v.offset == 0) {
    out += 'Z';
    return out;
  }
  // Widening before the negation keeps the lowest 32-bit offset from overflowing.
  const std::uint32_t a = static_cast<std::uint32_t>(v.offset < 0 ? -static_cast<std::int64_t>(v.offset) : v.offset);
  out += v.offset < 0 ? '-' : '+';
  two(out, a / 3600);
  out += ':';
  two(out, a / 60 % 60);
  // Offset seconds appear only when nonzero, which yields the two lengths parse_offset accepts:
  // 5400 gives "+01:30" and 5401 gives "+01:30:01".
  if (a % 60 != 0) {
    out += ':';
    two(out, a % 60);
  }
  return out;
}

// Writes one leading sign for the whole duration and splits its magnitude into normalized parts:
// 90061.5 seconds becomes "P1DT1H1M1.5S".
std::string format_duration(const Duration& d) {
  int128::i128 total = d.total_nanos();
  std::string out;
  if (total < 0) {
    out += '-';
    total = -total;
  }
  out += 'P';
  const auto nanos = static_cast<std::uint32_t>(total % 1000000000);
  const auto secs = static_cast<std::uint64_t>(total / 1000000000);
  const std::uint64_t days = secs / 86400;
  const std::uint64_t rem = secs % 86400;
  const std::uint64_t h = rem / 3600;
  const std::uint64_t m = rem / 60 % 60;
  const std::uint64_t s = rem % 60;
  if (days > 0) {
    out += std::to_string(days) + "D";
    // Whole days stop before the 'T', which may not stand without a time part.
    if (rem == 0 && nanos == 0) return out;
  }
  out += 'T';
  if (h) out += std::to_string(h) + "H";
  if (m) out += std::to_string(m) + "M";
  // Zero seconds are dropped only if hours or minutes were written. A zero duration, or a day with
  // only a fraction after it, still gets its seconds: "PT0S", "P1DT0.5S".
  if (s == 0 && nanos == 0 && (h || m)) return out;
  out += std::to_string(s);
  if (nanos) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", nanos);
    // Trailing zeros are trimmed one by one, unlike the groups of three in write_fraction. The
    // loop stops because nanos is nonzero.
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  out += 'S';
  return out;
}

std::string format_guid(const Guid& g) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // The dashes come before bytes 4, 6, 8 and 10, which are the text positions 8, 13, 18 and 23
    // that parse_guid checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[g.bytes[i] >> 4];
    out += kHex[g.bytes[i] & 15];
  }
  return out;
}

// Strings and JSON return their stored text as it is, without quotes or escaping.
std::optional<std::string> canonical_string(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Boolean: return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::Int64: return std::to_string(v.as_int64());
    case Value::Kind::UInt128: return v.as<U128>().to_string();
    case Value::Kind::Decimal: return v.as_decimal().to_string();
    case Value::Kind::Double: return format_double(v.as_double());
    case Value::Kind::String: return v.as_string().str();
    case Value::Kind::Date: return format_date(v.as<Date>());
    case Value::Kind::TimeOfDay: return format_time_of_day(v.as<TimeOfDay>());
    case Value::Kind::DateTimeOffset: return format_date_time_offset(v.as<DateTimeOffset>());
    case Value::Kind::Duration: return format_duration(v.as<Duration>());
    case Value::Kind::Guid: return format_guid(v.as<Guid>());
    case Value::Kind::Json: return v.as_json().str();
    default: return std::nullopt;
  }
}

std::optional<Value> parse_canonical(std::string_view text, const types::ScalarType& target) {
  switch (target.kind) {
    case SK::Boolean:
      if (text == "true") return Value::boolean(true);
      if (text == "false") return Value::boolean(false);
      return std::nullopt;
    case SK::Int64: {
      const auto n = read_i64(text, false);
      if (!n) return std::nullopt;
      return Value::int64(*n);
    }
    case SK::UInt128: return parse_uint128(text);
    case SK::Decimal: {
      const auto d = decimal::Decimal::from_str(text);
      if (!d) return std::nullopt;
      // This is the one case that looks beyond the target's kind: with scale 2, "1.005" is
      // accepted and becomes 1.01.
      return fit_decimal(*d, target);
    }
    case SK::Double: return parse_double(text);
    case SK::String: return Value::string(shared_str::SharedStr(text));
    case SK::Date: {
      const auto d = read_date(text);
      if (!d) return std::nullopt;
      return Value::date(*d);
    }
    case SK::TimeOfDay: {
      // Seconds are optional here, so "12:30" is read as 12:30:00.
      const auto t = read_time(text, false);
      if (!t) return std::nullopt;
      return Value::time_of_day(*t);
    }
    case SK::DateTimeOffset: return parse_date_time_offset(text);
    case SK::Duration: return parse_duration(text);
    case SK::Guid: return parse_guid(text);
    case SK::Json: return Value::json(text);
    case SK::Binary:
    // These two have a text form only as typed literals, read by parse_prefixed.
    case SK::Enum: return std::nullopt;
  }
  return std::nullopt;
}

// Prefix words match exactly, in lower case. An unknown word gives the same empty result as a
// malformed body.
std::optional<Value> parse_prefixed(std::string_view prefix, std::string_view body) {
  if (prefix == "date") return parse_canonical(body, types::ScalarType::of(SK::Date));
  if (prefix == "guid") return parse_canonical(body, types::ScalarType::of(SK::Guid));
  if (prefix == "uint128") return parse_canonical(body, types::ScalarType::of(SK::UInt128));
  if (prefix == "duration") return parse_canonical(body, types::ScalarType::of(SK::Duration));
  if (prefix == "timeofday") return parse_canonical(body, types::ScalarType::of(SK::TimeOfDay));
  if (prefix == "datetimeoffset") return parse_canonical(body, types::ScalarType::of(SK::DateTimeOffset));
  if (prefix == "json") return Value::json(body);
  if (prefix == "binary") return parse_binary(body);
  if (prefix == "enum") return parse_enum(body);
  return std::nullopt;
}

std::optional<Value> fit_decimal(const decimal::Decimal& d, const types::ScalarType& target) {
  if (target.kind != SK::Decimal) return std::nullopt;
  if (target.scale) {
    const std::uint32_t s = *target.scale;
    // Rounding comes before the digit count because it can add a digit: for precision 4 and scale
    // 2, 99.995 becomes 100.00, whose three integer digits exceed the two allowed.
    const auto r = decimal::round_to_scale(d, s);
    if (!r) return std::nullopt;
    if (target.precision) {
      // Signed arithmetic with a floor of zero handles a scale larger than the precision, where an
      // unsigned subtraction would wrap.
      const std::int64_t allowed = std::max<std::int64_t>(static_cast<std::int64_t>(*target.precision) - s, 0);
      if (static_cast<std::int64_t>(decimal::integer_digits(*r)) > allowed) return std::nullopt;
    }
    return Value::decimal(*r);
  }
  // Without a scale nothing is rounded; integer and fraction digits together must fit the
  // precision. With precision 4, 12.345 counts 2 + 3 = 5 and is refused.
  if (target.precision && integer_digits(d) + d.scale() > *target.precision) return std::nullopt;
  return Value::decimal(d);
}

}  // namespace velid_webdata_ir::value

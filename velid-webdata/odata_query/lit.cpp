/*
 * Turns the text of a query literal into a typed value, or into an error that holds a message and
 * the offset at which the text was refused. The date, time and string readers pick characters by
 * position and pass over separators and quotes without looking at them, so they count on text that
 * already has the outline of its literal. A date-time is split at its `T`, the halves go through
 * the date and time readers, and the results are combined into UTC seconds. Geo literals yield no
 * value: a small recursive reader walks the text and accepts or refuses it.
 */
#include "velid-webdata/odata_query/lit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/int128.h"
#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_odata_query::lit {
namespace {

namespace value = velid_webdata_ir::value;
namespace int128 = velid_webdata_ir::int128;

// Both bounds are inclusive. They limit the written year in date_parts, and date_time_offset
// derives its range of UTC seconds from them.
constexpr std::int32_t kMinYear = -262143;
constexpr std::int32_t kMaxYear = 262142;

std::unexpected<LitError> refuse(std::string_view message, std::uint64_t offset) {
  return std::unexpected(LitError{std::string(message), offset});
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two ASCII digits at `at`, or `otherwise`.
int two_digits(std::string_view t, std::size_t at, int otherwise) {
  // Callers pass an `otherwise` that fails their own range test, such as 0 for a month or 99 for
  // an hour, so missing digits and bad values share one refusal.
  if (at + 2 > t.size() || !is_digit(t[at]) || !is_digit(t[at + 1])) return otherwise;
  return (t[at] - '0') * 10 + (t[at + 1] - '0');
}

// Succeeds only if the whole text is one number that fits. std::from_chars takes a leading `-` but
// no `+`, so callers strip a plus first.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// A double's decimal exponent estimate, to tell overflow from underflow when
// the conversion reports a value out of range.
bool underflows(std::string_view r) {
  std::size_t i = r.empty() || (r[0] != '-' && r[0] != '+') ? 0 : 1;
  long long lead = 0;  // position of the first significant digit relative to the point
  bool seen_point = false;
  bool found = false;
  long long int_digits = 0;
  long long frac_zeros = 0;
  for (; i < r.size() && r[i] != 'e' && r[i] != 'E'; ++i) {
    if (r[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!found && r[i] == '0') {
      if (seen_point) ++frac_zeros;
      continue;
    }
    if (!found) {
      found = true;
      // The first significant digit lies behind the point: in 0.001 two zeros precede the 1, so
      // lead is -3.
      if (seen_point) lead = -(frac_zeros + 1);
    }
    if (!seen_point) ++int_digits;
  }
  // With no significant digit the value is zero whatever the exponent says, which belongs on the
  // underflow side.
  if (!found) return true;
  // Digits before the point decide the magnitude: 12.5 has two, so lead is 1.
  if (int_digits > 0) lead = int_digits - 1;
  long long exp = 0;
  if (i < r.size()) {
    ++i;
    bool neg = false;
    if (i < r.size() && (r[i] == '+' || r[i] == '-')) neg = r[i++] == '-';
    for (; i < r.size() && is_digit(r[i]); ++i) {
      // The cap keeps a very long exponent from overflowing; its sign and rough size are all that
      // matter here.
      exp = std::min<long long>(exp * 10 + (r[i] - '0'), 1'000'000'000);
    }
    if (neg) exp = -exp;
  }
  // The sign is enough because the caller asks only about values already out of range: 0.001e-400
  // gives -403 and underflows, 12.5e400 gives 401 and does not.
  return lead + exp < 0;
}

// Significant digits of a plain decimal text: from the first non-zero digit on.
std::size_t significant_digits(std::string_view r) {
  // Sign, point and leading zeros do not count, but trailing zeros do: 0.0012300 has 5 digits.
  std::size_t n = 0;
  bool started = false;
  for (const char c : r) {
    if (!is_digit(c)) continue;
    if (c != '0') started = true;
    if (started) ++n;
  }
  return n;
}

}  // namespace

// An exponent makes the number a double. Without one, a text with no point becomes an int64 if it
// fits, and what remains becomes a decimal of at most 28 digits.
Result<value::Value> number(std::string_view text) {
  std::string_view r = text;
  // std::from_chars does not accept a leading plus.
  if (!r.empty() && r[0] == '+') r.remove_prefix(1);
  // One pass tells the three forms apart (numbers are short; a search per
  // character class costs more than the scan).
  bool has_exponent = false;
  bool has_point = false;
  for (const char c : r) {
    has_exponent = has_exponent || c == 'e' || c == 'E';
    has_point = has_point || c == '.';
  }
  if (has_exponent) {
    double d = 0;
    const auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), d, std::chars_format::general);
    // On an out-of-range result std::from_chars still sets p behind the matched text, so trailing
    // characters are caught here before the range is looked at.
    if (p != r.data() + r.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return refuse("double is out of range", 0);
    }
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(r)) return refuse("double is out of range", 0);
      // A value too small for a double becomes zero and keeps its sign: -1e-400 gives -0.0.
      return value::Value::dbl(!r.empty() && r[0] == '-' ? -0.0 : 0.0);
    }
    if (!std::isfinite(d)) return refuse("double is out of range", 0);
    return value::Value::dbl(d);
  }
  if (!has_point) {
    // An integer too large for int64 is not an error yet. 9223372036854775808 fails here, has 19
    // digits and goes on to the decimal branch.
    if (const auto v = parse_i64(r)) return value::Value::int64(*v);
  }
  if (significant_digits(r) <= 28) {
    if (auto d = velid_webdata_ir::decimal::Decimal::from_str(r)) return value::Value::decimal(*d);
  }
  return refuse("number has more than 28 significant digits or is out of range", 0);
}

// Drops the first and last character as the enclosing quotes and folds doubled quotes, so 'it''s'
// becomes it's. A text shorter than two characters gives an empty string; there is no failure
// path.
value::Value string(std::string_view text) {
  std::string out;
  if (text.size() >= 2) {
    const std::string_view body = text.substr(1, text.size() - 2);
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      out.push_back(body[i]);
      // Skipping the second quote of a pair keeps it from starting another pair, so four quotes in
      // a row yield two.
      if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
    }
  }
  return value::Value::string(velid_webdata_ir::shared_str::SharedStr(std::move(out)));
}

// Works from the end, because the year varies in length while -MM-DD is always six characters. In
// 12024-02-30 the year is the first five characters, the month is read at 6 and the day at 9,
// where the refusal points.
Result<value::Date> date_parts(std::string_view text) {
  constexpr std::string_view kYear = "year is out of range";
  if (text.size() < 7) return refuse(kYear, 0);
  const std::size_t n = text.size();
  std::string_view year_text = text.substr(0, n - 6);
  if (!year_text.empty() && year_text[0] == '+') year_text.remove_prefix(1);
  if (year_text.empty() || year_text[0] == '+') return refuse(kYear, 0);
  std::int32_t year = 0;
  const auto [p, ec] = std::from_chars(year_text.data(), year_text.data() + year_text.size(), year);
  if (ec != std::errc() || p != year_text.data() + year_text.size()) return refuse(kYear, 0);
  const int month = two_digits(text, n - 5, 0);
  if (month < 1 || month > 12) return refuse("month must be 01 to 12", n - 5);
  const int day = two_digits(text, n - 2, 0);
  // Tested after the month, so 300000-13-01 is refused for its month; a year that does not even
  // fit 32 bits was refused earlier.
  if (year < kMinYear || year > kMaxYear) return refuse(kYear, 0);
  // The day has had no range check of its own; the empty result for an impossible date covers it.
  const auto date = value::Date::from_ymd(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day));
  if (!date) return refuse("day does not exist in that month", n - 2);
  return *date;
}

// Reads HH at 0, MM at 3, SS at 6 and the fraction from 9, and returns seconds since midnight plus
// nanoseconds. Seconds may be left out altogether.
Result<TimeParts> time_parts(std::string_view text) {
  const std::size_t n = text.size();
  const int hour = two_digits(text, 0, 99);
  if (hour > 23) return refuse("hour must be 00 to 23", 0);
  const int minute = two_digits(text, 3, 99);
  // A text shorter than HH:MM is refused where it ends, inside the text.
  if (minute > 59) return refuse("minute must be 00 to 59", std::min<std::size_t>(3, n));
  std::uint32_t second = 0;
  std::uint32_t nanos = 0;
  if (n > 5) {
    // Once anything follows HH:MM, two second digits are required; a shorter text such as 12:30:5
    // takes 99 and is refused.
    const int s = n >= 8 ? two_digits(text, 6, 99) : 99;
    if (s > 60) return refuse("second must be 00 to 60", 6);
    second = static_cast<std::uint32_t>(s);
    if (n > 9) {
      const std::string_view frac = text.substr(9);
      if (frac.size() > 12) return refuse("at most 12 fractional-second digits", 9);
      for (std::size_t k = 0; k < frac.size(); ++k) {
        if (!is_digit(frac[k])) return refuse("second must be 00 to 60", 9 + k);
        // Digits beyond the ninth are accepted only as zeros, so no precision is lost:
        // .123456789000 passes and .1234567891 does not.
        if (k >= 9 && frac[k] != '0') return refuse("precision beyond nanoseconds is not supported", 9);
        if (k < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(frac[k] - '0');
      }
      // Scales a short fraction up to nanoseconds: .5 is read as 5 and becomes 500000000.
      for (std::size_t k = frac.size(); k < 9; ++k) nanos *= 10;
    }
  }
  // A leap second stays within its minute by moving the extra second into nanos: 23:59:60.25 gives
  // 86399 seconds and 1250000000 nanos. Users of TimeParts must therefore expect nanos of one
  // billion or more.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  return TimeParts{static_cast<std::uint32_t>(hour) * 3600 + static_cast<std::uint32_t>(minute) * 60 + second, nanos};
}

Result<value::Value> date_time_offset(std::string_view text) {
  constexpr std::string_view kRange = "date-time is out of range";
  const std::size_t t = text.find_first_of("Tt");
  if (t == std::string_view::npos) return refuse(kRange, 0);
  const auto date = date_parts(text.substr(0, t));
  // The date is the start of the text, so its error offset already fits the whole text.
  if (!date) return std::unexpected(date.error());
  std::string_view rest = text.substr(t + 1);
  std::int32_t offset = 0;
  if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) {
    rest.remove_suffix(1);
  } else {
    // The offset is taken to be the last six characters, ±HH:MM; the refusal is placed at its
    // sign, or at 0 for a shorter text.
    const std::size_t sign_at = text.size() >= 6 ? text.size() - 6 : 0;
    if (rest.size() < 6) return refuse("invalid UTC offset", sign_at);
    const std::size_t s = rest.size() - 6;
    const int oh = two_digits(rest, s + 1, 99);
    const int om = two_digits(rest, s + 4, 99);
    if (oh > 23 || om > 59) return refuse("invalid UTC offset", sign_at);
    offset = (oh * 3600 + om * 60) * (rest[s] == '-' ? -1 : 1);
    rest.remove_suffix(6);
  }
  const auto time = time_parts(rest);
  // time_parts counts from behind the `T`, so its offset is moved by t + 1 to point into the whole
  // text.
  if (!time) return std::unexpected(LitError{time.error().message, time.error().offset + t + 1});
  // Local time minus offset gives UTC: 01:00 at +02:00 is 3600 - 7200 = -3600, which is 23:00 on
  // the day before. The days are widened first because the product exceeds 32 bits for distant
  // years.
  const std::int64_t utc = static_cast<std::int64_t>(date->days) * 86400 + time->secs - offset;
  static const std::int64_t kMinSecs = static_cast<std::int64_t>(value::Date::from_ymd(kMinYear, 1, 1)->days) * 86400;
  // An exclusive end, the first second after the last allowed day.
  static const std::int64_t kEndSecs =
      (static_cast<std::int64_t>(value::Date::from_ymd(kMaxYear, 12, 31)->days) + 1) * 86400;
  // A valid local date can still leave the range once the offset is applied, as 23:30 at -01:00 on
  // the last day does.
  if (utc < kMinSecs || utc >= kEndSecs) return refuse(kRange, 0);
  return value::Value::date_time_offset(value::DateTimeOffset{utc, time->nanos, offset});
}

// Checks the group lengths first and the digits second, so an error of outline is reported before
// a wrong character.
Result<value::Value> guid(std::string_view text) {
  static constexpr std::array<std::size_t, 5> kLen = {8, 4, 4, 4, 12};
  static constexpr std::array<std::size_t, 5> kStart = {0, 9, 14, 19, 24};
  // The offsets are those of the canonical layout; text of another outline
  // is refused no further than its end.
  auto refuse_at = [&](std::string_view message, std::size_t offset) {
    return refuse(message, std::min(offset, text.size()));
  };
  std::size_t pos = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    const std::size_t dash = text.find('-', pos);
    const std::size_t end = dash == std::string_view::npos ? text.size() : dash;
    const std::size_t len = end - pos;
    // Earlier groups have passed by now, so the canonical start is also the real one: this points
    // at the first surplus character, and the next refusal at the end of the short group.
    if (len > kLen[g]) return refuse_at("group is too long", kStart[g] + kLen[g]);
    if (len < kLen[g]) return refuse_at("group is too short", kStart[g] + len);
    if (g < 4 && dash == std::string_view::npos) return refuse_at("a guid has five groups", text.size());
    if (g == 4 && dash != std::string_view::npos) return refuse_at("a guid has five groups", 36);
    pos = end + 1;
  }
  value::Guid out;
  std::size_t nibble = 0;
  // The first loop has left exactly 32 characters besides the four dashes, so nibble / 2 stays
  // within 16 bytes.
  for (const char c : text) {
    if (c == '-') continue;
    int v = -1;
    if (is_digit(c)) v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return refuse("invalid guid", 0);
    // The first digit of a pair fills the high half: a7 becomes 0xA7. Bytes keep the order of the
    // text.
    out.bytes[nibble / 2] = static_cast<std::uint8_t>(out.bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return value::Value::guid(out);
}

// Decodes base64url with optional padding. Trailing `=` signs are cut off first and judged last;
// one in the middle is refused as an ordinary bad character.
Result<value::Value> binary(std::string_view body) {
  std::size_t b = body.size();
  while (b > 0 && body[b - 1] == '=') --b;
  std::basic_string<unsigned char> out;
  out.reserve(b * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < b; ++i) {
    const char c = body[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (is_digit(c)) v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    if (v < 0) return refuse("not a base64url character", i);
    // Each character adds six bits and a byte leaves as soon as eight are there. TWE yields the
    // bytes of "Ma" and leaves two zero bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
      // Keeps just the bits not yet written, which stops acc from growing and lets the check after
      // the loop see the leftovers.
      acc &= (1U << bits) - 1;
    }
  }
  // A single character left over carries six bits, too few for a byte.
  if (b % 4 == 1) return refuse("incomplete base64 quantum", b);
  // Leftover bits must be zero, or several texts would decode to the same bytes: TWF would give
  // the same result as TWE.
  if (b % 4 != 0 && acc != 0) return refuse("non-zero trailing bits", b - 1);
  const std::size_t padding = body.size() - b;
  // Indexed by b % 4: two leftover characters take two `=` signs, three take one, and a full group
  // takes none. Padding may be absent, but if present it must match.
  static constexpr std::array<std::size_t, 4> kPadding = {0, 0, 2, 1};
  if (padding != 0 && padding != kPadding[b % 4]) return refuse("wrong padding", b);
  return value::Value::binary(std::move(out));
}

// Sums the components as 128-bit nanoseconds and applies the sign at the end. Limits are tested on
// the magnitude along the way, and from_nanos has the last word on the signed value.
Result<value::Value> duration(std::string_view body) {
  constexpr std::string_view kRange = "duration is out of range";
  constexpr std::string_view kBad = "bad number";
  const int128::i128 max = value::Duration::kMaxNanos;
  const std::size_t n = body.size();
  const bool negative = n > 0 && body[0] == '-';
  std::size_t i = negative ? 1 : 0;
  if (i >= n || body[i] != 'P') return refuse("expected `P`", i);
  ++i;
  bool t_seen = false;
  // Rank of the last unit read. The next must be strictly higher, which refuses both repeated
  // units and wrong order.
  int rank = 0;
  int128::i128 total = 0;
  while (i < n) {
    if (body[i] == 'T') {
      if (t_seen) return refuse("duplicate `T`", i);
      if (i + 1 < n && body[i + 1] == 'T') return refuse("duplicate `T`", i + 1);
      t_seen = true;
      ++i;
      if (i == n) break;
    }
    std::size_t j = i;
    while (j < n && (is_digit(body[j]) || body[j] == '.')) ++j;
    if (j == i) return refuse("expected a number and a unit (D, H, M or S)", i);
    if (j == n) return refuse("expected a number and a unit (D, H, M or S)", n);
    const char unit = body[j];
    int unit_rank = 0;
    if (unit == 'D' && !t_seen) unit_rank = 1;
    if (unit == 'H' && t_seen) unit_rank = 2;
    // `M` means minutes and counts only after the `T`, so P1M is refused as an unexpected unit.
    if (unit == 'M' && t_seen) unit_rank = 3;
    if (unit == 'S' && t_seen) unit_rank = 4;
    if (unit_rank == 0) return refuse("unexpected duration unit", j);
    if (unit_rank <= rank) return refuse("duration units out of order", j);
    const std::string_view num = body.substr(i, j - i);
    int128::i128 component = 0;
    if (unit_rank < 4) {
      if (num.find('.') != std::string_view::npos) return refuse("only seconds may have a fraction", i);
      // The text holds nothing but digits here, so a failure means the number does not fit 64
      // bits.
      const auto v = parse_i64(num);
      if (!v) return refuse(kBad, i);
      static constexpr std::array<std::int64_t, 4> kSecs = {0, 86400, 3600, 60};
      // Widened before multiplying, since even a modest number of days exceeds 64 bits in
      // nanoseconds. Index 0 of kSecs is a filler, as unit_rank starts at 1.
      component = static_cast<int128::i128>(*v) * kSecs[static_cast<std::size_t>(unit_rank)] * 1'000'000'000;
    } else {
      const std::size_t point = num.find('.');
      // Without a point, substr takes the whole text. With nothing before the point, as in .5,
      // parse_i64 gets an empty text and the number is refused.
      const auto whole = parse_i64(num.substr(0, point));
      if (!whole) return refuse(kBad, i);
      std::int64_t nanos = 0;
      if (point != std::string_view::npos) {
        const std::string_view frac = num.substr(point + 1);
        // Runs ahead of the precision check so that a second point, as in 1.2.3, is reported as a
        // bad number.
        for (std::size_t k = 0; k < frac.size(); ++k) {
          if (!is_digit(frac[k])) return refuse(kBad, i);
        }
        for (std::size_t k = 0; k < frac.size(); ++k) {
          if (k >= 9 && frac[k] != '0') return refuse("precision beyond nanoseconds is not supported", i);
          if (k < 9) nanos = nanos * 10 + (frac[k] - '0');
        }
        for (std::size_t k = frac.size(); k < 9; ++k) nanos *= 10;
      }
      component = static_cast<int128::i128>(*whole) * 1'000'000'000 + nanos;
    }
    // Checking the component before adding and the total afterwards keeps the running sum within
    // twice the maximum.
    if (component > max) return refuse(kRange, i);
    total += component;
    if (total > max) return refuse(kRange, i);
    rank = unit_rank;
    i = j + 1;
  }
  const auto d = value::Duration::from_nanos(negative ? -total : total);
  if (!d) return refuse(kRange, 0);
  return value::Value::duration(*d);
}

namespace {

// The geography/geometry syntax check; every operation advances `pos` past
// what it read or leaves it where the text stopped matching.
class Geo {
 public:
  Geo(std::string_view text, std::uint16_t max_depth) : text_(text), max_depth_(max_depth) {}

  bool header() {
    if (!keyword("SRID")) return false;
    if (!take('=')) return false;
    std::size_t digits = 0;
    // Reads up to six digits, one more than allowed, so that too long a number is recognised
    // below.
    while (pos_ < text_.size() && is_digit(text_[pos_]) && digits < 6) {
      ++pos_;
      ++digits;
    }
    if (digits == 0 || digits > 5) {
      // Moves back to just behind `SRID=`, so the error points at the start of the number.
      pos_ = 5;
      return false;
    }
    return take(';');
  }

  bool shape(std::uint16_t depth) {
    // The outermost shape has depth 0 and each nested collection adds one, so this bounds the
    // recursion; a maximum of 0 refuses everything.
    if (depth >= max_depth_) return false;
    // A keyword that does not match leaves pos_ alone, so the next can be tried; once one matches,
    // its branch decides the result. The three Multi forms accept empty parentheses, while a
    // GeometryCollection needs at least one shape.
    if (keyword("MultiLineString")) return open() && (take(')') || (list([&] { return line(); }) && take(')')));
    if (keyword("MultiPolygon")) return open() && (take(')') || (list([&] { return polygon(); }) && take(')')));
    if (keyword("MultiPoint")) return open() && (take(')') || (list([&] { return point(); }) && take(')')));
    if (keyword("GeometryCollection")) return open() && list([&] { return shape(depth + 1); }) && take(')');
    if (keyword("LineString")) return line();
    if (keyword("Polygon")) return polygon();
    if (keyword("Point")) return point();
    return false;
  }

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }

 private:
  bool keyword(std::string_view kw) {
    // pos_ never passes the end of the text, so the subtraction cannot wrap.
    if (text_.size() - pos_ < kw.size()) return false;
    for (std::size_t k = 0; k < kw.size(); ++k) {
      char c = text_[pos_ + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      char w = kw[k];
      if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
      if (c != w) return false;
    }
    pos_ += kw.size();
    return true;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool open() { return take('('); }
  // One or more items separated by commas; a trailing comma fails because an item must follow it.
  template <class F>
  bool list(F&& item) {
    if (!item()) return false;
    while (take(',')) {
      if (!item()) return false;
    }
    return true;
  }
  // Digits are required on both sides of a point and there is no exponent form, so `.5`, `1.` and
  // `1e5` do not pass as coordinates.
  bool num() {
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == start) return false;
    if (take('.')) {
      const std::size_t frac = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == frac) return false;
    }
    return true;
  }
  bool position() {
    if (!num()) return false;
    for (int k = 1; k < 4; ++k) {
      // A position has two to four numbers with exactly one space between them. Stopping after one
      // fails; a fifth is left unread and trips the caller, which expects a comma or a
      // parenthesis.
      if (!take(' ')) return k >= 2;
      if (!num()) return false;
    }
    return true;
  }
  bool point() { return open() && position() && take(')'); }
  bool line() {
    return open() && list([&] { return position(); }) && take(')');
  }
  bool polygon() {
    return open() && list([&] { return line(); }) && take(')');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint16_t max_depth_;
};

}  // namespace

Result<void> geo_syntax(std::string_view body, std::uint16_t max_depth) {
  Geo g(body, max_depth);
  // The order matters, as each step continues where the one before stopped. The end test refuses
  // text left over after a complete shape.
  if (!g.header() || !g.shape(0) || !g.at_end()) return refuse("invalid geo literal", g.pos());
  return {};
}

}  // namespace velid_webdata_odata_query::lit

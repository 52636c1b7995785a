// The arithmetic against a seeded corpus whose results Python's int, decimal,
// fractions and datetime computed (testdata/gen_arith_cases.py).
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <fstream>
#include <sstream>

#include "velid-webdata/residual/arith.h"

namespace velid_webdata_residual::arith {
namespace {

namespace ir = velid_webdata_ir;
using ir::expr::ArithOp;
using ir::int128::i128;
using ir::value::Value;

// Expects an optional minus followed by decimal digits; other characters are not detected, and an
// empty string gives 0.
i128 parse_i128(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  i128 v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return negative ? -v : v;
}

// Keeps empty pieces, so "a||b" gives three and an empty input gives one. The pieces are views
// into s, whose text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece, which has no separator after it, is pushed
  // too.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Narrows without a range check, so corpus fields read through it must fit int64.
std::int64_t num(std::string_view s) { return static_cast<std::int64_t>(parse_i128(s)); }

ir::value::Date ymd(std::string_view s) {
  const auto p = split(s, '-');
  // A leading minus would make an empty first part; the corpus has none.
  return *ir::value::Date::from_ymd(static_cast<std::int32_t>(num(p[0])), static_cast<std::uint32_t>(num(p[1])),
                                    static_cast<std::uint32_t>(num(p[2])));
}

// "y-m-dTh:mi:s.nanos@offset", in the offset's local time.
Value dto(std::string_view s) {
  const auto at = split(s, '@');
  const auto dt = split(at[0], 'T');
  const auto hms = split(dt[1], ':');
  // The part after the dot is a plain count of nanoseconds, not a decimal fraction: ".5" means 5
  // ns. show writes it the same way.
  const auto sec = split(hms[2], '.');
  const std::int64_t offset = num(at[1]);
  const std::int64_t local =
      static_cast<std::int64_t>(ymd(dt[0]).days) * 86400 + num(hms[0]) * 3600 + num(hms[1]) * 60 + num(sec[0]);
  // The stored seconds are UTC, so the offset is taken off the local time: 01:00:00 on 1970-01-01
  // at offset 3600 becomes second 0.
  return Value::date_time_offset(
      {local - offset, static_cast<std::uint32_t>(num(sec[1])), static_cast<std::int32_t>(offset)});
}

Value operand(std::string_view s) {
  // Only the first colon ends the tag; a "dto" body has colons of its own.
  const std::size_t colon = s.find(':');
  const std::string_view tag = s.substr(0, colon);
  const std::string_view body = s.substr(colon + 1);
  if (tag == "i") return Value::int64(num(body));
  if (tag == "m") return Value::decimal(ir::decimal::Decimal::from_str(body).value());
  // Doubles are given as the hexadecimal digits of their bit pattern, so no decimal conversion can
  // alter the operand: 3ff0000000000000 is 1.0.
  if (tag == "f") {
    std::uint64_t bits = 0;
    std::from_chars(body.data(), body.data() + body.size(), bits, 16);
    return Value::dbl(std::bit_cast<double>(bits));
  }
  if (tag == "ns") return Value::duration(*ir::value::Duration::from_nanos(parse_i128(body)));
  if (tag == "date") return Value::date(ymd(body));
  if (tag == "dto") return dto(body);
  ADD_FAILURE() << "unknown operand " << s;
  return Value::null();
}

std::string i128_text(i128 v) {
  // Negating through unsigned keeps the lowest i128 exact.
  std::string s = ir::int128::u128_to_string(v < 0 ? static_cast<ir::int128::u128>(0) - static_cast<ir::int128::u128>(v)
                                                   : static_cast<ir::int128::u128>(v));
  return v < 0 ? "-" + s : s;
}

// The result in the corpus's notation.
std::string show(const std::expected<Value, error::ExecError>& r) {
  if (!r) return "err:" + std::string(r.error().message());
  switch (r->kind()) {
    case Value::Kind::Int64: return "i:" + std::to_string(r->as_int64());
    case Value::Kind::Decimal: return "m:" + r->as_decimal().to_string();
    case Value::Kind::Duration: return "ns:" + i128_text(r->as<ir::value::Duration>().total_nanos());
    case Value::Kind::Date: {
      std::int32_t y = 0;
      std::uint32_t m = 0, d = 0;
      r->as<ir::value::Date>().ymd(y, m, d);
      return "date:" + std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
    }
    case Value::Kind::DateTimeOffset: {
      const auto& t = r->as<ir::value::DateTimeOffset>();
      std::int64_t local = t.utc_secs + t.offset;
      std::int64_t days = local / 86400;
      std::int64_t secs = local % 86400;
      // Floors the split for local times before 1970: -1 gives day 0 and second -1, corrected to
      // day -1 and second 86399, that is 23:59:59 on 1969-12-31.
      if (secs < 0) secs += 86400, --days;
      std::int32_t y = 0;
      std::uint32_t m = 0, d = 0;
      ir::value::Date{static_cast<std::int32_t>(days)}.ymd(y, m, d);
      return "dto:" + std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) + "T" +
             std::to_string(secs / 3600) + ":" + std::to_string(secs / 60 % 60) + ":" + std::to_string(secs % 60) +
             "." + std::to_string(t.nanos) + "@" + std::to_string(t.offset);
    }
    default: return ir::value::to_string(*r);
  }
}

// Finds the operator by its debug_name, so the corpus must use those spellings, and a new operator
// has to be added to this list before cases can name it.
ArithOp op_of(std::string_view s) {
  for (auto op : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div, ArithOp::DivBy, ArithOp::Mod}) {
    if (ir::expr::debug_name(op) == s) return op;
  }
  ADD_FAILURE() << "unknown operator " << s;
  return ArithOp::Add;
}

// Each line holds operator, left operand, right operand and expected result, separated by '|'.
// Under Div, "i:-7" and "i:2" must come back as "i:-3".
TEST(ArithOracle, AgreesWithPython) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/arith_cases.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int failures = 0;
  int cases = 0;
  while (std::getline(in, line)) {
    const auto f = split(line, '|');
    ASSERT_EQ(f.size(), 4U) << line;
    ++cases;
    const std::string got = show(arith(op_of(f[0]), operand(f[1]), operand(f[2])));
    if (got != f[3]) {
      ADD_FAILURE() << line << "\n  got " << got;
      // Mismatches do not end the test at once, so one run shows several; the 21st stops the loop
      // to keep the output readable.
      if (++failures > 20) break;
    }
  }
  // Without this an empty corpus would pass, as the loop would have compared nothing.
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace velid_webdata_residual::arith

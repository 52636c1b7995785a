// The built-in functions against Python's str, datetime and decimal on a
// seeded corpus (testdata/gen_func_cases.py writes it).
#include <gtest/gtest.h>

#include <compare>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/residual/funcs.h"

namespace velid_webdata_residual::funcs {
namespace {

using ir::expr::Func;
using ir::value::Value;

// Corpus strings are written as the hex of their bytes, so text holding spaces survives the
// whitespace-separated reads below, and "-" marks the empty string, which `>>` could not deliver
// as a field. "c3a9" yields the two bytes of "é".
std::string unhex(const std::string& h) {
  if (h == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

Value str(const std::string& h) { return Value::string(ir::shared_str::SharedStr(unhex(h))); }

// Flattens a result to the corpus's notation: strings as raw bytes, booleans as 1 or 0, the rest
// through to_string. An error becomes text too, so a failed call shows up as a mismatch instead of
// an access to a missing value.
std::string got_text(const std::expected<Value, error::ExecError>& v) {
  if (!v) return "error: " + v.error().to_string();
  if (v->kind() == Value::Kind::String) return std::string(v->as_string().view());
  if (v->kind() == Value::Kind::Boolean) return v->as_bool() ? "1" : "0";
  return ir::value::to_string(*v);
}

// The name must be one func_from_name knows, because the result is dereferenced without a check.
Func func_named(const std::string& name) { return *ir::expr::func_from_name(name); }

TEST(FuncsOracle, AgreesWithPython) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/func_cases.txt");
  ASSERT_TRUE(in) << "func_cases.txt";
  const collate::Coll cs;
  const Value now;
  std::string line;
  int lines = 0;
  int failures = 0;
  // Counts each mismatch but prints only the first 20. `line` is captured by reference, so the
  // message shows the corpus line being read at that moment.
  auto check = [&](const std::string& got, const std::string& want) {
    if (got == want) return;
    if (++failures <= 20) ADD_FAILURE() << line << "\n  got  " << got << "\n  want " << want;
  };
  while (std::getline(in, line)) {
    ++lines;
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "str") {
      std::string name, a, want;
      f >> name >> a >> want;
      const auto v = call(func_named(name), {str(a)}, nullptr, now);
      // The expected length is a plain number; the other results in this group are hex strings.
      check(got_text(v), name == "length" ? want : unhex(want));
    } else if (kind == "sub") {
      std::string a, want;
      std::int64_t start = 0, length = 0;
      f >> a >> start >> length >> want;
      std::vector<Value> args{str(a), Value::int64(start)};
      // A negative length in the corpus means the two-argument form, which reads to the end of the
      // text, and is never passed on as an argument.
      if (length >= 0) args.push_back(Value::int64(length));
      check(got_text(call(Func::Substring, args, nullptr, now)), unhex(want));
    } else if (kind == "search") {
      std::string name, a, b, want;
      f >> name >> a >> b >> want;
      check(got_text(call(func_named(name), {str(a), str(b)}, &cs, now)), want);
    } else if (kind == "dt") {
      std::int64_t utc = 0, offset = 0;
      f >> utc >> offset;
      const Value t = Value::date_time_offset({utc, 0, static_cast<std::int32_t>(offset)});
      // Expected values in file order: year, month, day, hour, minute, second, then the date's day
      // count, the time's second of day and the offset in minutes.
      std::int64_t w[9];
      for (auto& x : w) f >> x;
      const Func fs[] = {Func::Year, Func::Month, Func::Day, Func::Hour, Func::Minute, Func::Second};
      for (int k = 0; k < 6; ++k) check(got_text(call(fs[k], {t}, nullptr, now)), std::to_string(w[k]));
      const auto d = call(Func::Date, {t}, nullptr, now);
      check(d ? std::to_string(d->as<ir::value::Date>().days) : "error", std::to_string(w[6]));
      const auto tod = call(Func::Time, {t}, nullptr, now);
      check(tod ? std::to_string(tod->as<ir::value::TimeOfDay>().secs) : "error", std::to_string(w[7]));
      check(got_text(call(Func::TotalOffsetMinutes, {t}, nullptr, now)), std::to_string(w[8]));
    } else if (kind == "dec") {
      std::string x;
      f >> x;
      const Value v = Value::decimal(ir::decimal::Decimal::from_str(x).value());
      for (const Func fn : {Func::Ceiling, Func::Floor, Func::Round}) {
        std::string want;
        f >> want;
        const auto got = call(fn, {v}, nullptr, now);
        // A "-0" is parsed as "0", and the result must equal it by value while being a Decimal of
        // scale 0.
        const auto expect = ir::decimal::Decimal::from_str(want == "-0" ? "0" : want).value();
        const bool same = got && got->kind() == Value::Kind::Decimal && got->as_decimal().scale() == 0 &&
                          std::is_eq(ir::decimal::cmp_value(got->as_decimal(), expect));
        // Passing `want` on success keeps a mere difference in spelling, such as "-0" against "0",
        // from counting as a failure.
        check(same ? want : got_text(got), want);
      }
    } else if (kind == "dbl") {
      std::string x;
      f >> x;
      const Value v = Value::dbl(std::strtod(x.c_str(), nullptr));
      for (const Func fn : {Func::Ceiling, Func::Floor, Func::Round}) {
        std::string want;
        f >> want;
        const auto got = call(fn, {v}, nullptr, now);
        const double expect = std::strtod(want.c_str(), nullptr);
        // Doubles are compared with ==, so -0.0 matches 0.0, while an expected NaN would match
        // nothing.
        check(got && got->kind() == Value::Kind::Double && got->as_double() == expect ? want : got_text(got), want);
      }
    } else {
      ADD_FAILURE() << "unknown line " << line;
    }
  }
  // Without a lower bound, an empty or truncated corpus would pass with no failures.
  EXPECT_GT(lines, 4000);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velid_webdata_residual::funcs

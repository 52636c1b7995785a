// The laid-out predicate against the evaluator it stands in for: generated
// predicates (comparisons of every operator over integers, texts under both
// case modes, doubles and nulls, junctions, negations, failing operands) over
// rows that hold what their types allow and what they do not (a text in an
// integer column, a row narrower than its type) give the same truth or the
// same error, and the filters' fast path is taken.
#include "velid-webdata/residual/predicate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/text/testing/parse_into.h"

namespace velid_webdata_residual::predicate {
namespace {

namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

class Schema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef&) const override { return info; }
  ir::source::SourceInfo info;
};

Value i(std::int64_t v) { return Value::int64(v); }
Value s(const char* v) { return Value::string(ir::shared_str::SharedStr(v)); }

std::string show(const std::expected<cmp::Truth, error::ExecError>& t) {
  if (!t) return "error: " + t.error().to_string();
  switch (*t) {
    case cmp::Truth::True: return "true";
    case cmp::Truth::False: return "false";
    case cmp::Truth::Unknown: return "unknown";
  }
  return "?";
}

class PredicateTest : public ::testing::Test {
 protected:
  PredicateTest() {
    const auto int64 = Type::of(ScalarType::Kind::Int64);
    const auto text = Type::of(ScalarType::Kind::String);
    const auto cp = ir::collation::Collation::codepoint();
    schema.info = {{ColumnDecl::make("a", int64), ColumnDecl::make("b", int64),
                    ColumnDecl::with_collation(ColumnDecl::make("s", text), cp),
                    ColumnDecl::make("d", Type::of(ScalarType::Kind::Double)),
                    ColumnDecl::make("f", Type::of(ScalarType::Kind::Boolean))},
                   {"a"}};
  }

  // The predicate prepared under a Filter over a scan; none when it does not
  // prepare (a generated comparison the types refuse).
  std::optional<std::pair<ops::SharedProgram, ExprId>> prepare(const std::string& text) {
    ir::plan::Plan plan;
    auto e = velid_webdata_text::testing::parse_into(plan, text);
    if (!e) return std::nullopt;
    auto scan = plan.add(node::Scan{{"t", ir::source::BackendId{"mem"}}});
    auto root = plan.add(node::Filter{*scan, *e});
    auto p = program::prepare(std::move(plan), *root, schema, limits);
    if (!p) return std::nullopt;
    return std::pair{std::make_shared<const program::Program>(std::move(*p)), *e};
  }

  // Both outcomes for each row, "" when they agree.
  std::string differences(const std::string& text, const std::vector<std::vector<Value>>& rows, bool* laid_out) {
    auto prepared = prepare(text);
    if (!prepared) return "unprepared";
    const ops::SharedProgram program = prepared->first;
    const ExprId root = prepared->second;
    const Predicate fast(*program, root);
    *laid_out = fast.laid_out() > 0;
    std::string out;
    rt.block_on([&]() -> Task<void> {
      auto c = ctx::RunCtx::make(std::make_shared<store::Snapshot>(), {}, {}, limits, Value::null());
      if (!c) co_return;
      eval::Evaluator reference(program);
      eval::Evaluator fallback(program);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::string want = show(reference.truth(root, eval::RowCtx::of(rows[r]), *c));
        const std::string got = show(fast.test(rows[r], fallback, *c));
        if (want != got) {
          out += text;
          out += " row " + std::to_string(r) + ": evaluator " + want;
          out += ", laid out " + got + "\n";
        }
      }
      co_return;
    }());
    return out;
  }

  Runtime rt = Runtime::virtual_time();
  Schema schema;
  ir::exec::CostLimits limits;
};

TEST_F(PredicateTest, Table) {
  // The evaluator's junction rules, as the fast path must keep them.
  const std::vector<Value> row{i(4), i(0), s("Beta"), Value::dbl(2.5), Value::boolean(true)};
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"(and (eq (div $a $b) 1) (eq $a 5))", "false"},
      {"(and (eq (div $a $b) 1) (eq $a 4))", "error: evaluation error: division by zero"},
      {"(or (eq (div $a $b) 1) (eq $a 4))", "true"},
      {"(or (lt $a 5) (eq (div $a $b) 1))", "true"},
      {"(and (gt $a 1) (eq {codepoint} $s 'Beta'))", "true"},
      {"(and (gt $a 1) (eq {codepoint ascii-ci} $s 'beta'))", "true"},
      {"(and (gt $a 1) (eq {codepoint} $s 'beta'))", "false"},
      {"(or (gt $a 9) (lt $d 3))", "true"},
      {"(distinct $a 4)", "false"},
      {"(and $f (ne $a 4))", "false"},
  };
  for (const auto& one : cases) {
    const std::string text = one.first;
    const std::string want = one.second;
    auto prepared = prepare(text);
    ASSERT_TRUE(prepared) << text;
    const ops::SharedProgram program = prepared->first;
    const ExprId root = prepared->second;
    const Predicate fast(*program, root);
    EXPECT_GT(fast.laid_out(), 0U) << text;
    rt.block_on([&]() -> Task<void> {
      auto c = ctx::RunCtx::make(std::make_shared<store::Snapshot>(), {}, {}, limits, Value::null());
      EXPECT_TRUE(c);
      if (!c) co_return;
      eval::Evaluator ev(program);
      EXPECT_EQ(show(fast.test(row, ev, *c)), want) << text;
      co_return;
    }());
  }
}

// The columns whose texts a scan fetches ahead: those the laid-out text
// comparisons read, each once; not integers, constants or arithmetic.
TEST_F(PredicateTest, TextColumnsAreTheTextsTheComparisonsRead) {
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
      {"(and (gt $a 1) (eq {codepoint} $s 'Beta'))", {2}},
      {"(or (contains {codepoint} $s 'a') (lt {codepoint} 'b' $s))", {2}},
      {"(eq {codepoint} (tolower $s) 'alpha')", {2}},
      {"(and (lt $a $b) (gt (add $a 5) 100))", {}},
      {"(lt $d 3)", {}},
  };
  for (const auto& [text, want] : cases) {
    auto prepared = prepare(text);
    ASSERT_TRUE(prepared) << text;
    const Predicate fast(*prepared->first, prepared->second);
    EXPECT_EQ(fast.text_columns(), want) << text;
  }
}

TEST_F(PredicateTest, IntegerArithmeticOperandsAgreeWithTheEvaluator) {
  // Overflow, division by zero, nulls and cells of other kinds leave the
  // row to the evaluator, which reports what it reports.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<Value> cells = {i(kMax), i(kMin), i(-7), i(-1), i(0), i(10), i(25), Value::null(), s("x")};
  std::vector<std::vector<Value>> rows;
  for (const Value& a : cells) {
    for (const Value& b : cells) rows.push_back({a, b, s("a"), Value::dbl(1), Value::boolean(true)});
  }
  rows.push_back({i(1)});  // narrower than its type
  const char* const texts[] = {
      "(eq (mod $a 10) 0)",
      "(eq (mod $a $b) 1)",
      "(gt (add $a 1) 0)",
      "(lt (sub $b $a) 3)",
      "(ge (mul $a $b) 0)",
      "(eq (div $a $b) -1)",
      "(ne (add $a $b) $a)",
      "(and (eq (mod $a 5) 0) (gt $a 0))",
      "(le 3 (sub 2 $b))",
      "(or (eq (mul $a 2) 20) (isnull $b))",
      // Nested: every operation computed, then nulls, as the evaluator.
      "(gt (mul (add $a 5) 2) 100)",
      "(eq (mod (sub $a $b) (add $b 1)) 0)",
      "(lt (div (mul $a $a) (sub $b 10)) 3)",
      "(istrue (ge (add (add $a $b) (mul $b (sub $a 1))) 0))",
      // Null-safe, and against a double.
      "(notdistinct (add $a 1) $b)",
      "(distinct (mul $a 2) 20)",
      "(notdistinct (sub $a $b) (add $b $a))",
      "(lt (add $a 1) $d)",
      "(eq $d (mul $b 1))",
  };
  for (const char* text : texts) {
    bool fast = false;
    EXPECT_EQ(differences(text, rows, &fast), "") << text;
    EXPECT_TRUE(fast) << text;
  }
}

TEST_F(PredicateTest, DoublesAgainstDoublesAndIntegersAgreeWithTheEvaluator) {
  // Signed zeros, NaN, infinities and integers a double cannot hold exactly.
  constexpr std::int64_t kBig = (std::int64_t{1} << 53) + 1;
  const std::vector<Value> ds = {Value::dbl(-1.5),
                                 Value::dbl(0),
                                 Value::dbl(-0.0),
                                 Value::dbl(std::nan("")),
                                 Value::dbl(std::numeric_limits<double>::infinity()),
                                 Value::dbl(static_cast<double>(kBig)),
                                 Value::null()};
  const std::vector<Value> as = {i(0), i(-2), i(kBig), i(std::numeric_limits<std::int64_t>::min()), Value::null()};
  std::vector<std::vector<Value>> rows;
  for (const Value& d : ds) {
    for (const Value& a : as) rows.push_back({a, i(0), s("a"), d, Value::boolean(true)});
  }
  const char* const texts[] = {
      "(lt $d $a)", "(eq $a $d)", "(ge $d 0)", "(ne $d $a)", "(le $a $d)", "(gt $d -2)", "(or (lt $d $a) (eq $d 0))"};
  for (const char* text : texts) {
    bool fast = false;
    EXPECT_EQ(differences(text, rows, &fast), "") << text;
    EXPECT_TRUE(fast) << text;
  }
}

TEST_F(PredicateTest, LowerCasedTextsContainsAndIsTrueAgreeWithTheEvaluator) {
  // ASCII and other texts, upper and lower case, nulls, a cell of another
  // kind, and a row narrower than its type.
  // Of the others: one lowered to two code points (capital I with dot), a
  // final and a medial sigma, one lowered to ASCII (Kelvin sign), bytes that
  // are not UTF-8.
  const std::vector<Value> ss = {s("alpha"),
                                 s("ALPHA"),
                                 s("Alpha 7"),
                                 s("d'Artagnan"),
                                 s("\xC3\x84rger"),
                                 s("ZO\xC3\x8B"),
                                 s("\xC4\xB0x"),
                                 s("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
                                 s("\xCE\xA3\xCE\x91"),
                                 s("\xE2\x84\xAAilo"),
                                 s("AL\xFF"),
                                 s(""),
                                 Value::null(),
                                 i(3)};
  const std::vector<Value> as = {i(-1), i(0), i(7), Value::null()};
  std::vector<std::vector<Value>> rows;
  for (const Value& text : ss) {
    for (const Value& a : as) rows.push_back({a, i(0), text, Value::dbl(0), Value::boolean(true)});
  }
  rows.push_back({i(1)});
  const char* const leaves[] = {
      "(eq {codepoint} (tolower $s) 'alpha')",
      "(notdistinct {codepoint} (tolower $s) 'alpha')",
      "(distinct {codepoint} 'alpha 7' (tolower $s))",
      "(lt {codepoint} (tolower $s) 'b')",
      "(ge {codepoint} 'd' (tolower $s))",
      "(eq {codepoint} (tolower $s) '\xC3\xA4rger')",
      "(lt {codepoint} (tolower $s) 'i\xCC\x87')",
      "(eq {codepoint} (tolower $s) '\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82')",
      "(gt {codepoint} (tolower $s) '\xCF\x83')",
      "(eq {codepoint} (tolower $s) 'kilo')",
      "(le {codepoint} (tolower $s) 'al\xFF')",
      "(eq {codepoint ci} (tolower $s) 'alpha')",
      "(notdistinct {codepoint} $s 'alpha')",
      "(distinct $a 0)",
      "(contains {codepoint} $s 'a')",
      "(contains {codepoint} $s '')",
      "(contains {codepoint ascii-ci} $s 'A')",
      "(contains {codepoint ci} $s '\xC3\xA4')",
      "(istrue (gt $a 0))",
      "(istrue (contains {codepoint} $s 'r'))",
      "(istrue (lt {codepoint} (tolower $s) 'b'))",
  };
  std::vector<std::string> texts(std::begin(leaves), std::end(leaves));
  for (std::size_t x = 0; x < std::size(leaves); ++x) {
    const std::size_t y = (x * 7 + 3) % std::size(leaves);
    texts.push_back(std::string("(and ") + leaves[x] + " " + leaves[y] + ")");
    texts.push_back(std::string("(or ") + leaves[y] + " (not " + leaves[x] + "))");
  }
  for (const std::string& text : texts) {
    bool fast = false;
    EXPECT_EQ(differences(text, rows, &fast), "") << text;
    EXPECT_TRUE(fast) << text;
  }
}

TEST_F(PredicateTest, AgreesWithTheEvaluatorOnGeneratedPredicates) {
  std::mt19937 rng(84);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* const ops[] = {"eq", "ne", "lt", "le", "gt", "ge", "notdistinct", "distinct"};
  const char* const words[] = {"'a'", "'A'", "'b'", "'Beta'", "'beta'", "''", "'é'"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    if (depth > 0 && pick(3) != 0) {
      const int k = pick(3);
      if (k == 2) return "(not " + gen(depth - 1) + ")";
      std::string j = k == 0 ? "(and" : "(or";
      for (int n = 1 + pick(4); n > 0; --n) j += " " + gen(depth - 1);
      return j + ")";
    }
    const std::string op = ops[pick(8)];
    switch (pick(6)) {
      case 0: return "(" + op + " $a " + std::to_string(pick(7) - 2) + ")";
      case 1: return "(" + op + " $a $b)";
      case 2: return "(" + op + (pick(2) ? " {codepoint} $s " : " {codepoint ascii-ci} $s ") + words[pick(7)] + ")";
      case 3: return "(" + op + " $d " + std::to_string(pick(5) - 2) + ")";
      case 4: return "(" + op + " (div $a $b) 1)";
      default: return pick(2) ? "$f" : "(isnull $b)";
    }
  };
  // Values of every kind a column may hold, and some it may not.
  const std::vector<Value> as = {i(-1), i(0), i(2), Value::null(), s("x")};
  const std::vector<Value> ss = {s("a"), s("A"), s("Beta"), s("beta"), s(""), s("é"), Value::null(), i(1)};
  const std::vector<Value> ds = {Value::dbl(-1.5), Value::dbl(0), Value::dbl(std::nan("")), Value::null()};
  std::vector<std::vector<Value>> rows;
  rows.reserve(62);
  for (int r = 0; r < 60; ++r) {
    rows.push_back({as[static_cast<std::size_t>(pick(5))], as[static_cast<std::size_t>(pick(5))],
                    ss[static_cast<std::size_t>(pick(8))], ds[static_cast<std::size_t>(pick(4))],
                    pick(3) == 0 ? Value::null() : Value::boolean(pick(2) == 1)});
  }
  rows.push_back({i(1)});  // narrower than its type
  rows.push_back({});
  int prepared = 0;
  int laid_out = 0;
  std::string diffs;
  for (int n = 0; n < 400; ++n) {
    const std::string text = gen(3);
    bool fast = false;
    const std::string d = differences(text, rows, &fast);
    if (d == "unprepared") continue;
    ++prepared;
    laid_out += fast ? 1 : 0;
    // The first few differences are enough to read.
    if (std::count(diffs.begin(), diffs.end(), '\n') < 20) diffs += d;
  }
  EXPECT_EQ(diffs, "");
  // Most generated predicates prepare, and most of those take the fast path.
  EXPECT_GT(prepared, 200);
  EXPECT_GT(laid_out, prepared / 2);
}

}  // namespace
}  // namespace velid_webdata_residual::predicate

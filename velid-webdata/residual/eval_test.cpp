// The operators and the evaluator over prepared plans and a memory table:
// each case prepares a small plan, runs it in a virtual-time runtime and
// reads the rows or the error.
#include "velid-webdata/residual/eval.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/ops.h"
#include "velid-webdata/text/testing/parse_into.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_residual::eval {
namespace {

namespace node = ir::plan::node;
using ir::fragment::BackendError;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnDecl;
using ir::types::ElementType;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

// The catalog that program::prepare reads a plan's sources from. The lookup goes by source name
// alone and ignores the backend half of the reference; an unknown name gives nullopt.
class Schema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    const auto it = sources.find(s.name.str());
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, ir::source::SourceInfo> sources;
};

// Puts a name under the one backend id these tests use. Scans and the snapshot tables built in
// run() both go through here, so a scan and its table carry equal references.
ir::source::SourceRef ref(const char* name) { return {name, ir::source::BackendId{"mem"}}; }
Value i(std::int64_t v) { return Value::int64(v); }
Value s(const char* v) { return Value::string(ir::shared_str::SharedStr(v)); }
// The items must be int64 values or nulls. `.value()` unwraps the result and throws if the
// collection is refused, so a bad fixture fails at once.
Value ints(std::vector<Value> items) {
  return Value::collection(
      ir::value::CollectionValue::make(ScalarType::of(ScalarType::Kind::Int64), std::move(items)).value());
}

using Rows = std::vector<std::vector<Value>>;
// The rows of a run, or its error's text.
struct Outcome {
  // Absent when the run failed, at whatever stage; present but empty when it succeeded without
  // rows. show() tells the two apart by this, not by `error`.
  std::optional<Rows> rows;
  std::string error;
  // Rows charged to the run context, read as the run ends. It stays 0 when preparing the program
  // or making the context fails, since there is no context to ask.
  std::uint64_t held = 0;
  std::map<PlanId, std::uint64_t> counts;
};

// Rows are joined by "; " and the values in a row by a blank, so {{1, 2}, {3}} reads "1 2; 3". A
// successful run without rows reads as the empty string, which several cases expect.
std::string show(const Outcome& o) {
  if (!o.rows) return o.error;
  std::string out;
  for (const auto& r : *o.rows) {
    if (!out.empty()) out += "; ";
    for (std::size_t k = 0; k < r.size(); ++k) out += (k ? " " : "") + ir::value::to_string(r[k]);
  }
  return out;
}

// A producer that hands out what it was given, then nothing.
class Scripted final : public ir::fragment::RowStream {
 public:
  explicit Scripted(std::deque<std::expected<ir::fragment::StreamItem, BackendError>> items)
      : items_(std::move(items)) {}
  // The item is moved out before its slot is popped. Once the script is used up each further call
  // gives nullopt, so a script without a Trailer item plays a stream that breaks off early.
  std::optional<std::expected<ir::fragment::StreamItem, BackendError>> next() override {
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<std::expected<ir::fragment::StreamItem, BackendError>> items_;
};

// The fixture holds the inputs of a run as plain members: tables, limits, params, batches, streams
// and the plan. run() builds a fresh program, snapshot and context from them, so a test changes a
// member and runs again to see the effect. The plan only grows within a test, which keeps ids
// handed out earlier usable in later expressions.
class EvalTest : public ::testing::Test {
 protected:
  EvalTest() {
    const auto cp = ir::collation::Collation::codepoint();
    const auto int64 = Type::of(ScalarType::Kind::Int64);
    // Both tables share this shape, so each row a test stores needs four values in the order Id,
    // N, Name, Tags.
    info = {{ColumnDecl::required("Id", int64), ColumnDecl::make("N", int64),
             ColumnDecl::with_collation(ColumnDecl::make("Name", Type::of(ScalarType::Kind::String)), cp),
             ColumnDecl::make("Tags", Type::collection(ElementType::of(ScalarType::of(ScalarType::Kind::Int64))))},
            {"Id"}};
    schema.sources["t"] = info;
    schema.sources["one"] = info;
    tables["one"] = {{i(1), Value::null(), s("Ab"), ints({i(1), i(2)})}};
    // The rows are chosen for their edges: row 1 has an empty Tags, row 2 an N of 0 to divide by,
    // and row 3 null in both N and Tags. Many expected texts below depend on these values.
    tables["t"] = {{i(1), i(10), s("a"), ints({})},
                   {i(2), i(0), s("b"), ints({i(3)})},
                   {i(3), Value::null(), s("c"), Value::null()}};
  }

  // Parses the text into the shared plan. A parse error is recorded as a test failure and a
  // default id returned, so the test goes on. Text that names a sub-plan as plan#n needs that node
  // added first, because its number comes from add().
  ExprId expr(std::string_view text) {
    auto added = velid_webdata_text::testing::parse_into(plan, text);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added.value_or(ExprId{});
  }
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }
  PlanId scan(const char* name = "t") { return add(node::Scan{ref(name)}); }
  // The single output column makes show() print one value per row, and makes the node usable as a
  // scalar sub-plan or an `in` set.
  PlanId project(PlanId input, const char* text) { return add(node::Project{input, {{"v", expr(text)}}}); }
  PlanId filter(PlanId input, const char* text) { return add(node::Filter{input, expr(text)}); }
  PlanId input(std::uint32_t id) {
    return add(node::Input{ir::plan::InputId{id}, {ColumnDecl::make("v", Type::of(ScalarType::Kind::Int64))}});
  }

  // Prepares `root`, runs it to its end (or its first error) and reads the
  // run's held rows and recorded totals.
  Outcome run(PlanId root, std::size_t take = SIZE_MAX) {
    Outcome out;
    // Preparing anew on each call lets a test lower `limits` between two runs of the same root. A
    // refusal here lands in `error` just as a failure during the run does, so the expected text
    // has to tell them apart.
    auto p = program::prepare(plan, root, schema, limits);
    if (!p) {
      out.error = p.error().to_string();
      return out;
    }
    const ops::SharedProgram program = std::make_shared<const program::Program>(std::move(*p));
    store::Snapshot snap;
    for (const auto& [name, rows] : tables) {
      // with_table is called on the moved snapshot and its result assigned back, so the snapshot
      // is threaded through the loop and gains one table per pass.
      snap = std::move(snap).with_table(ref(name.c_str()), store::Table::make(info).with_rows(rows));
    }
    auto source = std::make_shared<const store::Snapshot>(std::move(snap));
    // The lambda is called in place and captures by reference. That holds because the closure and
    // the captured locals live until block_on returns, which is after the coroutine has ended.
    rt.block_on([&]() -> Task<void> {
      auto c = ctx::RunCtx::make(source, batches, params, limits, now);
      if (!c) {
        out.error = c.error().to_string();
        co_return;
      }
      // The scripted items are moved out of `streams`, so a second run over the same input must
      // fill its entry again first, as StreamedInputs does.
      for (auto& [id, items] : streams) c->add_stream(id, std::make_unique<Scripted>(std::move(items)));
      // Ends a failed run. Rows read before the error are dropped so that show() prints the error,
      // while the held rows and totals are still taken from the context.
      auto finish = [&](std::string e) {
        out.error = std::move(e);
        out.rows.reset();
        out.held = c->held();
        out.counts = c->counts();
      };
      auto op = ops::open(program, root, ops::CorrEnv{}, *c);
      if (!op) {
        finish(op.error().to_string());
        co_return;
      }
      // Set once the operator has opened, so that a plan yielding nothing ends with an empty list
      // and not with an absent one.
      out.rows.emplace();
      while (out.rows->size() < take) {
        // Two layers: a false `t` is an error, and an empty optional inside a good `t` is the end
        // of the rows.
        auto t = (*op)->next(*c);
        if (!t) {
          finish(t.error().to_string());
          co_return;
        }
        if (!*t) break;
        out.rows->push_back(std::move((*t)->values));
      }
      // The sizes are equal just when the loop stopped at `take` without seeing the end; a break
      // at the end leaves fewer rows. The operator is then asked to complete its exact totals,
      // which must happen before the counts are read below.
      if (out.rows->size() == take) {
        if (auto f = (*op)->finish_count(*c); !f) {
          finish(f.error().to_string());
          co_return;
        }
      }
      out.held = c->held();
      out.counts = c->counts();
    }());
    return out;
  }
  // The value of an expression over the one row of "one", or the error.
  std::string value(const std::string& text) { return show(run(project(scan("one"), text.c_str()))); }
  // The same over the row of "t" with that Id.
  std::string value_at(std::int64_t id, const std::string& text) {
    // The filter sits below the projection, so the expression is evaluated for the chosen row and
    // an error it would raise on another row stays out of the result.
    return show(run(project(filter(scan("t"), ("(eq $Id " + std::to_string(id) + ")").c_str()), text.c_str())));
  }
  // Adds a new projection over "t" and returns its number, ready to follow "plan#" in expression
  // text. Two calls with the same text make two separate sub-plans.
  std::string sub(const std::string& text) { return std::to_string(project(scan("t"), text.c_str()).value); }

  Runtime rt = Runtime::virtual_time();
  Schema schema;
  ir::source::SourceInfo info;
  std::map<std::string, Rows> tables;
  std::vector<ir::fragment::InputBatch> batches;
  std::map<ir::plan::InputId, std::deque<std::expected<ir::fragment::StreamItem, BackendError>>> streams;
  std::map<ir::id::ParamId, Value> params;
  // Goes both into prepare and into the run context, so one assignment governs the checks made in
  // either place.
  ir::exec::CostLimits limits;
  // Null unless a test sets it; a case that reads (now) has to assign it before the run.
  Value now = Value::null();
  ir::plan::Plan plan;
};

// The exact text of the deferred error, prefix included, as to_string() gives it.
constexpr const char* kDivZero = "evaluation error: division by zero";
// Row "one": Id 1, N null, Name 'Ab', Tags [1, 2].
constexpr const char* kZero = "(eq (div $Id 0) 1)";
// With Id 1 this is 1 + 9223372036854775807, one past the int64 range, so the addition fails. It
// supplies a second evaluation error whose text differs from the division's.
constexpr const char* kBig = "(eq (add $Id 9223372036854775807) 1)";

// Covers how errors, null and deciding operands rank. A false decides `and` and a true decides
// `or`, even beside a failing operand or a null. Without a deciding operand the error surfaces,
// and the empty forms give the neutral value: true for `and`, false for `or`.
TEST_F(EvalTest, Junctions) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("(and ") + kZero + " false)", "false"},
      {std::string("(and false ") + kZero + ")", "false"},
      {std::string("(and ") + kZero + " true)", kDivZero},
      // Two deferred errors: the text that sorts first, in either order.
      {std::string("(and ") + kZero + " " + kBig + ")", kDivZero},
      {std::string("(and ") + kBig + " " + kZero + ")", kDivZero},
      {std::string("(or ") + kBig + " " + kZero + ")", kDivZero},
      {std::string("(or ") + kZero + " true)", "true"},
      {"(or (eq $N 1) false)", "null"},
      {"(and (eq $N 1) true)", "null"},
      {"(and (eq $N 1) false)", "false"},
      {"(or)", "false"},
      {"(and)", "true"},
      {"(not (eq $N 1))", "null"},
      {"(isnull $N)", "true"},
      {"(istrue (eq $N 1))", "false"},
      {"(case (when (eq $N 1) 1) (when (eq $Id 1) 2))", "2"},
      {"(case (when false 1))", "null"},
      {"(add $N 1)", "null"},
      {"(neg $N)", "null"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(value(text), want) << text;
  // An error that is never deferred is returned even when a later operand decides.
  limits.max_in_set = 1;
  // Tags holds 2 elements against a limit of 1. The closing `false` would settle the `and` for a
  // deferred error, yet the limit error still comes out.
  EXPECT_EQ(value("(and (in $Id (collection $Tags)) false)"),
            "query too expensive: an `in` set has more than 1 elements; filter it in the backend or raise "
            "`limits.max_in_set`");
}

// An empty set answers false whatever the needle is, even null or failing. Otherwise a null needle
// gives null, and a null element turns a miss into null but leaves a match true: 1 in (null, 1) is
// true, 1 in (2, null) is null.
TEST_F(EvalTest, In) {
  const std::pair<std::string, std::string> cases[] = {
      {"(in $N (list 1 2))", "null"},
      {"(in $N (list))", "false"},
      {"(in $Id (list 2 null))", "null"},
      {"(in $Id (list null 1))", "true"},
      {"(in $Id (list 2 3))", "false"},
      {"(in $Id (collection $Tags))", "true"},
      {"(in $Id (collection [int64: 5 null]))", "null"},
      // A needle that fails decides nothing unless the set decides alone.
      {"(in (div $Id 0) (list))", "false"},
      {"(in (div $Id 0) (collection [int64:]))", "false"},
      {"(in (div $Id 0) (list 1))", kDivZero},
      // Element errors wait for a deciding element.
      {"(in $Id (list (div $Id 0) 1))", "true"},
      {"(in $Id (list (div $Id 0) 2))", kDivZero},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(value(text), want) << text;
  // Row 3 of "t" has no Tags.
  EXPECT_EQ(value_at(3, "(in (div $Id 0) (collection $Tags))"), "null");
  // A null set differs from an empty one: it gives null, both for this plain needle and for the
  // failing needle above.
  EXPECT_EQ(value_at(3, "(in 1 (collection $Tags))"), "null");
  // The sub-plan yields three rows, so the set does not decide alone and the needle's error comes
  // out. The next case filters all rows away and gets false, like the empty list.
  EXPECT_EQ(value_at(1, "(in (div $Id 0) plan#" + sub("$Id") + ")"), kDivZero);
  EXPECT_EQ(
      value_at(1, "(in (div $Id 0) plan#" + std::to_string(project(filter(scan("t"), "false"), "$Id").value) + ")"),
      "false");
}

TEST_F(EvalTest, InSetLimit) {
  limits.max_in_set = 2;
  // Tags has 2 elements and the limit is 2, so the bound is inclusive.
  EXPECT_EQ(value("(in $Id (collection $Tags))"), "true");  // exactly the limit
  // One text serves both the literal set of three and the sub-plan of three rows, so the two ways
  // of counting must report the limit alike.
  const std::string over =
      "query too expensive: an `in` set has more than 2 elements; filter it in the backend or raise "
      "`limits.max_in_set`";
  // Fails before any comparison, though the first element matches.
  EXPECT_EQ(value("(in $Id (collection [int64: 1 2 3]))"), over);
  // A sub-plan set fails when the third row arrives, not before.
  EXPECT_EQ(value("(in 5 plan#" + sub("$Id") + ")"), over);
  // A match among the first two rows ends the scan before the third arrives.
  EXPECT_EQ(value("(in 2 plan#" + sub("$Id") + ")"), "true");
}

// Over an empty collection `any` is false and `all` is true. A null element leaves the answer null
// unless another element decides. `count` adds up the true elements, so 1, 2, 1, null gives 2; no
// element can decide it early, hence its error on 0 comes out where `any` goes on to find true.
TEST_F(EvalTest, Lambdas) {
  const std::pair<std::string, std::string> cases[] = {
      {"(any [int64:] x (eq %x 1))", "false"},
      {"(all [int64:] x (eq %x 1))", "true"},
      {"(any [int64: null 2] x (eq %x 1))", "null"},
      {"(any [int64: null 1] x (eq %x 1))", "true"},
      {"(all [int64: null 1] x (eq %x 1))", "null"},
      {"(all [int64: 2 null] x (eq %x 1))", "false"},
      {"(count [int64: 1 2 1 null] x (eq %x 1))", "2"},
      {"(any $Tags)", "true"},
      {"(count $Tags)", "2"},
      // An error on the first element, true on the second.
      {"(any [int64: 0 1] x (eq (div 1 %x) 1))", "true"},
      {"(count [int64: 0 1] x (eq (div 1 %x) 1))", kDivZero},
      {"(any [int64: 1 2] x (any [int64: 3] y (eq (add %x %y) 5)))", "true"},
  };
  // The nested case needs both variables visible in the inner body: x = 2 and y = 3 give the 5 it
  // looks for, while x = 1 gives 4.
  for (const auto& [text, want] : cases) EXPECT_EQ(value(text), want) << text;
  // Row 3 has null Tags, which gives null and not the false of an empty collection.
  EXPECT_EQ(value_at(3, "(any $Tags x (eq %x 1))"), "null");
}

// A value the target cannot hold casts to null without an error: 300 exceeds a byte's 255, and
// 'Ab' is no integer. In a collection the rule applies per element, so 1 survives beside the null
// that replaces 300. A null passes `isof`.
TEST_F(EvalTest, CastsAndTypeTests) {
  const std::pair<std::string, std::string> cases[] = {
      {"(cast byte 300)", "null"},   {"(cast byte 255)", "255"},
      {"(cast sbyte -128)", "-128"}, {"(cast collection<byte> [int64: 1 300])", "[int64: 1 null]"},
      {"(isof int64 $N)", "true"},   {"(cast int64 $Name)", "null"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(value(text), want) << text;
}

// A null argument makes the result null. For a regex this comes before the pattern is compiled: a
// null subject with the malformed '^(' gives null and not an error. The other regex cases cover
// letter case, where '^a' meets 'Ab' under ci but not under cs, and a pattern built by an
// expression.
TEST_F(EvalTest, CallsAndMatches) {
  const std::pair<std::string, std::string> cases[] = {
      {"(concat $Name (cast string $N))", "null"},
      {"(length $Name)", "2"},
      {"(toupper $Name)", "'AB'"},
      {"(like {codepoint} $Name 'A%')", "true"},
      {"(regex pcre ci $Name '^a')", "true"},
      {"(regex pcre cs $Name (concat '^' 'a'))", "false"},
      {"(regex pcre cs (cast string $N) '^(')", "null"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(value(text), want) << text;
  // A malformed literal pattern fails when a row reaches it, not before.
  EXPECT_EQ(value("(regex pcre cs $Name '(a')"),
            "evaluation error: regex pattern does not compile as Pcre: unbalanced `(`");
  // With no rows left the same expression is never evaluated, so the run succeeds and prints
  // nothing, although the pattern is still malformed.
  tables["one"].clear();
  EXPECT_EQ(value("(regex pcre cs $Name '(a')"), "");
}

// (now) is an input of the run and not a clock reading, so two uses in one expression are equal
// and the value printed is the one passed in.
TEST_F(EvalTest, NowIsTheRunsTime) {
  now = Value::date_time_offset(ir::value::DateTimeOffset{1700000000, 5, 3600});
  EXPECT_EQ(value("(eq (now) (now))"), "true");
  EXPECT_EQ(value("(now)"), ir::value::to_string(now));
}

TEST_F(EvalTest, SubQueries) {
  const std::string none = std::to_string(project(filter(scan("t"), "false"), "$Id").value);
  // A scalar sub-plan without rows is null; the case after it shows that more than one row is an
  // error and not a choice of the first.
  EXPECT_EQ(value("(subquery plan#" + none + ")"), "null");
  const std::string all = sub("$Id");
  EXPECT_EQ(value("(subquery plan#" + all + ")"),
            "evaluation error: scalar sub-plan plan#" + all + " returned more than one row");
  EXPECT_EQ(value("(exists plan#" + std::to_string(filter(scan("t"), "false").value) + ")"), "false");
  EXPECT_EQ(value("(exists plan#" + std::to_string(scan("t").value) + ")"), "true");
  // Id 2 picks exactly one row of "t", so the scalar sub-query over it has one value to return,
  // its Name 'b'.
  const PlanId one_of = filter(scan("t"), "(eq $Id 2)");
  EXPECT_EQ(value("(subquery plan#" + std::to_string(project(one_of, "$Name").value) + ")"), "'b'");
  // An uncorrelated sub-plan is read whole, once per run, before its first
  // use: a failing later row fails `exists` too.
  EXPECT_EQ(value("(exists plan#" + sub("(div 10 $N)") + ")"), kDivZero);
}

TEST_F(EvalTest, UncorrelatedSubPlanRunsOncePerRun) {
  const PlanId sub = project(scan("t"), "$Id");
  const PlanId root = filter(scan("t"), ("(in $Id plan#" + std::to_string(sub.value) + ")").c_str());
  const Outcome o = run(root);
  EXPECT_EQ(show(o), "1 10 'a' [int64:]; 2 0 'b' [int64: 3]; 3 null 'c' null");
  // The sub-plan's three rows are the whole charge. Charging them again for each of the three
  // outer rows would give 9.
  EXPECT_EQ(o.held, 3U);  // charged once, not once per outer row
  // One below the 3 rows the sub-plan has to hold. The same root then fails, and the error names
  // the sub-plan, not the filter that uses it.
  limits.residual_rows = 2;
  const Outcome over = run(root);
  EXPECT_NE(over.error.find("rows of uncorrelated sub-plan plan#" + std::to_string(sub.value)), std::string::npos)
      << over.error;
}

TEST_F(EvalTest, CorrelatedSubPlans) {
  // Each row of "t" with an N equal to some row's Id of "t".
  const PlanId inner = filter(scan("t"), "true");
  // In "(on N Id)" the first name is the outer row's field and the second the inner row's, so an
  // outer row is kept when some row of "t" has an Id equal to its N.
  const PlanId root =
      project(filter(scan("t"), ("(exists plan#" + std::to_string(inner.value) + " (on N Id))").c_str()), "$Id");
  // Added after the plan was built but before run() takes its snapshot, so both the outer and the
  // inner scan see it. The outer N values are now 10, 0, null and 2 against the Ids 1 to 4.
  tables["t"].push_back({i(4), i(2), s("d"), Value::null()});
  // Only row 4 (N 2) matches; the null N of row 3 matches nothing.
  EXPECT_EQ(show(run(root)), "4");
  const PlanId named = project(filter(scan("t"), "true"), "$Name");
  const PlanId count = project(scan("t"), ("(subquery plan#" + std::to_string(named.value) + " (on N Id))").c_str());
  // Rows 1 to 3 find no inner row, so their scalar sub-query is null. Row 4 finds the row with Id
  // 2, whose Name is 'b'.
  EXPECT_EQ(show(run(count)), "null; null; null; 'b'");
}

TEST_F(EvalTest, ParametersAndRefusals) {
  EXPECT_EQ(value("(param 3 int64)"), "param#3 has no value bound");
  // Just the leading 12 characters, "unsupported:", are compared; the wording after them is left
  // free.
  EXPECT_EQ(value("(db round $Id 2)").substr(0, 12), "unsupported:");
}

TEST_F(EvalTest, FilterTruth) {
  // N is 10, 0 and null: true, false and unknown. A filter keeps a row on true alone, so the
  // unknown one is dropped like the false one.
  EXPECT_EQ(show(run(project(filter(scan("t"), "(gt $N 1)"), "$Id"))), "1");
  // A bare int64 field is no predicate: the plan is refused as invalid, and 10 or 0 is not read as
  // true or false.
  EXPECT_EQ(show(run(filter(scan("t"), "$N"))).substr(0, 16), "invalid plan: pl");
}

// Calls the Evaluator directly, without operators, to reach row contexts that a scan does not
// produce: no row, a pair with an absent half, and a row with too few values.
TEST_F(EvalTest, RowContexts) {
  const PlanId root = add(node::Project{scan("one"), {{"a", expr("$Id")}, {"b", expr("$it")}}});
  auto p = program::prepare(plan, root, schema, limits);
  ASSERT_TRUE(p) << p.error().to_string();
  // The expression ids are taken from the plan but evaluated against the prepared program, so the
  // case relies on both using the same numbering.
  const auto& items = plan.node(root).get<node::Project>()->items;
  const ExprId id = items[0].expr;
  const ExprId whole = items[1].expr;
  const ops::SharedProgram program = std::make_shared<const program::Program>(std::move(*p));
  rt.block_on([&]() -> Task<void> {
    auto c = ctx::RunCtx::make(std::make_shared<store::Snapshot>(), {}, {}, limits, now);
    // EXPECT and not ASSERT inside this lambda: a failed ASSERT does a plain `return`, which a
    // coroutine may not contain.
    EXPECT_TRUE(c);
    // The evaluator keeps a reference to this shared pointer, not a copy, so `program` must
    // outlive it; a temporary passed here would leave it dangling.
    Evaluator ev(program);
    // Shorter than the four columns of "one", which does no harm as `$Id` reads position 0 alone.
    const std::vector<Value> row{i(7)};
    auto t = ev.truth(id, RowCtx::of(row), *c);
    EXPECT_FALSE(t);
    if (!t) EXPECT_EQ(t.error().to_string(), "evaluation error: expected a boolean, found int64");
    // Without a row a named field is an error, while `$it` as a whole is null, as the check after
    // this one shows.
    auto none = ev.eval(id, RowCtx::none(), *c);
    EXPECT_FALSE(none);
    if (!none) EXPECT_EQ(none.error().message(), "a row field in a constant expression");
    EXPECT_TRUE(ev.eval(whole, RowCtx::none(), *c)->is_null());
    // `$it` over a pair whose right half is missing: (left row, null).
    auto pair = ev.eval(whole, RowCtx::pair(&row, nullptr), *c);
    EXPECT_EQ(ir::value::to_string(*pair), ir::value::to_string(Value::row({Value::row({i(7)}), Value::null()})));
    // Position 0 does not exist here. The evaluator reports that as an error and does not read
    // past the end.
    const std::vector<Value> empty;
    auto narrow = ev.eval(id, RowCtx::of(empty), *c);
    EXPECT_FALSE(narrow);
    if (!narrow) EXPECT_EQ(narrow.error().message(), "row is narrower than its type");
    // This co_return is what makes the lambda a coroutine, since its body contains no other co_
    // keyword; without it no Task would be returned.
    co_return;
  }());
}

TEST(EvalPieces, DescendAndAbsorb) {
  // Position 1 of the outer row, then position 0 of what is found there.
  const std::size_t path[] = {1, 0};
  const Value nested = Value::row({i(1), Value::null()});
  EXPECT_TRUE(descend(nested, path, 2)->is_null());  // a null nested row ends the walk
  // Position 1 now holds a string, so the second step has nothing to index and fails, unlike the
  // null before it.
  const Value through = Value::row({i(1), s("x")});
  EXPECT_EQ(descend(through, path, 2).error().message(), "path steps into a string value");
  const std::size_t far[] = {5};
  EXPECT_EQ(descend(through, far, 1).error().message(), "nested row is narrower than its type");

  // The slot starts empty and takes "b"; "a" sorts before it and replaces it; "ab" sorts after "a"
  // and is dropped. Each call returns nothing because the error was deferred. The unsupported
  // error further down is handed back at once.
  std::optional<error::ExecError> slot;
  EXPECT_FALSE(absorb(slot, error::ExecError::eval("b")));
  EXPECT_FALSE(absorb(slot, error::ExecError::eval("a")));
  EXPECT_FALSE(absorb(slot, error::ExecError::eval("ab")));
  EXPECT_EQ(slot->message(), "a");
  EXPECT_TRUE(absorb(slot, error::ExecError::unsupported("x")));
  EXPECT_TRUE(check_in_size(5, 5));
  EXPECT_FALSE(check_in_size(6, 5));
}

using OpsTest = EvalTest;

// The inputs are read in list order and duplicates stay: 1, 2 from the first, then 1, then 1
// again.
TEST_F(OpsTest, UnionsConcatenateInOrder) {
  const PlanId a = project(filter(scan("t"), "(le $Id 2)"), "$Id");
  const PlanId b = project(scan("one"), "$Id");
  const PlanId c = project(filter(scan("t"), "(le $Id 1)"), "$Id");
  EXPECT_EQ(show(run(add(node::Union{{a, b, c}}))), "1; 2; 1; 1");
  const PlanId e1 = filter(scan("t"), "false");
  const PlanId e2 = filter(scan("t"), "false");
  EXPECT_EQ(show(run(add(node::Union{{e1, e2}}))), "");
}

TEST_F(OpsTest, CountsRecordOnlyExactTotals) {
  const PlanId exact = add(node::Count{scan("t"), ir::plan::CountMode::Exact});
  Outcome o = run(exact);
  EXPECT_EQ(o.rows->size(), 3U);
  EXPECT_EQ(o.counts.at(exact), 3U);
  const PlanId none = add(node::Count{scan("t"), ir::plan::CountMode::None});
  o = run(none);
  EXPECT_EQ(o.rows->size(), 3U);
  // Mode None lets the rows through as Exact does but leaves no entry at all, not an entry of 0.
  EXPECT_TRUE(o.counts.empty());
  // A consumer that stops after one row still completes the total.
  const PlanId under = project(add(node::Count{filter(scan("t"), "(ge $Id 2)"), ir::plan::CountMode::Exact}), "$Id");
  o = run(under, 1);
  EXPECT_EQ(show(o), "2");
  // The Count node was added just before the projection above it, so its id is one less. The total
  // is 2, for Ids 2 and 3, although one row was read.
  EXPECT_EQ(o.counts.at(PlanId{under.value - 1}), 2U);
  // Counts inside a union's later inputs are completed too.
  const PlanId first = add(node::Count{scan("one"), ir::plan::CountMode::Exact});
  const PlanId second = add(node::Count{scan("t"), ir::plan::CountMode::Exact});
  // The single row read comes from the first input, so the second has given none when the run
  // stops, yet its total of 3 must still be recorded.
  o = run(add(node::Union{{first, second}}), 1);
  EXPECT_EQ(o.counts.at(first), 1U);
  EXPECT_EQ(o.counts.at(second), 3U);
}

TEST_F(OpsTest, StreamedInputs) {
  ir::fragment::Trailer trailer;
  // The trailer closes the stream properly; the case below leaves it out and gets an error in
  // place of the row it had already delivered.
  streams[ir::plan::InputId{0}] = {ir::fragment::Row{i(5)}, ir::fragment::Row{i(6)}, trailer};
  const PlanId in = input(0);
  EXPECT_EQ(show(run(filter(in, "(gt $v 5)"))), "6");
  // A stream that ends without a trailer fails.
  streams[ir::plan::InputId{0}] = {ir::fragment::Row{i(5)}};
  EXPECT_NE(show(run(in)).find("the row stream of input#0 ended without a trailer"), std::string::npos);
}

TEST_F(OpsTest, AStreamedInputOpensOnce) {
  const PlanId in = input(0);
  auto p = program::prepare(plan, in, schema, limits);
  ASSERT_TRUE(p) << p.error().to_string();
  const ops::SharedProgram program = std::make_shared<const program::Program>(std::move(*p));
  rt.block_on([&]() -> Task<void> {
    auto c = ctx::RunCtx::make(std::make_shared<store::Snapshot>(), {}, {}, limits, now);
    c->add_stream(ir::plan::InputId{0},
                  std::make_unique<Scripted>(std::deque<std::expected<ir::fragment::StreamItem, BackendError>>{}));
    // An empty list of positions is enough here: the mere presence of a correlation for the input
    // makes opening it fail.
    const auto where = std::make_shared<const std::vector<std::size_t>>();
    // Under a correlation, and then a second time: both refused.
    auto correlated = ops::open(program, in, ops::CorrEnv{}.with(in, where), *c);
    EXPECT_FALSE(correlated);
    const std::string want =
        "internal error at plan#" + std::to_string(in.value) + ": streamed input#0 opened twice or under a correlation";
    if (!correlated) EXPECT_EQ(correlated.error().to_string(), want);
    // No correlation this time, and the first attempt returned no operator, yet the input is
    // refused again. One attempt to open it uses it up.
    auto again = ops::open(program, in, ops::CorrEnv{}, *c);
    EXPECT_FALSE(again);
    if (!again) EXPECT_EQ(again.error().to_string(), want);
    co_return;
  }());
}

TEST_F(OpsTest, BoundInputsKeepTheirCounts) {
  ir::fragment::InputBatch b;
  // The batch is matched to the plan's input by this id, so it must equal the number given to
  // input() below.
  b.input = ir::plan::InputId{2};
  b.rows = {{i(1)}, {i(2)}};
  batches.push_back(b);
  EXPECT_EQ(show(run(project(input(2), "(mul $v 10)"))), "10; 20");
}

TEST_F(OpsTest, RowsOpFollowsItsIndexList) {
  auto rows = std::make_shared<const store::TableRows>(store::Rows{{i(0)}, {i(1)}, {i(2)}});
  // Positions may repeat and need not ascend. The 9 lies past the three stored rows and ends the
  // output, so the valid 1 behind it is never reached.
  auto items = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{2, 0, 2, 9, 1});
  ops::OpPtr op = ops::rows_op(rows, items);
  std::string got;
  rt.block_on([&]() -> Task<void> {
    auto c = ctx::RunCtx::make(std::make_shared<store::Snapshot>(), {}, {}, limits, now);
    while (true) {
      auto t = op->next(*c);
      if (!t || !*t) break;
      got += ir::value::to_string((*t)->values[0]) + " ";
    }
    co_return;
  }());
  EXPECT_EQ(got, "2 0 2 ");  // an index past the stored rows ends it
}

TEST_F(OpsTest, RefusedAndNotYetRunNodes) {
  const PlanId values = add(node::Values{{ColumnDecl::make("v", Type::of(ScalarType::Kind::Int64))}, {{expr("1")}}});
  EXPECT_EQ(show(run(values)), ir::value::to_string(i(1)));
  // An Insert is accepted as a node of the plan, but reading it as a source of rows fails with an
  // error that names the node.
  const PlanId ins = add(node::Insert{ref("t"), scan("one"), {}, ir::plan::Returning::Nothing});
  EXPECT_EQ(show(run(ins)), "internal error at plan#" + std::to_string(ins.value) + ": Insert cannot be read as rows");
  // Another backend's own query and an action have no meaning here: refused
  // when the operator is opened, before any row is read.
  const std::vector<ColumnDecl> v{ColumnDecl::make("v", Type::of(ScalarType::Kind::Int64))};
  struct Case {
    ir::plan::PlanNode node;
    std::string error;
  };
  const Case cases[] = {
      {node::Native{{"top_sources", ir::source::BackendId{"sql"}}, {}, v},
       "unsupported: native source top_sources@sql: the residual executor cannot run a backend's native query"},
      {node::Invoke{{"Reset", std::nullopt}, {}, v, std::nullopt},
       "unsupported: Invoke of `Reset`: the residual executor has no action registry"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(run(add(c.node))), c.error) << c.error;
}

// Small pieces tested without a run: the correlation list, moving counts up from nested metadata,
// and fitting a value to a declared type.
TEST(OpsPieces, CorrEnvAndLiftAndCoerce) {
  auto l1 = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{1});
  auto l2 = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{2});
  ops::CorrEnv env = ops::CorrEnv{}.with(PlanId{1}, l1).with(PlanId{2}, l1).with(PlanId{1}, l2);
  // Setting plan 1 a second time replaces its entry and moves it to the back, so two pairs remain,
  // with plan 2 first.
  ASSERT_EQ(env.pairs().size(), 2U);
  EXPECT_EQ(env.pairs()[0].first, PlanId{2});
  EXPECT_EQ(*env.find(PlanId{1}), l2);

  std::vector<ctx::ExpandEntry> target;
  auto meta = std::make_unique<ops::Meta>();
  meta->counts.push_back({{4}, ir::plan::ExpandId{1}, 9});
  ops::lift_counts(target, std::move(meta), 7);
  ASSERT_EQ(target.size(), 1U);
  // Lifting puts the given position in front of the path already there: 7 before {4} gives {7, 4}.
  // Null metadata, passed next, adds nothing.
  EXPECT_EQ(target[0].rest, (std::vector<std::uint64_t>{7, 4}));
  ops::lift_counts(target, nullptr, 7);
  EXPECT_EQ(target.size(), 1U);

  const auto dec = ops::coerce(i(3), Type::of(ScalarType::decimal()));
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->kind(), Value::Kind::Decimal);
  // A string headed for a decimal column passes through unchanged, whereas an integer is
  // converted.
  EXPECT_EQ(ops::coerce(s("x"), Type::of(ScalarType::decimal()))->kind(), Value::Kind::String);
  // decimal<2,0> holds at most two digits and 1000 has four, so the value is refused and not cut
  // down.
  const auto big = ops::coerce(i(1000), Type::of(ScalarType::decimal(2, 0)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "1000 does not fit decimal<2,0>");
}

ir::plan::SortKey key(ExprId e, ir::plan::Direction d = ir::plan::Direction::Asc,
                      ir::plan::NullsOrder n = ir::plan::NullsOrder::First) {
  return {e, d, n, std::nullopt};
}

TEST_F(OpsTest, SortsAreStableAndPlaceNullsByTheirOrder) {
  // N reads 2, null, 1, 2, null for Ids 1 to 5, which gives one tie among the values (1 and 4) and
  // one among the nulls (2 and 5).
  tables["t"] = {{i(1), i(2), s("a"), Value::null()},
                 {i(2), Value::null(), s("b"), Value::null()},
                 {i(3), i(1), s("c"), Value::null()},
                 {i(4), i(2), s("d"), Value::null()},
                 {i(5), Value::null(), s("e"), Value::null()}};
  using D = ir::plan::Direction;
  using N = ir::plan::NullsOrder;
  auto order = [&](D d, N n) { return show(run(project(add(node::Sort{scan("t"), {key(expr("$N"), d, n)}}), "$Id"))); };
  EXPECT_EQ(order(D::Asc, N::First), "2; 5; 3; 1; 4");
  // Descending reverses the values but neither the ties nor the nulls: 1 still precedes 4, and
  // First still puts 2 and 5 in front.
  EXPECT_EQ(order(D::Desc, N::First), "2; 5; 1; 4; 3");
  EXPECT_EQ(order(D::Asc, N::Last), "3; 1; 4; 2; 5");
  EXPECT_EQ(order(D::Desc, N::Last), "1; 4; 3; 2; 5");
  // Sorting has to hold all five rows, one more than the budget, so the run fails with an error
  // that names the Sort.
  limits.residual_rows = 4;
  EXPECT_NE(show(run(add(node::Sort{scan("t"), {key(expr("$Id"))}}))).find("rows buffered by Sort plan#"),
            std::string::npos);
}

TEST_F(OpsTest, TopKIsTheSliceOfTheFullStableSort) {
  // Keys with many ties, so the stable order decides most positions.
  Rows rows;
  // A fixed start makes the sequence the same on each run, and the unsigned arithmetic wraps
  // without undefined behaviour.
  std::uint64_t x = 12345;
  for (int k = 0; k < 300; ++k) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Yields 0 to 6, with 6 stored as null below. That leaves at most seven distinct keys among
    // 300 rows, so a sort that breaks ties differently would show up.
    const auto v = static_cast<std::int64_t>((x >> 33) % 7);
    rows.push_back({i(k), v == 6 ? Value::null() : i(v), s("x"), Value::null()});
  }
  tables["t"] = rows;
  // With no window the whole table is sorted; with one, a Page of skip and take goes on top of the
  // same kind of Sort. Id is projected because it records the input order and so reveals how ties
  // were placed.
  auto sorted = [&](std::optional<std::pair<int, int>> window) {
    const PlanId sort = add(node::Sort{scan("t"), {key(expr("$N"), ir::plan::Direction::Desc)}});
    PlanId top = sort;
    if (window) {
      top = add(node::Page{sort, ir::plan::PageWindow::offset(expr(std::to_string(window->first)),
                                                              expr(std::to_string(window->second)))});
    }
    return run(project(top, "$Id"));
  };
  const Outcome full = sorted(std::nullopt);
  ASSERT_TRUE(full.rows);
  for (const auto& [skip, take] :
       std::vector<std::pair<int, int>>{{0, 1}, {0, 32}, {5, 7}, {100, 50}, {290, 40}, {400, 3}}) {
    const Outcome page = sorted(std::pair{skip, take});
    ASSERT_TRUE(page.rows) << page.error;
    Rows want;
    // The expected page is cut from the full sort and clipped at its end: {290, 40} leaves 10 rows
    // and {400, 3} none.
    for (int k = skip; k < skip + take && k < static_cast<int>(full.rows->size()); ++k) want.push_back((*full.rows)[k]);
    Outcome w;
    w.rows = want;
    EXPECT_EQ(show(page), show(w)) << skip << " " << take;
  }
  // The top-K sort holds at most 2k rows: a budget of 64 passes a page of 32.
  limits.residual_rows = 64;
  // Skip 0 and take 32 make k = 32, so the 2k = 64 rows just fit the budget. The full sort on the
  // next line needs all 300 and fails.
  EXPECT_TRUE(sorted(std::pair{0, 32}).rows);
  EXPECT_FALSE(sorted(std::nullopt).rows);
}

// Reduces a bound to one string, either the number or the error's message, so a case can compare
// it directly.
std::string int_bound_text(const Value& v) {
  auto b = ops::int_bound(v, "take");
  return b ? std::to_string(*b) : std::string(b.error().message());
}

TEST_F(OpsTest, PagesAndTheirBounds) {
  // Pages over "t" sorted by Id; an absent `take` means all rows after the skip.
  auto page = [&](const char* skip, std::optional<const char*> take) {
    const PlanId sort = add(node::Sort{scan("t"), {key(expr("$Id"))}});
    return show(run(project(add(node::Page{sort, ir::plan::PageWindow::offset(
                                                     expr(skip), take ? std::optional(expr(*take)) : std::nullopt)}),
                            "$Id")));
  };
  EXPECT_EQ(page("1", std::nullopt), "2; 3");
  EXPECT_EQ(page("1", "1"), "2");
  EXPECT_EQ(page("5", "2"), "");
  // A skip of 1 plus the largest int64 does not fit in an int64, so the end of the window cannot
  // come from plain signed addition. The result is simply the remaining rows.
  EXPECT_EQ(page("1", "9223372036854775807"), "2; 3");
  // Bounds from parameters are checked when the page opens.
  params[ir::id::ParamId{0}] = i(-1);
  params[ir::id::ParamId{1}] = Value::null();
  EXPECT_EQ(page("(param 0 int64)", "2"), "evaluation error: page skip -1 is negative");
  EXPECT_EQ(page("0", "(param 1 int64)"), "evaluation error: page take is null");
  // Goes to int_bound directly, so the message stands without the "evaluation error: " prefix seen
  // in the two cases above.
  EXPECT_EQ(int_bound_text(s("x")), "page take is string");
  // A take of 0 reads nothing, yet the exact count below completes.
  const PlanId count = add(node::Count{scan("t"), ir::plan::CountMode::Exact});
  const PlanId zero = add(node::Page{count, ir::plan::PageWindow::offset(expr("0"), expr("0"))});
  const Outcome o = run(zero);
  EXPECT_EQ(show(o), "");
  EXPECT_EQ(o.counts.at(count), 3U);
}

TEST_F(OpsTest, KeysetPagesStartAfterTheToken) {
  // Each token holds one expression per sort key, here a single Id, and the page size is fixed at
  // 2. Without a token the page starts at the first row.
  auto after = [&](std::optional<const char*> token) {
    const PlanId sort = add(node::Sort{scan("t"), {key(expr("$Id"), ir::plan::Direction::Desc)}});
    std::optional<std::vector<ExprId>> a;
    if (token) a = std::vector<ExprId>{expr(*token)};
    return show(run(project(add(node::Page{sort, ir::plan::PageWindow::keyset(expr("2"), a)}), "$Id")));
  };
  EXPECT_EQ(after(std::nullopt), "3; 2");
  EXPECT_EQ(after("3"), "2; 1");  // strictly after the token's row
  EXPECT_EQ(after("2"), "1");
  // No row has Id 9. The token is a position in the descending order, not a row to be found, and
  // all three rows come after it, so the page is the first two.
  EXPECT_EQ(after("9"), "3; 2");
}

}  // namespace
}  // namespace velid_webdata_residual::eval

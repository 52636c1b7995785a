/*
 * Checks how a gate decides over the facts of one request, which values a subject yields, and how
 * two values of different types compare. Small helpers build values, facts and single-comparison
 * gates, and one table runs them through holds(). The other tests take what a table of booleans
 * cannot show: which user fields were read, when a stored row has to be loaded, and what
 * candidates(), loose_eq(), cmp() and id_for() return directly.
 */
#include "velid-webdata/rewrite/policy/gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velid_webdata_rewrite::policy::gate {
namespace {

using ir::types::ScalarType;

Value str(const char* s) { return Value::string(s); }

// The collection is typed Int64 even when xs is empty, which the In [] and NotIn [] cases rely on.
Value ints(const std::vector<std::int64_t>& xs) {
  std::vector<Value> items;
  items.reserve(xs.size());
  for (auto x : xs) items.push_back(Value::int64(x));
  return Value::collection(*ir::value::CollectionValue::make(ScalarType::of(ScalarType::Kind::Int64), items));
}

// The other facts stay empty: no stored row, no submitted or bound values. A test adds just what
// its case is about.
GateFacts facts_for(std::optional<Operation> op) {
  GateFacts f;
  f.operation = op;
  f.principal.subject = SharedStr("u1");
  f.principal.roles = {"admin", "clerk"};
  return f;
}

// Leaving the operand out gives a comparison with nothing to compare to. The null tests use it
// that way, and the table also expects Eq without an operand not to hold.
Gate gate_of(Subject::Kind k, Comparison c, std::optional<Value> operand = std::nullopt, const char* name = "") {
  return Gate::compare(Subject::of(k, name), c, std::move(operand));
}

struct Case {
  const char* what;
  Gate gate;
  GateFacts facts;
  bool holds;
};

TEST(Gate, HoldsByTheTable) {
  GateFacts fetch = facts_for(Operation::Fetch);
  // The copy keeps the Fetch operation, so the case on Written finds its value 3 among the bound
  // values and not among the submitted ones.
  GateFacts with_values = fetch;
  // The same digit as a number and as a text: Gt "10" compares 9 with 10 as numbers and fails, but
  // compares "9" with "10" as texts and holds, since '9' sorts after '1'.
  with_values.submitted["n"] = Value::int64(9);
  with_values.submitted["s"] = str("9");
  with_values.submitted["two"] = str("2");
  with_values.submitted["five"] = str(" 5 ");
  with_values.submitted["t"] = str("True");
  with_values.facts.headers["x-tenant"] = "acme";
  with_values.bound["b"] = {Value::int64(3)};
  GateFacts update = facts_for(Operation::Update);
  update.stored = Row{{"Owner", str("u1")}};

  // An empty All holds and an empty Any does not, so Not turns them into false and true. A Stored
  // subject on a fetch has no candidates at all, so even IsNull fails and its negation holds. Null
  // is treated unevenly on purpose of the table: Ne holds for an absent value, NotIn does not,
  // even over an empty list. For the roles, Contains finds one role, while In with a single text
  // as operand fails.
  const std::vector<Case> cases = {
      {"Not over an empty All", Gate::negate(Gate::all({})), fetch, false},
      {"Not over an empty Any", Gate::negate(Gate::any({})), fetch, true},
      {"Stored for fetch", gate_of(Subject::Kind::Stored, Comparison::IsNull, {}, "Owner"), fetch, false},
      {"Stored for fetch under Not", Gate::negate(gate_of(Subject::Kind::Stored, Comparison::IsNull, {}, "Owner")),
       fetch, true},
      {"Stored for update", gate_of(Subject::Kind::Stored, Comparison::Eq, str("u1"), "Owner"), update, true},
      {"Ne holds for a null candidate", gate_of(Subject::Kind::Submitted, Comparison::Ne, str("x"), "absent"), fetch,
       true},
      {"Gt \"10\" against 9", gate_of(Subject::Kind::Submitted, Comparison::Gt, str("10"), "n"), with_values, false},
      {"Gt \"10\" against \"9\"", gate_of(Subject::Kind::Submitted, Comparison::Gt, str("10"), "s"), with_values, true},
      {"In [1, 2] for \"2\"", gate_of(Subject::Kind::Submitted, Comparison::In, ints({1, 2}), "two"), with_values,
       true},
      {"NotIn [] for null", gate_of(Subject::Kind::Submitted, Comparison::NotIn, ints({}), "absent"), with_values,
       false},
      {"NotIn [] for a value", gate_of(Subject::Kind::Submitted, Comparison::NotIn, ints({}), "two"), with_values,
       true},
      {"In [] for a value", gate_of(Subject::Kind::Submitted, Comparison::In, ints({}), "two"), with_values, false},
      {"5 equals \" 5 \"", gate_of(Subject::Kind::Submitted, Comparison::Eq, Value::int64(5), "five"), with_values,
       true},
      {"true is not \"True\"", gate_of(Subject::Kind::Submitted, Comparison::Eq, Value::boolean(true), "t"),
       with_values, false},
      {"Header X-Tenant", gate_of(Subject::Kind::Header, Comparison::Eq, str("acme"), "X-Tenant"), with_values, true},
      {"Contains on Roles", gate_of(Subject::Kind::Roles, Comparison::Contains, str("clerk")), fetch, true},
      {"In on Roles", gate_of(Subject::Kind::Roles, Comparison::In, str("clerk")), fetch, false},
      {"Eq without operand", gate_of(Subject::Kind::Caller, Comparison::Eq), fetch, false},
      {"Caller Eq", gate_of(Subject::Kind::Caller, Comparison::Eq, str("u1")), fetch, true},
      {"Written for fetch is Bound", gate_of(Subject::Kind::Written, Comparison::Eq, Value::int64(3), "b"), with_values,
       true},
      {"OperationName", gate_of(Subject::Kind::OperationName, Comparison::Eq, str("update")), update, true},
      {"Contains in a text", gate_of(Subject::Kind::Header, Comparison::Contains, str("cm"), "x-tenant"), with_values,
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.gate.holds(c.facts), c.holds) << c.what;
}

TEST(Gate, AbsentUserFieldIsNullAndRecorded) {
  GateFacts f = facts_for(Operation::Fetch);
  f.facts.user_values["Dept"] = str("ops");
  const Gate g = gate_of(Subject::Kind::UserField, Comparison::Eq, str("x"), "Region");
  EXPECT_FALSE(g.holds(f));
  EXPECT_TRUE(gate_of(Subject::Kind::UserField, Comparison::Eq, str("ops"), "Dept").holds(f));
  // Region was read first, yet Dept comes first here: the names come back sorted, not in the order
  // of reading. The absent field is listed too.
  const auto names = f.facts.user_reads->names();
  ASSERT_EQ(names.size(), 2U);
  EXPECT_EQ(names[0].view(), "Dept");
  EXPECT_EQ(names[1].view(), "Region");
}

TEST(Gate, CopiesOfTheFactsShareTheirUserReads) {
  RequestFacts facts;
  // One read goes through the copy and one through the original. Both names must show up in the
  // original, so the record has to be shared and not copied with the facts.
  const RequestFacts copy = facts;
  (void)copy.user_value("b");
  (void)facts.user_value("a");
  EXPECT_EQ(facts.user_reads->names().size(), 2U);
}

TEST(Gate, NeedsStoredOnlyForWritesOfStoredRows) {
  // The subjects sit below Not and Any, so needs_stored must look inside nested gates to find
  // them.
  const Gate stored = Gate::negate(gate_of(Subject::Kind::Stored, Comparison::IsNull, {}, "x"));
  const Gate written = Gate::any({gate_of(Subject::Kind::Written, Comparison::IsNull, {}, "x")});
  for (Operation op : {Operation::Fetch, Operation::Add}) {
    EXPECT_FALSE(stored.needs_stored(op, false));
    EXPECT_FALSE(written.needs_stored(op, false));
  }
  EXPECT_TRUE(stored.needs_stored(Operation::Update, true));
  EXPECT_TRUE(written.needs_stored(Operation::Remove, false));
  // With the flag set, a Written subject no longer asks for the stored row on a remove, while a
  // Stored subject still does on an update.
  EXPECT_FALSE(written.needs_stored(Operation::Remove, true));
}

// After is the stored row overlaid with the submitted values: x is 1 from the stored row until 2
// is submitted. Without a stored row there is no answer, and a fetch has none even with both
// present.
TEST(Gate, CandidatesOfAfter) {
  GateFacts f = facts_for(Operation::Update);
  EXPECT_FALSE(candidates(f, Subject::of(Subject::Kind::After, "x")));  // no stored row
  f.stored = Row{{"x", Value::int64(1)}};
  EXPECT_EQ(candidates(f, Subject::of(Subject::Kind::After, "x"))->front(), Value::int64(1));
  f.submitted["x"] = Value::int64(2);
  EXPECT_EQ(candidates(f, Subject::of(Subject::Kind::After, "x"))->front(), Value::int64(2));
  f.operation = Operation::Fetch;
  EXPECT_FALSE(candidates(f, Subject::of(Subject::Kind::After, "x")));
}

TEST(Gate, LooseComparisons) {
  EXPECT_TRUE(loose_eq(Value::int64(5), str("5.0")));
  EXPECT_TRUE(loose_eq(Value::boolean(true), str("true")));
  // Null equals nothing, itself included. In the same way cmp gives no order for NaN, or for a
  // text that is no number against a number.
  EXPECT_FALSE(loose_eq(Value::null(), Value::null()));
  EXPECT_EQ(cmp(Value::dbl(std::nan("")), Value::int64(1)), std::nullopt);
  EXPECT_EQ(cmp(str("ab"), str("abc")), -1);
  EXPECT_EQ(cmp(Value::boolean(false), Value::boolean(true)), -1);
  EXPECT_EQ(cmp(str("x"), Value::int64(1)), std::nullopt);
  // 150 with scale 2 is 1.50, so it must equal the double 1.5 across the two types.
  const auto d = ir::decimal::Decimal::make(150, 2);
  ASSERT_TRUE(d);
  EXPECT_TRUE(loose_eq(Value::decimal(*d), Value::dbl(1.5)));
}

// The id is given only when both the set name, compared with its case, and the operation match the
// binding. An operation without a binding matches nothing.
TEST(Gate, NamedOpIdFor) {
  NamedOp op{SharedStr("approve"), NamedOp::Target{"Orders", Operation::Update}};
  EXPECT_EQ(op.id_for("Orders", Operation::Update), SharedStr("approve"));
  EXPECT_FALSE(op.id_for("orders", Operation::Update));
  EXPECT_FALSE(op.id_for("Orders", Operation::Fetch));
  op.binding.reset();
  EXPECT_FALSE(op.id_for("Orders", Operation::Update));
}

}  // namespace
}  // namespace velid_webdata_rewrite::policy::gate

/*
 * Builds small plans by hand, validates them and compares the text and order of the findings with
 * what is expected. A fixture holds the schema, the cost limits and one plan that grows while a
 * test runs; helpers add expressions and nodes to it and return ids, so children are added before
 * the nodes that point at them. One route calls the validator's node walk directly and keeps the
 * root's output row for checks on columns, the other goes through the validate function. Messages
 * carry node ids, so a literal such as plan#3 rests on the order of the adds.
 */
#include "velid-webdata/validate/validator.h"

#include "velid-webdata/validate/validate.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_validate::validate {
namespace {

namespace node = ir::plan::node;
using K = ValidationErrorKind;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnDecl;
using ir::source::RowType;
using ir::types::ScalarType;
using ir::types::Type;

// An in-memory catalog that looks a set up by its name alone: the backend in the reference plays
// no part. The map is public, so a test can add sets of its own, as the one with pairs does.
class Schema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    // find leaves the map as it is and works in a const method. operator[] is not const and would
    // turn an unknown name into an empty set instead of nullopt.
    const auto it = sources.find(s.name.str());
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, ir::source::SourceInfo> sources;
};

Type int64() { return Type::of(ScalarType::Kind::Int64); }
Type string() { return Type::of(ScalarType::Kind::String); }
Type dbl() { return Type::of(ScalarType::Kind::Double); }

// GoogleTest builds a new fixture for each test, so plan ids start at 0 again, and a lowered limit
// or an added set does not carry over to the next test.
class ValidatorTest : public ::testing::Test {
 protected:
  ValidatorTest() {
    // Id is the only required column and the only key; the other three are nullable. Tests find
    // added columns from index 4 on, so a fifth column here would shift them.
    schema.sources["people"] = {{ColumnDecl::required("Id", int64()), ColumnDecl::make("Name", string()),
                                 ColumnDecl::make("Age", int64()), ColumnDecl::make("Score", dbl())},
                                {"Id"}};
  }

  // The expression of `text` added to the plan, node by node in the order
  // the text reader created them.
  ExprId expr(std::string_view text) {
    // The reader fills an arena of its own, where ids count from 0 for this text alone, while the
    // plan may already hold other expressions. Each node is therefore added again, and moved[i]
    // keeps the plan's id for scratch node i.
    ir::arena::ExprArena scratch;
    const auto root = velid_webdata_text::text::parse(scratch, text);
    EXPECT_TRUE(root) << text;
    if (!root) return ExprId{};
    std::vector<ExprId> moved;
    // Going up by index relies on children being created before their parent: for a parent at
    // index 2 with children 0 and 1, moved already has two entries. A child with a higher index
    // than its parent would make at() throw std::out_of_range.
    for (std::uint32_t i = 0; i < scratch.size(); ++i) {
      const ir::expr::Expr& e = scratch.get(ExprId{i});
      std::vector<ExprId> kids = e.children();
      for (ExprId& k : kids) k = moved.at(k.value);
      const auto added = plan.expr(*e.with_children(kids));
      EXPECT_TRUE(added) << text;
      // An entry is pushed even when the add failed, which keeps moved aligned with the scratch
      // indexes for the nodes that follow.
      moved.push_back(added.value_or(ExprId{}));
    }
    return moved.at(root->value);
  }
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that returns one. On failure the test is marked as failed with the error's message,
  // and the caller goes on with a default id.
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }
  PlanId scan(const char* name = "people") { return add(node::Scan{{name, ir::source::BackendId{"mem"}}}); }
  // No collation is given, so a key on a string column such as $Name is a finding in a sort. Tests
  // that want a sort without findings use $Id or $Age.
  ir::plan::SortKey key(const char* text) {
    return {expr(text), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt};
  }
  PlanId sort(PlanId input, const std::vector<const char*>& keys) {
    std::vector<ir::plan::SortKey> k;
    k.reserve(keys.size());
    for (const char* text : keys) k.push_back(key(text));
    return add(node::Sort{input, std::move(k)});
  }
  // Validates `root` as the root and answers every finding's text.
  std::vector<std::string> run(PlanId root) {
    // A new Validator for each call, so findings of an earlier root do not show up again, and the
    // limits are those in force at the time of the call. The row is kept in `last` even when there
    // were findings, so tests can check the columns a faulty node still yields.
    Validator v(plan, schema, limits);
    last = v.node(root, NodePlace::Root);
    std::vector<std::string> texts;
    for (const auto& e : v.errors()) texts.push_back(to_string(e));
    return texts;
  }

  // The whole validation of `root`: every finding's text, none when it passed.
  std::vector<std::string> validate_texts(PlanId root) {
    // The result holds either the validated plan or the errors. On success the root must have a
    // row type, even for a batch, whose row has no columns. `last` is not touched here, so a test
    // that wants to look at columns has to call run.
    const auto v = validate(plan, root, schema, limits);
    std::vector<std::string> texts;
    if (v) {
      EXPECT_TRUE(v->row_type(root).has_value());
      return texts;
    }
    for (const auto& e : v.error()) texts.push_back(to_string(e));
    return texts;
  }
  ir::source::SourceRef people{"people", ir::source::BackendId{"mem"}};
  // Selects with the constant true and brings no finding of its own, so it can fill batches whose
  // dependencies are under test.
  PlanId remove() { return add(node::Delete{people, ir::plan::Selector::of_expr(expr("true")), std::nullopt}); }
  // Dependencies and atomic groups name an operation by its position in ops, not by its plan id.
  PlanId batch(std::vector<PlanId> ops, std::vector<ir::plan::Dependency> deps,
               std::vector<std::vector<std::uint32_t>> atomic = {}) {
    return add(node::Batch{std::move(ops), std::move(deps), std::move(atomic), ir::plan::OnError::Stop});
  }

  Schema schema;
  ir::exec::CostLimits limits;
  ir::plan::Plan plan;
  RowType last;
};

using Texts = std::vector<std::string>;

TEST_F(ValidatorTest, KeysetPagingNeedsASortBelowProjectsAndCounts) {
  const PlanId s = sort(scan(), {"$Id", "$Age"});
  // The project keeps only Id, although the sort below it also uses Age, and paging still accepts
  // the two position values for the two sort keys.
  const PlanId p = add(node::Project{s, {{"Id", expr("$Id")}}});
  const PlanId ok = add(node::Page{p, ir::plan::PageWindow::keyset(expr("10"), std::vector{expr("1"), expr("-1")})});
  EXPECT_EQ(run(ok), Texts{});

  const PlanId s2 = sort(scan(), {"$Id", "$Age"});
  const PlanId three =
      add(node::Page{s2, ir::plan::PageWindow::keyset(expr("10"), std::vector{expr("1"), expr("2"), expr("3")})});
  EXPECT_EQ(run(three), Texts{ir::id::to_string(three) + ": keyset position has 3 values for 2 sort keys"});

  const PlanId s3 = sort(scan(), {"$Id"});
  // A filter between page and sort is enough to lose the sorted input, though the sort is still
  // there and no position is given.
  const PlanId f = add(node::Filter{s3, expr("true")});
  const PlanId over_filter = add(node::Page{f, ir::plan::PageWindow::keyset(expr("10"), std::nullopt)});
  EXPECT_EQ(run(over_filter), Texts{ir::id::to_string(over_filter) + ": keyset paging needs sorted input"});
}

TEST_F(ValidatorTest, PageBoundsAreCountsUnlessTheyArePositions) {
  // The -1 breaks the non-negative rule and the string parameter the int64 rule. Both give the
  // same text, so it is expected twice. As a keyset position, in the test above, -1 is accepted.
  const PlanId page = add(node::Page{scan(), ir::plan::PageWindow::offset(expr("-1"), expr("(param 0 string)"))});
  EXPECT_EQ(run(page), (Texts{"plan#1: page: bounds must be literals or parameters (counts: non-negative int64)",
                              "plan#1: page: bounds must be literals or parameters (counts: non-negative int64)"}));
}

TEST_F(ValidatorTest, InSetsAreLimitedAtOneMoreThanTheLimit) {
  limits.max_in_set = 3;
  // Three elements meet the limit of 3 and pass; four are the first count to fail. Each filter
  // brings its own scan, so the ids run scan 0, filter 1, scan 2, filter 3.
  const PlanId at = add(node::Filter{scan(), expr("(in $Id (list 1 2 3))")});
  EXPECT_EQ(run(at), Texts{});
  const PlanId over = add(node::Filter{scan(), expr("(in $Id (list 1 2 3 4))")});
  EXPECT_EQ(run(over), Texts{"plan#3: 4 set elements exceed the limit of 3"});

  // The filter's text below names plan#4 literally, so the id is pinned here: a node added earlier
  // in the test would fail this check first. The four rows of this node are what the set limit
  // counts.
  EXPECT_EQ(add(node::Values{{ColumnDecl::make("v", int64())}, {{expr("1")}, {expr("2")}, {expr("3")}, {expr("4")}}}),
            PlanId{4});
  const PlanId in_values = add(node::Filter{scan(), expr("(in $Id plan#4)")});
  EXPECT_EQ(run(in_values), Texts{"plan#6: 4 set elements exceed the limit of 3"});
}

TEST_F(ValidatorTest, ValuesRowsAreCheckedCellByCell) {
  // Row 0 fails on its count. In row 1 'x' is a string in an int64 column, while the whole number
  // 4 passes in the double column. The $a in row 2 gives two findings: it is not constant, and the
  // field is unknown to the cell even though a column of that name is declared.
  const PlanId v = add(node::Values{{ColumnDecl::make("a", int64()), ColumnDecl::make("b", dbl())},
                                    {
                                        {expr("1"), expr("2"), expr("3")},
                                        {expr("'x'"), expr("4")},
                                        {expr("1"), expr("$a")},
                                    }});
  EXPECT_EQ(run(v), (Texts{"plan#0: row 0 has 3 cells, expected 2", "plan#0: column `a` is int64, found string",
                           "plan#0: cell [2][1] refers to a row field; cells must be constant",
                           "plan#0: values cell: unknown field `a`"}));
}

TEST_F(ValidatorTest, JoinsNameTheirSidesAndNullTheOptionalOnes) {
  // The output has one column for each side, carrying the given name and holding a whole row. The
  // right side of a left join may have no match, so only b is nullable.
  const PlanId left = add(node::Join{ir::plan::JoinKind::Left, scan(), scan(), "a", "b", expr("true")});
  EXPECT_EQ(run(left), Texts{});
  ASSERT_EQ(last.size(), 2U);
  EXPECT_FALSE(last.columns()[0].nullable);
  EXPECT_TRUE(last.columns()[1].nullable);
  EXPECT_EQ(last.columns()[1].type.kind, ir::source::ColumnType::Kind::Row);

  // One name for both sides is a finding for a semi join too, although its output is the left row
  // itself and has no column named after a side.
  const PlanId semi = add(node::Join{ir::plan::JoinKind::Semi, scan(), scan(), "a", "a", expr("true")});
  EXPECT_EQ(run(semi), Texts{"plan#5: duplicate column `a`"});
  EXPECT_EQ(last.size(), 4U);  // the left row
}

TEST_F(ValidatorTest, UnionInputsAgreeOnEveryColumn) {
  // No rows are needed, as the columns are declared on the node itself; the flag changes nothing
  // but the nullability of a.
  const auto values = [&](bool nullable) {
    return add(node::Values{{nullable ? ColumnDecl::make("a", int64()) : ColumnDecl::required("a", int64())}, {}});
  };
  const PlanId a = values(true);
  const PlanId b = values(true);
  const PlanId same = add(node::Union{{a, b}});
  EXPECT_EQ(run(same), Texts{});
  const PlanId c = values(true);
  const PlanId d = values(false);
  // c and d agree in name and type and differ in nullability alone, which already counts as
  // different columns.
  const PlanId differ = add(node::Union{{c, d}});
  EXPECT_EQ(run(differ), Texts{"plan#5: union inputs have different columns"});
  EXPECT_EQ(run(add(node::Union{{}})), Texts{"plan#6: union: needs at least one input"});
}

TEST_F(ValidatorTest, SortKeysNeedAnOrderAndStringsACollation) {
  // Of the two keys only the string one is reported; int64 has an order without a collation.
  const PlanId s = sort(scan(), {"$Name", "$Id"});
  EXPECT_EQ(run(s), Texts{"plan#1: sort key: string needs an explicit collation"});
  const PlanId none = add(node::Sort{scan(), {}});
  EXPECT_EQ(run(none), Texts{"plan#3: sort: needs at least one key"});
}

TEST_F(ValidatorTest, AggregateTypesFollowTheirFunction) {
  using F = ir::plan::AggFunc::Kind;
  const auto measure = [&](const char* name, F f, const char* arg) {
    return ir::plan::Measure{name, ir::plan::AggFunc{f, {}}, expr(arg), std::nullopt, {}, false, std::nullopt};
  };
  // A sum over an int64 column is fine in itself, so the order added here is the only thing wrong
  // with s2.
  ir::plan::Measure ordered = measure("s2", F::Sum, "$Age");
  ordered.order.push_back(key("$Id"));
  const PlanId agg = add(node::Aggregate{
      scan(),
      {{"Name", expr("$Name"), std::nullopt}},
      {measure("avg_age", F::Avg, "$Age"), measure("avg_score", F::Avg, "$Score"), measure("avg_name", F::Avg, "$Name"),
       measure("n", F::Count, "$Id"), std::move(ordered), measure("n", F::Max, "$Age")}});
  EXPECT_EQ(run(agg), (Texts{"plan#1: measure: sum and avg need a numeric argument",
                             "plan#1: measure: only concat and first take an order", "plan#1: duplicate column `n`"}));
  // One group key and six measures make seven columns: a faulty measure and a repeated name still
  // take their place, so the indexes below do not shift. avg of int64 is decimal, avg of double
  // stays double, and avg of a string falls back to the null type after its finding.
  ASSERT_EQ(last.size(), 7U);
  EXPECT_EQ(last.columns()[1].type.type, Type::of(ScalarType::decimal()));
  EXPECT_EQ(last.columns()[2].type.type, dbl());
  EXPECT_EQ(last.columns()[3].type.type, Type::null());
  EXPECT_FALSE(last.columns()[4].nullable);  // count
}

TEST_F(ValidatorTest, UnknownSetsAndColumnsAreReportedAndValidationGoesOn) {
  const PlanId s = scan("nobody");
  // The unknown set offers no field x, so the first column gets the null type and is nullable.
  // Both columns stay in the output, which is why two are expected although the second name is
  // reported as a duplicate.
  const PlanId p = add(node::Project{s, {{"x", expr("$x")}, {"x", expr("1")}}});
  EXPECT_EQ(run(p), (Texts{"plan#0: unknown entity set nobody@mem", "plan#1: project: unknown field `x`",
                           "plan#1: duplicate column `x`"}));
  ASSERT_EQ(last.size(), 2U);
  EXPECT_EQ(last.columns()[0].type.type, Type::null());
  EXPECT_TRUE(last.columns()[0].nullable);
}

TEST_F(ValidatorTest, ACorrelatedSubPlanNeedsAScanOrInputLeaf) {
  // This node has to be plan#0, because the exists text below names it by that id. It declares the
  // column k that the correlation asks for; what is rejected is the leaf, being neither a scan nor
  // an input.
  EXPECT_EQ(add(node::Native{{"q", ir::source::BackendId{"mem"}}, {}, {ColumnDecl::make("k", int64())}}), PlanId{0});
  const PlanId f = add(node::Filter{scan(), expr("(exists plan#0 (on Id k))")});
  EXPECT_EQ(run(f), Texts{"plan#2: correlated sub-plan plan#0 must have a scan or an input as its correlation leaf"});
}

TEST_F(ValidatorTest, WritesBelowReadsAreMisplacedAndStillValidated) {
  // The delete is reported for its place first and then checked as usual, so the unknown $nope
  // comes up too. The filter adds no finding, as its constant condition needs no column of the
  // delete's empty row.
  const PlanId del = add(node::Delete{people, ir::plan::Selector::of_expr(expr("$nope")), std::nullopt});
  const PlanId f = add(node::Filter{del, expr("true")});
  EXPECT_EQ(validate_texts(f),
            (Texts{"plan#0: a write cannot appear here (only at the root, as a batch operation, nested insert or "
                   "DMI default plan)",
                   "plan#0: selector: unknown field `nope`"}));
}

TEST_F(ValidatorTest, InsertsCountTheirRowsAndCheckTheirNestedInserts) {
  limits.max_insert_rows = 2;
  // Every row is a single cell holding 1, since only the number of rows matters to these rules.
  const auto values = [&](std::size_t rows) {
    std::vector<std::vector<ExprId>> cells;
    for (std::size_t i = 0; i < rows; ++i) cells.push_back({expr("1")});
    return add(node::Values{{ColumnDecl::make("Id", int64())}, std::move(cells)});
  };
  const auto insert = [&](PlanId input, std::vector<ir::plan::NestedInsert> nested = {}) {
    return add(node::Insert{people, input, std::move(nested), ir::plan::Returning::Full});
  };
  EXPECT_EQ(validate_texts(insert(values(2))), Texts{});
  const PlanId three = insert(values(3));
  EXPECT_EQ(validate_texts(three), Texts{ir::id::to_string(three) + ": 3 inserted rows exceed the limit of 2"});
  // The row limit looks only at a Values node directly under the insert. With a filter in between,
  // the same three rows give no finding.
  const PlanId filtered = insert(add(node::Filter{values(3), expr("true")}));
  EXPECT_EQ(validate_texts(filtered), Texts{});

  ir::source::NavRef nav{"friends", people, {{"Id", "Id", std::nullopt}}, ir::source::Cardinality::Many};
  // parent_row counts from 0, so with one parent row 1 is the first value out of range.
  const PlanId out_of_range = insert(values(1), {{nav, 1, insert(values(1))}});
  EXPECT_EQ(validate_texts(out_of_range),
            Texts{ir::id::to_string(out_of_range) + ": nested insert: parent_row is out of range"});
  // A scan has no rows to index, so the finding is about the kind of source and the range is not
  // looked at.
  const PlanId from_scan = insert(scan(), {{nav, 0, insert(values(1))}});
  EXPECT_EQ(validate_texts(from_scan),
            (Texts{ir::id::to_string(from_scan) + ": nested insert: the parent's source must be Values"}));
}

TEST_F(ValidatorTest, UpdatesSetSomethingAndIncrementOnlyIntegers) {
  const auto update = [&](std::vector<ir::plan::NamedExpr> set, std::vector<ir::plan::AtomicIncrement> inc) {
    return add(node::Update{people, ir::plan::Selector::of_expr(expr("true")), std::move(set), std::move(inc),
                            std::nullopt, ir::plan::Returning::Nothing});
  };
  const PlanId none = update({}, {});
  EXPECT_EQ(validate_texts(none), Texts{ir::id::to_string(none) + ": update: sets no fields"});
  // Each increment breaks one rule: Age is already set, Name is a string, and Id is an integer but
  // the key. In the message for Name the needed type comes first and the column's own type second.
  const PlanId twice = update({{"Age", expr("1")}}, {{"Age", 1}, {"Name", 1}, {"Id", 1}});
  const std::string at = ir::id::to_string(twice);
  EXPECT_EQ(validate_texts(twice),
            (Texts{at + ": duplicate column `Age`", at + ": column `Name` is int64, found string",
                   at + ": increment: increments a key field"}));
}

TEST_F(ValidatorTest, BatchDependenciesFormAShortAcyclicOrder) {
  limits.dependency_chain = 2;
  // A dependency gives the waiting operation first and the one it waits for second: 2 waits for 1,
  // and 1 for 0. The chain is counted in operations, not in links, so this one is 3 long, while
  // the pair below is 2 long and meets the limit.
  const PlanId chained = batch({remove(), remove(), remove()}, {{1, 0, {}}, {2, 1, {}}});
  EXPECT_EQ(validate_texts(chained),
            Texts{ir::id::to_string(chained) + ": batch: dependency chain of 3 exceeds the limit of 2"});
  const PlanId two = batch({remove(), remove()}, {{1, 0, {}}});
  EXPECT_EQ(validate_texts(two), Texts{});
  // Neither operation can start, and the message names the lowest index that is stuck.
  const PlanId cycle = batch({remove(), remove()}, {{0, 1, {}}, {1, 0, {}}});
  EXPECT_EQ(validate_texts(cycle),
            Texts{ir::id::to_string(cycle) + ": batch: the dependencies form a cycle through operation 0"});
  // The self-dependency and the index 5 are dropped after their findings, so no cycle is reported
  // on top of them. Among the groups, 1 comes twice, the third is empty and 7 is past the three
  // operations. Findings on dependencies come before those on groups.
  const PlanId odd = batch({remove(), remove(), remove()}, {{2, 2, {}}, {5, 0, {}}}, {{0, 1}, {1}, {}, {7}});
  const std::string at = ir::id::to_string(odd);
  EXPECT_EQ(validate_texts(odd),
            (Texts{at + ": batch: operation 2 depends on itself", at + ": batch: operation index 5 is out of range",
                   at + ": batch: operation 1 is in more than one atomic group",
                   at + ": batch: an atomic group is empty", at + ": batch: operation index 7 is out of range"}));
}

TEST_F(ValidatorTest, BatchBindingsFeedParametersOfAssignableTypes) {
  const auto insert = [&] {
    return add(node::Insert{
        people, add(node::Values{{ColumnDecl::make("Id", int64())}, {{expr("1")}}}), {}, ir::plan::Returning::Full});
  };
  const auto update = [&](const char* param) {
    return add(node::Update{people,
                            ir::plan::Selector::of_expr(expr("true")),
                            {{"Score", expr(param)}},
                            {},
                            std::nullopt,
                            ir::plan::Returning::Nothing});
  };
  const ir::id::ParamId p0{0};
  // Two assignments have to hold here: the insert's int64 Id goes into a decimal parameter, and
  // the decimal parameter goes into the double Score.
  const PlanId decimal = batch({insert(), update("(param 0 decimal)")}, {{1, 0, {{"Id", p0}}}});
  EXPECT_EQ(validate_texts(decimal), Texts{});
  // A string parameter fails on both sides. The update is the last node added before the batch, so
  // its id is one lower, and its finding comes first because operations are validated before the
  // dependencies are read.
  const PlanId as_string = batch({insert(), update("(param 0 string)")}, {{1, 0, {{"Id", p0}, {"Nope", p0}}}});
  const std::string at = ir::id::to_string(as_string);
  EXPECT_EQ(validate_texts(as_string),
            (Texts{ir::id::to_string(PlanId{as_string.value - 1}) + ": column `Score` is double, found string",
                   at + ": batch: `Id` of operation 0 is int64, but param#0 is string",
                   at + ": batch: operation 0 returns no field `Nope`"}));
  // The batch is added just before the filter, hence the id one below. Two findings are expected,
  // and only the text of the second, the batch's own rule about its place, is compared.
  const PlanId nested = add(node::Filter{batch({remove()}, {}), expr("true")});
  const auto texts = validate_texts(nested);
  ASSERT_EQ(texts.size(), 2U);
  EXPECT_EQ(texts[1], ir::id::to_string(PlanId{nested.value - 1}) + ": batch: a batch can only be the root of a plan");
}

TEST_F(ValidatorTest, ExpandsNestOnlyThroughTheirInnerPlans) {
  limits.expand_nesting = 2;
  const ir::source::NavRef nav{"friends", people, {{"Id", "Id", std::nullopt}}, ir::source::Cardinality::Many};
  const auto expand = [&](std::uint32_t n, PlanId outer, PlanId inner, const char* name) {
    return add(node::Expand{ir::plan::ExpandId{n}, outer, inner, nav, name});
  };
  // Three expands, each in the inner plan of the one above: only the third is too deep.
  const PlanId innermost = expand(2, scan(), scan(), "c");
  const PlanId middle = expand(1, scan(), innermost, "b");
  const PlanId top = expand(0, scan(), middle, "a");
  EXPECT_EQ(validate_texts(top), Texts{ir::id::to_string(innermost) + ": expand nesting exceeds the limit of 2"});
  // The same three chained through their outer plans do not nest.
  const PlanId first = expand(5, scan(), scan(), "c");
  const PlanId second = expand(6, first, scan(), "b");
  const PlanId third = expand(7, second, scan(), "a");
  EXPECT_EQ(validate_texts(third), Texts{});
  // validate_texts does not fill `last`, so the same root goes through run before its columns are
  // checked. Cardinality Many gives a column of kind Rows that is not nullable; One, further down,
  // gives a Row that is nullable.
  EXPECT_EQ(run(third), Texts{});
  ASSERT_EQ(last.size(), 7U);  // the four columns of people, then c, b and a
  EXPECT_EQ(last.columns().back().type.kind, ir::source::ColumnType::Kind::Rows);
  EXPECT_FALSE(last.columns().back().nullable);

  const ir::source::NavRef keyless{"friends", people, {}, ir::source::Cardinality::One};
  // The missing key pairs are reported, yet the expand still adds its column to the row.
  const PlanId no_keys = add(node::Expand{ir::plan::ExpandId{8}, scan(), scan(), keyless, "a"});
  EXPECT_EQ(run(no_keys), Texts{ir::id::to_string(no_keys) + ": expand: a navigation needs at least one key pair"});
  EXPECT_EQ(last.columns().back().type.kind, ir::source::ColumnType::Kind::Row);
  EXPECT_TRUE(last.columns().back().nullable);
  // This node has the Id column that the key pair asks for, so the finding concerns its kind
  // alone: it is neither a scan of the navigation's target nor an input.
  const PlanId values = add(node::Values{{ColumnDecl::make("Id", int64())}, {}});
  const PlanId leaf = expand(9, scan(), values, "a");
  EXPECT_EQ(run(leaf), Texts{ir::id::to_string(leaf) +
                             ": the expanded sub-plan's correlation leaf must be a scan of people@mem or an input"});
}

TEST_F(ValidatorTest, WindowFunctionsAndSearchScoresAddTheirColumnsEvenWhenFaulty) {
  using W = ir::plan::WindowFunc::Kind;
  // Each function has one fault: rank has an argument, lag has none, and the third takes a name
  // that people already uses. All three columns still follow the four of the scan. The rank stays
  // a non-null int64 despite its argument, while lag without one falls back to a nullable null
  // type.
  const PlanId w = add(node::Window{scan(),
                                    {},
                                    {},
                                    {{"r", {W::Rank, {}, 0}, expr("$Age")},
                                     {"l", {W::Lag, {}, 1}, std::nullopt},
                                     {"Age", {W::RowNumber, {}, 0}, std::nullopt}}});
  const std::string at = ir::id::to_string(w);
  EXPECT_EQ(run(w), (Texts{at + ": window: ranking functions take no argument",
                           at + ": window: lag and lead need an argument", at + ": duplicate column `Age`"}));
  ASSERT_EQ(last.size(), 7U);
  EXPECT_EQ(last.columns()[4].type.type, int64());
  EXPECT_FALSE(last.columns()[4].nullable);
  EXPECT_EQ(last.columns()[5].type.type, Type::null());
  EXPECT_TRUE(last.columns()[5].nullable);

  ir::plan::SearchQuery text;
  text.query = "ann";
  // Name exists and Nope does not. The score column is named Age below, which collides with a
  // column of people, but it is still appended as a double.
  text.fields = {"Name", "Nope"};
  const PlanId s = add(node::Search{scan(), text, "Age"});
  EXPECT_EQ(run(s), (Texts{ir::id::to_string(s) + ": unknown column `Nope`",
                           ir::id::to_string(s) + ": duplicate column `Age`"}));
  ASSERT_EQ(last.size(), 5U);
  EXPECT_EQ(last.columns().back().name.view(), "Age");
  EXPECT_EQ(last.columns().back().type.type, dbl());
}

TEST_F(ValidatorTest, TraversalsNeedComparableKeysOfOneKind) {
  struct Case {
    const char* key;
    const char* parent;
    const char* root;  // none: no root value
    // nullopt leaves the distance unset, whereas the 0 used in one case is a value held by the
    // optional and is rejected.
    std::optional<std::uint32_t> max_distance;
    std::vector<std::string> findings;  // each after the node's id and ": "
  };
  // The first case passes. Key and parent must be of one type, and the root value is checked
  // against the parent column: Age is int64, so a string parameter fails. Double is refused even
  // though key and parent are the same column, and that gives one finding, not two.
  const std::vector<Case> cases{
      {"Id", "Age", "(param 0 int64)", 3, {}},
      {"Score", "Score", nullptr, std::nullopt, {"traverse: double cannot be compared"}},
      {"Id", "Age", "(param 0 string)", std::nullopt, {"column `Age` is int64, found string"}},
      {"Id", "Name", nullptr, std::nullopt, {"column `Id` is int64, found string"}},
      {"Id", "Age", "$Age", std::nullopt, {"traverse: the root value must be a literal or a parameter"}},
      {"Id", "Age", nullptr, 0, {"traverse: the maximum distance is at least 1"}},
      {"Id", "Nope", nullptr, std::nullopt, {"unknown column `Nope`"}},
  };
  for (const Case& c : cases) {
    ir::plan::TraverseSpec spec;
    spec.key = c.key;
    spec.parent = c.parent;
    spec.start_key = c.key;
    spec.output = "depth";
    spec.max_distance = c.max_distance;
    std::optional<ExprId> root;
    if (c.root != nullptr) root = expr(c.root);
    const PlanId t = add(node::Traverse{scan(), scan(), root, spec});
    std::vector<std::string> want;
    want.reserve(c.findings.size());
    // The plan keeps growing from case to case, so the node's id is put in front here instead of
    // being written into the table.
    for (const auto& f : c.findings) want.push_back(ir::id::to_string(t) + ": " + f);
    // All cases share this check, so the key and parent are printed to show which one failed.
    EXPECT_EQ(run(t), want) << c.key << " " << c.parent;
  }

  ir::plan::TraverseSpec ranked;
  ranked.key = "Id";
  ranked.parent = "Age";
  ranked.start_key = "Id";
  ranked.output = "depth";
  ranked.rank = ir::plan::TraverseRank{ir::plan::TreeOrder::Pre, {}, "rank"};
  const PlanId t = add(node::Traverse{scan(), scan(), std::nullopt, ranked});
  EXPECT_EQ(run(t), Texts{});
  // The four columns of people are followed by the distance column at 4 and the rank at 5.
  ASSERT_EQ(last.size(), 6U);
  EXPECT_EQ(last.columns()[4].name.view(), "depth");
  EXPECT_EQ(last.columns()[5].name.view(), "rank");
  for (std::size_t i : {4U, 5U}) {
    EXPECT_EQ(last.columns()[i].type.type, int64());
    EXPECT_FALSE(last.columns()[i].nullable);
  }
  // Two faults at once: a rank together with a walk up, and a rank with the same name as the
  // distance column. Writing through rank is valid because it was given a value above.
  ranked.direction = ir::plan::TraverseDirection::Up;
  ranked.rank->name = "depth";
  const PlanId up = add(node::Traverse{scan(), scan(), std::nullopt, ranked});
  const std::string at = ir::id::to_string(up);
  EXPECT_EQ(run(up), (Texts{at + ": traverse: a rank needs a walk down", at + ": duplicate column `depth`"}));
}

TEST_F(ValidatorTest, ChecksUpsertsAndInvokesCheckWhatTheyCarry) {
  const PlanId empty = add(node::Check{scan(), {}, std::nullopt});
  EXPECT_EQ(validate_texts(empty), Texts{ir::id::to_string(empty) + ": check: has no rules"});

  ir::plan::CheckRule rule;
  rule.name = "adult";
  rule.when = expr("(ge $Age 18)");
  // The first parameter is a collection and the second repeats its name; the condition is valid,
  // so the rule gives just these two findings. The third comes from the 'x' below, which stands
  // where an int64 is needed.
  rule.params = {{"p", expr("[int64: 1 2]")}, {"p", expr("$Age")}};
  const PlanId check = add(node::Check{scan(), {rule}, expr("'x'")});
  const std::string at = ir::id::to_string(check);
  EXPECT_EQ(validate_texts(check), (Texts{at + ": check parameter: is not a scalar", at + ": duplicate column `p`",
                                          at + ": column `row` is int64, found string"}));

  const ir::source::SourceRef nobody{"nobody", ir::source::BackendId{"mem"}};
  const PlanId rows = add(node::Values{{ColumnDecl::make("Id", int64())}, {{expr("1")}}});
  // The missing key fields are reported although the set is unknown, because that rule needs
  // nothing from the schema.
  const PlanId upsert = add(node::Upsert{nobody, rows, {}, ir::plan::Returning::Full});
  EXPECT_EQ(validate_texts(upsert), (Texts{ir::id::to_string(upsert) + ": unknown entity set nobody@mem",
                                           ir::id::to_string(upsert) + ": upsert: needs at least one key field"}));

  // An action's arguments are typed against no row: a field of one is unknown.
  const PlanId invoke = add(node::Invoke{{"rename", std::nullopt},
                                         {{"to", expr("$Name")}},
                                         {ColumnDecl::make("ok", Type::of(ScalarType::Kind::Boolean))},
                                         std::nullopt});
  const auto texts = validate_texts(invoke);
  ASSERT_EQ(texts.size(), 1U);
  // rfind with position 0 matches only at the start, so this tests for a prefix and leaves the
  // rest of the wording open.
  EXPECT_EQ(texts[0].rfind(ir::id::to_string(invoke) + ": argument: ", 0), 0U) << texts[0];
}

TEST_F(ValidatorTest, KeySelectorsNameEveryKeyAndGroupKeysMustCompare) {
  // With two key columns a selector can name some of the keys without naming all of them. The json
  // column is there for the group key further down.
  schema.sources["pairs"] = {{ColumnDecl::required("A", int64()), ColumnDecl::required("B", int64()),
                              ColumnDecl::make("J", Type::of(ScalarType::Kind::Json))},
                             {"A", "B"}};
  const ir::source::SourceRef pairs{"pairs", ir::source::BackendId{"mem"}};
  const auto remove_by = [&](std::vector<ir::plan::KeyValue> keys) {
    return add(node::Delete{pairs, ir::plan::Selector::of_keys(std::move(keys)), std::nullopt});
  };
  // B before A passes: the selector has to name the same keys, not in the same order.
  EXPECT_EQ(validate_texts(remove_by({{"B", expr("1"), std::nullopt}, {"A", expr("2"), std::nullopt}})), Texts{});
  const PlanId one = remove_by({{"A", expr("1"), std::nullopt}});
  EXPECT_EQ(validate_texts(one),
            Texts{ir::id::to_string(one) + ": a key selector must name exactly the key fields of pairs@mem"});

  const PlanId json = add(node::Aggregate{scan("pairs"), {{"j", expr("$J"), std::nullopt}}, {}});
  EXPECT_EQ(run(json), Texts{ir::id::to_string(json) + ": group key: json cannot be compared"});
  // Grouping by a string passes without an explicit collation, unlike sorting by one.
  const PlanId name = add(node::Aggregate{scan(), {{"n", expr("$Name"), std::nullopt}}, {}});
  EXPECT_EQ(run(name), Texts{});
}

TEST_F(ValidatorTest, ValidationReportsTheWholePlanAndTheParameterTypes) {
  const PlanId s = sort(scan(), {"$Id"});
  // Parameter 0 is used here as int64 and as string, and again as int64 in the project. The string
  // use is reported at the filter, where it meets Age, and the clash between the two types is
  // reported once, against the root.
  const PlanId f = add(node::Filter{s, expr("(and (eq $Id (param 0 int64)) (eq $Age (param 0 string)))")});
  const PlanId p = add(node::Project{f, {{"a", expr("(param 0 int64)")}}});
  // The filter lies between this page and the sort, so the input does not count as sorted.
  const PlanId page = add(node::Page{p, ir::plan::PageWindow::keyset(expr("10"), std::nullopt)});
  const std::string at = ir::id::to_string(f);
  const auto texts = validate_texts(page);
  ASSERT_EQ(texts.size(), 3U);
  EXPECT_EQ(texts[0].rfind(at + ": filter: ", 0), 0U) << texts[0];  // the string parameter against int64 Age
  EXPECT_EQ(texts[1], ir::id::to_string(page) + ": keyset paging needs sorted input");
  EXPECT_EQ(texts[2], ir::id::to_string(page) + ": param#0 is used with types int64 and string");

  // Starting at the sort takes in only the sort and its scan. The filter and the page above it
  // belong to the same plan but are not reached, so their findings do not come up and the page has
  // no row type.
  const auto ok = validate(plan, s, schema, limits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->row_type(s)->size(), 4U);
  EXPECT_FALSE(ok->row_type(page).has_value());
}

TEST_F(ValidatorTest, ARootPastTheEndIsOneError) {
  // No node has been added, so even id 0 does not exist.
  EXPECT_EQ(validate_texts(PlanId{0}), Texts{"plan#0: plan#0 does not exist"});
}

}  // namespace
}  // namespace velid_webdata_validate::validate

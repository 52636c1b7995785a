/*
 * Builds small plans in memory, lowers them and compares the resulting predicate text or query
 * fields with what is expected. A fixture owns the plan, the source's declaration, the parameter
 * values and the field types; its builder methods append expressions and nodes and hand back ids,
 * which later calls combine. The fixture then lends those members by reference to a Lowering, so
 * it must outlive that object. Predicate cases call the expression lowering directly, while cases
 * about shape, order, paging and key batches lower a whole fragment from its root id.
 */
#include "velid-webdata/source_query/lower.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velid_webdata_source_query::lower {
namespace {

namespace ex = ir::expr;
namespace node = ir::plan::node;
using ir::collation::Collation;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::Plan;
using ir::shared_str::SharedStr;
using ir::types::ScalarType;
using ir::value::Value;
using pushdown::Op;
using pushdown::Pushdown;
using SK = ScalarType::Kind;

// Declares each operator and turns on each flag, so a refusal under this declaration comes from
// the expression or the plan. The field bin has a type in the fixture but is not declared here,
// and zz is in neither place.
Pushdown everything() {
  Pushdown p;
  p.filter.emplace();
  p.filter->fields = {"a", "b", "d", "s", "id"};
  p.filter->ops = {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge, Op::In, Op::IsNull};
  p.order = p.paging = p.select = p.string_compare = p.key_batches = true;
  return p;
}

struct Fixture {
  Plan plan;
  Pushdown pushdown = everything();
  // Empty by default, so a Param is unbound until a case stores a value under its id.
  std::map<ir::id::ParamId, Value> params;
  // The declared type decides how a literal is sent: an integer literal compared with d has to
  // become a double, while one compared with a stays an int64.
  std::map<SharedStr, ScalarType> types{{"id", ScalarType::of(SK::Int64)}, {"a", ScalarType::of(SK::Int64)},
                                        {"b", ScalarType::of(SK::Int64)},  {"d", ScalarType::of(SK::Double)},
                                        {"s", ScalarType::of(SK::String)}, {"bin", ScalarType::of(SK::Binary)}};
  std::vector<SharedStr> keys{"id"};
  Lowering lowering() const { return Lowering{pushdown, params, types, keys}; }

  // C++ evaluates arguments before the call, so nested builder calls put children into the plan
  // before their parent. The order among sibling arguments is not fixed, which is why no test
  // compares expression ids.
  ExprId add(ex::Expr e) { return *plan.expr(std::move(e)); }
  ExprId f(const char* name) { return add(ex::Field{std::nullopt, {name}}); }
  ExprId i(std::int64_t v) { return add(ex::Literal{Value::int64(v)}); }
  ExprId lit(Value v) { return add(ex::Literal{std::move(v)}); }
  ExprId null() { return lit(Value::null()); }
  ExprId cmp(ex::CompareOp op, ExprId l, ExprId r, std::optional<Collation> c = std::nullopt) {
    return add(ex::Compare{op, std::move(c), l, r});
  }
  ExprId no(ExprId e) { return add(ex::Not{e}); }
  ExprId all(std::vector<ExprId> ids) { return add(ex::And{std::move(ids)}); }
  ExprId any(std::vector<ExprId> ids) { return add(ex::Or{std::move(ids)}); }
  ExprId in(ExprId subject, std::vector<ExprId> list) {
    return add(ex::In{std::nullopt, subject, ex::InSet::of_list(std::move(list))});
  }
  // Op has no entry for a pattern match, so no declaration can admit this. The cases use it as the
  // member that has to be left out.
  ExprId like(ExprId a) { return add(ex::Like{std::nullopt, a, lit(Value::string("x%"))}); }
  PlanId scan() { return *plan.add(node::Scan{ir::source::SourceRef{"T", ir::source::BackendId{"host"}}}); }
  PlanId filter(PlanId in, ExprId p) { return *plan.add(node::Filter{in, p}); }

  // Starts outside any negation; Not nodes in the expression flip that on the way down. A missing
  // predicate prints as refused whether or not dropped is set, and " partial" marks a predicate
  // wider than the expression.
  std::string lowered(ExprId e) const {
    Lowered l = lowering().lower(plan, e, false);
    if (!l.pred) return "refused";
    return l.pred->to_string() + (l.dropped ? " partial" : "");
  }
};

using CO = ex::CompareOp;

TEST(LowerTest, PredicateTable) {
  struct Case {
    const char* name;
    std::function<ExprId(Fixture&)> build;
    const char* want;
  };
  // From 2^53 on, a double no longer tells neighbouring integers apart: 2^53 + 1 rounds to 2^53.
  // So 2^53 is refused on d, while 2^53 - 1 has an exact double of its own and is lowered.
  const std::int64_t two53 = std::int64_t{1} << 53;
  const Collation cs = Collation::codepoint();
  // The first case has its literal on the left, so the operator is mirrored: 5 < a becomes a > 5.
  // Further down, a negated Lt on the double d is refused, although Ge is declared, whereas a
  // negated Eq on a simply turns into Ne.
  const std::vector<Case> cases = {
      {"5 lt a", [](Fixture& x) { return x.cmp(CO::Lt, x.i(5), x.f("a")); }, "(a Gt 5)"},
      {"a in (1, null, 2)",
       [](Fixture& x) {
         // A null in the list can make the test unknown but never true, so the rows kept are those
         // with 1 or 2, and the null can go.
         return x.in(x.f("a"), {x.i(1), x.null(), x.i(2)});
       },
       "(a In [1 2])"},
      {"not a in (1, 2)",
       [](Fixture& x) {
         // Op has no negated In, so the negation spreads into one Ne per value, joined by and.
         // With a single value, as in the next case, the Ne stands without an and around it.
         return x.no(x.in(x.f("a"), {x.i(1), x.i(2)}));
       },
       "(and (a Ne 1) (a Ne 2))"},
      {"not a in (7)", [](Fixture& x) { return x.no(x.in(x.f("a"), {x.i(7)})); }, "(a Ne 7)"},
      {"not a in (1, null)",
       [](Fixture& x) {
         // With a null in the list the negated test is never true: a = 1 gives false and a = 2
         // gives unknown. The expected outcome is no predicate at all, not (a Ne 1).
         return x.no(x.in(x.f("a"), {x.i(1), x.null()}));
       },
       "refused"},
      {"2^53 on a double", [=](Fixture& x) { return x.cmp(CO::Eq, x.f("d"), x.i(two53)); }, "refused"},
      {"2^53-1 on a double", [=](Fixture& x) { return x.cmp(CO::Eq, x.f("d"), x.i(two53 - 1)); },
       "(d Eq 9007199254740991.0d)"},
      {"not a eq 1", [](Fixture& x) { return x.no(x.cmp(CO::Eq, x.f("a"), x.i(1))); }, "(a Ne 1)"},
      {"not a notdistinct 1", [](Fixture& x) { return x.no(x.cmp(CO::NotDistinct, x.f("a"), x.i(1))); },
       "(or (a Ne 1) (a IsNull))"},
      {"a distinct 3", [](Fixture& x) { return x.cmp(CO::Distinct, x.f("a"), x.i(3)); }, "(or (a Ne 3) (a IsNull))"},
      {"a notdistinct null", [](Fixture& x) { return x.cmp(CO::NotDistinct, x.f("a"), x.null()); }, "(a IsNull)"},
      {"a distinct null", [](Fixture& x) { return x.cmp(CO::Distinct, x.f("a"), x.null()); }, "(a IsNotNull)"},
      {"a lt null", [](Fixture& x) { return x.cmp(CO::Lt, x.f("a"), x.null()); }, "refused"},
      {"not d lt 2.5", [](Fixture& x) { return x.no(x.cmp(CO::Lt, x.f("d"), x.lit(Value::dbl(2.5)))); }, "refused"},
      {"not d lt 2", [](Fixture& x) { return x.no(x.cmp(CO::Lt, x.f("d"), x.i(2))); }, "refused"},
      {"not istrue a eq 1", [](Fixture& x) { return x.no(x.add(ex::IsTrue{x.cmp(CO::Eq, x.f("a"), x.i(1))})); },
       "refused"},
      {"s eq 'x' without collation", [](Fixture& x) { return x.cmp(CO::Eq, x.f("s"), x.lit(Value::string("x"))); },
       "refused"},
      {"s eq 'x' code point", [=](Fixture& x) { return x.cmp(CO::Eq, x.f("s"), x.lit(Value::string("x")), cs); },
       "(s Eq 'x')"},
      {"s eq 'x' case-insensitive",
       [](Fixture& x) {
         // A source compares strings by code point with case kept, so its Eq 'x' would lose a row
         // holding 'X' that this collation accepts.
         return x.cmp(CO::Eq, x.f("s"), x.lit(Value::string("x")),
                      Collation::codepoint(ir::collation::CaseMode::Insensitive));
       },
       "refused"},
      {"a eq 1 or (b eq 2 and like)",
       [](Fixture& x) {
         // Leaving the pattern out of the inner and only widens that branch, so the or still
         // covers each wanted row. A row with b = 2 that fails the pattern comes back from the
         // source and is removed in memory.
         return x.any({x.cmp(CO::Eq, x.f("a"), x.i(1)), x.all({x.cmp(CO::Eq, x.f("b"), x.i(2)), x.like(x.f("s"))})});
       },
       "(or (a Eq 1) (b Eq 2)) partial"},
      {"not (a eq 1 and like)",
       [](Fixture& x) {
         // The negation turns the and into an or, and an or cannot lose a member. A row with a = 1
         // that fails the pattern satisfies the whole expression, yet (a Ne 1) alone would not
         // return it.
         return x.no(x.all({x.cmp(CO::Eq, x.f("a"), x.i(1)), x.like(x.f("s"))}));
       },
       "refused"},
      {"not (a eq 1 or like)",
       [](Fixture& x) {
         // Here the negation turns the or into an and, so the pattern can be left out and the rest
         // still returns a superset of the wanted rows.
         return x.no(x.any({x.cmp(CO::Eq, x.f("a"), x.i(1)), x.like(x.f("s"))}));
       },
       "(a Ne 1) partial"},
      {"unknown field", [](Fixture& x) { return x.cmp(CO::Eq, x.f("zz"), x.i(1)); }, "refused"},
      {"bound parameter",
       [](Fixture& x) {
         // The lowering reads the bound value and puts it into the predicate as a constant, so the
         // binding must exist before the expression is lowered.
         x.params[ir::id::ParamId{4}] = Value::int64(9);
         return x.cmp(CO::Ge, x.f("a"), x.add(ex::Param{ir::types::Type::of(SK::Int64), ir::id::ParamId{4}}));
       },
       "(a Ge 9)"},
      {"unbound parameter",
       [](Fixture& x) {
         // Nothing is bound under id 5, so there is no value to compare with.
         return x.cmp(CO::Ge, x.f("a"), x.add(ex::Param{ir::types::Type::of(SK::Int64), ir::id::ParamId{5}}));
       },
       "refused"},
      {"isnull", [](Fixture& x) { return x.no(x.add(ex::IsNull{x.f("a")})); }, "(a IsNotNull)"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps expressions and bound parameters from reaching the next
    // one.
    Fixture x;
    const ExprId e = c.build(x);
    EXPECT_EQ(x.lowered(e), c.want) << c.name;
  }
}

// A null is distinct from 3 but never satisfies Ne, so Distinct needs an extra IsNull branch to
// keep such rows. Without that operator the whole comparison is refused, because a bare Ne would
// lose them. Plain Ne rejects nulls by itself and needs no second operator.
TEST(LowerTest, NullSafeNeNeedsIsNullDeclared) {
  Fixture x;
  x.pushdown.filter->ops.erase(Op::IsNull);
  EXPECT_EQ(x.lowered(x.cmp(CO::Distinct, x.f("a"), x.i(3))), "refused");
  EXPECT_EQ(x.lowered(x.cmp(CO::Ne, x.f("a"), x.i(3))), "(a Ne 3)");
}

TEST(LowerTest, FragmentShapes) {
  {
    Fixture x;  // a Filter above a Sort
    const PlanId s = *x.plan.add(node::Sort{x.scan(), {}});
    const PlanId root = x.filter(s, x.cmp(CO::Eq, x.f("a"), x.i(1)));
    // The predicate would lower by itself, so the empty result comes from the order of the nodes.
    EXPECT_TRUE(lower_fragment(x.plan, root, x.lowering()).is_empty());
  }
  {
    Fixture x;  // the bottom is not a Scan
    const PlanId v = *x.plan.add(node::Values{{}, {}});
    const PlanId root = x.filter(v, x.cmp(CO::Eq, x.f("a"), x.i(1)));
    EXPECT_TRUE(lower_fragment(x.plan, root, x.lowering()).is_empty());
  }
  {
    Fixture x;  // a eq 1 and a like test: the page above is not lowered
    const PlanId f1 = x.filter(x.scan(), x.all({x.cmp(CO::Eq, x.f("a"), x.i(1)), x.like(x.f("s"))}));
    const PlanId root = *x.plan.add(node::Page{f1, ir::plan::PageWindow::offset(x.i(0), x.i(10))});
    const Query q = lower_fragment(x.plan, root, x.lowering());
    ASSERT_TRUE(q.filter.has_value());
    EXPECT_EQ(q.filter->to_string(), "(a Eq 1)");
    // A source that returned its first 10 rows with a = 1 might include some that fail the
    // pattern, leaving the page short after the in-memory check. The filter is still sent, but the
    // page and its top are not.
    EXPECT_FALSE(q.page.has_value());
    EXPECT_FALSE(q.top.has_value());
  }
}

// The host's capture-source list: $select of five fields, $orderby=kind,id, $skip and $top=32.
TEST(LowerTest, CaptureSourcesReadReachesANothingDeclaredSourceAsTheEmptyQuery) {
  Fixture x;
  // A default declaration has no filter and all flags off, which leaves nothing that may be put in
  // the query.
  x.pushdown = Pushdown{};
  const PlanId scan = x.scan();
  auto key = [&](const char* n) {
    // Ascending with nulls first is the order a source can express, so only the declaration keeps
    // these keys out.
    return ir::plan::SortKey{x.f(n), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt};
  };
  const PlanId sort = *x.plan.add(node::Sort{scan, {key("kind"), key("id")}});
  const PlanId page = *x.plan.add(node::Page{sort, ir::plan::PageWindow::offset(x.i(5), x.i(32))});
  std::vector<ir::plan::NamedExpr> items;
  for (const char* n : {"id", "kind", "name", "width", "height"}) items.push_back({n, x.f(n)});
  const PlanId root = *x.plan.add(node::Project{page, items});
  EXPECT_TRUE(lower_fragment(x.plan, root, x.lowering()).is_empty());
  // With no semi join in the plan and no input batches, the key variant has to agree with the
  // plain one.
  EXPECT_TRUE(lower_fragment_with_keys(x.plan, root, x.lowering(), {}).is_empty());
}

TEST(LowerTest, OrderPagingAndSelection) {
  struct Case {
    ir::plan::Direction dir;
    ir::plan::NullsOrder nulls;
    bool lowered;
  };
  using D = ir::plan::Direction;
  using N = ir::plan::NullsOrder;
  // An order key sent to a source means nulls first when ascending and nulls last when descending,
  // so two of the four combinations fit. In the other two the second key fails, and the first is
  // dropped as well: sorting by b alone would be a different order, and a page cut from it could
  // hold the wrong rows.
  for (const Case& c : {Case{D::Asc, N::First, true}, Case{D::Desc, N::Last, true}, Case{D::Desc, N::First, false},
                        Case{D::Asc, N::Last, false}}) {
    Fixture x;
    const PlanId f = x.filter(x.scan(), x.cmp(CO::Gt, x.f("a"), x.i(0)));
    const PlanId sort = *x.plan.add(node::Sort{f,
                                               {ir::plan::SortKey{x.f("b"), D::Asc, N::First, std::nullopt},
                                                ir::plan::SortKey{x.f("a"), c.dir, c.nulls, std::nullopt}}});
    const PlanId page = *x.plan.add(node::Page{sort, ir::plan::PageWindow::offset(x.i(3), x.i(4))});
    const PlanId root = *x.plan.add(node::Project{page, {{"out", x.f("d")}}});
    const Query q = lower_fragment(x.plan, root, x.lowering());
    EXPECT_EQ(q.order.size(), c.lowered ? 2U : 0U);
    EXPECT_EQ(q.page.has_value(), c.lowered);
    if (c.lowered) {
      // The query records the id of the Page node itself, not of the Project above it.
      EXPECT_EQ(*q.page, page);
      EXPECT_EQ(q.skip, 3U);
      EXPECT_EQ(q.top, std::optional<std::uint64_t>(4));
      EXPECT_EQ(q.order[1].descending, c.dir == D::Desc);
    }
    // The selection does not depend on whether the order was lowered: a sort done in memory still
    // needs b and a. The projected item counts by the field it reads, d, not by its output name,
    // and a is listed once although both the sort and the filter use it.
    ASSERT_TRUE(q.select.has_value());
    // Projected, then sort keys, then filter fields, then the key fields.
    EXPECT_EQ(*q.select, (std::vector<SharedStr>{"d", "b", "a", "id"}));
  }
  {
    Fixture x;  // a negative skip lowers no paging
    // Skip is unsigned in the query, so -1 has no form there. The plan has no filter and no order,
    // which leaves the skip as the only cause.
    const PlanId page = *x.plan.add(node::Page{x.scan(), ir::plan::PageWindow::offset(x.i(-1), std::nullopt)});
    EXPECT_FALSE(lower_fragment(x.plan, page, x.lowering()).page.has_value());
  }
}

// A semi join between a filtered scan and an Input. Call build before using root; input_id ties
// the Input node to the rows that batch makes.
struct SemiFixture : Fixture {
  PlanId root;
  ir::plan::InputId input_id{0};
  // Each pair names a field of the scan and a column of the Input. Swapping puts the Input's
  // column on the left of each equality.
  void build(const std::vector<std::pair<const char*, const char*>>& pairs, bool swapped = false) {
    const PlanId left = filter(scan(), cmp(CO::Gt, f("a"), i(0)));
    std::vector<ir::source::ColumnDecl> cols{ir::source::ColumnDecl::make("pid", ir::types::Type::of(SK::Int64)),
                                             ir::source::ColumnDecl::make("pb", ir::types::Type::of(SK::Int64))};
    const PlanId right = *plan.add(node::Input{input_id, cols});
    std::vector<ExprId> eqs;
    for (auto [l, r] : pairs) {
      // Inside a join condition a path starts with the side's alias, here L or R, followed by the
      // field name.
      const ExprId lf = add(ex::Field{std::nullopt, {"L", l}});
      const ExprId rf = add(ex::Field{std::nullopt, {"R", r}});
      eqs.push_back(swapped ? cmp(CO::Eq, rf, lf) : cmp(CO::Eq, lf, rf));
    }
    root = *plan.add(node::Join{ir::plan::JoinKind::Semi, left, right, "L", "R", all(std::move(eqs))});
  }
  // Cells go by position in the Input's columns: the first is pid, the second pb.
  ir::fragment::InputBatch batch(std::vector<std::vector<Value>> rows) const {
    ir::fragment::InputBatch b;
    b.input = input_id;
    b.rows = std::move(rows);
    return b;
  }
};

TEST(LowerTest, KeyBatches) {
  {
    SemiFixture x;
    x.build({{"id", "pid"}});
    const Query q = lower_fragment_with_keys(
        x.plan, x.root, x.lowering(),
        {x.batch(
            {{Value::int64(4), Value::null()}, {Value::null(), Value::int64(1)}, {Value::int64(4), Value::null()}})});
    ASSERT_TRUE(q.filter.has_value());
    // The row with a null pid is gone, since a null never equals an id. The two rows with 4 both
    // stay, as duplicates are not merged, and the nulls under pb do no harm because that column is
    // not part of the condition.
    EXPECT_EQ(q.filter->to_string(), "(and (a Gt 0) (id In [4 4]))");
    ASSERT_TRUE(q.keys.has_value());
    // The batch names the scan's field, id, and not the Input's column pid.
    EXPECT_EQ(q.keys->fields, (std::vector<SharedStr>{"id"}));
    EXPECT_EQ(q.keys->rows.size(), 2U);
  }
  {
    SemiFixture x;  // two keys, no rows: an empty Or matches nothing
    x.build({{"id", "pid"}, {"b", "pb"}});
    const Query q = lower_fragment_with_keys(x.plan, x.root, x.lowering(), {x.batch({})});
    ASSERT_TRUE(q.filter.has_value());
    // With two keys the batch takes the form of an or over rows instead of an In. No rows leave
    // that or empty, which fits a semi join that has nothing to match.
    EXPECT_EQ(q.filter->to_string(), "(and (a Gt 0) (or))");
  }
  {
    SemiFixture x;  // the right alias on the left of eq is no key batch
    x.build({{"id", "pid"}}, true);
    const Query q =
        lower_fragment_with_keys(x.plan, x.root, x.lowering(), {x.batch({{Value::int64(1), Value::null()}})});
    EXPECT_FALSE(q.keys.has_value());
    EXPECT_EQ(q.filter->to_string(), "(a Gt 0)");
  }
  {
    SemiFixture x;  // nothing declared: the empty query
    x.pushdown = Pushdown{};
    x.build({{"id", "pid"}});
    EXPECT_TRUE(lower_fragment_with_keys(x.plan, x.root, x.lowering(), {x.batch({{Value::int64(1), Value::null()}})})
                    .is_empty());
  }
}

TEST(LowerTest, HelperFunctions) {
  Fixture x;
  const ExprId nested = x.all({x.f("a"), x.all({x.f("b"), x.f("d")}), x.f("s")});
  std::vector<ExprId> out;
  flatten_and(x.plan, nested, out);
  // The inner list is opened in place, giving a, b, d and s.
  EXPECT_EQ(out.size(), 4U);
  // The list already holds b, so the call adds only addr: a path such as addr.city counts by its
  // first name, and names already present are not repeated.
  std::vector<SharedStr> names{"b"};
  referenced_fields(x.plan, x.cmp(CO::Eq, x.add(ex::Field{std::nullopt, {"addr", "city"}}), x.f("b")), names);
  EXPECT_EQ(names, (std::vector<SharedStr>{"b", "addr"}));
  EXPECT_FALSE(conj({}).has_value());
  EXPECT_EQ(conj({Pred::is_null("a", false)})->to_string(), "(a IsNull)");
  EXPECT_FALSE(x.pushdown.allows("zz", Op::Eq));
  EXPECT_TRUE(x.pushdown.allows("a", Op::Eq));
}

}  // namespace
}  // namespace velid_webdata_source_query::lower

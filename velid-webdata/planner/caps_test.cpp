/*
 * Checks the planner's capability rules against small hand-built records and expressions, reducing
 * each outcome to one string that a test can compare. Exprs owns the expression arena and the type
 * slots beside it, while World owns the sources and capability records that a Need points into. A
 * test fills a World, builds an expression through Exprs, and hands arena, types and Need to
 * ExprCheck, or calls a Need check directly. ExprCheck keeps references to these, so they have to
 * outlive it. The last two tests turn to the cache and count the calls that reach a scripted
 * source.
 */
#include "velid-webdata/planner/caps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/planner/testing/scripted.h"

namespace velid_webdata_planner::caps {
namespace {

namespace cap = ir::capabilities;
namespace ex = ir::expr;
using ir::id::ExprId;
using ir::source::BackendId;
using ir::source::SourceRef;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using K = ScalarType::Kind;

// The default backend is why expected failures end in "S@b". The same name with another backend
// makes a different source.
SourceRef ref(const char* name, const char* backend = "b") { return SourceRef{name, BackendId{backend}}; }

// Only the filter section is filled in; sort, types and collations stay absent unless a test adds
// them to the record or to the filter it passes.
cap::Capabilities with_filter(cap::FilterCapabilities f) {
  cap::Capabilities c;
  c.query.emplace();
  c.query->filter = std::move(f);
  return c;
}

// Grants plain and null-safe comparison and nothing else, so that a comparison inside a tested
// expression does not fail first and hide the capability the test is about.
cap::FilterCapabilities comparisons() {
  cap::FilterCapabilities f;
  f.comparison = true;
  f.null_safe_comparison = true;
  return f;
}

// An arena whose expressions carry the types a test gives them.
struct Exprs {
  ir::arena::ExprArena arena;
  // Slots start out as nullopt, so an expression added without a type reads back as untyped.
  TypeSlots types{std::nullopt};

  // Children have to be added before their parent, because the parent node holds their ids. The
  // type goes into the slots under the new id only when one is given.
  ExprId add(ex::Expr e, std::optional<Type> t = std::nullopt) {
    auto id = arena.add(std::move(e));
    EXPECT_TRUE(id.has_value());
    if (t) types.set(*id, std::move(t));
    return *id;
  }
  ExprId field(const char* name, std::optional<Type> t) { return add(ex::Field{std::nullopt, {name}}, std::move(t)); }
  ExprId lit(Value v, std::optional<Type> t) { return add(ex::Literal{std::move(v)}, std::move(t)); }
  ExprId i64(std::int64_t v) { return lit(Value::int64(v), Type::of(K::Int64)); }
  // The value is the mantissa shifted by the scale: dec(150, 2) is 1.50. The type carries the same
  // scale but no precision.
  ExprId dec(std::int64_t mantissa, std::uint32_t scale) {
    return lit(Value::decimal(*ir::decimal::Decimal::make(mantissa, scale)),
               Type::of(ScalarType::decimal(std::nullopt, static_cast<std::uint8_t>(scale))));
  }
  // The result is typed Boolean whatever the operands are; leaving out the last argument gives a
  // comparison with no collation.
  ExprId cmp(ex::CompareOp op, ExprId l, ExprId r, std::optional<ir::collation::Collation> c = std::nullopt) {
    return add(ex::Compare{op, std::move(c), l, r}, Type::of(K::Boolean));
  }
};

// Storage behind a Need, which holds raw pointers to sources and records. The World has to outlive
// the Need, and a second call to need() replaces that storage, so a test that uses two Needs side
// by side takes two Worlds.
struct World {
  std::vector<std::pair<SourceRef, cap::Capabilities>> sources;
  std::vector<std::shared_ptr<const cap::Capabilities>> held;
  std::vector<Need::Pair> pairs;

  // Keeps the sources in the order given and does not sort, so callers list them in ascending
  // order as Need expects.
  Need need(std::vector<std::pair<SourceRef, cap::Capabilities>> list) {
    sources = std::move(list);
    held.clear();
    pairs.clear();
    for (auto& [s, c] : sources) held.push_back(std::make_shared<const cap::Capabilities>(c));
    // Addresses are taken only now that both vectors are complete; growing either container of
    // objects earlier could have moved the sources that the pairs point at.
    for (std::size_t i = 0; i < sources.size(); ++i) pairs.emplace_back(&sources[i].first, held[i].get());
    return Need(pairs);
  }
};

// A missing capability becomes "path @ name@backend", so one comparison covers both the path and
// the source blamed. Other reasons give only their code, such as "unresolved".
std::string failure(const Check& r) {
  if (r) return "ok";
  if (r.error().kind == Reason::Kind::Missing) return r.error().path + " @ " + ir::source::to_string(r.error().source);
  return r.error().code();
}

// An absent section means different things to different checks: a flag such as like counts as not
// granted, while absent type support and an absent list limit count as no restriction.
TEST(NeedTest, NoFilterSectionFailsFlagsButPassesTypesAndInListLimit) {
  World w;
  cap::Capabilities bare;
  bare.query.emplace();
  const Need need = w.need({{ref("S"), bare}});
  Exprs x;
  const ExprId like =
      x.add(ex::Like{std::nullopt, x.field("a", Type::of(K::String)), x.field("p", Type::of(K::String))},
            Type::of(K::Boolean));
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(like)), "query.filter.like @ S@b");
  EXPECT_EQ(failure(need.ty(Type::of(K::Double), cap::TypeUse::Ordering)), "ok");
  EXPECT_EQ(failure(need.ty(std::nullopt, cap::TypeUse::Equality)), "ok");
  EXPECT_EQ(failure(ExprCheck::in_list_len(need, true, 1000)), "ok");
  // The length is unknown here, which matters only to a source that declares a limit.
  EXPECT_EQ(failure(ExprCheck::in_list_len(need, false, 0)), "ok");
}

// The limit is inclusive: three elements pass a limit of 3 and fail a limit of 2. A collection
// parameter has no known length while planning, so a declared limit fails it even at 1000000.
TEST(NeedTest, InListLimits) {
  struct Case {
    std::optional<std::uint32_t> limit;
    bool param;
    const char* want;
  };
  const std::vector<Case> cases = {
      {3, false, "ok"},           {2, false, "query.filter.max_in_list @ S@b"},      {std::nullopt, false, "ok"},
      {std::nullopt, true, "ok"}, {1000000, true, "query.filter.max_in_list @ S@b"},
  };
  for (const auto& c : cases) {
    World w;
    auto f = comparisons();
    f.max_in_list = c.limit;
    const Need need = w.need({{ref("S"), with_filter(f)}});
    Exprs x;
    const ExprId a = x.field("a", Type::of(K::Int64));
    ex::InSet set =
        c.param ? ex::InSet::of_collection(x.add(ex::Param{
                      Type::collection(ir::types::ElementType::of(ScalarType::of(K::Int64))), ir::id::ParamId{1}}))
                : ex::InSet::of_list({x.i64(1), x.i64(2), x.i64(3)});
    const ExprId in = x.add(ex::In{std::nullopt, a, std::move(set)}, Type::of(K::Boolean));
    // The limit (0 when there is none) and the parameter flag are printed to tell which case
    // failed.
    EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(in)), c.want) << c.limit.value_or(0) << c.param;
  }
}

// Addition is granted for double alone. The path names the kind the work is done in, or "?" when
// no type is known, and S is blamed before T although both lack the operator.
TEST(NeedTest, ArithmeticPathsNameKindAndOperator) {
  World w;
  auto f = comparisons();
  f.arithmetic_ops[K::Double] = {cap::ArithOpName::Add};
  const Need need = w.need({{ref("S"), with_filter(f)}, {ref("T"), with_filter(f)}});
  Exprs x;
  const ExprId typed =
      x.add(ex::Arith{ex::ArithOp::Add, x.field("a", Type::of(K::Int64)), x.field("b", Type::of(K::Int64))},
            Type::of(K::Int64));
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(typed)), "query.filter.arithmetic_ops[int64].add @ S@b");
  const ExprId untyped =
      x.add(ex::Arith{ex::ArithOp::Add, x.field("c", std::nullopt), x.field("d", std::nullopt)}, std::nullopt);
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(untyped)), "query.filter.arithmetic_ops[?].add @ S@b");
  // The int64 literal on the right does not turn this into int64 addition, which neither source
  // grants.
  const ExprId dbl =
      x.add(ex::Arith{ex::ArithOp::Add, x.field("e", Type::of(K::Double)), x.i64(1)}, Type::of(K::Double));
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(dbl)), "ok");
}

TEST(NeedTest, ScaledDecimalRule) {
  auto scaled = comparisons();
  // Once a types table exists, a kind missing from it fails, so the kinds these cases rely on are
  // all entered.
  scaled.types.emplace();
  for (K k : {K::Double, K::Decimal, K::Boolean, K::Int64}) {
    scaled.types->emplace(k, cap::TypeSupport{true, true, true, true, true, false});
  }
  (*scaled.types)[K::Decimal].scaled_decimals = true;
  // Without this flag the case expressions would fail on their own need instead of on the decimal
  // rule.
  scaled.case_ = true;
  // Copied after the other settings are made, so the two records differ in scaled_decimals alone.
  // The rule applies only where that flag is set.
  auto plain = scaled;
  (*plain.types)[K::Decimal].scaled_decimals = false;

  const Type dbl = Type::of(K::Double);
  const Type dec2 = Type::of(ScalarType::decimal(18, 2));
  struct Case {
    const char* name;
    std::function<ExprId(Exprs&)> build;
    // Outcome on the source with scaled decimals; on the plain source each case is expected to
    // pass.
    const char* on_scaled;
  };
  const std::vector<Case> cases = {
      {"double against stored decimal",
       [&](Exprs& x) { return x.cmp(ex::CompareOp::Eq, x.field("d", dbl), x.field("m", dec2)); },
       "query.filter.types[decimal].scaled (a stored decimal read as a double) @ S@b"},
      {"double against decimal literal",
       [&](Exprs& x) { return x.cmp(ex::CompareOp::Eq, x.field("d", dbl), x.dec(150, 2)); }, "ok"},
      {"case arms of scales 2 and 3",
       [&](Exprs& x) {
         const ExprId w1 = x.cmp(ex::CompareOp::Eq, x.i64(1), x.i64(1));
         const ExprId t1 = x.dec(100, 2);
         const ExprId w2 = x.cmp(ex::CompareOp::Eq, x.i64(2), x.i64(2));
         // 1000 at scale 3 is 1.000, equal in value to the first arm's 1.00, so the scales are the
         // only difference between the arms.
         const ExprId t2 = x.dec(1000, 3);
         // The case's own type states no scale, which leaves the arms as the place to find it.
         return x.add(ex::Case{{{w1, t1}, {w2, t2}}}, Type::of(ScalarType::decimal()));
       },
       "query.filter.types[decimal].scaled (a decimal case whose arms have different scales) @ S@b"},
      {"case arms of one scale",
       [&](Exprs& x) {
         const ExprId w1 = x.cmp(ex::CompareOp::Eq, x.i64(1), x.i64(1));
         const ExprId t1 = x.dec(100, 2);
         // A stored column of declared scale 2 beside a literal of scale 2: both ways of knowing a
         // scale have to agree for the case to pass.
         const ExprId t2 = x.field("m", dec2);
         return x.add(ex::Case{{{w1, t1}, {x.cmp(ex::CompareOp::Eq, x.i64(2), x.i64(2)), t2}}},
                      Type::of(ScalarType::decimal()));
       },
       "ok"},
  };
  for (const auto& c : cases) {
    World ws;
    World wp;
    const Need on_scaled = ws.need({{ref("S"), with_filter(scaled)}});
    const Need on_plain = wp.need({{ref("S"), with_filter(plain)}});
    Exprs x;
    const ExprId e = c.build(x);
    EXPECT_EQ(failure(ExprCheck(x.arena, x.types, on_scaled).check(e)), c.on_scaled) << c.name;
    EXPECT_EQ(failure(ExprCheck(x.arena, x.types, on_plain).check(e)), "ok") << c.name;
  }
}

TEST(NeedTest, UnresolvedEnumsAndCollations) {
  World w;
  cap::Capabilities everything = with_filter(comparisons());
  everything.collations.emplace();
  everything.collations->names_as_codepoint = true;
  const Need need = w.need({{ref("S"), everything}});
  Exprs x;
  const ExprId member = x.add(ex::EnumMember{"Color", {"Red"}});
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(member)), "unresolved");
  // With no sources there is nothing that could lack a capability, yet the enum member still
  // fails: being unresolved is a property of the expression.
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, Need()).check(member)), "unresolved");
  const ExprId c = x.cmp(ex::CompareOp::Lt, x.field("s", Type::of(K::String)), x.field("t", Type::of(K::String)),
                         ir::collation::Collation::unresolved());
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(c)), "unresolved");
  // The type need comes first: a source whose types table lacks String fails on it instead.
  auto typed = comparisons();
  // An empty table is not the same as an absent one: it lists no kinds, so String fails here,
  // whereas the earlier record without a table let the check reach the collation.
  typed.types.emplace();
  World w2;
  const Need strict = w2.need({{ref("S"), with_filter(typed)}});
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, strict).check(c)), "query.filter.types[string].ordering @ S@b");
}

// The single support entry covers case-sensitive equality. The path spells out the collation name,
// the case mode and the kind of comparison that was asked for.
TEST(NeedTest, CollationPath) {
  World w;
  cap::Capabilities c = with_filter(comparisons());
  c.collations.emplace();
  cap::CollationSupport cp;
  cp.case_modes = {ir::collation::CaseMode::Sensitive};
  cp.kinds = {cap::ComparisonKind::Equality};
  c.collations->supports_list.push_back(cp);
  const Need need = w.need({{ref("S"), c}});
  EXPECT_EQ(failure(need.collation(ir::collation::Collation::codepoint(), cap::ComparisonKind::Equality)), "ok");
  EXPECT_EQ(failure(need.collation(ir::collation::Collation::codepoint(ir::collation::CaseMode::Insensitive),
                                   cap::ComparisonKind::Like)),
            "collations[codepoint Insensitive].Like @ S@b");
  EXPECT_EQ(failure(need.collation(ir::collation::named("de", ir::collation::CaseMode::AsciiInsensitive),
                                   cap::ComparisonKind::Sort)),
            "collations[de AsciiInsensitive].Sort @ S@b");
}

TEST(NeedTest, SortKeys) {
  cap::Capabilities c = with_filter(comparisons());
  // Null placement is granted and computed keys are not, so a plain field key passes and anything
  // else used as a key fails.
  c.query->sort = cap::SortCapabilities{true, false};
  World w;
  const Need need = w.need({{ref("S"), c}});
  Exprs x;
  // A computed key on a source without computed keys fails before its
  // expression (an enum member, which would say "unresolved") is looked at.
  const ExprId computed = x.add(ex::EnumMember{"Color", {"Red"}});
  ir::plan::SortKey key{computed, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt};
  EXPECT_EQ(failure(need.sort_key(x.arena, x.types, key)), "query.sort.computed_keys @ S@b");
  key.expr = x.field("a", Type::of(K::Int64));
  EXPECT_EQ(failure(need.sort_key(x.arena, x.types, key)), "ok");
  // This record has no sort section at all, so even the plain field key fails, on its explicit
  // null placement.
  cap::Capabilities no_nulls = with_filter(comparisons());
  World w2;
  EXPECT_EQ(failure(w2.need({{ref("S"), no_nulls}}).sort_key(x.arena, x.types, key)),
            "query.sort.null_placement @ S@b");
}

// Listing int64 as castable to string permits that one direction only; other casts need the
// general cast capability.
TEST(NeedTest, Casts) {
  auto f = comparisons();
  f.castable_to_string = {K::Int64};
  World w;
  const Need need = w.need({{ref("S"), with_filter(f)}});
  Exprs x;
  const ExprId to_string =
      x.add(ex::Cast{Type::of(K::String), std::nullopt, x.field("a", Type::of(K::Int64))}, Type::of(K::String));
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(to_string)), "ok");
  const ExprId to_double =
      x.add(ex::Cast{Type::of(K::Double), std::nullopt, x.field("b", Type::of(K::Int64))}, Type::of(K::Double));
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(to_double)), "query.filter.cast @ S@b");
  // Source and target are both int64, but the Int16 width still makes this a real cast that the
  // source has to support.
  const ExprId narrow = x.add(
      ex::Cast{Type::of(K::Int64), ir::types::IntWidth::Int16, x.field("c", Type::of(K::Int64))}, Type::of(K::Int64));
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(narrow)), "query.filter.cast @ S@b");
  // Casting a null literal asks nothing of the source, so it passes even with no filter section.
  const ExprId null_cast =
      x.add(ex::Cast{Type::of(K::Int64), std::nullopt, x.lit(Value::null(), Type::null())}, Type::of(K::Int64));
  World bare;
  cap::Capabilities none;
  none.query.emplace();
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, bare.need({{ref("S"), none}})).check(null_cast)), "ok");
}

// A grants like, B and C do not. The check stops at B, so C is never named.
TEST(NeedTest, FirstFailingSourceInOrderIsNamed) {
  World w;
  auto yes = comparisons();
  yes.like = true;
  const Need need = w.need(
      {{ref("A"), with_filter(yes)}, {ref("B"), with_filter(comparisons())}, {ref("C"), with_filter(comparisons())}});
  Exprs x;
  const ExprId like =
      x.add(ex::Like{std::nullopt, x.field("a", Type::of(K::String)), x.field("p", Type::of(K::String))},
            Type::of(K::Boolean));
  EXPECT_EQ(failure(ExprCheck(x.arena, x.types, need).check(like)), "query.filter.like @ B@b");
}

TEST(CapsCacheTest, AsksOncePerDistinctSource) {
  testing::ScriptedSource src;
  ir::plan::Plan plan;
  const auto a1 = *plan.add(ir::plan::node::Scan{ref("A")});
  const auto a2 = *plan.add(ir::plan::node::Scan{ref("A")});
  const auto b = *plan.add(ir::plan::node::Scan{ref("B")});
  // Three scans over two distinct sources: the expected count is 2 calls, with A asked once.
  const auto root = *plan.add(ir::plan::node::Union{{a1, a2, b}});
  const CapsCache cache = CapsCache::collect(plan, root, src);
  EXPECT_EQ(src.calls(), 2);
  EXPECT_EQ(src.calls(ref("A")), 1);
  EXPECT_EQ(cache.size(), 2U);
  // Same name on another backend is another source.
  EXPECT_EQ(cache.find(ref("A", "other")), nullptr);
  const Carried carried(cache, src);
  carried.capabilities(ref("A"));
  EXPECT_EQ(src.calls(), 2);
  // Z was not collected, so the request goes on to the scripted source and the count rises from 2
  // to 3; the request for A before it was answered from the cache.
  carried.capabilities(ref("Z"));
  EXPECT_EQ(src.calls(), 3);
}

// Values carries its own rows, so collecting from it finds no source to ask.
TEST(CapsCacheTest, APlanReadingNoSourceAsksNothing) {
  testing::ScriptedSource src;
  ir::plan::Plan plan;
  const auto v = *plan.add(ir::plan::node::Values{{}, {}});
  CapsCache::collect(plan, v, src);
  EXPECT_EQ(src.calls(), 0);
}

}  // namespace
}  // namespace velid_webdata_planner::caps

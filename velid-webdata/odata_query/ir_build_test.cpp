/*
 * Builds small expressions through the builder and compares them either as rendered text or by
 * reading single nodes from the arena. The renderer leaves out collations, origins and node ids,
 * so those that matter are checked separately. Table-driven tests that build nodes make a new
 * fixture for each row, which restarts variable numbering and keeps rows independent. The limit
 * and refusal tests set up their own arenas, because there the exact number or depth of nodes
 * decides the outcome.
 */
#include "velid-webdata/odata_query/ir_build.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velid-webdata/odata_query/ext.h"

namespace velid_webdata_odata_query::ir_build {
namespace {

namespace expr = ir::expr;
namespace value = ir::value;
namespace types = ir::types;
using ir::id::ExprId;
using ir::id::VarId;

// A compact prefix form of a node and its children, for comparing shapes.
std::string render(const ir::arena::ExprArena& a, ExprId id) {
  const expr::Expr& e = a.get(id);
  // Joins the rendered operands with commas in their stored order, so a swapped operand shows up
  // as a different string.
  auto list = [&](const std::vector<ExprId>& ids) {
    std::string s;
    for (const ExprId c : ids) s += (s.empty() ? "" : ",") + render(a, c);
    return s;
  };
  if (const auto* n = e.get<expr::Literal>()) return value::debug_string(n->value);
  if (const auto* n = e.get<expr::Field>()) {
    // A variable is printed by its number, not its name, so the first one in an arena appears as
    // `v0`. A field without a variable is shown under `$it`.
    std::string s = n->var ? "v" + std::to_string(n->var->value) : "$it";
    for (const auto& p : n->path) s += "/" + std::string(p.view());
    return s;
  }
  // The collation is not printed, so two comparisons that differ only there render alike.
  if (const auto* n = e.get<expr::Compare>()) {
    return std::string(expr::keyword(n->op)) + "(" + render(a, n->lhs) + "," + render(a, n->rhs) + ")";
  }
  if (const auto* n = e.get<expr::And>()) return "and(" + list(n->operands) + ")";
  if (const auto* n = e.get<expr::Or>()) return "or(" + list(n->operands) + ")";
  if (const auto* n = e.get<expr::Not>()) return "not(" + render(a, n->operand) + ")";
  if (const auto* n = e.get<expr::IsNull>()) return "isnull(" + render(a, n->operand) + ")";
  if (const auto* n = e.get<expr::IsTrue>()) return "istrue(" + render(a, n->operand) + ")";
  if (const auto* n = e.get<expr::Arith>()) {
    return std::string(expr::keyword(n->op)) + "(" + render(a, n->lhs) + "," + render(a, n->rhs) + ")";
  }
  if (const auto* n = e.get<expr::In>()) return "in(" + render(a, n->subject) + ";" + list(n->set.list) + ")";
  if (const auto* n = e.get<expr::Call>()) return std::string(expr::name(n->func)) + "(" + list(n->args) + ")";
  if (const auto* n = e.get<expr::Lambda>()) {
    // Reads the binding without testing it, so only lambdas that have a variable and a predicate
    // can be rendered; a bare `any()` has neither.
    return std::string(expr::keyword(n->kind)) + "(" + render(a, n->collection) + ";v" +
           std::to_string(n->binding->var.value) + ":" + render(a, n->binding->predicate) + ")";
  }
  if (const auto* n = e.get<expr::EnumMember>()) {
    std::string s = "enum<" + std::string(n->enum_name.view()) + ">(";
    for (std::size_t i = 0; i < n->members.size(); ++i) s += (i ? "," : "") + std::string(n->members[i].view());
    return s + ")";
  }
  // The remaining kinds print only their name, without children, so a match on such a string says
  // nothing about the operands.
  return std::string(expr::kind_name(e.kind()));
}

// The arena has to be declared before the builder, because members are initialised in that order
// and the builder reads the arena's size when constructed. The builder also keeps a pointer to it,
// so a copied fixture would still build into the first one's arena.
struct Fixture {
  ir::arena::ExprArena arena;
  Builder b{arena, 100000};
  Span at{3, 9};

  // Takes the result without checking it, which relies on the fixture's limit of 100000 nodes
  // being far above what a case adds.
  ExprId lit(value::Value v) { return *b.add(expr::Literal{std::move(v)}, at); }
  ExprId null() { return lit(value::Value::null()); }
  ExprId i(std::int64_t v) { return lit(value::Value::int64(v)); }
  ExprId name(std::string_view n) { return *b.field(std::nullopt, {ir::shared_str::SharedStr(n)}, at); }
  std::string show(const Builder::Result& r) {
    // An expectation, not an assertion, because a gtest assertion cannot return from a function
    // with a return value. On failure the empty string then makes the caller's comparison fail
    // too, with the error message already logged.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? render(arena, *r) : "";
  }
};

TEST(IrBuild, BinaryOperatorShapes) {
  struct Case {
    std::string label;
    std::function<Builder::Result(Fixture&)> build;
    std::string shape;
  };
  using O = BinaryOp;
  // Operands written as arguments of one call may be created in either order. The shapes contain
  // no node ids, and each row makes at most one variable, so the order has no effect on the text.
  const std::vector<Case> cases = {
      {"Price eq null", [](Fixture& f) { return f.b.binary(O::Eq, f.name("Price"), f.null(), f.at); },
       "isnull($it/Price)"},
      {"null eq Price", [](Fixture& f) { return f.b.binary(O::Eq, f.null(), f.name("Price"), f.at); },
       "isnull($it/Price)"},
      {"Price ne null", [](Fixture& f) { return f.b.binary(O::Ne, f.name("Price"), f.null(), f.at); },
       "not(isnull($it/Price))"},
      // Equality that may meet nulls compares them as OData does.
      {"null eq null", [](Fixture& f) { return f.b.binary(O::Eq, f.null(), f.null(), f.at); },
       "notdistinct(Null,Null)"},
      {"A eq B", [](Fixture& f) { return f.b.binary(O::Eq, f.name("A"), f.name("B"), f.at); },
       "notdistinct($it/A,$it/B)"},
      {"Price ne 5", [](Fixture& f) { return f.b.binary(O::Ne, f.name("Price"), f.i(5), f.at); },
       "distinct($it/Price,Int64(5))"},
      {"Price gt 5", [](Fixture& f) { return f.b.binary(O::Gt, f.name("Price"), f.i(5), f.at); },
       "istrue(gt($it/Price,Int64(5)))"},
      {"Price ge 5", [](Fixture& f) { return f.b.binary(O::Ge, f.name("Price"), f.i(5), f.at); },
       "istrue(ge($it/Price,Int64(5)))"},
      {"Price lt 5", [](Fixture& f) { return f.b.binary(O::Lt, f.name("Price"), f.i(5), f.at); },
       "istrue(lt($it/Price,Int64(5)))"},
      {"Price le null", [](Fixture& f) { return f.b.binary(O::Le, f.name("Price"), f.null(), f.at); },
       "istrue(le($it/Price,Null))"},
      {"10 sub 3 sub 2",
       [](Fixture& f) {
         // The first subtraction is passed as the left operand, which gives (10 - 3) - 2 = 5;
         // nested on the right it would be 10 - (3 - 2) = 9. The builder keeps the nesting it is
         // handed, so associativity is decided by the caller.
         auto inner = f.b.binary(O::Sub, f.i(10), f.i(3), f.at);
         return f.b.binary(O::Sub, *inner, f.i(2), f.at);
       },
       "sub(sub(Int64(10),Int64(3)),Int64(2))"},
      {"A divby B", [](Fixture& f) { return f.b.binary(O::DivBy, f.name("A"), f.name("B"), f.at); },
       "divby($it/A,$it/B)"},
      {"A mod B", [](Fixture& f) { return f.b.binary(O::Mod, f.name("A"), f.name("B"), f.at); }, "mod($it/A,$it/B)"},
      {"A and B", [](Fixture& f) { return f.b.binary(O::And, f.name("A"), f.name("B"), f.at); }, "and($it/A,$it/B)"},
      {"A or B", [](Fixture& f) { return f.b.binary(O::Or, f.name("A"), f.name("B"), f.at); }, "or($it/A,$it/B)"},
      {"Id in (1, 2)",
       [](Fixture& f) {
         return f.b.in_list(f.name("Id"), {f.i(1), f.i(2)}, f.at);
       },
       "istrue(in($it/Id;Int64(1),Int64(2)))"},
      {"Id in (1, null)",
       [](Fixture& f) {
         // The probe appears twice in the expected shape, once in the list test and once under the
         // null test, and the null item stays in the list.
         return f.b.in_list(f.name("Id"), {f.i(1), f.null()}, f.at);
       },
       "or(istrue(in($it/Id;Int64(1),Null)),isnull($it/Id))"},
      {"Code in Codes", [](Fixture& f) { return f.b.in_collection(f.name("Code"), f.name("Codes"), f.at); },
       "any($it/Codes;v0:notdistinct($it/Code,v0))"},
      {"null in Codes", [](Fixture& f) { return f.b.in_collection(f.null(), f.name("Codes"), f.at); },
       "any($it/Codes;v0:isnull(v0))"},
  };
  for (const Case& c : cases) {
    // A new arena for each row makes the `v0` in the lambda shapes hold whatever rows come before.
    Fixture f;
    EXPECT_EQ(f.show(c.build(f)), c.shape) << c.label;
  }
}

TEST(IrBuild, CollationsAndOrigins) {
  Fixture f;
  // The span differs from the fixture's 3 to 9, so an origin taken from one of the operands would
  // be noticed.
  const auto cmp = f.b.binary(BinaryOp::Eq, f.name("A"), f.i(1), Span{4, 12});
  const auto* node = f.arena.get(*cmp).get<expr::Compare>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->collation, ir::collation::Collation::unresolved(ir::collation::CaseMode::Sensitive));
  EXPECT_EQ(f.arena.origin(*cmp).start, 4U);
  EXPECT_EQ(f.arena.origin(*cmp).end, 12U);

  const auto in = f.b.in_list(f.name("Id"), {f.i(1)}, f.at);
  // With no null in the list the root is the is-true node, and one step down from it is the `in`
  // node that carries the collation.
  const auto* in_node = f.arena.get(f.arena.get(*in).get<expr::IsTrue>()->operand).get<expr::In>();
  EXPECT_EQ(in_node->collation, ir::collation::Collation::unresolved(ir::collation::CaseMode::Sensitive));

  struct CallCase {
    expr::Func func;
    bool collated;
  };
  // Six functions that take a collation and three that do not. The first entry spells out its type
  // because the element type of the list is deduced from it; the others follow as plain braces.
  for (const CallCase c : {CallCase{expr::Func::Contains, true},
                           {expr::Func::StartsWith, true},
                           {expr::Func::EndsWith, true},
                           {expr::Func::IndexOf, true},
                           {expr::Func::HasSubset, true},
                           {expr::Func::HasSubsequence, true},
                           {expr::Func::Length, false},
                           {expr::Func::Concat, false},
                           {expr::Func::ToLower, false}}) {
    // One argument is passed to each function, whatever it would normally take, since the builder
    // does not check the number.
    const auto call = f.b.call(c.func, {f.name("Name")}, f.at);
    EXPECT_EQ(f.arena.get(*call).get<expr::Call>()->collation.has_value(), c.collated) << expr::name(c.func);
  }
  const auto marked = f.b.call_marked(expr::Func::Contains, {f.name("Name"), f.i(1)}, f.at);
  const auto& coll = f.arena.get(*marked).get<expr::Call>()->collation;
  ASSERT_TRUE(coll.has_value());
  EXPECT_TRUE(ext::Wanted::of(*coll));
  // A collation that merely has a similar name is not taken for the marker. The next check shows
  // the difference: the marker's name has one more byte, of value 1, in front, nine bytes in all.
  EXPECT_FALSE(ext::Wanted::of(ir::collation::named("velid:ci", ir::collation::CaseMode::Sensitive)));
  EXPECT_EQ(coll->name.view(), std::string_view("\x01velid:ci", 9));

  // Spans past 32 bits are clamped in the origin, not wrapped.
  const auto far = f.b.add(expr::Literal{value::Value::int64(1)}, Span{5'000'000'000, 6'000'000'000});
  EXPECT_EQ(f.arena.origin(*far).start, 4294967295U);
}

TEST(IrBuild, NodeLimitCountsOnlyThisParse) {
  ir::arena::ExprArena arena;
  // These five go straight into the arena before the builder exists. They raise its starting size
  // and use up none of its allowance: 5 + 3 gives the limit of 8 expected below.
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(arena.add(expr::Literal{value::Value::int64(k)}).has_value());
  Builder b(arena, 3);
  EXPECT_EQ(b.node_limit(), 8U);
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(b.add(expr::Literal{value::Value::int64(k)}, Span{1, 2}).has_value());
  // The span runs backwards on purpose. The error is expected to report 7 for both ends, so an end
  // before the start is raised to the start.
  const auto r = b.add(expr::Literal{value::Value::int64(9)}, Span{7, 5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ParseErrorKind::TooLarge);
  EXPECT_EQ(r.error().limit, 3U);
  EXPECT_EQ(r.error().counted, kCountedNodes);
  EXPECT_EQ(r.error().message, "expression has more than 3 nodes");
  EXPECT_EQ(r.error().start, 7U);
  EXPECT_EQ(r.error().end, 7U);
  // The refused node was not stored: 5 older nodes and 3 from the builder.
  EXPECT_EQ(arena.size(), 8U);

  ir::arena::ExprArena big;
  // On an empty arena the sum is exactly the largest value, so the limit is reached without
  // saturating.
  EXPECT_EQ(Builder(big, UINT64_MAX).node_limit(), UINT64_MAX);
}

TEST(IrBuild, NullInListCopyStaysWithinTheNodeLimit) {
  // `a/b add 1 in (null)`: the probe's copy is three nodes and would pass the
  // limit, so the list is refused before anything is copied.
  ir::arena::ExprArena arena;
  // Six is chosen so that the copy alone fails. The field, the literal 1, the addition and the
  // null make four nodes, which leaves room for two, and the copy needs three.
  Builder b(arena, 6);
  // Two path segments still make a single field node, which is why the probe counts as three nodes
  // and not four.
  const auto path = b.field(std::nullopt, {"a", "b"}, Span{});
  const auto one = b.add(expr::Literal{value::Value::int64(1)}, Span{});
  const auto probe = b.binary(BinaryOp::Add, *path, *one, Span{});
  const auto nul = b.add(expr::Literal{value::Value::null()}, Span{});
  ASSERT_TRUE(nul.has_value());
  const auto r = b.in_list(*probe, {*nul}, Span{0, 4});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ParseErrorKind::TooLarge);
  // Still the four nodes made above, so neither the copy nor the `in` node was added.
  EXPECT_EQ(arena.size(), 4U);
}

TEST(IrBuild, DepthAndArenaRefusals) {
  ir::arena::ExprArena arena = ir::arena::ExprArena::with_max_depth(3);
  Builder b(arena, 100);
  // The field is depth 1 and the two negations bring the tree to 3, the most this arena allows.
  // The next negation would be the fourth level and has to be refused, although the node limit of
  // 100 is far away.
  auto id = b.field(std::nullopt, {"P"}, Span{});
  id = b.add(expr::Neg{*id}, Span{});
  id = b.add(expr::Neg{*id}, Span{});
  ASSERT_TRUE(id.has_value());
  const auto deep = b.add(expr::Neg{*id}, Span{10, 2});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ParseErrorKind::TooDeep);
  EXPECT_EQ(deep.error().limit, 3U);
  EXPECT_EQ(deep.error().message, "expression nesting depth exceeds the limit of 3");
  // Again a span whose end lies before its start; both ends are reported as 10.
  EXPECT_EQ(deep.error().start, 10U);
  EXPECT_EQ(deep.error().end, 10U);

  // An id used twice is a grammar fault; it surfaces as a syntax error with
  // the arena's own words rather than a broken tree.
  ir::arena::ExprArena flat;
  Builder fb(flat, 100);
  const auto x = fb.field(std::nullopt, {"X"}, Span{});
  // This first use gives the field a parent, and that is what makes the second use fail.
  ASSERT_TRUE(fb.add(expr::Not{*x}, Span{}).has_value());
  const auto twice = fb.add(expr::Not{*x}, Span{1, 2});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, ParseErrorKind::Syntax);
  EXPECT_NE(twice.error().message.find("already has parent"), std::string::npos) << twice.error().message;
  // The null item matters here: it sends the call into the branch that copies the probe, where the
  // unknown id must be caught before the tree walk reads it.
  const auto unknown = fb.in_list(ExprId{999}, {*fb.add(expr::Literal{value::Value::null()}, Span{})}, Span{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ParseErrorKind::Syntax);
}

TEST(IrBuild, CollectionLiterals) {
  struct Case {
    std::string label;
    std::function<std::vector<ExprId>(Fixture&)> items;
    std::string shape;  // empty: not a literal collection
  };
  auto s = [](Fixture& f, std::string_view t) { return f.lit(value::Value::string(ir::shared_str::SharedStr(t))); };
  auto d = [](Fixture& f, std::string_view t) {
    return f.lit(value::Value::decimal(*ir::decimal::Decimal::from_str(t)));
  };
  auto e = [](Fixture& f, std::string_view ty, std::int64_t v) { return f.lit(enum_value(ty, v)); };
  // Each row builds its items in the fixture it is given. The helpers are captured by reference,
  // which holds because the rows are run while those helpers are still in scope.
  const std::vector<Case> cases = {
      {"[1,null,3]",
       [](Fixture& f) {
         return std::vector{f.i(1), f.null(), f.i(3)};
       },
       "Int64"},
      {"[null,'a']",
       [&](Fixture& f) {
         return std::vector{f.null(), s(f, "a")};
       },
       "String"},
      {"[1.5,2.25]",
       [&](Fixture& f) {
         return std::vector{d(f, "1.5"), d(f, "2.25")};
       },
       "Decimal"},
      {"two enums of one type",
       [&](Fixture& f) {
         return std::vector{e(f, "Ns.C", 1), e(f, "Ns.C", 2)};
       },
       "Enum"},
      {"[]", [](Fixture&) { return std::vector<ExprId>{}; }, ""},
      {"[null]", [](Fixture& f) { return std::vector{f.null()}; }, ""},
      {"[1,'a']",
       [&](Fixture& f) {
         return std::vector{f.i(1), s(f, "a")};
       },
       ""},
      {"[1,2.5]",
       [&](Fixture& f) {
         return std::vector{f.i(1), d(f, "2.5")};
       },
       ""},
      {"[1,Price]",
       [](Fixture& f) {
         return std::vector{f.i(1), f.name("Price")};
       },
       ""},
      {"enums of two types",
       [&](Fixture& f) {
         return std::vector{e(f, "Ns.C", 1), e(f, "Ns.D", 1)};
       },
       ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    const auto items = c.items(f);
    // Taken after the items are built, so that the later comparison covers only what the call
    // itself adds.
    const std::size_t before = f.arena.size();
    const auto r = f.b.collection_literal(items, f.at);
    // An unsuitable list is not an error: the outer result must hold a value even when the
    // optional inside it is empty.
    ASSERT_TRUE(r.has_value()) << c.label;
    if (c.shape.empty()) {
      EXPECT_FALSE(r->has_value()) << c.label;
      EXPECT_EQ(f.arena.size(), before) << c.label;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.label;
    const auto* v = f.b.literal_value(**r);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->kind(), value::Value::Kind::Collection) << c.label;
    const auto& coll = v->as_collection();
    EXPECT_EQ(coll.items().size(), items.size()) << c.label;
    // Compares only the beginning of the printed type, as long as the expected word. Whatever the
    // text holds after the kind, such as details of a decimal or an enum, is not checked here.
    EXPECT_EQ(types::debug_string(coll.element()).substr(0, c.shape.size()), c.shape) << c.label;
  }
  Fixture f;
  const auto r = f.b.collection_literal({f.i(1), f.null(), f.i(3)}, f.at);
  // A null item keeps its place among the values instead of being dropped or moved.
  EXPECT_TRUE(f.b.literal_value(**r)->as_collection().items()[1].is_null());
}

TEST(IrBuild, TypeNames) {
  using K = types::ScalarType::Kind;
  using W = types::IntWidth;
  struct Case {
    std::string name;
    bool is_enum;
    std::optional<types::Type> type;
    std::optional<W> width;
  };
  // The later rows fix the edges. `Edm.Binary` is passed with the enum flag set and must still be
  // the built-in type, a bare `Edm.` is refused, and case matters in both the prefix and the rest
  // of the name.
  const std::vector<Case> cases = {
      {"Edm.Boolean", false, types::Type::of(K::Boolean), std::nullopt},
      {"Edm.Byte", false, types::Type::of(K::Int64), W::Byte},
      {"Edm.SByte", false, types::Type::of(K::Int64), W::SByte},
      {"Edm.Int16", false, types::Type::of(K::Int64), W::Int16},
      {"Edm.Int32", false, types::Type::of(K::Int64), W::Int32},
      {"Edm.Int64", false, types::Type::of(K::Int64), std::nullopt},
      {"Edm.Decimal", false, types::Type::of(types::ScalarType::decimal()), std::nullopt},
      {"Edm.Single", false, types::Type::of(K::Double), std::nullopt},
      {"Edm.Double", false, types::Type::of(K::Double), std::nullopt},
      {"Edm.String", false, types::Type::of(K::String), std::nullopt},
      {"Edm.Date", false, types::Type::of(K::Date), std::nullopt},
      {"Edm.TimeOfDay", false, types::Type::of(K::TimeOfDay), std::nullopt},
      {"Edm.DateTimeOffset", false, types::Type::of(K::DateTimeOffset), std::nullopt},
      {"Edm.Duration", false, types::Type::of(K::Duration), std::nullopt},
      {"Edm.Guid", false, types::Type::of(K::Guid), std::nullopt},
      {"Edm.Binary", true, types::Type::of(K::Binary), std::nullopt},
      {"Edm.Stream", false, std::nullopt, std::nullopt},
      {"Edm.", false, std::nullopt, std::nullopt},
      {"Edm.int32", false, std::nullopt, std::nullopt},
      {"edm.int32", false, types::Type::structure("edm.int32"), std::nullopt},
      {"Ns.Color", true, types::Type::of(types::ScalarType::enumeration("Ns.Color")), std::nullopt},
      {"Ns.Person", false, types::Type::structure("Ns.Person"), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto t = type_from_name(c.name, c.is_enum);
    // Stops the test if only one side has a type; when both lack one, the next line skips the row,
    // as there is nothing left to compare.
    ASSERT_EQ(t.has_value(), c.type.has_value()) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->type, *c.type) << c.name;
    EXPECT_EQ(t->width, c.width) << c.name;
  }

  EXPECT_EQ(collection_of(types::Type::of(K::Int64)),
            types::Type::collection(types::ElementType::of(types::ScalarType::of(K::Int64))));
  EXPECT_EQ(collection_of(types::Type::structure("Ns.P")),
            types::Type::collection(types::ElementType::structure("Ns.P")));
  EXPECT_FALSE(collection_of(types::Type::null()).has_value());
  // The inner call yields a collection of Int64, and asking for a collection of that must give
  // none.
  EXPECT_FALSE(collection_of(*collection_of(types::Type::of(K::Int64))).has_value());

  const value::Value v = enum_value("Ns.Color", 2);
  EXPECT_EQ(v.as<value::EnumValue>().ty.view(), "Ns.Color");
  EXPECT_EQ(v.as<value::EnumValue>().value, 2);
}

TEST(IrBuild, ListsAndVariables) {
  Fixture f;
  // Three operands sit side by side in one node, where two calls of `binary` would give an or
  // inside an or.
  EXPECT_EQ(f.show(f.b.nary(false, {f.name("A"), f.name("B"), f.name("C")}, f.at)), "or($it/A,$it/B,$it/C)");
  EXPECT_EQ(f.show(f.b.enum_members("Ns.Color", {"Red", "Blue"}, f.at)), "enum<Ns.Color>(Red,Blue)");
  const auto var = f.b.new_var("x", f.at);
  ASSERT_TRUE(var.has_value());
  EXPECT_EQ(f.arena.var(*var).name.view(), "x");
  // The fields built earlier in this fixture made no variables, so `x` is the first and renders as
  // `v0`; its name is checked through the arena one step before.
  EXPECT_EQ(f.show(f.b.field(*var, {"Name"}, f.at)), "v0/Name");
  const auto arms = std::vector<expr::CaseArm>{{f.name("A"), f.i(1)}};
  // Shows only that a case node was made, since the renderer prints no arms.
  EXPECT_EQ(f.show(f.b.case_of(arms, f.at)), "Case");
}

}  // namespace
}  // namespace velid_webdata_odata_query::ir_build

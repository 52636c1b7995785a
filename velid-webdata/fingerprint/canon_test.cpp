/*
 * Pins the canonical text of plans and expressions, and the cache keys built on it, by comparing
 * with exact strings. A Builder fills an arena whose ids follow the order of adding, and Canon or
 * encode_with_ties turns a root into text plus parameters. Int64 and string literals leave typed
 * holes such as `?int64` in the text, while their values move to the parameters along with the ids
 * they came from. Expected ids therefore depend on the order in which a test builds its nodes. The
 * closing tests check cache_key and its FNV hash, the latter against a python3 script run through
 * a pipe.
 */
#include "velid-webdata/fingerprint/canon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/fingerprint/internal/canon_walk.h"
#include "velid-webdata/fingerprint/testing/plan_builder.h"

namespace velid_webdata_fingerprint::canon {
namespace {

using ir::expr::CompareOp;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::value::Value;
using velid_webdata_fingerprint::testing::Builder;
namespace node = ir::plan::node;

// A failed encoding is reported without stopping the test; the empty string returned then makes
// the caller's comparison fail as well.
std::string text_of(const Builder& b, PlanId root) {
  const auto e = encode_with_ties(b.plan, root);
  EXPECT_TRUE(e) << (e ? "" : to_string(e.error()));
  return e ? e->enc.text : std::string();
}

// Encodes an expression on its own, with no plan node around it. Each call has its own Builder, so
// two results can be compared as text only; ids from one call mean nothing in another.
std::string text_of_expr(const char* expression) {
  Builder b;
  const ExprId e = b.expr(expression);
  Canon c(b.plan, 300);
  const auto r = c.expr(e);
  EXPECT_TRUE(r) << expression;
  return r ? r->text : std::string();
}

// A token stays bare only if it is non-empty and made of the permitted characters; otherwise its
// length and a colon come first. The length counts bytes, so the single character \xC3\xA9 gets
// `2:`. Empty text becomes `0:`, so a token never vanishes from the stream.
TEST(CanonToken, BareOrLengthPrefixed) {
  struct Case {
    std::string_view text;
    const char* token;
  } cases[] = {{"", " 0:"},
               {"a b", " 3:a b"},
               {"a:b c", " 5:a:b c"},
               {"\xC3\xA9", " 2:\xC3\xA9"},
               {"{codepoint}", " {codepoint}"},
               {"#$%*,-.<=>?@_{}", " #$%*,-.<=>?@_{}"},
               {"Az09", " Az09"},
               {"(x)", " 3:(x)"},
               {"a'b", " 3:a'b"},
               {"[]", " 2:[]"}};
  for (const auto& c : cases) {
    std::string out;
    // write_token appends the separating space itself, which is why each expected token starts
    // with one.
    internal::write_token(out, c.text);
    EXPECT_EQ(out, c.token) << c.text;
  }
}

// Age gt 30 over the scan of people@mem, the literal at expression 1, and the
// same filter written 30 lt Age.
struct AgeFilter {
  Builder b;
  PlanId root;
  explicit AgeFilter(CompareOp op, bool literal_first, std::int64_t value = 30) {
    // The field is added before the literal whichever side the literal goes on, giving field 0,
    // literal 1 and comparison 2 in both spellings. The site expected at expression 1 relies on
    // this order.
    const ExprId age = *b.plan.expr(ir::expr::Field{std::nullopt, {"Age"}});
    const ExprId lit = *b.plan.expr(ir::expr::Literal{Value::int64(value)});
    const ExprId cmp = literal_first ? *b.plan.expr(ir::expr::Compare{op, std::nullopt, lit, age})
                                     : *b.plan.expr(ir::expr::Compare{op, std::nullopt, age, lit});
    root = b.add(node::Filter{b.scan(), cmp});
  }
};

TEST(CanonPlan, FilterExampleInBothSpellings) {
  for (const auto& f : {AgeFilter(CompareOp::Gt, false), AgeFilter(CompareOp::Lt, true)}) {
    const auto e = encode_with_ties(f.b.plan, f.root);
    ASSERT_TRUE(e);
    // `30 lt Age` comes out as gt with the field first: swapping the operands mirrors the
    // operator, so both spellings share one text. The `-` marks the absent collation.
    EXPECT_EQ(e->enc.text, "(filter (gt - (field $ Age) (lit ?int64)) (scan people@mem))");
    ASSERT_EQ(e->enc.params.size(), 1U);
    EXPECT_EQ(e->enc.params[0].value, Value::int64(30));
    EXPECT_EQ(e->enc.params[0].sites, std::vector<ExprId>{ExprId{1}});
    EXPECT_TRUE(e->enc.params[0].lists.empty());
    EXPECT_TRUE(e->ties.empty());
  }
  // 30 and 31 leave the same text, and the hash covers the text alone, so the hashes agree. The
  // keys still differ because equality also looks at the parameter values.
  const AgeFilter a(CompareOp::Gt, false, 30);
  const AgeFilter b(CompareOp::Gt, false, 31);
  const auto ka = cache_key(a.b.plan, a.root);
  const auto kb = cache_key(b.b.plan, b.root);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->hash(), kb->hash());
  EXPECT_NE(*ka, *kb);
  // a.root is used with another filter's plan. That works because both constructors add the same
  // plan nodes in the same order, so the filter has the same id in each.
  EXPECT_EQ(*ka, *cache_key(AgeFilter(CompareOp::Lt, true).b.plan, a.root));
  EXPECT_EQ(ka->shape_text(), "(filter (gt - (field $ Age) (lit ?int64)) (scan people@mem))");
  EXPECT_EQ(ka->hash(), fnv1a_128(ka->text()));
}

// With equal operand texts there is no order to pick a direction from, so gt and lt are both
// written as lt, and ge as le. The Tie holds the comparison's id, 2 after the two fields, and the
// operator as written. It is recorded even for the lt input, where nothing turned.
TEST(CanonPlan, TiedComparisonTurnsToLtAndIsRecorded) {
  for (const CompareOp op : {CompareOp::Gt, CompareOp::Lt}) {
    Builder b;
    const ExprId x = b.expr("$Age");
    const ExprId y = b.expr("$Age");
    const ExprId cmp = *b.plan.expr(ir::expr::Compare{op, std::nullopt, x, y});
    const PlanId root = b.add(node::Filter{b.scan(), cmp});
    const auto e = encode_with_ties(b.plan, root);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->enc.text, "(filter (lt - (field $ Age) (field $ Age)) (scan people@mem))");
    EXPECT_EQ(e->ties, (std::vector<Tie>{{ExprId{2}, CompareOp::Lt}}));
  }
  Builder b;
  const PlanId root = b.filter("(ge $Age $Age)");
  EXPECT_EQ(encode_with_ties(b.plan, root)->ties, (std::vector<Tie>{{ExprId{2}, CompareOp::Le}}));
  // eq reads the same in both directions, so equal operands leave nothing to record.
  Builder eq;
  EXPECT_TRUE(encode_with_ties(eq.plan, eq.filter("(eq $Age $Age)"))->ties.empty());
}

// A folded list is one parameter, traced back through `lists` to the `in` expression and not
// through `sites` to its literals. Items are ordered by their text and repeats dropped: 3 1 3
// gives 1 3, while 10 stays ahead of 9 because "10" sorts before "9".
TEST(CanonExpr, LiteralInListsFoldIntoOneSortedParameter) {
  struct Case {
    const char* expression;
    const char* text;
    std::vector<std::int64_t> items;
  } cases[] = {
      {"(in $Id (list 3 1 3))", "(in - (field $ Id) listparam ?collection<int64>)", {1, 3}},
      {"(in $Id (list 10 9))", "(in - (field $ Id) listparam ?collection<int64>)", {10, 9}},
      {"(in $Id (list 2 null 2))", "(in - (field $ Id) listparam ?collection<int64>)", {2}},
  };
  for (const auto& c : cases) {
    Builder b;
    const ExprId in = b.expr(c.expression);
    Canon canon(b.plan, 300);
    const auto e = canon.expr(in);
    ASSERT_TRUE(e) << c.expression;
    EXPECT_EQ(e->text, c.text);
    ASSERT_EQ(e->params.size(), 1U);
    EXPECT_TRUE(e->params[0].sites.empty());
    EXPECT_EQ(e->params[0].lists, std::vector<ExprId>{in});
    const auto& items = e->params[0].value.as_collection().items();
    std::vector<std::int64_t> got;
    for (const auto& v : items) {
      // Nulls are passed over, so the third case checks that 2 appears once and says nothing about
      // where a null item goes.
      if (!v.is_null()) got.push_back(v.as_int64());
    }
    EXPECT_EQ(got, c.items) << c.expression;
  }
  // Not folded: a member that is not a literal, an empty list, nulls only,
  // two element types; the members are then a set.
  EXPECT_EQ(text_of_expr("(in $Id (list 1 $x))"), "(in - (field $ Id) list [ (field $ x) (lit ?int64) ])");
  // The repeated $x is merged, and the field precedes the literal since `(field` sorts before
  // `(lit`.
  EXPECT_EQ(text_of_expr("(in $Id (list $x 1 $x))"), "(in - (field $ Id) list [ (field $ x) (lit ?int64) ])");
  EXPECT_EQ(text_of_expr("(in $Id (list))"), "(in - (field $ Id) list [ ])");
  // Two nulls merge into one member. Null is written into the text itself, so it needs no
  // parameter.
  EXPECT_EQ(text_of_expr("(in $Id (list null null))"), "(in - (field $ Id) list [ (lit null) ])");
  EXPECT_EQ(text_of_expr("(in $Id (list 1 'a'))"), "(in - (field $ Id) list [ (lit ?int64) (lit ?string) ])");
}

TEST(CanonExpr, SetsSortMergeAndNeverFlatten) {
  Builder b;
  const ExprId both = b.expr("(and (gt $x 1) (gt $x 1))");
  Canon c(b.plan, 300);
  const auto e = c.expr(both);
  ASSERT_TRUE(e);
  // Merging leaves a single operand, and a set of one is written as that operand, without the
  // `and` around it.
  EXPECT_EQ(e->text, "(gt - (field $ x) (lit ?int64))");
  ASSERT_EQ(e->params.size(), 1U);
  // Both literals reach the kept parameter; each `gt` put its literal at the
  // id after its field.
  EXPECT_EQ(e->params[0].sites, (std::vector<ExprId>{ExprId{1}, ExprId{4}}));

  EXPECT_EQ(text_of_expr("(or $a $b)"), text_of_expr("(or $b $a)"));
  EXPECT_EQ(text_of_expr("(or $b $a $b)"), "(or [ (field $ a) (field $ b) ])");
  // (The arena already splices an `and` into an `and` parent, so nesting of
  // one kind never reaches the encoder.)
  EXPECT_EQ(text_of_expr("(and $b (or $c $a))"), "(and [ (field $ b) (or [ (field $ a) (field $ c) ]) ])");
  // true and null stay in the text, unlike an int64 or string literal, so these two comparisons
  // have different shapes and not merely different values.
  EXPECT_EQ(text_of_expr("(eq $a true)"), "(eq - (field $ a) (lit true))");
  EXPECT_EQ(text_of_expr("(eq $a null)"), "(eq - (field $ a) (lit null))");
}

TEST(CanonExpr, SetOrderComparesValueTextsAfterTexts) {
  // Equal texts order by their values' texts: 10 before 9.
  Builder b;
  const ExprId e = b.expr("(or (eq $x 9) (eq $x 10))");
  Canon c(b.plan, 300);
  const auto r = c.expr(e);
  ASSERT_TRUE(r);
  // The operands share one text but hold different values, so they are not merged and each keeps
  // its parameter.
  ASSERT_EQ(r->params.size(), 2U);
  EXPECT_EQ(r->params[0].value, Value::int64(10));
  EXPECT_EQ(r->params[1].value, Value::int64(9));
  // When the texts are equal, the encoding that runs out of parameters first sorts first.
  const Enc shorter{"(x)", {}};
  const Enc longer{"(x)", {{{}, {}, Value::int64(1)}}};
  EXPECT_LT(cmp_enc(shorter, longer), 0);
  // As signed chars, \xc3 would be -61 and sort before \x7f, which is 127; as unsigned bytes it is
  // 195 and sorts after.
  EXPECT_LT(cmp_enc(Enc{"(a\x7f", {}}, Enc{"(a\xc3", {}}), 0);  // bytes compare unsigned
}

TEST(CanonExpr, LambdaVariablesByNestingPosition) {
  // The outer variable is %0 and the inner one %1, whatever their names. The operands of eq are
  // sorted after this numbering, so `eq %y %x` is written with %0 first.
  EXPECT_EQ(text_of_expr("(any $T x (any %x/Tags y (eq %y %x)))"),
            "(any (field $ T) %0 (any (field %0 Tags) %1 (eq - (field %0) (field %1))))");
  EXPECT_EQ(text_of_expr("(any $T x (eq %x 1))"), text_of_expr("(any $T y (eq %y 1))"));
  // A variable bound outside a sub-plan is unbound inside it.
  Builder b;
  // The variable is made by hand because the sub-plan that uses it has to exist before the lambda
  // that binds it.
  const ir::id::VarId v = *b.plan.new_var("x");
  const ExprId inner = *b.plan.expr(ir::expr::Field{v, {"A"}});
  const PlanId sub = b.add(node::Filter{b.scan("tags"), inner});
  const ExprId exists = *b.plan.expr(ir::expr::Exists{ir::expr::SubPlan::make(sub)});
  const ExprId coll = b.expr("$T");
  const ExprId any =
      *b.plan.expr(ir::expr::Lambda{ir::expr::LambdaKind::Any, coll, ir::expr::LambdaBinding{v, exists}});
  const PlanId root = b.add(node::Filter{b.scan(), any});
  // An unbound variable is written with its raw number, so the expected text is put together from
  // v.value instead of a fixed position.
  EXPECT_EQ(text_of(b, root), "(filter (any (field $ T) %0 (exists (sub (filter (field %unbound" +
                                  std::to_string(v.value) + " A) (scan tags@mem))))) (scan people@mem))");
}

TEST(CanonPlan, VectorSearchBecomesOneStringParameter) {
  Builder b;
  ir::plan::SearchQuery q;
  q.kind = ir::plan::SearchQuery::Kind::Vector;
  q.field = "Embedding";
  // The components probe the number format: a whole number keeps `.0`, 0.0001 is still written
  // out, 0.00001 turns into 1e-5, and 2e16 has no plus sign in its exponent.
  q.vector = {1.0F, 0.5F, 0.0001F, 0.00001F, 2e16F};
  const PlanId root = b.add(node::Search{b.scan(), q, "score"});
  const auto e = encode_with_ties(b.plan, root);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->enc.text, "(search score vector Embedding Cosine ?string (scan people@mem))");
  ASSERT_EQ(e->enc.params.size(), 1U);
  EXPECT_EQ(e->enc.params[0].value, Value::string("1.0 0.5 0.0001 1e-5 2e16"));
  // The vector is held by the search node and not by a literal expression, so there is no id to
  // list as a site.
  EXPECT_TRUE(e->enc.params[0].sites.empty());
}

TEST(CanonPlan, ReadPipelineForms) {
  // The plan of a listing page: scan, filter, sort, page, project.
  Builder b;
  const PlanId filter = b.filter("(eq $Kind 'window')");
  const PlanId sorted = b.add(
      node::Sort{filter, {{b.expr("$Title"), ir::plan::Direction::Desc, ir::plan::NullsOrder::Last, std::nullopt}}});
  const PlanId page = b.add(node::Page{sorted, ir::plan::PageWindow::offset(b.expr("0"), b.expr("25"))});
  const PlanId root = b.add(node::Project{page, {{"Title", b.expr("$Title")}, {"My Id", b.expr("$Id")}}});
  const auto e = encode_with_ties(b.plan, root);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->enc.text,
            "(project [ (as Title (field $ Title)) (as 5:My Id (field $ Id)) ] (page offset (lit ?int64) (lit ?int64) "
            "(sort [ (key Desc Last - (field $ Title)) ] (filter (eq - (field $ Kind) (lit ?string)) "
            "(scan people@mem)))))");
  // Parameters follow the text from the outermost node inwards. The page's 0 and 25 thus come
  // before 'window', although the filter was built first.
  ASSERT_EQ(e->enc.params.size(), 3U);
  EXPECT_EQ(e->enc.params[0].value, Value::int64(0));
  EXPECT_EQ(e->enc.params[1].value, Value::int64(25));
  EXPECT_EQ(e->enc.params[2].value, Value::string("window"));

  // Builds one page form per call. `take` matters only for an offset window and `after` only for a
  // keyset one. A missing take is written `all` and a missing start position `start`, so neither
  // form can be confused with one that has the value.
  const auto page_text = [](std::optional<const char*> take, bool keyset, bool after) {
    Builder p;
    const PlanId s = p.scan();
    ir::plan::PageWindow w =
        keyset
            ? ir::plan::PageWindow::keyset(p.expr("10"), after ? std::optional(std::vector{p.expr("5")}) : std::nullopt)
            : ir::plan::PageWindow::offset(p.expr("0"), take ? std::optional(p.expr(*take)) : std::nullopt);
    return text_of(p, p.add(node::Page{s, w}));
  };
  EXPECT_EQ(page_text(std::nullopt, false, false), "(page offset (lit ?int64) all (scan people@mem))");
  EXPECT_EQ(page_text(std::nullopt, true, false), "(page token start (lit ?int64) (scan people@mem))");
  EXPECT_EQ(page_text(std::nullopt, true, true), "(page token [ (lit ?int64) ] (lit ?int64) (scan people@mem))");
}

TEST(CanonPlan, WriteForms) {
  Builder b;
  const ExprId v = b.expr("'x'");
  ir::plan::Precondition pre{ir::plan::Precondition::Kind::IfMatch, {}, {ir::plan::EtagSet::Kind::Tags, {"a\"b", "c"}}};
  const PlanId root = b.add(node::Update{{"people", ir::source::BackendId{"mem"}},
                                         ir::plan::Selector::of_keys({{"Id", b.expr("7"), std::nullopt}}),
                                         {{"Name", v}},
                                         {{"Visits", -2}},
                                         pre,
                                         ir::plan::Returning::Keys});
  // The increment -2 is part of the text, unlike the assigned 'x', which becomes a hole; updates
  // that differ in the increment have different shapes. The etag set is one token of 19 bytes, in
  // which the backslash escaping the inner quote counts as well.
  EXPECT_EQ(text_of(b, root),
            "(update people@mem Keys (key [ (key Id - (lit ?int64)) ]) [ (as Name (lit ?string)) ] "
            "[ (increment Visits -2) ] (ifmatch 19:Tags([\"a\\\"b\", \"c\"])))");
  // A selector made from an expression is written as `criteria` where the update above has `key`,
  // and the absent precondition is written `(none)`.
  Builder d;
  const PlanId del = d.add(node::Delete{
      {"people", ir::source::BackendId{"mem"}}, ir::plan::Selector::of_expr(d.expr("(eq $Id 1)")), std::nullopt});
  EXPECT_EQ(text_of(d, del), "(delete people@mem (criteria (eq - (field $ Id) (lit ?int64))) (none))");
}

// Every expression kind's head and items, written in their fixed order; the
// forms the tests above do not already show.
TEST(CanonExpr, EveryKindWritesItsHeadAndItems) {
  namespace ex = ir::expr;
  using ir::types::ScalarType;
  using ir::types::Type;
  using SK = ScalarType::Kind;
  // A node takes its children whole, so every case reads fresh leaves.
  Builder b;
  // Adds a node to the shared plan. If the arena refuses it, the failure is noted and a default id
  // returned, so the rest of the table still gets built.
  const auto e = [&](ex::Expr x) {
    auto id = b.plan.expr(std::move(x));
    EXPECT_TRUE(id);
    return id.value_or(ExprId{});
  };
  const auto a = [&] { return b.expr("$a"); };
  const auto s = [&] { return b.expr("'x'"); };
  const auto n = [&] { return b.expr("1"); };
  const auto tags = [&] { return b.expr("$T"); };
  const std::optional<ir::collation::Collation> codepoint = ir::collation::Collation::codepoint();
  // All rows live in one plan and differ in their root. A `-` holds the place of an absent part,
  // such as the width in the cast to double. The enum members Red, Blue, Red show that names are
  // sorted and repeats dropped, and a Param is written by its id and type.
  struct Case {
    ExprId root;
    const char* text;
  } cases[] = {
      {e(ex::Not{a()}), "(not (field $ a))"},
      {e(ex::IsNull{a()}), "(isnull (field $ a))"},
      {e(ex::IsTrue{a()}), "(istrue (field $ a))"},
      {e(ex::Neg{a()}), "(neg (field $ a))"},
      {e(ex::Arith{ex::ArithOp::DivBy, a(), n()}), "(divby (field $ a) (lit ?int64))"},
      {e(ex::In{codepoint, a(), ex::InSet::of_collection(tags())}),
       "(in {codepoint} (field $ a) collection (field $ T))"},
      {e(ex::Regex{a(), s(), ex::RegexSyntax::Pcre, ir::collation::CaseMode::AsciiInsensitive}),
       "(regex Pcre AsciiInsensitive (field $ a) (lit ?string))"},
      {e(ex::Call{ex::Func::Contains, std::nullopt, {a(), s()}}), "(contains - [ (field $ a) (lit ?string) ])"},
      {e(ex::Call{ex::Func::Now, std::nullopt, {}}), "(now - [ ])"},
      {e(ex::Case{{{a(), n()}, {b.expr("true"), s()}}}),
       "(case (when (field $ a) (lit ?int64)) (when (lit true) (lit ?string)))"},
      {e(ex::Cast{Type::of(SK::Int64), ir::types::IntWidth::Int16, a()}), "(cast int64 Int16 (field $ a))"},
      {e(ex::Cast{Type::of(SK::Double), std::nullopt, a()}), "(cast double - (field $ a))"},
      {e(ex::IsOf{Type::of(SK::String), a()}), "(isof string (field $ a))"},
      {e(ex::Like{codepoint, a(), s()}), "(like {codepoint} (field $ a) (lit ?string))"},
      {e(ex::Lambda{ex::LambdaKind::Count, tags(), std::nullopt}), "(count (field $ T))"},
      {e(ex::EnumMember{"Ns.Color", {"Red", "Blue", "Red"}}), "(enummember Ns.Color Blue Red)"},
      {e(ex::Param{Type::of(SK::String), ir::id::ParamId{3}}), "(param 3 string)"},
      {e(ex::Db{ex::DbOp::ToText, {a()}}), "(db.totext [ (field $ a) ])"},
  };
  for (const auto& c : cases) {
    Canon canon(b.plan, 300);
    const auto r = canon.expr(c.root);
    // An encoding error ends the whole table, since r->text can't be read then; a mere text
    // mismatch lets the later rows run.
    ASSERT_TRUE(r) << c.text << ": " << to_string(r.error());
    EXPECT_EQ(r->text, c.text);
  }
}

// The plan-node forms of joins, unions, values, inputs, counts, aggregates,
// windows, traversals, inserts, upserts, invocations, checks and batches.
TEST(CanonPlan, RemainingNodeForms) {
  using ir::types::Type;
  using SK = ir::types::ScalarType::Kind;
  // The lambdas below capture these locals by reference, so they have to outlive the table of
  // cases.
  const std::vector<ir::source::ColumnDecl> cols{ir::source::ColumnDecl::make("Id", Type::of(SK::Int64)),
                                                 ir::source::ColumnDecl::make("Name", Type::of(SK::String))};
  const ir::source::SourceRef people{"people", ir::source::BackendId{"mem"}};
  struct Case {
    // Rows hold a function and not a finished plan, so each one is built in a Builder of its own,
    // inside the loop.
    std::function<PlanId(Builder&)> build;
    const char* text;
  } cases[] = {
      {[](Builder& b) {
         return b.add(node::Join{ir::plan::JoinKind::Semi, b.scan(), b.scan("pets"), "p", "q", b.expr("(eq $a $b)")});
       },
       "(join Semi p q (eq - (field $ a) (field $ b)) (scan people@mem) (scan pets@mem))"},
      {[](Builder& b) {
         return b.add(node::Union{{b.scan(), b.scan("pets")}});
       },
       "(union [ (scan people@mem) (scan pets@mem) ])"},
      {[&](Builder& b) {
         // The column list is a single token: `Id:int64` is 8 bytes, the comma 1 and `Name:string`
         // 11, hence `20:`. The second row has no cells and is written as `[ ]`, so the number of
         // rows can still be read from the text.
         return b.add(node::Values{cols, {{b.expr("1"), b.expr("'a'")}, {}}});
       },
       "(values 20:Id:int64,Name:string [ (lit ?int64) (lit ?string) ] [ ])"},
      {[](Builder& b) {
         // With no columns, the column list is the empty token `0:`.
         return b.add(node::Input{ir::plan::InputId{3}, {}});
       },
       "(input input#3 0:)"},
      {[](Builder& b) {
         return b.add(node::Count{b.scan(), ir::plan::CountMode::None});
       },
       "(count None (scan people@mem))"},
      {[](Builder& b) {
         // The separator belongs to the function's token, `concat[',']` with 11 bytes, so
         // concatenations with different separators have different texts.
         ir::plan::Measure m{"n", {ir::plan::AggFunc::Kind::Concat, ","}, b.expr("$Name"), std::nullopt, {}, true, {}};
         return b.add(node::Aggregate{b.scan(), {{"Kind", b.expr("$Kind"), std::nullopt}}, {m}});
       },
       "(aggregate [ (key Kind - (field $ Kind)) ] [ (measure n 11:concat[','] distinct - (field $ Name) (none) "
       "[ ]) ] (scan people@mem))"},
      {[](Builder& b) {
         // The offset 2 is written within the function's token, 17 bytes including its spaces and
         // braces, and does not become a parameter.
         ir::plan::WindowFunc lag{ir::plan::WindowFunc::Kind::Lag, {}, 2};
         return b.add(
             node::Window{b.scan(),
                          {{b.expr("$K"), std::nullopt}},
                          {{b.expr("$T"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}},
                          {{"prev", lag, b.expr("$T")}}});
       },
       "(window [ (part - (field $ K)) ] [ (key Asc First - (field $ T)) ] "
       "[ (fn prev 17:Lag { offset: 2 } (field $ T)) ] (scan people@mem))"},
      {[](Builder& b) {
         // The maximum distance 4 goes into the text as it is, so changing it changes the shape.
         // Parts of the spec left unset here show up as `-`.
         ir::plan::TraverseSpec spec;
         spec.direction = ir::plan::TraverseDirection::Up;
         spec.start_key = "From";
         spec.key = "Id";
         spec.parent = "Boss";
         spec.output = "Path";
         spec.max_distance = 4;
         spec.rank = ir::plan::TraverseRank{ir::plan::TreeOrder::Post, {}, "Rank"};
         return b.add(node::Traverse{b.scan("staff"), b.scan(), std::nullopt, spec});
       },
       "(traverse Up From Id Boss - 4 - Path (none) (rank Post Rank [ ]) (scan staff@mem) (scan people@mem))"},
      {[&](Builder& b) {
         return b.add(node::Insert{people, b.scan("draft"), {}, ir::plan::Returning::Full});
       },
       "(insert people@mem Full (scan draft@mem) [ ])"},
      {[&](Builder& b) {
         // The conflict columns form one bare token, since commas and braces are permitted
         // characters. A collation follows its column name directly.
         return b.add(node::Upsert{people,
                                   b.scan("draft"),
                                   {{"Id", std::nullopt}, {"Name", ir::collation::Collation::codepoint()}},
                                   ir::plan::Returning::Nothing});
       },
       "(upsert people@mem Id,Name{codepoint} Nothing (scan draft@mem))"},
      {[](Builder& b) {
         // Each kind of absence is written out, as `-`, `0:` or `(none)`, so no part drops out and
         // lets a later one take its place.
         return b.add(node::Invoke{{"Ns.Reset", std::nullopt}, {{"Level", b.expr("2")}}, {}, std::nullopt});
       },
       "(invoke Ns.Reset - 0: [ (as Level (lit ?int64)) ] (none))"},
      {[](Builder& b) {
         // The apostrophe before the message is part of the token: `too young` has 9 bytes, so the
         // prefix says 10.
         ir::plan::CheckRule rule{"Adult", "E1",       ir::plan::CheckKind::Forbidden, b.expr("(lt $Age 18)"), {},
                                  {},      "too young"};
         return b.add(node::Check{b.scan(), {rule}, std::nullopt});
       },
       "(check (rule Adult E1 Forbidden - 10:'too young (lt - (field $ Age) (lit ?int64)) [ ]) - (scan people@mem))"},
      {[](Builder& b) {
         // `dep1<0,param#0=Id` makes statement 1 depend on statement 0, with parameter 0 tied to
         // Id. It stays bare, whereas the brackets in `atomic[0,1]` force the prefix 11.
         ir::plan::Dependency dep{1, 0, {{"Id", ir::id::ParamId{0}}}};
         return b.add(node::Batch{{b.scan(), b.scan("pets")}, {dep}, {{0, 1}}, ir::plan::OnError::Continue});
       },
       "(batch Continue [ (scan people@mem) (scan pets@mem) ] dep1<0,param#0=Id 11:atomic[0,1])"},
  };
  for (const auto& c : cases) {
    Builder b;
    const PlanId root = c.build(b);
    EXPECT_EQ(text_of(b, root), c.text);
  }
}

TEST(CanonPlan, NestingLimitCountsNodesAndExpressionsTogether) {
  // The filter is level 1, each `not` one more and the field the last.
  for (const std::size_t nots : {std::size_t{1}, std::size_t{7}}) {
    Builder b;
    std::string text;
    for (std::size_t i = 0; i < nots; ++i) text += "(not ";
    text += "$a" + std::string(nots, ')');
    const PlanId root = b.filter(text.c_str());
    // The 2 stands for the filter and the field, so one `not` makes 3 levels and seven make 9. The
    // scan sits beside the condition at level 2 and is never the deepest.
    const std::size_t levels = nots + 2;
    Canon exact(b.plan, levels);
    EXPECT_TRUE(exact.plan(root)) << levels;
    // The same plan fails with a limit one lower, which shows that the limit itself is still
    // allowed.
    Canon short_by_one(b.plan, levels - 1);
    EXPECT_EQ(short_by_one.plan(root), std::unexpected(KeyError::too_deep())) << levels;
  }
  Builder b;
  // The plan is empty, so even id 0 is unknown and has to come back as an error.
  EXPECT_EQ(encode_with_ties(b.plan, PlanId{0}), std::unexpected(KeyError::unknown_plan(PlanId{0})));
}

// The cache key against the shape id: what each keeps and leaves out.
TEST(CacheKey, AgainstShapeId) {
  // Builds one filter in two ways that differ in comparison direction and expression ids. It
  // returns the shape id and the cache key by value, so both outlive the local Builder.
  const auto build = [](const char* literal, bool scan_first) {
    Builder b;
    PlanId s;
    ExprId pred;
    if (scan_first) {
      s = b.scan();
      pred = b.expr(std::string("(gt $Age ") + literal + ")");
    } else {
      b.expr("(add 1 2)");  // shifts every expression id
      pred = b.expr(std::string("(lt ") + literal + " $Age)");
      s = b.scan();
    }
    const PlanId root = b.add(node::Filter{s, pred});
    return std::pair{*fingerprint::shape_id(b.plan, root), *cache_key(b.plan, root)};
  };
  // Two of the pairs are numerically equal: 1.5 and 1.50 differ in written digits, 0.0 and -0.0
  // only in sign. The cache key still has to keep them apart, so its values can't be compared as
  // plain numbers.
  const std::pair<const char*, const char*> differ_in_value_only[] = {
      {"30", "31"}, {"1.5m", "1.50m"}, {"0.0d", "-0.0d"}};
  for (const auto& [x, y] : differ_in_value_only) {
    const auto a = build(x, true);
    const auto b = build(y, true);
    EXPECT_EQ(a.first, b.first) << x << " / " << y;
    EXPECT_NE(a.second, b.second) << x << " / " << y;
    // The texts agree, so the difference between the keys can only come from the parameters.
    EXPECT_EQ(a.second.text(), b.second.text());
  }
  // With the same literal, neither the spelling nor the shifted ids may show in the shape id or in
  // the key.
  const auto a = build("30", true);
  const auto b = build("30", false);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
}

TEST(CacheKey, EqualityNeverRestsOnTheHash) {
  // with_hash sets the hash by hand, which forces collisions: the keys sharing hash 7 can be told
  // apart only by text and parameters.
  const PlanKey a = PlanKey::with_hash("(x)", {}, 7);
  EXPECT_NE(a, PlanKey::with_hash("(y)", {}, 7));
  EXPECT_NE(a, PlanKey::with_hash("(x)", {Value::int64(1)}, 7));
  EXPECT_NE(PlanKey::with_hash("(x)", {Value::int64(1)}, 7), PlanKey::with_hash("(x)", {Value::int64(2)}, 7));
  EXPECT_NE(a, PlanKey::with_hash("(x)", {}, 8));
  // The low 64 bits are 7 here too and only the high half differs, so a comparison of the low half
  // alone would wrongly find the keys equal.
  EXPECT_NE(a, PlanKey::with_hash("(x)", {}, static_cast<ir::int128::u128>(7) << 64 | 7));
  EXPECT_EQ(a, PlanKey::with_hash("(x)", {}, 7));
  const PlanKey copy = a;  // NOLINT(performance-unnecessary-copy-initialization): copies share
  // Comparing addresses shows that both keys refer to one text object, so copying a key does not
  // duplicate its text.
  EXPECT_EQ(&copy.text(), &a.text());
  EXPECT_EQ(copy, a);
}

// FNV-1a-128 over a seeded corpus against Python's big integers.
TEST(CacheKey, FnvAgreesWithBigIntegerReference) {
  // The fixed seed gives the same corpus on every run. The raw engine output is used because the
  // standard fixes it, whereas the library's distributions may differ between implementations.
  std::mt19937_64 rng(79);
  // The NUL string would expose code that stops at a terminator, and the run of \xff bytes code
  // that sign-extends a char before mixing it in.
  std::vector<std::string> corpus = {"", "a", "foobar", std::string(1, '\0'), std::string(300, '\xff')};
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 69.
    std::string s(rng() % 70, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    corpus.push_back(s);
  }
  const std::string dir = ::testing::TempDir();
  const std::string input = dir + "/fnv_corpus.txt";
  {
    // The enclosing block closes the stream, and so flushes it, before the script opens the file.
    std::ofstream out(input);
    constexpr std::string_view kHex = "0123456789abcdef";
    for (const auto& s : corpus) {
      out << '=';  // keeps the empty input's line non-empty
      for (const char ch : s) {
        // A plain char may be negative and would then index outside kHex. As unsigned, 0xC3 gives
        // the digits c and 3.
        const auto u = static_cast<unsigned char>(ch);
        out << kHex[u >> 4] << kHex[u & 0xF];
      }
      out << '\n';
    }
  }
  const std::string command = "python3 " + std::string(TAVRIC_TEST_DATA_DIR) + "/fnv1a_128.py < " + input;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf{};
  while (const std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  // pclose waits for the script and returns its status, so a failed run ends the test here, before
  // its output is compared.
  ASSERT_EQ(pclose(pipe), 0) << command;
  std::vector<std::string> lines;
  // Splits on newlines. A final newline adds no empty line, because start then equals the size; a
  // last line without one is taken up to the end, as substr cuts the count to what is left.
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    lines.push_back(output.substr(start, end - start));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  // Has to stop the test on a mismatch, since the loop below indexes `lines` by corpus position.
  ASSERT_EQ(lines.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const ir::int128::u128 h = fnv1a_128(corpus[i]);
    std::array<char, 33> hex{};
    // printf has no conversion for 128 bits, so the halves are printed apart. Each is padded to 16
    // digits to keep the low half's leading zeros; with the terminator that fills the 33 bytes.
    std::snprintf(hex.data(), hex.size(), "%016llx%016llx", static_cast<unsigned long long>(h >> 64),
                  static_cast<unsigned long long>(h));
    EXPECT_EQ(lines[i], hex.data()) << i;
  }
  // Empty input mixes in no byte, so the result is FNV's 128-bit offset basis. This check does not
  // depend on the script.
  EXPECT_EQ(fnv1a_128(""), (static_cast<ir::int128::u128>(0x6C62272E07BB0142ULL) << 64) | 0x62B821756295C58DULL);
}

}  // namespace
}  // namespace velid_webdata_fingerprint::canon

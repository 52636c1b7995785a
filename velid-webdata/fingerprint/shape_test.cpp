/*
 * Checks which differences between plans change a fingerprint and which do not, mostly by building
 * two plans apart and comparing digests or shape ids. Equalities show what is left out, such as
 * literal values, operand order or node numbering; inequalities show what must stay. A few tests
 * rebuild the hash by hand from its bytes or words and so pin the exact encoding, which a change
 * to the tokens or the folding would break. Each plan comes from a fresh Builder, so no state
 * passes between the compared sides.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/fingerprint/internal/nb.h"
#include "velid-webdata/fingerprint/internal/walk.h"
#include "velid-webdata/fingerprint/testing/plan_builder.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"

namespace velid_webdata_fingerprint {
namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using fingerprint::NodeFingerprint;
using ir::id::ExprId;
using ir::id::PlanId;

using velid_webdata_fingerprint::testing::Builder;

// Fingerprints a whole plan, a filter over the default scan. A failure is recorded with the
// predicate's text and a default fingerprint returned, so the remaining cases still run.
NodeFingerprint of_filter(const char* predicate) {
  Builder b;
  const PlanId root = b.filter(predicate);
  const auto f = fingerprint::plan_fingerprint(b.plan, root);
  EXPECT_TRUE(f) << predicate;
  return f.value_or(NodeFingerprint{});
}

// Walks a bare expression with no plan node around it, which gives access to the expression's own
// word as well as its digest.
NodeFingerprint of_expr(const char* text) {
  Builder b;
  const ExprId e = b.expr(text);
  internal::Walk walk(b.plan);
  const auto f = walk.expr(e);
  EXPECT_TRUE(f) << text;
  return f.value_or(NodeFingerprint{});
}

TEST(ShapeIdentity, WhatFingerprintsLeaveOutAndWhatTheyKeep) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"(lt $a $b)", "(gt $b $a)", true},
      {"(lt $a $b)", "(gt $a $b)", false},
      {"(eq $a $b)", "(eq $b $a)", true},
      {"(or (eq $x 1) (eq $x 1))", "(eq $x 1)", true},
      {"(or (eq $x 1) (eq $x 2))", "(eq $x 1)", false},
      {"(or (eq $x 1) (eq $x 2))", "(or (eq $x 3) (eq $x 4))", true},
      {"(or $p $q)", "(or $q $p)", true},
      {"(in $a (list 1 2 3))", "(in $a (list 7))", true},
      {"(in $a (list 1 2 3))", "(in $a (list 1 1 2))", true},
      {"(in $a (list 1 2 3))", "(in $a (list 'a'))", false},
      {"(in $a (list $y $z))", "(in $a (list $z $y $z))", true},
      {"(eq $a 1.5d)", "(eq $a 2.5d)", true},
      {"(eq $a 1)", "(eq $a 1.0d)", false},
      {"(eq $a 1.5m)", "(eq $a 1.50m)", true},
      {"(eq $a (param 0 int64))", "(eq $a (param 0 int64))", true},
      {"(eq $a (param 0 int64))", "(eq $a (param 1 int64))", false},
      {"(any $T x (eq %x 1))", "(any $T y (eq %y 2))", true},
      {"(any $T x (eq %x 1))", "(all $T x (eq %x 1))", false},
      {"(eq $a true)", "(eq $a false)", false},
  };
  // Only digests are compared. The `or` rows show why a node also has a word: the literals 1 and 2
  // leave equal digests, yet `(or (eq $x 1) (eq $x 2))` must not collapse to one operand, while
  // two equal comparisons must.
  for (const auto& c : cases) {
    EXPECT_EQ(of_filter(c.a).digest == of_filter(c.b).digest, c.same) << c.a << " / " << c.b;
  }
}

TEST(ShapeIdentity, LiteralListWords) {
  std::string sixty_five = "(in $a (list";
  std::string sixty_four = "(in $a (list";
  for (int i = 0; i < 65; ++i) sixty_five += " " + std::to_string(i * 7);
  for (int i = 0; i < 64; ++i) sixty_four += " " + std::to_string(i * 7);
  sixty_five += "))";
  sixty_four += "))";
  // The length of a literal list is not in the digest: 65 items match a list of one.
  const NodeFingerprint big = of_expr(sixty_five.c_str());
  EXPECT_EQ(big.digest, of_expr("(in $a (list 1))").digest);
  // The `in` node folds the list word into its own, which starts from the
  // subject's.
  Builder b;
  internal::Walk walk(b.plan);
  // The walk keeps a reference to the plan, so an expression added after the walk was made can
  // still be visited.
  const NodeFingerprint subject = *walk.expr(b.expr("$a"));
  // The folding step: rotate the word left by 5 bits, xor in the new one, multiply. Starting from
  // 0, the first fold is just the subject's word times the multiplier.
  const auto fold = [](std::uint64_t word, std::uint64_t w) {
    return ((word << 5 | word >> 59) ^ w) * internal::kWordMultiplier;
  };
  // Above 64 items the list's word is the item count, here 65. At 64, checked next, it still
  // depends on the items and so is not 64.
  EXPECT_EQ(big.word, fold(fold(0, subject.word), 65));
  EXPECT_NE(of_expr(sixty_four.c_str()).word, fold(fold(0, subject.word), 64));
  // Neither order nor repetition changes the word of a short list: 1 1 2 and 2 1 hold the same
  // values.
  EXPECT_EQ(of_expr("(in $a (list 1 1 2))").word, of_expr("(in $a (list 2 1))").word);
}

TEST(ShapeIdentity, LiteralKindBytes) {
  // "?", 0xFE and the kind byte: an int64 and a double one differ.
  EXPECT_NE(of_expr("1").digest, of_expr("1.0d").digest);
  Builder b;
  const ExprId one = b.expr("1");
  internal::Walk walk(b.plan);
  // The tag comes with its length in four bytes, low byte first, then its three letters. 0x3F is
  // "?", and the last byte is the literal's kind, not its value 1.
  const std::vector<std::uint8_t> stream = {3, 0, 0, 0, 'l', 'i', 't', 0x3F, 0xFE, 0x01};
  EXPECT_EQ(walk.expr(one)->digest, XXH3_64bits(stream.data(), stream.size()));
}

TEST(ShapeId, IsTheSeedOneHashOfTheRootDigest) {
  Builder b;
  const PlanId root = b.filter("(gt $Age 30)");
  const auto f = fingerprint::plan_fingerprint(b.plan, root);
  ASSERT_TRUE(f);
  std::array<std::uint8_t, 8> le{};
  // Low byte first on any host: a digest of 0x0102 gives 0x02, 0x01 and six zeros.
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(f->digest >> (8 * i));
  EXPECT_EQ(fingerprint::shape_id(b.plan, root), XXH3_64bits_withSeed(le.data(), le.size(), 1));
  // The scan is plan node 0 and the filter node 1, so 2 is the first id outside the plan and must
  // give an error, not a hash.
  EXPECT_EQ(fingerprint::shape_id(b.plan, PlanId{2}), std::unexpected(canon::KeyError::unknown_plan(PlanId{2})));
}

TEST(ShapeId, PlansOfOneShapeBuiltApart) {
  // Scan, filter, sort, page, project, built in two node orders with other
  // literal values.
  const auto build = [](bool scan_first, const char* age, const char* take) {
    Builder b;
    ExprId pred;
    PlanId s;
    if (scan_first) {
      s = b.scan();
      pred = b.expr(age);
    } else {
      pred = b.expr(age);
      b.expr("(add 1 2)");  // an unused expression shifts the numbering
      s = b.scan();
    }
    const PlanId f = b.add(node::Filter{s, pred});
    const PlanId sorted =
        b.add(node::Sort{f, {{b.expr("$Id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
    const PlanId page = b.add(node::Page{sorted, ir::plan::PageWindow::offset(b.expr("0"), b.expr(take))});
    const PlanId root = b.add(node::Project{page, {{"Id", b.expr("$Id")}}});
    return *fingerprint::shape_id(b.plan, root);
  };
  // The sides differ in node numbering, in the literals 30 and 40, in the page size and in how the
  // comparison is written; `(lt 40 $Age)` is the mirrored `gt`. None of it may show.
  EXPECT_EQ(build(true, "(gt $Age 30)", "10"), build(false, "(lt 40 $Age)", "20"));
  EXPECT_NE(build(true, "(gt $Age 30)", "10"), build(true, "(ge $Age 30)", "10"));
}

// Each helper returns a function that fills a Builder, so that `id` can build every variant in a
// plan of its own.
TEST(ShapeId, PlanFieldsThatCount) {
  const auto id = [](auto&& make) {
    Builder b;
    const PlanId root = make(b);
    return *fingerprint::shape_id(b.plan, root);
  };
  const auto filter_over = [](const char* source, const char* backend) {
    return [=](Builder& b) { return b.add(node::Filter{b.scan(source, backend), b.expr("true")}); };
  };
  EXPECT_NE(id(filter_over("people", "mem")), id(filter_over("orders", "mem")));
  EXPECT_NE(id(filter_over("people", "mem")), id(filter_over("people", "sql")));
  const auto union_of = [](bool swapped) {
    return [=](Builder& b) {
      const PlanId x = b.scan("a");
      const PlanId y = b.scan("b");
      return b.add(node::Union{swapped ? std::vector{y, x} : std::vector{x, y}});
    };
  };
  EXPECT_NE(id(union_of(false)), id(union_of(true)));
  const auto page = [](std::optional<const char*> take) {
    return [=](Builder& b) {
      return b.add(node::Page{
          b.scan(), ir::plan::PageWindow::offset(b.expr("0"), take ? std::optional(b.expr(*take)) : std::nullopt)});
    };
  };
  // The size of a page is a literal and left out, but whether there is a limit counts.
  EXPECT_EQ(id(page("10")), id(page("20")));
  EXPECT_NE(id(page("10")), id(page(std::nullopt)));
  const auto expand = [](std::uint32_t expand_id) {
    return [=](Builder& b) {
      return b.add(node::Expand{ir::plan::ExpandId{expand_id}, b.scan(), b.scan("friends"), ir::source::NavRef{}, "f"});
    };
  };
  EXPECT_EQ(id(expand(1)), id(expand(7)));
}

TEST(ShapeId, EntityTagsEnterQuoted) {
  // Tag lists that read alike when their tags are written unquoted.
  const auto id = [](std::vector<ir::shared_str::SharedStr> tags) {
    Builder b;
    const ir::plan::Precondition pre{
        ir::plan::Precondition::Kind::IfMatch, {}, {ir::plan::EtagSet::Kind::Tags, std::move(tags)}};
    const PlanId root =
        b.add(node::Delete{{"people", ir::source::BackendId{"mem"}}, ir::plan::Selector::of_expr(b.expr("true")), pre});
    return *fingerprint::shape_id(b.plan, root);
  };
  // Put between bare quotes, the single tag a", "b reads "a", "b", just like the two tags a and b.
  // The ids differ only if quotes inside a tag are told apart from those around it.
  EXPECT_NE(id({"a\", \"b"}), id({"a", "b"}));
  EXPECT_EQ(id({"a", "b"}), id({"a", "b"}));
}

TEST(ShapeId, TheDeepestPlanTheBuilderAcceptsHasAShape) {
  // The builder bounds plan depth by the limit the fingerprint allows one
  // more than, so every plan it accepts has a shape id.
  for (int levels = 1;; ++levels) {
    // The loop has no bound of its own and ends when the plan refuses the filter. `plan.add` is
    // called directly because the Builder's `add` would record that refusal as a test failure.
    Builder b;
    b.plan = ir::plan::Plan::with_limits(256, 6);
    std::string text;
    for (int i = 0; i < levels; ++i) text += "(not ";
    text += "$a" + std::string(static_cast<std::size_t>(levels), ')');
    const ExprId e = b.expr(text);
    const PlanId s = b.scan();
    const auto f = b.plan.add(node::Filter{s, e});
    if (!f) {
      // Guards against an empty test: at least the plans with one and two levels must have been
      // accepted and checked.
      EXPECT_GT(levels, 2);
      break;
    }
    EXPECT_TRUE(fingerprint::shape_id(b.plan, *f)) << levels;
  }
}

TEST(FloatText, ShortestPositionalOrExponent) {
  struct Case {
    float f;
    const char* text;
  } cases[] = {{1.0F, "1.0"}, {0.5F, "0.5"},   {0.0001F, "0.0001"}, {0.00001F, "1e-5"}, {2e16F, "2e16"},
               {0.0F, "0.0"}, {-1.5F, "-1.5"}, {1.5e16F, "1.5e16"}, {0.25F, "0.25"}};
  for (const auto& c : cases) EXPECT_EQ(internal::float_text(c.f), c.text) << c.text;
}

}  // namespace
}  // namespace velid_webdata_fingerprint

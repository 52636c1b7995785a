/*
 * Runs both expression walks over trees parsed from text. Depth cases share one map of sub-plan
 * depths, while the constant cases check which trees are refused and the exact report they give.
 */
#include "velid-webdata/validate/validate_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "velid-webdata/text/text.h"

namespace velid_webdata_validate::validate {
namespace {

ir::id::ExprId build(ir::arena::ExprArena& arena, std::string_view text) {
  auto id = velid_webdata_text::text::parse(arena, text);
  EXPECT_TRUE(id) << text;
  return id.value_or(ir::id::ExprId{});
}

TEST(ExprDepth, CountsNodesAndSubPlans) {
  // plan#9 is left out on purpose: an `exists` over it counts only itself, 1, while one over
  // plan#4 gives 4 + 1 = 5.
  const std::unordered_map<ir::id::PlanId, std::uint32_t> depths{{ir::id::PlanId{4}, 4}, {ir::id::PlanId{2}, 7}};
  struct Case {
    const char* text;
    std::uint32_t depth;
  } cases[] = {
      {"1", 1},
      {"(add $a 1)", 2},
      {"(not (eq $a $b))", 3},
      {"(exists plan#4)", 5},
      {"(exists plan#9)", 1},
      {"(in $a plan#2 (on x y))", 8},
      {"(in (not (not (not $a))) plan#4)", 5},
      {"(subquery plan#2)", 8},
      {"(and (not (not $a)) (exists plan#4) $b)", 6},
      {"(count $T)", 2},
      {"(case (when $a (add 1 (neg 2))) (when true 3))", 4},
  };
  // In the `case` row, `neg` is 2 deep, `add` 3 and the `case` 4; a `when` adds no level of its
  // own.
  for (const auto& c : cases) {
    ir::arena::ExprArena arena;
    const auto root = build(arena, c.text);
    EXPECT_EQ(expr_depth(arena, root, depths), c.depth) << c.text;
  }
}

// 255 `not`s over one field make 256 levels, exactly the maximum this arena is created with.
TEST(ExprDepth, DeepChainsDoNotRecurse) {
  ir::arena::ExprArena arena = ir::arena::ExprArena::with_max_depth(256);
  std::string text;
  for (int i = 0; i < 255; ++i) text += "(not ";
  text += "$a";
  text += std::string(255, ')');
  EXPECT_EQ(expr_depth(arena, build(arena, text), {}), 256U);
}

// `%x` is a bound variable and passes. The `any` over `$T` is refused for its source, not its
// body.
TEST(ConstantCells, OnlyRowFieldsAreRefused) {
  struct Case {
    const char* text;
    bool constant;
  } cases[] = {
      {"(add 1 (param 0 int64))", true},
      {"(exists plan#3)", true},
      {"(any (param 1 collection<int64>) x (eq %x 1))", true},
      {"(add 1 $a)", false},
      {"(and $a $b (eq $c 1))", false},
      {"$it", false},
      {"(any $T x (eq %x 1))", false},
  };
  for (const auto& c : cases) {
    ir::arena::ExprArena arena;
    // 2 and 5 only label the cell; they must come back unchanged in the report.
    const auto report = constant(arena, build(arena, c.text), 2, 5);
    if (c.constant) {
      EXPECT_FALSE(report) << c.text;
    } else {
      EXPECT_EQ(report, "cell [2][5] refers to a row field; cells must be constant") << c.text;
    }
  }
}

}  // namespace
}  // namespace velid_webdata_validate::validate

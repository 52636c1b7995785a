/*
 * Exercises the id-indexed slot table and the two child folds that read it. The slot test follows
 * how the stored window widens as ids are set out of order; the fold tests fill small tables by
 * hand and build nodes over those ids, so no expression tree has to exist.
 */
#include "velid-webdata/typing/typing_walk.h"

#include <gtest/gtest.h>

#include <vector>

namespace velid_webdata_typing::typing {
namespace {

using ir::collation::CaseMode;
using ir::collation::Collation;
using ir::id::ExprId;

TEST(Slots, WindowGrowsBothWaysAndKeepsEntries) {
  Slots<int> s(-1);
  EXPECT_EQ(s.get(ExprId{5}), -1);
  s.set(ExprId{10}, 1);
  EXPECT_EQ(s.base(), 10U);
  s.set(ExprId{12}, 3);
  // Id 11 was never set; it lies in the window between 10 and 12 and holds the default.
  EXPECT_EQ(s.get(ExprId{11}), -1);
  EXPECT_EQ(s.window(), 3U);
  // The window covers 10 to 12, so the gap to 9 is 1 and the length 3: the base drops by 3, from
  // 10 to 7.
  s.set(ExprId{9}, 0);
  // Grows by the larger of the gap and the current length, but not below id 0.
  EXPECT_EQ(s.base(), 7U);
  EXPECT_EQ(s.get(ExprId{9}), 0);
  EXPECT_EQ(s.get(ExprId{8}), -1);
  EXPECT_EQ(s.get(ExprId{10}), 1);
  EXPECT_EQ(s.get(ExprId{12}), 3);
  // Now the window is 7 to 12, length 6, and the gap to 0 is 7, so the gap decides and the base
  // lands on 0.
  s.set(ExprId{0}, 7);
  EXPECT_EQ(s.base(), 0U);
  EXPECT_EQ(s.get(ExprId{0}), 7);
  EXPECT_EQ(s.get(ExprId{12}), 3);
  EXPECT_EQ(s.get(ExprId{13}), -1);
  // Reading far outside the window gives the default.
  EXPECT_EQ(s.get(ExprId{4000000000U}), -1);
}

ir::expr::Expr call_of(std::vector<ExprId> args) {
  return ir::expr::Call{ir::expr::Func::Concat, std::nullopt, std::move(args)};
}

TEST(ChildFolds, NullabilityIsAnyChild) {
  Slots<bool> nullable(true);
  nullable.set(ExprId{1}, false);
  nullable.set(ExprId{2}, true);
  nullable.set(ExprId{3}, false);
  EXPECT_FALSE(nullability(call_of({}), nullable));
  EXPECT_FALSE(nullability(call_of({ExprId{1}, ExprId{3}}), nullable));
  EXPECT_TRUE(nullability(call_of({ExprId{1}, ExprId{2}}), nullable));
  EXPECT_FALSE(nullability(call_of({ExprId{1}, ExprId{1}}), nullable));
  // An id without an entry reads as nullable.
  EXPECT_TRUE(nullability(call_of({ExprId{1}, ExprId{9}}), nullable));
  EXPECT_FALSE(nullability(ir::expr::Literal{}, nullable));
}

TEST(ChildFolds, OperandCollationIsTheFirstPresent) {
  Slots<std::optional<Collation>> table(std::nullopt);
  table.set(ExprId{1}, std::nullopt);
  table.set(ExprId{2}, ir::collation::named("C", CaseMode::Insensitive));
  table.set(ExprId{3}, Collation::codepoint());
  EXPECT_EQ(operand_collation(call_of({ExprId{1}, ExprId{2}, ExprId{3}}), table),
            ir::collation::named("C", CaseMode::Insensitive));
  EXPECT_EQ(operand_collation(call_of({ExprId{3}, ExprId{3}}), table), Collation::codepoint());
  // An entry holding no collation and an id without an entry count alike: neither supplies one.
  EXPECT_FALSE(operand_collation(call_of({ExprId{1}, ExprId{7}}), table));
  // In over a list: the subject first, then the members.
  const ir::expr::Expr in = ir::expr::In{std::nullopt, ExprId{1}, ir::expr::InSet::of_list({ExprId{3}, ExprId{2}})};
  EXPECT_EQ(operand_collation(in, table), Collation::codepoint());
}

}  // namespace
}  // namespace velid_webdata_typing::typing

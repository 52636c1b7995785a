/*
 * Folds facts already stored per expression id over the direct children of one node, without
 * recursing, so the children's slots must be filled before their parent is asked.
 */
#include "velid-webdata/typing/typing_walk.h"

namespace velid_webdata_typing::typing {

bool nullability(const ir::expr::Expr& node, const Slots<bool>& nullable) {
  bool any = false;
  node.for_each_child([&](ir::id::ExprId child) { any = nullable.get(child) || any; });
  return any;
}

std::optional<ir::collation::Collation> operand_collation(
    const ir::expr::Expr& node, const Slots<std::optional<ir::collation::Collation>>& collations) {
  std::optional<ir::collation::Collation> picked;
  node.for_each_child([&](ir::id::ExprId child) {
    // Once a collation is picked, later children are visited but no longer looked up.
    if (!picked) picked = collations.get(child);
  });
  return picked;
}

}  // namespace velid_webdata_typing::typing

// What the checker folds over a node's direct children (in the order of
// Expr::for_each_child): whether any of them can be null, and the collation of
// the first that has one.
#pragma once

#include <optional>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/typing/typing_slots.h"

namespace velid_webdata_typing::typing {

namespace ir = velid_webdata_ir;

// True when any child reads as nullable; false for a node without children.
bool nullability(const ir::expr::Expr& node, const Slots<bool>& nullable);
// The collation of the first child, in child order, that has one.
std::optional<ir::collation::Collation> operand_collation(
    const ir::expr::Expr& node, const Slots<std::optional<ir::collation::Collation>>& collations);

}  // namespace velid_webdata_typing::typing

// What happens when two types meet in an expression: the result type of
// arithmetic, which pairs compare and which of them order, and when two
// collections hold compatible elements. The answers are total; the type
// checker turns the negative ones into TypeErrors.
#pragma once

#include <optional>
#include <variant>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_typing::typing {

// None when the operator is not defined for the pair.
std::optional<ir::types::Type> arithmetic(ir::expr::ArithOp op, const ir::types::Type& lhs, const ir::types::Type& rhs);

// For a comparable pair, whether it is not a string comparison (false exactly
// when both sides are strings); otherwise CannotCompare or Unordered.
// `ordered` is true for lt, le, gt and ge.
std::variant<bool, TypeErrorKind> comparable(const ir::types::Type& lhs, const ir::types::Type& rhs, bool ordered);

// True unless both are collections whose element types are incompatible.
bool same_elements(const ir::types::Type& a, const ir::types::Type& b);

}  // namespace velid_webdata_typing::typing

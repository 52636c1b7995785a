// The canonical encoding of plans. Built so far: `KeyError`, the error the
// canonical encoder, plan fingerprints, shape ids and cache keys share.
#pragma once

#include <cstdint>
#include <string>

#include "velid-webdata/ir/id.h"

namespace velid_webdata_fingerprint::canon {

namespace ir = velid_webdata_ir;

struct KeyError {
  enum class Kind : std::uint8_t { UnknownPlan, UnknownExpr, TooDeep };
  Kind kind = Kind::TooDeep;
  ir::id::PlanId plan;  // UnknownPlan
  ir::id::ExprId expr;  // UnknownExpr

  static KeyError unknown_plan(ir::id::PlanId p) { return {Kind::UnknownPlan, p, {}}; }
  static KeyError unknown_expr(ir::id::ExprId e) { return {Kind::UnknownExpr, {}, e}; }
  static KeyError too_deep() { return {Kind::TooDeep, {}, {}}; }
  friend bool operator==(const KeyError&, const KeyError&) = default;
};

// "plan#4 is not a node of the plan", "expression e9 is not in the arena",
// "the plan is nested too deeply".
std::string to_string(const KeyError& e);

}  // namespace velid_webdata_fingerprint::canon

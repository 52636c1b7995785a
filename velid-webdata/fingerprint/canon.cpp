#include "velid-webdata/fingerprint/canon.h"

namespace velid_webdata_fingerprint::canon {

std::string to_string(const KeyError& e) {
  switch (e.kind) {
    case KeyError::Kind::UnknownPlan: return ir::id::to_string(e.plan) + " is not a node of the plan";
    case KeyError::Kind::UnknownExpr: return "expression " + ir::id::to_string(e.expr) + " is not in the arena";
    case KeyError::Kind::TooDeep: return "the plan is nested too deeply";
  }
  return {};
}

}  // namespace velid_webdata_fingerprint::canon

/*
 * Turns a refused lane plan into the sentence the actor receives, with ids printed in decimal and
 * the holder's session printed for `HeldElsewhere` alone.
 */
#include "host/lanes/egress_adapter/apply_defect.h"

namespace tavric_host::egress_adapter {

std::string EgressApplyDefect::reason() const {
  const std::string sid = std::to_string(sid_.value());
  switch (kind_) {
    case Kind::DuplicateBinding: return "duplicate lane binding for sid " + sid;
    case Kind::UnnamedBinding: return "lane binding for sid " + sid + " which this generation does not name";
    case Kind::RemintedBinding: return "re-minted lane binding for the already-retained sid " + sid;
    case Kind::MissingBinding: return "missing lane binding for sid " + sid;
    // The space before the comma is part of the text the actor matches.
    case Kind::HeldElsewhere:
      return "sid " + sid + " is held by session " + std::to_string(holder_.value()) +
             " , not by the dispatched session";
  }
  // The switch has no default, so this line answers just for a value outside the named kinds.
  return "unknown lane plan defect for sid " + sid;
}

}  // namespace tavric_host::egress_adapter

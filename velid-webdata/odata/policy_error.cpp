/*
 * Turns each kind of policy refusal into the matching OData error, field refusals also naming the
 * field as target. Internal leaves the switch for the final return, which reports a bug at the
 * caller's source location.
 */
#include "velid-webdata/odata/policy_error.h"

namespace velid_webdata_odata::engine {

using error::ODataError;
using velid_webdata_rewrite::policy::PolicyError;

ODataError policy_error(const PolicyError& e, std::source_location at) {
  switch (e.kind) {
    case PolicyError::Kind::Refused: return ODataError::make(403, "Forbidden", e.message);
    case PolicyError::Kind::FieldNotReadable:
    case PolicyError::Kind::FieldNotWritable:
      return ODataError::make(403, "Forbidden", e.text()).with_target(e.field.str());
    case PolicyError::Kind::Unsupported: return ODataError::not_implemented(e.message);
    case PolicyError::Kind::Internal: break;
  }
  return ODataError::bug("securing the plan failed: " + e.message, at);
}

}  // namespace velid_webdata_odata::engine

// A row-level-security refusal as the OData error the client sees: 403 for
// what the caller may not do, 501 for rules the engine cannot apply, and the
// generic internal error for a failed rewrite.
#pragma once

#include <source_location>

#include "velid-webdata/odata/error.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::engine {

error::ODataError policy_error(const velid_webdata_rewrite::policy::PolicyError& e,
                               std::source_location at = std::source_location::current());

}  // namespace velid_webdata_odata::engine

// A failed rule check in the client's words, and parameter values as JSON.
//
//   check_error(failure, "Lines[0]");
//   // ValidationFailed "the record does not meet the rule `positive`", detail target "Lines[0]/Qty"
#pragma once

#include <string>
#include <string_view>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::write::rules {

// One error for all rules the check found broken; details carry the
// ordinary rules' codes, messages and targets below `prefix`.
error::ODataError check_error(const velid_webdata_ir::fragment::CheckFailure& failure, std::string_view prefix);
// null, true, 12, 1.5, or a JSON string of the value's text.
std::string param_json(const velid_webdata_ir::value::Value& v);

}  // namespace velid_webdata_odata::write::rules

// Failures of execution as the client sees them: every `BackendError` a
// backend or the in-memory evaluator reports becomes one `ODataError` (fixed
// status and code per kind); failures the client cannot act on are logged as
// error events and shown only as the generic internal error.
//
//   backend_error(BackendError::timeout())  // 503 "Timeout" "the request timed out"
#pragma once

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::exec {

error::ODataError backend_error(const velid_webdata_ir::fragment::BackendError& e);

}  // namespace velid_webdata_odata::exec

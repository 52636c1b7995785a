// What the engine needs to call itself: an inner response's body read back
// as a JSON object, and an inner error response turned back into the error
// it answered, so that its code, message, target, details and ETag reach the
// outer caller unchanged.
//
//   auto inner = engine.call_request(request, Method::Get, "/Items?$top=2", ...);
//   if (inner->status >= 400) return std::unexpected(unit::error_of(*inner));
#pragma once

#include <expected>

#include "velid-webdata/catalog/json_doc.h"
#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::unit {

// The body as a JSON object; anything else is an engine fault.
std::expected<velid_webdata_catalog::json_doc::Json, error::ODataError> parse_body(
    const engine::request::Response& response);
// The error an error response carries ("the call failed" without a message).
error::ODataError error_of(const engine::request::Response& response);

}  // namespace velid_webdata_odata::unit

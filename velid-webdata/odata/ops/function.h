// Operation calls the engine front answers itself: a function read with GET
// (a binding run by the installed handler, a declared function with its
// arguments bound, the delete preview of one entity), and the refusal of a
// call made with the wrong method.
//
//   GET /Items(3)/Shop.Price(Qty=@q)?@q=2   ->  the handler's answer for Price
//   POST /Items(3)/Shop.Price(Qty=2)        ->  405, Allow: GET
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/engine/streaming.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/query.h"

namespace velid_webdata_odata::ops {

// The answer of a GET whose path calls an operation; `query` is the
// request's parsed query (its parameter aliases feed the arguments).
std::expected<engine::streaming::StreamingResponse, error::ODataError> serve_function(
    const engine::Engine& engine, const engine::request::Request& request, const path::Operation& call,
    const query::ParsedQuery& query);

// For a request other than GET whose path calls an operation: the refusal of
// a function (405, Allow: GET), or of an action called with another method
// than POST. None when the write pipeline takes the call (every action
// POSTed, and what the path does not resolve to an operation).
std::optional<error::ODataError> refused_call(const engine::Engine& engine, const engine::request::Request& request);

}  // namespace velid_webdata_odata::ops

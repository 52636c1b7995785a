// Framework errors and the call status that travels as a call's trailer.
// Servers turn a failed handler into a status; clients turn a received
// non-OK trailer into an error:
//
//   RpcStatus s = status::status_from_error(Error(DocNotFound{"d"}));   // 13 "doc not found: d"
//   Error e = status::status_to_error(std::move(s));                     // Rpc 13
#pragma once

#include "velid-transport-core/envelope/envelope.h"
#include "velid/error/error.h"

namespace velid::rpc::status {

using velid_transport_core::envelope::RpcStatus;

// `Rpc` keeps its code, message and details; every other variant is 13 with its display text.
RpcStatus status_from_error(const error::Error& e);
// `Rpc` with the status's code and message; details paired up to the shorter list.
error::Error status_to_error(RpcStatus status);

}  // namespace velid::rpc::status

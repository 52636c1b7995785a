// Complete requests go to the server's handler, each in a task of its own;
// the handler's Response becomes HEADERS and DATA on the request stream.
#pragma once

#include <memory>

#include "platform/quic/internal/request_stream.h"
#include "platform/quic/internal/state.h"

namespace platform::quic::internal {

// The request a parsed head stands for, on connection `c`.
Request to_request(Conn& c, RequestHead head);

// Runs the handler for `req` (lock held; the handler runs without it). A
// request that arrives while a WebTransport session lives on the connection
// goes to the session as a nested request instead. `is_wt`: the request is
// an extended CONNECT for WebTransport.
void dispatch_request(Conn& c, const std::shared_ptr<StreamState>& s, Request req, bool is_wt);

}  // namespace platform::quic::internal

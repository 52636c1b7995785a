// HTTP/3 requests through the shared router: the same routes, gates and
// handlers as the TCP listener. A WebTransport handler finds the request's
// HTTP/3 side as an extension and takes it over with upgrade_webtransport.
// An extended CONNECT that no handler took over but that a route answered
// with a 2xx is refused with 404, as a path no route serves: the 2xx would
// tell the browser its session opened, and the stream would then just end.
#pragma once

#include <expected>
#include <memory>

#include "platform/http/request.h"
#include "platform/http/router.h"
#include "platform/quic/server.h"
#include "platform/runtime/task.h"

namespace platform::quic {

// Extension on every request that arrived over HTTP/3.
struct Http3RequestRef {
  std::shared_ptr<Request> request;
  bool upgraded = false;  // set by upgrade_webtransport once it took the request over
};

// A QUIC handler that answers through `router`.
Handler route_to(const http::RouterPtr& router);

// upgrade_webtransport for a routed request; fails on requests that did not
// arrive over HTTP/3.
runtime::Task<std::expected<Session, Error>> upgrade_webtransport(http::Request& request);

}  // namespace platform::quic

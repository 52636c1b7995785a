/*
 * Runs an HTTP/3 request through the shared router and converts the answer back. The QUIC request
 * moves into shared ownership and travels as an extension of the router's request; a handler
 * upgrades through that reference, and the flag this sets tells dispatch whether a session was
 * really opened.
 */
#include "platform/quic/router/http_router.h"

#include <utility>

namespace platform::quic {

namespace {

runtime::Task<Response> dispatch(http::RouterPtr router, Request q) {
  auto shared = std::make_shared<Request>(std::move(q));
  http::Request req;
  req.set_method(shared->method);
  req.set_target(shared->path);
  req.set_authority(shared->authority);
  req.set_version(http::Version::http3);
  for (const auto& [name, value] : shared->headers) req.add_header(name, value);
  if (shared->connection) req.set_peer_addr(http::SocketAddress::parse(shared->connection.remote_address()));
  // From here on only the routed request has the body; the shared one has been moved from.
  req.set_body(std::make_unique<http::StringBodySource>(std::move(shared->body)));
  req.extensions().insert(Http3RequestRef{shared});
  req.extensions().insert(shared->connection);

  http::Response res;
  co_await router->dispatch(req, res);
  // Looked up again after the handler ran, because the upgrade sets its flag on the stored
  // extension, not on the temporary inserted above.
  const auto* ref = req.extensions().get<Http3RequestRef>();
  const auto status = static_cast<int>(res.status());
  if (shared->method == "CONNECT" && !shared->protocol.empty() && !(ref && ref->upgraded) && status >= 200 &&
      status < 300) {
    // Only a handler's upgrade opens a session; a success without one (a
    // page route that answers every method) would tell the peer it opened.
    co_return Response{.status = 404, .headers = {}, .body = {}, .body_writer = {}};
  }
  Response out;
  out.status = status;
  for (const auto& h : res.headers()) {
    // Connection-specific fields have no place in HTTP/3.
    if (h.name == "connection" || h.name == "transfer-encoding" || h.name == "keep-alive" || h.name == "upgrade" ||
        h.name == "content-length")
      continue;
    out.headers.emplace_back(h.name, h.value);
  }
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace

Handler route_to(const http::RouterPtr& router) {
  return [router](Request q) { return dispatch(router, std::move(q)); };
}

runtime::Task<std::expected<Session, Error>> upgrade_webtransport(http::Request& request) {
  auto* ref = request.extensions().get<Http3RequestRef>();
  if (!ref || !ref->request) co_return std::unexpected(Error{"The request did not arrive over HTTP/3."});
  auto upgraded = co_await upgrade_webtransport(*ref->request);
  // Set only on success, so a handler that answers 2xx after a failed upgrade still ends as a 404.
  if (upgraded) ref->upgraded = true;
  co_return upgraded;
}

}  // namespace platform::quic

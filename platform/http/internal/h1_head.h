// Turning a parsed HTTP/1.1 request head into a Request, and writing a
// response head. Shared by the connection code and the parser fuzz target.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http::internal {

// Method, target, version, headers (names folded, order kept) and authority.
template <typename Body>
void fill_request(const boost::beast::http::request<Body>& head, Request& req) {
  req.set_method(std::string(head.method_string()));
  req.set_target(std::string_view(head.target().data(), head.target().size()));
  req.set_version(head.version() == 10 ? Version::http1_0 : Version::http1_1);
  for (const auto& f : head) {
    req.add_header(std::string(f.name_string()), std::string(f.value()));
  }
  if (auto host = req.header("host")) req.set_authority(std::string(*host));
}

// The status line and header block of `res`, with content-length and (when
// `close`) "connection: close" added; framing headers a handler set are
// dropped so they cannot contradict the real framing.
std::string response_head(const Response& res, bool head_request, bool close);

}  // namespace platform::http::internal

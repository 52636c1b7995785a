// HTTP/1.1 request parsing as the server does it: the Beast parser with the
// server's limits, the request head turned into a Request, the body pulled
// through a bounded buffer, the path split and routed, and a response head
// written back.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include "platform/http/internal/h1_head.h"
#include "platform/http/router.h"

namespace {

using namespace platform::http;
namespace bhttp = boost::beast::http;

const Router& table() {
  static const Router r = [] {
    auto h = handler_fn([](Request&, Response&) -> platform::runtime::Task<void> { co_return; });
    Router root;
    Router local;
    local.push(Router("auth").post(h))
        .push(Router("webrtc/offer").post(h))
        .push(Router("v/{name}").get(h))
        .push(Router("files/{**rest}").get(h))
        .push(Router("wt").goal(h))
        .goal(h);
    root.push(Router("rwt").goal(h)).push(std::move(local));
    return root;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  auto input = boost::asio::buffer(data, size);
  std::size_t used = parser.put(input, ec);
  while (!ec && !parser.is_header_done() && used > 0 && used < input.size()) {
    input += used;
    used = parser.put(input, ec);
  }
  if (ec || !parser.is_header_done()) return 0;

  Request req;
  platform::http::internal::fill_request(parser.get(), req);
  (void)req.header_values("cookie");
  (void)SocketAddress::parse(req.authority());
  (void)table().find(req.method(), req.path());

  // The body, through a small buffer as the server's reader pulls it.
  input += used;
  char chunk[64];
  std::size_t body_bytes = 0;
  while (!parser.is_done() && input.size() > 0) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    used = parser.put(input, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) break;
    body_bytes += sizeof chunk - parser.get().body().size;
    if (used == 0 && parser.get().body().size == sizeof chunk) break;
    input += used;
  }
  if (body_bytes > size) __builtin_trap();

  Response res;
  res.set_status(200);
  for (const auto& h : req.headers()) res.append_header(h.name, h.value);
  std::string head = platform::http::internal::response_head(res, false, !parser.get().keep_alive());
  // A response head must never be split by a value that came from outside.
  std::size_t lines = 0;
  for (std::size_t i = 0; i + 1 < head.size(); ++i)
    if (head[i] == '\r' && head[i + 1] == '\n') ++lines;
  if (lines > res.headers().size() + 4) __builtin_trap();
  return 0;
}

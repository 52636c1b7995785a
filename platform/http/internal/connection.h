// One accepted TLS connection and what its protocol code shares. Include
// only from .cpp files: Asio and Beast.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

#include "platform/http/internal/tls_stream.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/runtime/cancel.h"

namespace platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Connection final : TlsStream {
  using TlsStream::TlsStream;

  // HTTP/1.1: the parser of the request in progress and its buffers.
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::string chunk;     // body bytes being read
  std::string out_head;  // response head being written
  std::string out_body;  // response body being written
  bool broken = false;   // a body read failed: the stream cannot carry another request

  // HTTP/2: raw bytes read and bytes to write.
  std::string h2_in;
  std::string h2_out;
};

struct ConnectionContext {
  RouterPtr router;
  ServerOptions options;
  runtime::CancellationToken stopping;  // graceful stop: finish requests, then close
};

// The protocols, once TLS is up and ALPN has chosen.
runtime::Task<void> serve_h1(std::shared_ptr<Connection> conn, ConnectionContext ctx);
runtime::Task<void> serve_h2(std::shared_ptr<Connection> conn, ConnectionContext ctx);

}  // namespace platform::http::internal

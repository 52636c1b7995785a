// The TLS connection as the HTTP/1.1 and HTTP/2 code drives it, and the one
// way they await its operations. Include only from .cpp files: Asio.
//
// Every operation starts on the connection's strand (the socket's
// executor), so a pending HTTP/2 read and a write never touch the TLS engine
// at the same time from two worker threads. The completion keeps the
// connection alive, so buffers the connection owns outlive a late
// completion of a cancelled await. Cancelling an await closes the socket:
// an interrupted TLS operation leaves the stream unusable anyway.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <optional>

#include "platform/http/socket_address.h"
#include "platform/runtime/asio_await.h"

namespace platform::http::internal {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

struct TlsStream {
  TlsStream(tcp::socket socket, std::shared_ptr<ssl::context> c) : ctx(std::move(c)), stream(std::move(socket), *ctx) {}
  virtual ~TlsStream() = default;

  std::shared_ptr<ssl::context> ctx;  // outlives the stream's SSL object
  ssl::stream<tcp::socket> stream;
  std::optional<SocketAddress> peer;

  void close() {
    error_code ec;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
  }
};

// Awaits an operation on `conn`'s stream: `start(conn, handler)` runs on the
// strand and must pass `handler` to one Asio operation whose buffers `conn`
// owns.
template <typename... R, typename Conn, typename Start>
runtime::AsioOp<R...> on_strand(std::shared_ptr<Conn> conn, Start start) {
  return runtime::await_asio<R...>(
      [conn, start](std::function<void(R...)> done) mutable {
        asio::dispatch(conn->stream.get_executor(), [conn, start, done = std::move(done)]() mutable {
          start(*conn, [conn, done = std::move(done)](R... r) mutable { done(std::move(r)...); });
        });
      },
      [conn] { asio::post(conn->stream.get_executor(), [conn] { conn->close(); }); });
}

SocketAddress to_socket_address(const tcp::endpoint& ep);

}  // namespace platform::http::internal

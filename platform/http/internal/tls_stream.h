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

// The completion handler of an operation a task awaits. It is marked as a
// continuation: the awaiting task goes on from it, so Asio may queue it on
// the worker that finished the operation (a send or receive that completes
// at once) instead of handing it to another worker through the shared
// queue, which would wake that worker and move the connection's data to
// another core on every read and write.
template <typename Conn, typename... R>
struct StrandCompletion {
  std::shared_ptr<Conn> conn;  // keeps the buffers alive for a late completion
  std::function<void(R...)> done;
  void operator()(R... r) { done(std::move(r)...); }
  friend bool asio_handler_is_continuation(StrandCompletion*) { return true; }
};

// Awaits an operation on `conn`'s stream: `start(conn, handler)` runs on the
// strand and must pass `handler` to one Asio operation whose buffers `conn`
// owns.
template <typename... R, typename Conn, typename Start>
runtime::AsioOp<R...> on_strand(std::shared_ptr<Conn> conn, Start start) {
  auto cancel = [conn] { asio::post(conn->stream.get_executor(), [conn] { conn->close(); }); };
  return runtime::await_asio<R...>(
      [conn = std::move(conn), start](std::function<void(R...)> done) mutable {
        auto ex = conn->stream.get_executor();
        asio::dispatch(ex, [conn = std::move(conn), start, done = std::move(done)]() mutable {
          Conn& c = *conn;
          start(c, StrandCompletion<Conn, R...>{std::move(conn), std::move(done)});
        });
      },
      std::move(cancel));
}

SocketAddress to_socket_address(const tcp::endpoint& ep);

}  // namespace platform::http::internal

// The HTTPS server over TCP: TLS with ALPN, HTTP/1.1 (Boost.Beast) and
// HTTP/2 (nghttp2), every request dispatched through one shared Router. The
// HTTP/3 server feeds the same router from the QUIC side.
//
//   auto server = co_await Server::bind("[::]:0", fixed_config_stream(tls), router);
//   if (!server) return server.error();
//   std::uint16_t port = server->local_port();    // the ephemeral port
//   ServerControl control = server->control();   // stop it from elsewhere
//   Result<void> r = co_await server->serve();   // returns once stopped
//
// "[::]:port" binds dual-stack: IPv4 peers appear as IPv4-mapped addresses.
// Each connection runs as its own runtime task; each HTTP/2 stream's handler
// runs as its own task too, so one slow handler holds up nothing else.
// Hostile peers are cut off: malformed or oversize request heads get 400 or
// 431 and a close (an oversize HTTP/2 header block gets 431 on its stream
// only), HTTP/2 protocol errors a GOAWAY, and a head (or first
// HTTP/2 request) that does not arrive within header_timeout ends the
// connection however slowly its bytes trickle in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/http/error.h"
#include "platform/http/router.h"
#include "platform/http/socket_address.h"
#include "platform/http/tls_config.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace platform::http {

struct ServerOptions {
  runtime::Duration handshake_timeout = std::chrono::seconds(10);
  // Time for a whole HTTP/1.1 request head, counted from when the server
  // starts waiting for it (so also the keep-alive wait), and for an HTTP/2
  // connection with no request in progress to start its next one.
  runtime::Duration header_timeout = std::chrono::seconds(30);
  // Longest silence while a request body is read or a response is written.
  runtime::Duration idle_timeout = std::chrono::seconds(120);
  std::size_t max_header_bytes = std::size_t{16} * 1024;
  std::uint32_t max_concurrent_streams = 100;
  // Off: the listener offers only "http/1.1" whatever the TLS configuration says.
  bool enable_http2 = true;
};

namespace internal {
struct ServerState;
}

// Stops a server from any task or thread. Copies share the server.
class ServerControl {
 public:
  // Stop accepting, let open requests finish, close idle connections; serve
  // returns when the last connection has ended.
  void stop_graceful() const;
  // Stop accepting and drop every connection now.
  void abort() const;

  explicit ServerControl(std::shared_ptr<internal::ServerState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<internal::ServerState> s_;
};

class Server {
 public:
  // Waits for the stream's first configuration, loads it and binds
  // `address` ("[::]:8080", "127.0.0.1:0"). Fails with invalid_config when
  // the stream ends first or the PEM texts do not load, bind_failed when
  // the address cannot be bound. Must run on a runtime.
  static runtime::Task<Result<Server>> bind(std::string_view address, TlsConfigStreamPtr configs, RouterPtr router,
                                            ServerOptions options = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  SocketAddress local_addr() const;
  std::uint16_t local_port() const { return local_addr().port(); }
  ServerControl control() const;

  // Accepts and serves until stopped; also follows the configuration stream.
  // Succeeds once stopped; fails with io if accepting breaks.
  runtime::Task<Result<void>> serve();

 private:
  explicit Server(std::shared_ptr<internal::ServerState> s);
  std::shared_ptr<internal::ServerState> s_;
};

}  // namespace platform::http

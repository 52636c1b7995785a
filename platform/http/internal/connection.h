// One accepted TLS connection and what its protocol code shares. Include
// only from .cpp files: Asio and Beast.
#pragma once

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

#include "platform/http/internal/tls_stream.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/time.h"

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

// The deadline of a connection's current read or write, on one timer that
// stays armed across operations. A runtime sleep per operation would pass
// through the runtime's shared timer queue twice per read and per write
// (insert and remove, under its lock), the busiest lock of a loaded server;
// here an operation only moves `due`. The timer is never later than the
// deadline of any operation started since it was armed (each operation is
// allowed at least `shortest`), and when it fires before the current
// deadline it is re-armed, so every operation still ends exactly at its
// deadline while a busy connection touches the timer queue about once per
// `shortest`.
class Watchdog {
 public:
  explicit Watchdog(runtime::Duration shortest)
      : shortest_(std::max<runtime::Duration>(shortest, std::chrono::milliseconds(1))),
        timer_(runtime::checked_add(runtime::now(), shortest_)) {}

  // Starts an operation allowed `limit` (no less than `shortest`).
  void start(runtime::Duration limit) { due_ = runtime::checked_add(runtime::now(), limit); }
  // Nothing is timed until the next start (the timer keeps re-arming).
  void clear() noexcept { due_.reset(); }
  // Await by reference beside the operation.
  runtime::Sleep& timer() noexcept { return timer_; }
  // After the timer fired: true when the current operation's deadline has
  // passed, otherwise re-arms the timer and the wait goes on.
  bool expired() {
    const runtime::Instant t = runtime::now();
    if (due_ && t >= *due_) return true;
    std::optional<runtime::Instant> next = runtime::checked_add(t, shortest_);
    if (!next || (due_ && *due_ < *next)) next = due_;
    timer_.reset(next);
    return false;
  }

 private:
  runtime::Duration shortest_;
  runtime::Sleep timer_;
  std::optional<runtime::Instant> due_;
};

// The protocols, once TLS is up and ALPN has chosen.
runtime::Task<void> serve_h1(std::shared_ptr<Connection> conn, ConnectionContext ctx);
runtime::Task<void> serve_h2(std::shared_ptr<Connection> conn, ConnectionContext ctx);

}  // namespace platform::http::internal

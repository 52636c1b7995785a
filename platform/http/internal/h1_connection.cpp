// Beast's parser copies a boost::optional that g++ 12 at -O2 believes may be
// uninitialised (a known false positive); nothing else here is silenced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>

#include "platform/http/internal/connection.h"
#include "platform/http/internal/h1_head.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace platform::http::internal {

std::string response_head(const Response& res, bool head_request, bool close) {
  std::string out;
  out.reserve(128 + res.headers().size() * 48);
  out += "HTTP/1.1 ";
  out += std::to_string(res.status());
  out += ' ';
  out += reason_phrase(res.status());
  out += "\r\n";
  for (const auto& h : res.headers()) {
    if (h.name == "content-length" || h.name == "transfer-encoding" || h.name == "connection") continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (Response::status_allows_body(res.status())) {
    out += "content-length: ";
    out += std::to_string(res.body().size());
    out += "\r\n";
  }
  (void)head_request;
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

namespace {

constexpr std::string_view kTarget = "platform::http::h1";

// Pulls body bytes from the socket as the handler asks for them.
class H1Body final : public BodySource {
 public:
  H1Body(std::shared_ptr<Connection> c, runtime::Duration idle, bool expect_continue)
      : c_(std::move(c)), idle_(idle), expect_continue_(expect_continue) {}

  std::optional<std::uint64_t> declared_length() const override {
    auto n = c_->parser->content_length();
    if (n) return *n;
    return std::nullopt;
  }

  runtime::Task<Result<std::optional<std::string>>> next_chunk(std::size_t max_bytes) override {
    if (c_->broken) co_return fail(ErrorCode::body_incomplete, "The connection failed while the body was read.");
    if (max_bytes == 0) max_bytes = std::size_t{16} * 1024;
    if (expect_continue_) {
      expect_continue_ = false;
      c_->out_head = "HTTP/1.1 100 Continue\r\n\r\n";
      auto w = co_await runtime::timeout(idle_, on_strand<error_code, std::size_t>(c_, [](Connection& c, auto h) {
                                           asio::async_write(c.stream, asio::buffer(c.out_head), std::move(h));
                                         }));
      if (!w || std::get<0>(*w)) {
        c_->broken = true;
        co_return fail(ErrorCode::io, "The connection failed while the body was read.");
      }
    }
    for (;;) {
      if (c_->parser->is_done()) co_return std::optional<std::string>();
      c_->chunk.resize(max_bytes);
      auto& body = c_->parser->get().body();
      body.data = c_->chunk.data();
      body.size = max_bytes;
      body.more = true;
      auto r = co_await runtime::timeout(idle_, on_strand<error_code, std::size_t>(c_, [](Connection& c, auto h) {
                                           bhttp::async_read(c.stream, c.buffer, *c.parser, std::move(h));
                                         }));
      if (!r) {
        c_->broken = true;
        co_return fail(ErrorCode::body_incomplete, "The request body stopped arriving.");
      }
      error_code ec = std::get<0>(*r);
      if (ec && ec != bhttp::error::need_buffer) {
        c_->broken = true;
        co_return fail(ErrorCode::body_incomplete, "The request body ended early.");
      }
      std::size_t got = max_bytes - c_->parser->get().body().size;
      if (got > 0) {
        c_->chunk.resize(got);
        co_return std::optional<std::string>(c_->chunk);
      }
    }
  }

 private:
  std::shared_ptr<Connection> c_;
  runtime::Duration idle_;
  bool expect_continue_;
};

bool is_quiet_close(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

runtime::Task<void> write_response(std::shared_ptr<Connection> c, Watchdog& watchdog, runtime::Duration limit) {
  watchdog.start(limit);
  auto write = on_strand<error_code, std::size_t>(c, [](Connection& conn, auto h) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(conn.out_head), asio::buffer(conn.out_body)};
    asio::async_write(conn.stream, bufs, std::move(h));
  });
  for (;;) {
    auto ev = co_await runtime::select_biased(write, watchdog.timer());
    if (ev.index() == 0) {
      if (std::get<0>(std::get<0>(ev))) c->broken = true;
      co_return;
    }
    if (watchdog.expired()) {
      c->broken = true;
      co_return;  // dropping the write closes the socket
    }
  }
}

// After answering without reading a body, keep reading (and discarding) for
// a moment before closing: closing a socket with unread bytes sends a reset
// that can destroy the answer before the client reads it.
runtime::Task<void> linger_close(std::shared_ptr<Connection> c) {
  constexpr std::size_t kMaxDiscard = 4 << 20;
  const auto deadline = runtime::now() + std::chrono::seconds(2);
  std::size_t total = 0;
  while (total < kMaxDiscard) {
    c->chunk.resize(std::size_t{16} * 1024);
    auto r =
        co_await runtime::timeout_at(deadline, on_strand<error_code, std::size_t>(c, [](Connection& conn, auto h) {
                                       error_code ignored;
                                       conn.stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                                       conn.stream.next_layer().async_read_some(asio::buffer(conn.chunk), std::move(h));
                                     }));
    if (!r || std::get<0>(*r)) co_return;
    total += std::get<1>(*r);
  }
}

runtime::Task<void> answer_error(std::shared_ptr<Connection> c, unsigned status, Watchdog& watchdog,
                                 runtime::Duration limit) {
  Response res;
  res.set_status(status);
  c->out_head = response_head(res, false, true);
  c->out_body.clear();
  co_await write_response(c, watchdog, limit);
}

}  // namespace

runtime::Task<void> serve_h1(std::shared_ptr<Connection> c, ConnectionContext ctx) {
  const ServerOptions& opt = ctx.options;
  // This connection's own token: waiting on it between requests links a
  // waiter into a list only this task uses, rather than into the server's
  // token that every connection waits on.
  const runtime::CancellationToken stop = ctx.stopping.child_token();
  Watchdog watchdog(std::min(opt.header_timeout, opt.idle_timeout));
  for (;;) {
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    // Bodies are limited by their readers. (A value rather than boost::none
    // keeps g++ -O2 from a false maybe-uninitialized in Beast.)
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());

    // The whole head, counted from the moment the server starts waiting
    // for it (so this is also the keep-alive wait), must arrive within
    // header_timeout however slowly its bytes trickle in.
    watchdog.start(opt.header_timeout);
    auto read = on_strand<error_code, std::size_t>(c, [](Connection& conn, auto h) {
      bhttp::async_read_header(conn.stream, conn.buffer, *conn.parser, std::move(h));
    });
    error_code ec;
    for (;;) {
      auto ev = co_await runtime::select_biased(stop.cancelled(), read, watchdog.timer());
      if (ev.index() == 0) co_return;  // graceful stop between requests
      if (ev.index() == 1) {
        ec = std::get<0>(std::get<1>(ev));
        break;
      }
      if (watchdog.expired()) {
        TAVRIC_DEBUG(kTarget, "request head timed out", {"peer", c->peer ? c->peer->to_string() : std::string("?")});
        co_return;
      }
    }
    if (ec) {
      if (is_quiet_close(ec)) co_return;
      TAVRIC_DEBUG(kTarget, "bad request head", {"error", ec.message()});
      co_await answer_error(c, ec == bhttp::error::header_limit ? 431 : 400, watchdog, opt.idle_timeout);
      // The rest of the head and any body behind it are still arriving: closing on them would reset the
      // connection, and a client still sending would lose the answer.
      if (!c->broken) co_await linger_close(c);
      co_return;
    }

    Request req;
    const auto& head = c->parser->get();
    fill_request(head, req);
    req.set_peer_addr(c->peer);
    const bool head_request = head.method() == bhttp::verb::head;
    bool keep_alive = head.keep_alive();
    if (!c->parser->is_done()) {
      bool expect_continue = false;
      if (auto e = req.header("expect")) {
        std::string v(*e);
        for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        expect_continue = v == "100-continue" && head.version() == 11;
      }
      req.set_body(std::make_unique<H1Body>(c, opt.idle_timeout, expect_continue));
    }

    Response res;
    co_await ctx.router->dispatch(req, res);
    req = Request();  // drops the body source

    // A body the handler left unread would be taken for the next request.
    if (!c->parser->is_done() || c->broken) keep_alive = false;
    if (stop.is_cancelled()) keep_alive = false;
    c->out_head = response_head(res, head_request, !keep_alive);
    if (head_request || !Response::status_allows_body(res.status())) {
      c->out_body.clear();
    } else {
      c->out_body = std::move(res.body());
    }
    const bool body_left = !c->parser->is_done() && !c->broken;
    co_await write_response(c, watchdog, opt.idle_timeout);
    if (body_left && !c->broken) co_await linger_close(c);
    if (c->broken || !keep_alive) co_return;
  }
}

}  // namespace platform::http::internal

/*
 * Accepts TCP connections, performs the TLS handshake and hands each connection to HTTP/2 or
 * HTTP/1.1 according to the protocol ALPN agreed on. bind waits for the first TLS configuration
 * and opens the listener; serve then accepts until it is stopped, aborted or the listener fails.
 * Both work on one ServerState, which the connection tasks and ServerControl share. While serve
 * runs, a second task swaps in the context of each later configuration that can be used.
 */
#include "platform/http/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "platform/http/internal/connection.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"

namespace platform::http {

namespace internal {

namespace {
constexpr std::string_view kTarget = "platform::http::server";

// The SSL context and the ALPN list its callback reads, kept together.
struct TlsContext {
  TlsContext() : ctx(ssl::context::tls_server) {}
  ssl::context ctx;
  std::vector<unsigned char> alpn_wire;
};

// The server's list goes in first, so its order decides when the client shares several protocols.
// arg is a raw pointer to the TlsContext, which therefore has to stay alive and in place while the
// context is in use.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  auto* t = static_cast<TlsContext*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, t->alpn_wire.data(), static_cast<unsigned>(t->alpn_wire.size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: carry on as HTTP/1.1
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::shared_ptr<ssl::context>> build_context(const TlsConfig& config, const ServerOptions& options) {
  auto t = std::make_shared<TlsContext>();
  t->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  error_code ec;
  t->ctx.use_certificate_chain(asio::buffer(config.certificate_pem), ec);
  if (ec) return fail(ErrorCode::invalid_config, "The TLS certificate could not be loaded.");
  t->ctx.use_private_key(asio::buffer(config.private_key_pem), ssl::context::pem, ec);
  if (ec) return fail(ErrorCode::invalid_config, "The TLS private key could not be loaded.");
  if (SSL_CTX_check_private_key(t->ctx.native_handle()) != 1) {
    return fail(ErrorCode::invalid_config, "The TLS private key does not belong to the certificate.");
  }
  for (const auto& p : config.alpn) {
    if (p.empty() || p.size() > 255) return fail(ErrorCode::invalid_config, "An ALPN protocol name is invalid.");
    // Once h2 is left out of the offer it cannot be selected, and serve_connection falls through
    // to HTTP/1.1. A list that held only "h2" ends up empty and is refused below.
    if (p == "h2" && !options.enable_http2) continue;
    t->alpn_wire.push_back(static_cast<unsigned char>(p.size()));
    t->alpn_wire.insert(t->alpn_wire.end(), p.begin(), p.end());
  }
  if (t->alpn_wire.empty()) return fail(ErrorCode::invalid_config, "The ALPN list offers no protocol.");
  SSL_CTX_set_alpn_select_cb(t->ctx.native_handle(), &select_alpn, t.get());
  // An aliasing pointer: callers see just the ssl::context but own the whole TlsContext, so the
  // ALPN list that the callback reads lives as long as the context.
  return std::shared_ptr<ssl::context>(t, &t->ctx);
}
}  // namespace

SocketAddress to_socket_address(const tcp::endpoint& ep) {
  if (ep.address().is_v4()) return SocketAddress::v4(ep.address().to_v4().to_bytes(), ep.port());
  auto v6 = ep.address().to_v6();
  return SocketAddress::v6(v6.to_bytes(), ep.port(), static_cast<std::uint32_t>(v6.scope_id()));
}

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(RouterPtr r, ServerOptions o, TlsConfigStreamPtr c, asio::io_context& ioc)
      : router(std::move(r)), options(o), configs(std::move(c)), acceptor(asio::make_strand(ioc)) {}

  RouterPtr router;
  ServerOptions options;
  TlsConfigStreamPtr configs;
  // Runs on its own strand, where serve starts accepts and close_acceptor closes, so the two never
  // touch the acceptor at the same time.
  tcp::acceptor acceptor;
  SocketAddress local;
  runtime::CancellationToken stopping;
  runtime::CancellationToken aborting;

  // Guards ctx, which follow_configs replaces while the accept loop reads it. A reader leaves with
  // its own shared pointer, so a swap does not take the context away from a connection being set
  // up.
  std::mutex ctx_mu;
  std::shared_ptr<ssl::context> ctx;

  std::shared_ptr<ssl::context> current_context() {
    std::lock_guard lk(ctx_mu);
    return ctx;
  }
  // The close runs later on the acceptor's strand: it keeps the state alive
  // until then, since the last owner may let go of it first.
  void close_acceptor() {
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
  }
};

namespace {

// Closes the connection however serve_connection ends, also when its frame is destroyed before it
// finishes. The close is posted to the stream's executor to keep it in line with the operations
// there, and the lambda's copy of the pointer keeps the connection alive until then.
struct CloseOnExit {
  std::shared_ptr<Connection> c;
  ~CloseOnExit() {
    asio::post(c->stream.get_executor(), [c = c] { c->close(); });
  }
};

runtime::Task<void> serve_connection(std::shared_ptr<ServerState> s, std::shared_ptr<Connection> c) {
  CloseOnExit guard{c};
  auto hs =
      co_await runtime::timeout(s->options.handshake_timeout, on_strand<error_code>(c, [](Connection& conn, auto h) {
                                  conn.stream.async_handshake(ssl::stream_base::server, std::move(h));
                                }));
  // An empty hs means the timeout expired; otherwise its first element is the handshake's error
  // code.
  if (!hs || std::get<0>(*hs)) {
    TAVRIC_DEBUG(kTarget, "TLS handshake failed", {"peer", c->peer ? c->peer->to_string() : std::string("?")});
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(c->stream.native_handle(), &proto, &len);
  ConnectionContext ctx{s->router, s->options, s->stopping};
  if (len == 2 && proto[0] == 'h' && proto[1] == '2') {
    co_await serve_h2(c, std::move(ctx));
  } else {
    co_await serve_h1(c, std::move(ctx));
  }
}

// Later configurations replace the certificate for new handshakes.
runtime::Task<void> follow_configs(std::shared_ptr<ServerState> s) {
  // bind has already taken the first configuration, so this loop sees the second onwards. When the
  // stream ends, the task finishes and the server keeps its last certificate.
  for (;;) {
    auto next = co_await s->configs->next();
    if (!next) co_return;
    auto ctx = build_context(*next, s->options);
    if (!ctx) {
      TAVRIC_WARN(kTarget, "new TLS configuration refused; keeping the current one", {"error", ctx.error().message});
      continue;
    }
    {
      std::lock_guard lk(s->ctx_mu);
      s->ctx = std::move(*ctx);
    }
    TAVRIC_INFO(kTarget, "TLS certificate replaced for new connections");
  }
}

// Child processes the host starts must not inherit the listening socket
// (it would keep accepting into a backlog nobody serves after a stop) or a
// peer's connection.
void keep_from_children(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool is_transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::connection_reset ||
         ec == asio::error::try_again;
}

}  // namespace
}  // namespace internal

using internal::ServerState;

void ServerControl::stop_graceful() const { s_->stopping.cancel(); }
void ServerControl::abort() const { s_->aborting.cancel(); }

Server::Server(std::shared_ptr<ServerState> s) : s_(std::move(s)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

SocketAddress Server::local_addr() const { return s_->local; }
ServerControl Server::control() const { return ServerControl(s_); }

runtime::Task<Result<Server>> Server::bind(std::string_view address, TlsConfigStreamPtr configs, RouterPtr router,
                                           ServerOptions options) {
  using namespace internal;
  runtime::assert_that(router != nullptr, "Server::bind: null router");
  // Copied before the first suspension, because the text behind the view may be gone once the
  // coroutine resumes.
  std::string addr_text(address);
  auto first = co_await configs->next();
  if (!first) {
    co_return fail(ErrorCode::invalid_config, "The TLS configuration stream ended before its first configuration.");
  }
  // The certificate and the address are checked before a socket exists, so a bad configuration
  // never occupies the port.
  auto ctx = build_context(*first, options);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto addr = SocketAddress::parse(addr_text);
  if (!addr) co_return fail(ErrorCode::bind_failed, "The listening address \"" + addr_text + "\" is not valid.");

  auto s = std::make_shared<ServerState>(std::move(router), options, std::move(configs), runtime::asio_context());
  s->ctx = std::move(*ctx);
  tcp::endpoint ep;
  if (addr->is_v4()) {
    ep = tcp::endpoint(asio::ip::address_v4(addr->v4_octets()), addr->port());
  } else {
    ep = tcp::endpoint(asio::ip::address_v6(addr->v6_bytes(), addr->scope_id()), addr->port());
  }
  error_code ec;
  auto bind_error = [&](std::string_view step) {
    auto failed =
        fail(ErrorCode::bind_failed, "Could not " + std::string(step) + " " + addr_text + ": " + ec.message() + ".");
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
      failed.error().os_error = ec.value();
    }
    return failed;
  };
  s->acceptor.open(ep.protocol(), ec);
  if (ec) co_return bind_error("open a socket for");
  keep_from_children(s->acceptor.native_handle());
  if (ep.address().is_v6()) {
    // Has to come before bind. It lets a listener on the IPv6 wildcard address take IPv4 clients
    // as well.
    s->acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) co_return bind_error("make dual-stack");
  }
  s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s->acceptor.bind(ep, ec);
  if (ec) co_return bind_error("bind");
  s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return bind_error("listen on");
  // Read from the socket, not copied from ep, so that port 0 turns into the port the system chose.
  s->local = to_socket_address(s->acceptor.local_endpoint(ec));
  co_return Server(std::move(s));
}

runtime::Task<Result<void>> Server::serve() {
  using namespace internal;
  std::shared_ptr<ServerState> s = s_;
  runtime::AbortOnDrop reload(runtime::spawn(follow_configs(s)));
  runtime::TaskSet<void> conns;
  auto& ioc = runtime::asio_context();
  using Accepted = runtime::AsioOp<error_code, tcp::socket>;
  // Starts one accept on the acceptor's strand and gives the new socket a strand of its own, so
  // handlers of one connection are serialised while different connections can run in parallel. The
  // cancel function closes the whole listener, not just this accept.
  auto start_accept = [&] {
    return runtime::await_asio<error_code, tcp::socket>(
        [s, &ioc](std::function<void(error_code, tcp::socket)> done) {
          asio::dispatch(s->acceptor.get_executor(), [s, &ioc, done = std::move(done)]() mutable {
            s->acceptor.async_accept(
                asio::make_strand(ioc),
                [s, done = std::move(done)](error_code ec, tcp::socket sock) mutable { done(ec, std::move(sock)); });
          });
        },
        [s] { s->close_acceptor(); });
  };
  std::optional<Accepted> accept;
  Result<void> result{};
  for (;;) {
    while (conns.try_join_next()) {
    }
    // An accept still pending after a turn in which a connection finished is kept; a new one
    // starts only once the last has delivered.
    if (!accept) accept.emplace(start_accept());
    // The index follows the argument order: abort, stop, accepted socket, finished connection. The
    // last branch is enabled only while conns holds a task.
    auto ev = co_await runtime::select_biased(s->aborting.cancelled(), s->stopping.cancelled(), *accept,
                                              runtime::when(!conns.empty(), conns.join_next()));
    if (ev.index() == 0) co_return result;  // conns aborted as the set goes
    if (ev.index() == 1) break;
    if (ev.index() == 3) continue;
    auto [ec, sock] = std::move(std::get<2>(ev));
    accept.reset();
    if (ec) {
      if (is_transient_accept_error(ec)) {
        TAVRIC_WARN(kTarget, "accept failed; retrying", {"error", ec.message()});
        // With no descriptor free, the waiting client stays in the backlog and the next accept
        // would fail at once. The pause keeps that from becoming a busy loop.
        if (ec == asio::error::no_descriptors) co_await runtime::sleep(std::chrono::milliseconds(50));
        continue;
      }
      result = fail(ErrorCode::io, "The listener stopped accepting: " + ec.message() + ".");
      break;
    }
    error_code ignored;
    keep_from_children(sock.native_handle());
    sock.set_option(tcp::no_delay(true), ignored);
    // Has to be read before sock is moved away. The call overwrites ignored, so the test below
    // reflects this call and not set_option; if it fails, c->peer stays unset.
    auto peer = sock.remote_endpoint(ignored);
    auto c = std::make_shared<Connection>(std::move(sock), s->current_context());
    if (!ignored) c->peer = to_socket_address(peer);
    conns.spawn(serve_connection(s, std::move(c)));
  }
  accept.reset();
  s->close_acceptor();
  // Graceful: connections finish their requests and close; abort cuts them.
  for (;;) {
    if (conns.empty()) break;
    auto ev = co_await runtime::select_biased(s->aborting.cancelled(), conns.join_next());
    if (ev.index() == 0) break;
  }
  // Success after a stop; after a fatal accept error, that error, held back until the open
  // connections have finished or an abort arrives.
  co_return result;
}

}  // namespace platform::http

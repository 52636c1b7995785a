/*
 * Brings up the TCP web server and the QUIC endpoint on one port and takes them down in a fixed
 * order. Binding gets both sockets first, hands the UDP one to QUIC and then spawns the web server
 * as a task. `run` waits for the stop signal or the server's end and then joins QUIC.
 * `serve_owned` wraps `run` in a task of its own and ties it to the actor and the session roots,
 * whose shutdown fires that signal.
 */
#include "host/web/actor_listener/listener.h"

#include <utility>

#include "host/web/actor_listener/internal/bind_retry.h"
#include "host/web/wt_cert/config_stream.h"
#include "platform/log/log.h"
#include "platform/quic/router/http_router.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"

namespace tavric_host::actor_listener {
namespace {

namespace rt = platform::runtime;
namespace http = platform::http;

constexpr const char* kTarget = "tavric_host::actor_listener";

// Takes the server by value so that the coroutine frame owns it: the spawned task goes on after
// `bind` has returned.
rt::Task<http::Result<void>> serve_web(http::Server server) { co_return co_await server.serve(); }

}  // namespace

rt::Task<std::expected<ActorListener, std::string>> ActorListener::bind(BindOptions o) {
  if (!o.cert || !o.router) co_return std::unexpected(std::string("The listener needs a certificate and a router."));
  // Both binders refer to the options in this coroutine's frame, which is sound because the bind
  // that uses them is awaited right here.
  auto bind_udp = [&o](std::uint16_t port) { return internal::bind_udp_socket(o.address, port); };
  auto bind_tcp = [&o](std::uint16_t port) -> rt::Task<std::expected<http::Server, internal::BindFailure>> {
    auto server = co_await http::Server::bind(internal::address_text(o.address, port),
                                              wt_cert::wt_cert_config_stream(o.cert), o.router);
    if (!server) co_return std::unexpected(internal::BindFailure{server.error().message, server.error().os_error});
    co_return std::move(*server);
  };
  auto bound = co_await internal::bind_one_port<http::Server>(o.address, o.port, bind_udp, bind_tcp);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  const std::uint16_t port = bound->port;
  const auto snap = o.cert->snapshot();
  platform::quic::ServerConfig qc;
  qc.address = o.address;
  qc.port = port;
  qc.certificate_pem = snap->cert_pem;
  qc.private_key_pem = snap->key_pem;
  // Hands over the UDP socket that is already bound, so the port is not given up and taken again
  // in between. After the release, `bound` no longer closes it.
  qc.bound_socket = bound->udp.release();
  auto quic = actor_quic::OwnedQuic::bind(std::move(qc), platform::quic::route_to(o.router), o.send_window_kb, o.bbr,
                                          o.send_fairness);
  if (!quic) {
    bound->tcp.control().abort();
    co_return std::unexpected("The QUIC listener could not be bound on port " + std::to_string(port) + ": " +
                              quic.error());
  }
  quic->spawn_certificate_rotation(o.cert);
  // Taken before the server is moved into its task, since afterwards `bound->tcp` is no longer
  // usable.
  http::ServerControl control = bound->tcp.control();
  auto serving = rt::spawn(serve_web(std::move(bound->tcp)));
  co_return ActorListener(std::move(serving), std::move(control), std::move(*quic), port);
}

// Moving an optional leaves the source engaged, so the exchange empties it explicitly. Otherwise
// the destructor of the moved-from object would abort a server that now belongs to the new one.
ActorListener::ActorListener(ActorListener&& o) noexcept
    : serving_(std::move(o.serving_)),
      control_(std::exchange(o.control_, std::nullopt)),
      quic_(std::exchange(o.quic_, std::nullopt)),
      port_(o.port_) {}

ActorListener::~ActorListener() {
  // Dropped without being run: nothing may keep serving behind the owner's back.
  if (control_) control_->abort();
}

rt::Task<std::expected<void, std::string>> ActorListener::run(ActorListener self, rt::CancellationToken stop) {
  http::Result<void> served;
  auto first = co_await rt::select_biased(stop.cancelled(), self.serving_);
  if (first.index() == 0) {
    // A graceful stop only begins the shutdown; the serving task is awaited next to let it finish
    // and to collect its result.
    self.control_->stop_graceful();
    auto joined = co_await self.serving_;
    served = joined ? std::move(*joined) : http::fail(http::ErrorCode::io, joined.error().text());
  } else {
    auto& joined = std::get<1>(first);
    served = joined ? std::move(*joined) : http::fail(http::ErrorCode::io, joined.error().text());
  }
  // Reached on both paths, so QUIC is joined even when the web server failed; the errors are
  // looked at only afterwards.
  auto quic = std::move(*self.quic_);
  self.quic_.reset();
  auto quic_joined = co_await std::move(quic).join();
  // Disarms the destructor, which would otherwise abort a server that has already ended.
  self.control_.reset();
  if (!quic_joined) co_return std::unexpected(std::move(quic_joined.error()));
  if (!served) co_return std::unexpected(std::move(served.error().message));
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> ActorListener::serve_owned(ActorListener self, ListenerHost& host) {
  if (!host.has_roots()) rt::panic("Actor listener requires registered roots");
  // The listener runs as its own task so that it goes on serving while the
  // actor and the roots are taken down.
  auto listening = rt::spawn(run(std::move(self), host.roots_stop_signal()));
  auto first = co_await rt::select_biased(host.actor_exited(), listening);
  if (first.index() == 1) TAVRIC_INFO(kTarget, "Actor listener ended before the actor; shutting the actor down");
  // The order matters: the actor must be gone before the roots are shut down, and that shutdown
  // fires the signal `run` waits for. Awaiting the listener any earlier on the actor's path could
  // wait forever.
  host.request_shutdown();
  co_await host.actor_exited();
  auto roots = co_await host.shutdown_roots();
  std::expected<void, std::string> listened;
  // If the listener ended first, its result was already taken by the select, so it is read from
  // there and the task is not awaited again.
  if (first.index() == 1) {
    auto& r = std::get<1>(first);
    listened = r ? std::move(*r) : std::unexpected(r.error().text());
  } else {
    auto r = co_await listening;
    listened = r ? std::move(*r) : std::unexpected(r.error().text());
  }
  if (!roots) co_return std::unexpected(std::move(roots.error()));
  co_return listened;
}

}  // namespace tavric_host::actor_listener

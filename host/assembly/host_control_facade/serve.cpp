#include "host/assembly/host_control_facade/serve.h"

#include <csignal>
#include <exception>
#include <utility>

#include "host/viewer_control/actor_diagnostics/local_dump.h"
#include "host/web/actor_listener/listener.h"
#include "host/web/actor_listener/router.h"
#include "host/web/actor_quic/settings.h"
#include "host/web/auth/auth.h"
#include "host/web/authz/authz_cell.h"
#include "host/web/local_control/routes.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/signal.h"

namespace tavric_host::host_control_facade {

namespace rt = platform::runtime;
namespace http = platform::http;

namespace {

// The listener's view of the composed host.
class ListenerSeat final : public actor_listener::ListenerHost {
 public:
  explicit ListenerSeat(ActorHost& host) : host_(host) {}

  bool has_roots() const override { return host_.roots().has_value(); }
  rt::CancellationToken roots_stop_signal() const override {
    rt::CancellationToken token;
    auto fire = [](std::shared_ptr<stream_supervisor::StopSignal> stop, rt::CancellationToken t) -> rt::Task<void> {
      co_await stop->wait();
      t.cancel();
    };
    (void)rt::spawn(fire(host_.roots()->stop_signal(), token));
    return token;
  }
  rt::Task<void> actor_exited() override {
    auto cell = host_.actor().exit;
    for (;;) {
      auto published = cell->notified();
      published.enable();
      if (cell->terminal_status()) co_return;
      co_await published;
    }
  }
  void request_shutdown() override { host_.actor().lifecycle.request_shutdown(); }
  rt::Task<std::expected<void, std::string>> shutdown_roots() override { return host_.roots()->shutdown(); }

 private:
  ActorHost& host_;
};

http::HandlerPtr not_built() {
  return http::handler_fn([](http::Request&, http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

// Fires `token` once the roots stop.
rt::Task<void> cancel_on(std::shared_ptr<stream_supervisor::StopSignal> stop, rt::CancellationToken token) {
  co_await stop->wait();
  token.cancel();
}

rt::Task<void> interrupted(std::shared_ptr<rt::SignalStream> sigint, std::optional<rt::CancellationToken> token) {
  rt::Notify never;
  if (sigint && token) {
    (void)co_await rt::select_biased(sigint->recv(), token->cancelled());
  } else if (sigint) {
    co_await sigint->recv();
  } else if (token) {
    co_await token->cancelled();
  } else {
    for (;;) co_await never.notified();
  }
}

template <typename T>
std::expected<void, std::string> flatten(T& joined) {
  if (!joined) return std::unexpected(joined.error().text());
  return std::move(*joined);
}

}  // namespace

rt::Task<std::expected<void, std::string>> remote_access_side(std::shared_ptr<stream_supervisor::StopSignal> stop,
                                                              std::shared_ptr<local_control::LocalControl> controls,
                                                              RemoteSideStart start) {
  if (start) {
    rt::CancellationToken token;
    auto firing = rt::spawn(cancel_on(stop, token));
    rpc_side::StartCorePorts ports{.wait_for_edge = [controls](bool on) { return controls->wait_for_edge(on); },
                                   .start = std::move(start),
                                   .edge_ready = [controls](bool ready) { controls->edge_ready(ready); }};
    auto core = rpc_side::run_start_core(std::move(ports), token);
    co_await std::move(core);
    (void)co_await firing;
    co_return std::expected<void, std::string>{};
  }
  auto started = co_await rt::select_biased(stop->wait(), controls->wait_for_edge(true));
  if (started.index() == 1) {
    TAVRIC_WARN(kTarget, "access from anywhere is not available in this build; serving the LAN only");
    co_await stop->wait();
  }
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> serve_actor(ActorHost& host, ServeOptions options) {
  if (auto installed = local_host_controls().install(host); !installed) co_return std::unexpected(installed.error());
  // Viewers are served only once the input worker has made its backend: a
  // host whose input cannot be applied says why instead of serving.
  if (host.input() == nullptr) rt::panic("production input owner");
  if (auto started = co_await host.input()->started(); !started) co_return std::unexpected(std::move(started.error()));
  auto dump_signal = actor_diagnostics::LocalDumpSignal::from_environment();
  if (!dump_signal) co_return std::unexpected(std::move(dump_signal.error()));
  auto ingress = host.context();
  if (!ingress) co_return std::unexpected(std::move(ingress.error()));
  // The live authorisation state's slot, empty until the remote-access side
  // starts it; the settings reach it through the local controls.
  auto authz_cell = std::make_shared<authz::AuthzCell>();
  const std::shared_ptr<local_control::LocalControl> controls =
      options.local_control ? options.local_control
                            : std::make_shared<local_control::LocalControl>(local_control::process_options());
  controls->actor_authz(authz_cell);
  if (!host.roots()) rt::panic("production registered roots");

  if (!options.sign_in.auth) {
    auto authenticator = std::make_shared<auth::Auth>(auth::system_options());
    options.sign_in.auth = [authenticator]() -> auth::Auth& { return *authenticator; };
  }
  auto port_cell = std::make_shared<std::atomic<std::uint16_t>>(0);
  const http::HandlerPtr wt = options.wt ? options.wt(*ingress) : not_built();
  const http::HandlerPtr offer = options.webrtc_offer ? options.webrtc_offer(*ingress) : not_built();
  const http::HandlerPtr rwt = options.rwt ? options.rwt(*ingress) : not_built();
  if (options.relayed) options.relayed(*ingress);
  auto router = actor_listener::router({.sign_in = options.sign_in,
                                        .slots = {offer, wt, rwt},
                                        .cert = options.cert,
                                        .port = port_cell,
                                        .access_routes = options.access_routes});

  // The options and the call stay out of the co_await: g++ 12 destroys an
  // aggregate temporary inside a co_await operand twice (its strings freed
  // twice as the call's frame is torn down).
  actor_listener::BindOptions bind_options{.address = options.address,
                                           .port = options.port,
                                           .router = router,
                                           .cert = options.cert,
                                           .send_window_kb = actor_quic::send_window_kb(),
                                           .bbr = actor_quic::bbr_enabled()};
  auto binding = actor_listener::ActorListener::bind(std::move(bind_options));
  auto listener = co_await std::move(binding);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  // The hourly rotation check; the listener follows each rotation.
  if (options.cert) (void)rt::spawn(wt_cert::WtCertificate::run_rotation(options.cert));
  const std::uint16_t port = listener->port();
  port_cell->store(port);
  host.note_wt_listen_port(port);
  controls->local_port_bound(port);
  TAVRIC_INFO(
      kTarget, "Actor listener bound; registered session roots own media",
      {"address", (options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address) +
                      ":" + std::to_string(port)});

  std::shared_ptr<rt::SignalStream> sigint;
  if (options.sigint) {
    try {
      sigint = std::make_shared<rt::SignalStream>(SIGINT);
    } catch (const std::exception& e) {
      // Without an interrupt listener the interrupt branch fires at once.
      TAVRIC_WARN(kTarget, "the interrupt listener could not be installed", {"error", e.what()});
      options.interrupt.emplace();
      options.interrupt->cancel();
    }
  }

  ListenerSeat seat(host);
  auto listening = rt::spawn(actor_listener::ActorListener::serve_owned(std::move(*listener), seat));
  auto rpc = rt::spawn(remote_access_side(host.roots()->stop_signal(), controls, std::move(options.remote_side)));
  if (options.bound) options.bound(port);

  std::optional<std::expected<void, std::string>> listened;
  std::optional<std::expected<void, std::string>> rpc_result;
  {
    auto first = co_await rt::select_biased(listening, rpc, interrupted(sigint, options.interrupt),
                                            actor_diagnostics::run(host.actor(), std::move(*dump_signal)));
    switch (first.index()) {
      case 0: listened = flatten(std::get<0>(first)); break;
      case 1: rpc_result = flatten(std::get<1>(first)); break;
      case 2: TAVRIC_INFO(kTarget, "interrupt received; the host stops serving"); break;
      default: rt::panic("internal error: entered unreachable code: diagnostic observer remains scoped to serving");
    }
  }

  host.actor().lifecycle.request_shutdown();
  controls->local_port_bound(0);
  if (!listened) {
    auto r = co_await listening;
    listened = flatten(r);
  }
  if (!rpc_result) {
    auto r = co_await rpc;
    rpc_result = flatten(r);
  }
  if (!*listened) co_return std::unexpected(std::move(listened->error()));
  co_return std::move(*rpc_result);
}

}  // namespace tavric_host::host_control_facade

#include "host/assembly/reference_host/serve_web_wt.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <utility>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/host_stop.h"
#include "host/assembly/reference_host/host_streams.h"
#include "host/assembly/reference_host/reference_sessions.h"
#include "host/capture/capture_mac/chain.h"
#include "host/desktop/window_watch/host_ports/host_ports.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/web/actor_listener/listener.h"
#include "host/web/actor_listener/router.h"
#include "host/web/actor_quic/settings.h"
#include "host/web/auth/auth.h"
#include "host/web/web_app/rwt_endpoint.h"
#include "host/web/web_app/webrtc_offer.h"
#include "host/web/web_app/wt_endpoint.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/select.h"
#include "platform/runtime/signal.h"

namespace tavric_host::reference_host {

namespace {

namespace rt = platform::runtime;
namespace http = platform::http;

constexpr std::string_view kServeTarget = "tavric_host";

http::HandlerPtr not_built() {
  return http::handler_fn([](http::Request&, http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

rt::Task<void> interrupted(std::shared_ptr<rt::SignalStream> sigint, rt::CancellationToken token) {
  if (sigint) {
    (void)co_await rt::select_biased(sigint->recv(), token.cancelled());
  } else {
    co_await token.cancelled();
  }
}

// The tray's stop reaches this serving's extra streams while it lives.
class InstalledStop {
 public:
  explicit InstalledStop(const std::shared_ptr<HostStreams>& streams) {
    auto capability = std::make_shared<const host_control_facade::ReferenceStopCapability>(
        host_control_facade::ReferenceStopCapability{.stop = [streams] { return streams->stop(); },
                                                     .labels = [] { return host_stop::registry_labels(); }});
    if (auto installed = host_control_facade::local_host_controls().install_reference(capability); !installed) {
      TAVRIC_WARN(kServeTarget, "the tray's stop cannot reach this host's extra streams", {"error", installed.error()});
      return;
    }
    installed_ = capability.get();
  }
  InstalledStop(const InstalledStop&) = delete;
  InstalledStop& operator=(const InstalledStop&) = delete;
  ~InstalledStop() { remove(); }
  void remove() noexcept {
    if (installed_ != nullptr) host_control_facade::local_host_controls().remove_reference(installed_);
    installed_ = nullptr;
  }

 private:
  const host_control_facade::ReferenceStopCapability* installed_ = nullptr;
};

}  // namespace

rt::Task<std::expected<void, std::string>> serve_web_wt(ReferenceServeOptions options) {
  if (!options.sign_in.auth) {
    auto authenticator = std::make_shared<auth::Auth>(auth::system_options());
    options.sign_in.auth = [authenticator]() -> auth::Auth& { return *authenticator; };
  }
  auto sessions = ReferenceWtSessions::create({.capture = options.capture,
                                               .audio_bus = options.audio_bus,
                                               .b3 = options.b3,
                                               .routes = options.local_control,
                                               .clipboard = options.clipboard,
                                               .cursor = options.cursor,
                                               .text_focus = options.text_focus,
                                               .enable_input = options.enable_input,
                                               .shares = options.shares,
                                               .devices = options.devices});
  // Window streams: paused while their window is hidden, failed once it is
  // closed, resumed when it is back, their pointer aims kept on the window
  // and the workspace advanced when one changes; watched while serving.
  const window_watch::WindowWatch windows = window_watch::WindowWatch::start(std::make_shared<window_watch::HostPorts>(
      std::make_shared<control::AimCache>(), sessions->chains(), sessions->streams()->workspace()));
  if (options.relayed && options.ice_loop) {
    (void)options.relayed->set(
        std::make_shared<const signaling_expose::Negotiator>(sessions->relayed_negotiator(options.ice_loop)));
  }
  web_app::WtEndpointDeps deps;
  deps.auth = options.sign_in.auth;
  deps.last_link_report_us = sessions->last_link_report_us();
  deps.last_audio_write_us = sessions->last_audio_write_us();
  // Cancelled when serving ends: "rwt" takes no more sessions.
  const rt::CancellationToken rwt_stop;
  auto rwt = std::make_shared<web_app::ActorRwtHandler>(deps, options.remote_authz, sessions->rwt_ingress(rwt_stop));
  auto port_cell = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto router = actor_listener::router(
      {.sign_in = options.sign_in,
       .slots = {options.ice_loop
                     ? std::make_shared<web_app::WebRtcOfferHandler>(
                           options.sign_in.auth, sessions->offer_runner(options.ice_loop), options.sign_in.access_on)
                     : not_built(),
                 std::make_shared<web_app::TavricWtHandler>(deps, sessions->runner()), std::move(rwt)},
       .cert = options.cert,
       .port = port_cell,
       .access_routes = options.access_routes});

  const std::string cert_sha256 = options.cert ? options.cert->snapshot()->sha256_hex : std::string();
  const std::string bind_address = options.address.find(':') == std::string::npos
                                       ? options.address + ":" + std::to_string(options.port)
                                       : "[" + options.address + "]:" + std::to_string(options.port);
  TAVRIC_INFO(kServeTarget,
              "► web listening (Task 2 — page + auth + /wt + /webrtc on one listener): open https://<host>:" +
                  std::to_string(options.port) + "/",
              {"port", std::uint64_t{options.port}}, {"bind", bind_address}, {"cert_sha256", cert_sha256});
  const std::uint64_t send_window_kb = actor_quic::send_window_kb();
  const bool send_fairness = actor_quic::send_fairness_enabled();
  const bool bbr = actor_quic::bbr_enabled();
  TAVRIC_INFO(kServeTarget, "WT transport tuning (0 kb = quic 10MB default)", {"send_window_kb", send_window_kb},
              {"send_fairness", send_fairness}, {"bbr", bbr}, {"congestion", bbr ? "bbr3" : "cubic"},
              {"bbr_loss_threshold", actor_quic::loss_threshold_in_force(bbr)});
  // The options stay out of the co_await (g++ 12 destroys an aggregate
  // temporary in a co_await operand twice).
  actor_listener::BindOptions bind_options{.address = options.address,
                                           .port = options.port,
                                           .router = router,
                                           .cert = options.cert,
                                           .send_window_kb = send_window_kb,
                                           .bbr = bbr,
                                           .send_fairness = send_fairness};
  auto binding = actor_listener::ActorListener::bind(std::move(bind_options));
  auto listener = co_await std::move(binding);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  const std::uint16_t port = listener->port();
  port_cell->store(port);
  InstalledStop installed_stop(sessions->streams());
  if (options.local_control) options.local_control->local_port_bound(port);
  TAVRIC_INFO(kServeTarget,
              "► serving via Velid web (sole listener) — open https://<this-host>:" + std::to_string(port) + "/",
              {"source", "capture"}, {"input", options.enable_input},
              {"video_width", std::uint64_t{options.video_width}}, {"encoder", options.encoder});
  TAVRIC_INFO(kServeTarget, "► B3 settings: " + options.b3.summary());

  std::shared_ptr<rt::SignalStream> sigint;
  rt::CancellationToken stop = options.interrupt.value_or(rt::CancellationToken{});
  if (options.sigint) {
    try {
      sigint = std::make_shared<rt::SignalStream>(SIGINT);
    } catch (const std::exception& e) {
      TAVRIC_WARN(kServeTarget, "the interrupt listener could not be installed", {"error", e.what()});
      stop.cancel();
    }
  }
  rt::CancellationToken listener_stop;
  auto listening = rt::spawn(actor_listener::ActorListener::run(std::move(*listener), listener_stop));
  if (options.bound) options.bound(port);

  std::optional<std::expected<void, std::string>> served;
  {
    auto first = co_await rt::select_biased(listening, interrupted(sigint, stop));
    if (first.index() == 0) {
      auto& joined = std::get<0>(first);
      served = joined ? std::move(*joined) : std::unexpected(joined.error().text());
    } else {
      TAVRIC_INFO(kServeTarget, "interrupt received; the host stops serving");
    }
  }
  rwt_stop.cancel();
  if (!served) {
    listener_stop.cancel();
    auto joined = co_await listening;
    served = joined ? std::move(*joined) : std::unexpected(joined.error().text());
  }
  if (options.local_control) options.local_control->local_port_bound(0);
  installed_stop.remove();
  // The streams viewers opened beside the primary stop with serving; their
  // teardown blocks, so it runs on the blocking pool.
  auto stopping = rt::spawn_blocking([streams = sessions->streams()] { return streams->stop(); });
  auto stopped = co_await stopping;
  if (stopped && !stopped->complete) {
    TAVRIC_WARN(kServeTarget, "extra streams still open after serving ended",
                {"remaining", static_cast<std::uint64_t>(stopped->remaining.size())});
  }
  co_return std::move(*served);
}

}  // namespace tavric_host::reference_host

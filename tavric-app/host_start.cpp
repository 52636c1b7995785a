#include "tavric-app/host_start.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/desktop_watches.h"
#include "host/assembly/host_control_facade/mode.h"
#include "host/assembly/host_control_facade/remote_side.h"
#include "host/assembly/host_control_facade/serve.h"
#include "host/assembly/host_control_facade/webrtc_session/webrtc_offers.h"
#include "host/assembly/host_control_facade/wt_session/dc_sessions.h"
#include "host/assembly/host_control_facade/wt_session/quarantined_sessions.h"
#include "host/assembly/host_control_facade/wt_session/rwt_sessions.h"
#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/assembly/reference_host/serve_web_wt.h"
#include "host/capture/audio_source/scripted_audio.h"
#include "host/chains/source/spawn_capture.h"
#include "host/chains/twochain_probe/twochain_probe.h"
#include "host/platform/deployment/deployment.h"
#include "host/platform/session_power/serving_power.h"
#include "host/platform/state_dir/state_dir.h"
#include "host/sessions/media_exclusivity/media_exclusivity.h"
#include "host/viewer_feedback/actor_quality/quality.h"
#include "host/web/auth/auth.h"
#include "host/web/authz_lifecycle/authz_lifecycle.h"
#include "host/web/local_control/approvals.h"
#include "host/web/local_control/routes.h"
#include "host/web/local_control/serving_lock.h"
#include "host/web/local_control/web_gates.h"
#include "host/web/rpc_side/reference_side.h"
#include "host/web/web_app/rwt_endpoint.h"
#include "host/web/web_app/webrtc_offer.h"
#include "host/web/web_app/wt_endpoint.h"
#include "host/web/web_app/wt_trace.h"
#include "host/web/wt_candidates/wt_candidates.h"
#include "host/web/wt_cert/wt_cert.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/coregraphics/x_desktop.h"
#include "platform/mac/opendirectory/directory.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/ice_agent.h"
#include "tavric-app/display_size.h"
#include "tavric-app/engine/port_check.h"
#include "tavric-app/engine/serve_error.h"
#include "tavric-app/engine/serving_setup.h"
#include "tavric-app/install_state/install_state.h"
#include "tavric-app/release_profile/release_profile.h"
#include "tavric-app/scripted_camera.h"
#include "tavric-app/scripted_mic.h"
#include "tavric-app/shell/consent_dialog.h"
#include "tavric-app/shell/host_jobs.h"
#include "tavric-app/shell/share_out.h"
#include "tavric-app/sign_in.h"

namespace tavric_app {

namespace {

namespace rt = ::platform::runtime;
namespace facade = tavric_host::host_control_facade;
using namespace tavric_host;
using tavric_host::ServerConfig;

constexpr std::string_view kTarget = "tavric_app";
// The served display's rate (display_size.h): the X display's when one is served.
// The scripted rate was checked at start (serve_path).
std::uint32_t frame_clock_fps() {
  return display_fps(::platform::mac::coregraphics::x_desktop::selected().has_value(),
                     scripted_fps_from(::platform::env::read("TAVRIC_SCRIPTED_FPS")).value_or(kScriptedDisplayFps));
}

// Puts the scripted display on the window server, before the catalog and the
// capture chains look for displays.
void show_scripted_display(DisplaySize size) {
  namespace cg = ::platform::mac::coregraphics;
  cg::testing::add_display({.id = 1,
                            .bounds = {0, 0, static_cast<double>(size.width), static_cast<double>(size.height)},
                            .pixel_width = size.width,
                            .pixel_height = size.height,
                            .main = true});
  // With workspaces on, a second display and a window the viewer can open
  // beside the primary; their sizes tell their pictures apart.
  if (::platform::env::read("TAVRIC_MULTISTREAM").text() == std::optional<std::string_view>("1")) {
    cg::testing::add_display(
        {.id = 2, .bounds = {static_cast<double>(size.width), 0, 320, 192}, .pixel_width = 320, .pixel_height = 192});
    (void)cg::testing::add_window(
        {.owner_pid = 4242, .owner_name = "Scripted notes", .title = "Notes", .bounds = {40, 40, 288, 160}});
  }
  // TAVRIC_SCRIPTED_COUNTER=1 writes each frame's number into the picture,
  // so a viewer's test can tell a torn picture from a whole one;
  // TAVRIC_SCRIPTED_GRAIN=1 adds noise that makes every frame a large unit.
  const auto on = [](const char* name) {
    return ::platform::env::read(name).text() == std::optional<std::string_view>("1");
  };
  // TAVRIC_SCRIPTED_DISPLAY_STILL=1 draws the picture once and never again:
  // every stream's first frame, then frames without an image.
  namespace sck = ::platform::mac::screencapturekit;
  sck::PatternScript script{
      .bars = true, .bar_counter = on("TAVRIC_SCRIPTED_COUNTER"), .bar_grain = on("TAVRIC_SCRIPTED_GRAIN")};
  if (on("TAVRIC_SCRIPTED_DISPLAY_STILL")) script.idle.push_back({.begin = 1, .end = UINT64_MAX});
  // A test's TAVRIC_TEST_SCRIPTED_MOTION_FRAMES=N: each stream's first N
  // frames move, and from then on the screen holds still (checked at start).
  // With TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES=P the still picture
  // changes in one frame of every P.
  const auto motion = scripted_motion_from(::platform::env::read("TAVRIC_TEST_SCRIPTED_MOTION_FRAMES"));
  const auto change = scripted_still_change_from(::platform::env::read("TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES"));
  if (motion && *motion) {
    for (const auto& [begin, end] : scripted_still_periods(**motion, change ? *change : std::nullopt))
      script.idle.push_back({.begin = begin, .end = end});
  }
  sck::testing::set_pattern(std::move(script));
}

void tell(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// Pausing access revokes every LAN sign-in before the sessions end; while
// paused nothing signs in. The entry holds the revocation while serving.
lifecycle::AccessEntry follow_pause(web_app::SignIn& sign_in, const std::shared_ptr<lifecycle::RunningFlag>& running,
                                    const std::shared_ptr<auth::Auth>& authenticator) {
  sign_in.access_on = [running] { return running->is_running(); };
  return running->on_pause([weak = std::weak_ptr<auth::Auth>(authenticator)] {
    if (const auto held = weak.lock()) held->revoke_all();
  });
}

// What a person is told once the listener serves.
void tell_serving(std::FILE* out, std::uint16_t port) {
  // A second host on this profile is told where this one serves.
  (void)local_control::note_serving_port(port);
  const auto x_display = ::platform::mac::coregraphics::x_desktop::selected();
  tell(out, x_display
                ? fmt::format("Tavric Desktop is serving the X display {} on port {} (TCP and UDP).", *x_display, port)
                : fmt::format("Tavric Desktop is serving its scripted display on port {} (TCP and UDP).", port));
  tell(out, fmt::format("Open https://localhost:{}/ in a browser on this machine.", port));
  tell(out, "The certificate is self-signed: accept it once; the viewer pins its hash for the video.");
  for (const auto& line :
       sign_in_guidance(*::platform::mac::opendirectory::system_directory(), deployment::resolved())) {
    tell(out, line);
  }
  tell(out, "Press Ctrl-C to stop.");
}

// The reference host's remote-access side until `stop`: with an edge named,
// the program's side (the node with "TavricConnect" and the relayed
// signaling, the authorisation state in `installed`, the registration)
// started once, the first time access from anywhere is on, and served
// until the host stops even while access is off; without one, serving keeps
// to the LAN.
rt::Task<void> reference_remote_side(std::shared_ptr<local_control::LocalControl> controls,
                                     std::shared_ptr<lifecycle::RunningFlag> running,
                                     std::shared_ptr<authz_state::InstalledAuthz> installed,
                                     std::shared_ptr<signaling_expose::NegotiatorCell> relayed,
                                     std::shared_ptr<wt_cert::CertPublication> published, rt::CancellationToken stop) {
  // A remote viewer is offered the listener's port on this host's addresses for "rwt", with the certificate.
  auto wt_endpoints = [published, controls]() -> connect_service::WtEndpoints {
    const std::uint16_t port = controls->local_port();
    auto found = wt_candidates::wt_candidates(*published, port ? std::optional<std::uint16_t>(port) : std::nullopt);
    return {.candidates = std::move(found.candidates), .cert_sha256 = std::move(found.cert_sha256)};
  };
  facade::RemoteSideStart start =
      facade::program_remote_side(facade::RemoteSideSettings::from_process(), controls,
                                  {.consent = &consent_slot(),
                                   .running = running,
                                   .lifecycle = std::make_shared<authz_lifecycle::AuthzLifecycle>(running),
                                   .installed = std::move(installed),
                                   .relayed = std::move(relayed),
                                   .wt_endpoints = std::move(wt_endpoints)},
                                  facade::RemoteSideHost::reference);
  if (!start) {
    auto started = co_await rt::select_biased(stop.cancelled(), controls->wait_for_edge(true));
    if (started.index() == 1) {
      TAVRIC_WARN(kTarget, "access from anywhere is not available in this build; serving the LAN only");
    }
    co_return;
  }
  auto side = rpc_side::run_reference_side(
      {.wait_for_edge = [controls](bool on) { return controls->wait_for_edge(on); }, .start = std::move(start)}, stop);
  co_await std::move(side);
}

// The encoder's name as the serving line gives it.
std::string_view encoder_name(media_core::backend::EncoderBackend backend) {
  using media_core::backend::EncoderBackend;
  switch (backend) {
    case EncoderBackend::Software: return "software";
    case EncoderBackend::Nvenc: return "nvenc";
    case EncoderBackend::QuickSync: return "qsv";
    case EncoderBackend::Amf: return "amf";
    case EncoderBackend::MediaFoundation: return "mf";
    case EncoderBackend::VideoToolbox: return "videotoolbox";
  }
  return "videotoolbox";
}

// The reference mode's serving: every session decided in process, no
// host-control actor; it ends when the interrupt comes, and the
// remote-access side with it.
rt::Task<HostEnd> serve_reference(ServerConfig config, std::shared_ptr<wt_cert::WtCertificate> cert,
                                  std::shared_ptr<wt_cert::CertPublication> published, std::FILE* out, HostStop stop,
                                  HostShared shared, std::shared_ptr<tavric_host::audio_source::AudioBus> audio_bus) {
  reference_host::ReferenceServeOptions options;
  options.port = port_override().value_or(config.port);
  options.cert = std::move(cert);
  options.access_routes = local_control::web_access_routes(*shared.controls);
  options.local_control = shared.controls;
  const auto authenticator = std::make_shared<auth::Auth>(auth::system_options());
  options.sign_in.auth = [authenticator]() -> auth::Auth& { return *authenticator; };
  const lifecycle::AccessEntry revoke_on_pause = follow_pause(options.sign_in, shared.running, authenticator);
  // The capture's stream puts the Mac's sound on the bus the sessions hear.
  options.capture = std::make_shared<source::ZeroCopyCapture>(nullptr, audio_bus);
  options.audio_bus = std::move(audio_bus);
  options.b3 = config.b3;
  options.enable_input = config.enable_input;
  options.video_width = config.video_width;
  options.encoder = std::string(encoder_name(config.encoder));
  // One set of desktop watches (pointer shape, clipboard, text focus) serves every session.
  const auto desktop = facade::make_desktop_watches();
  options.clipboard = desktop->clipboard;
  options.cursor = desktop->cursor;
  options.text_focus = desktop->text_focus;
  // The files the tray shares reach every viewer that may claim control.
  options.shares = shell::host_share_out();
  // The viewers' microphones and cameras go to the host's one virtual microphone and camera.
  const auto scripted_mic = add_scripted_virtual_mic();
  const auto scripted_camera = add_scripted_virtual_camera();
  options.devices = facade::wt_session::make_virtual_devices();
  // The ICE loop of the viewers' peer connections; it outlives serving.
  options.ice_loop = ::platform::webrtc::IceLoop::start();
  options.interrupt = stop.interrupt;
  options.bound = [out](std::uint16_t port) { tell_serving(out, port); };
  // The remote-access side puts the authorisation state here when it
  // starts; the owner's revocation from the host window reaches it once
  // there is one, and takes the list-only path before.
  const auto remote_authz = std::make_shared<authz_state::InstalledAuthz>();
  shell::set_identity_controls({.revoke = [remote_authz](std::string provider, std::string subject) {
    return tavric_host::local_control::revoke(remote_authz->get(), std::move(provider), std::move(subject));
  }});
  // Relayed WebRTC offers go to the serving sessions, held in quarantine until the viewer's claim.
  const auto relayed = std::make_shared<signaling_expose::NegotiatorCell>();
  options.relayed = relayed;
  // A remote viewer's "rwt" waits for the same state.
  options.remote_authz = remote_authz;
  const rt::CancellationToken side_stop;
  auto side = rt::spawn(
      reference_remote_side(shared.controls, shared.running, remote_authz, relayed, std::move(published), side_stop));
  auto serving = reference_host::serve_web_wt(std::move(options));
  auto served = co_await std::move(serving);
  // The host stops: the side's registration, authorisation and node are shut down before it reports.
  side_stop.cancel();
  (void)co_await side;
  if (!served) co_return HostEnd{.error = served.error()};
  tell(out, "Tavric Desktop stopped.");
  co_return HostEnd{.stop_requested = true};
}

// The actor host's remote-access side: with an edge named in the settings,
// access from anywhere starts it and it fills `remote_authz`; a relayed viewer
// is offered the listener's port on this host's addresses, with the
// certificate in force.
facade::RemoteSideStart actor_remote_side(const std::shared_ptr<wt_cert::CertPublication>& published,
                                          const HostShared& shared,
                                          const std::shared_ptr<authz_state::InstalledAuthz>& remote_authz,
                                          const std::shared_ptr<signaling_expose::NegotiatorCell>& relayed) {
  const std::shared_ptr<local_control::LocalControl>& controls = shared.controls;
  return facade::program_remote_side(
      facade::RemoteSideSettings::from_process(), controls,
      {.consent = &consent_slot(),
       .running = shared.running,
       .lifecycle = std::make_shared<authz_lifecycle::AuthzLifecycle>(shared.running),
       .installed = remote_authz,
       .relayed = relayed,
       .wt_endpoints = [published, controls]() -> connect_service::WtEndpoints {
         const std::uint16_t port = controls->local_port();
         auto found =
             wt_candidates::wt_candidates(*published, port ? std::optional<std::uint16_t>(port) : std::nullopt);
         return {.candidates = std::move(found.candidates), .cert_sha256 = std::move(found.cert_sha256)};
       }});
}

// What every viewer session is given, whichever way it came in.
using SessionOptionsOf = std::function<facade::wt_session::WtSessionOptions(const facade::HostContext&)>;

// The viewers' endpoints on the serving options: "wt" for a signed-in page, "rwt" for a remote viewer the edge
// signed in, "webrtc/offer" for a page without WebTransport, and the relayed offers of remote viewers, each
// session given `session_options`. The cell the relayed offers' negotiator goes into once serving starts.
std::shared_ptr<signaling_expose::NegotiatorCell> install_viewer_endpoints(
    facade::ServeOptions& options, const SessionOptionsOf& session_options, const HostShared& shared,
    const std::shared_ptr<authz_state::InstalledAuthz>& remote_authz,
    const std::shared_ptr<chain_ladder::ChainLadderTable>& ladder_table,
    const std::shared_ptr<::platform::webrtc::IceLoop>& ice_loop) {
  const auto endpoint_deps = [sign_in = options.sign_in](const facade::HostContext& ingress) {
    web_app::WtEndpointDeps deps;
    deps.auth = sign_in.auth;
    // Path telemetry reports how long ago any session's hub took a link report.
    deps.last_link_report_us = ingress.last_link_report_us;
    deps.last_audio_write_us = ingress.last_audio_write_us;
    return deps;
  };
  options.wt = [session_options, endpoint_deps,
                routes = shared.controls](const facade::HostContext& ingress) -> ::platform::http::HandlerPtr {
    auto sessions = session_options(ingress);
    sessions.routes = routes;
    return std::make_shared<web_app::ActorWtHandler>(endpoint_deps(ingress),
                                                     facade::wt_session::actor_wt_sessions(ingress, sessions));
  };
  options.rwt = [session_options, endpoint_deps, remote_authz,
                 controls = shared.controls](const facade::HostContext& ingress) -> ::platform::http::HandlerPtr {
    return std::make_shared<web_app::ActorRwtHandler>(
        endpoint_deps(ingress), remote_authz,
        facade::wt_session::actor_rwt_sessions(ingress, session_options(ingress), controls));
  };
  // A viewer without WebTransport offers WebRTC: its data channels carry the
  // same session.
  // The data-channel sessions' estimators walk the same table's source plans.
  // One bound holds what the data channels of every WebRTC viewer, direct or
  // relayed, keep unread.
  auto unread_ledger = std::make_shared<::platform::webrtc::datachannel::UnreadLedger>();
  options.webrtc_offer =
      [session_options, routes = shared.controls, running = shared.running, table = ladder_table, ice_loop,
       unread_ledger, sign_in = options.sign_in](const facade::HostContext& ingress) -> ::platform::http::HandlerPtr {
    auto offers = facade::webrtc_session::actor_webrtc_offers(
        ingress, facade::wt_session::actor_dc_sessions(ingress, session_options(ingress), table),
        {.loop = ice_loop, .unread_ledger = unread_ledger, .routes = routes, .running = running});
    return std::make_shared<web_app::ActorWebRtcOfferHandler>(sign_in.auth, std::move(offers));
  };
  // A relayed viewer's offer is answered on data channels like "webrtc/offer", held in quarantine until its
  // claim; the claimed principal's grant says what it may do.
  auto relayed = std::make_shared<signaling_expose::NegotiatorCell>();
  options.relayed = [relayed, session_options, routes = shared.controls, running = shared.running, ice_loop,
                     unread_ledger](const facade::HostContext& ingress) {
    (void)relayed->set(
        std::make_shared<const signaling_expose::Negotiator>(facade::wt_session::actor_relayed_negotiator(
            ingress, session_options(ingress),
            {.loop = ice_loop, .unread_ledger = unread_ledger, .routes = routes, .running = running})));
  };
  return relayed;
}

rt::Task<HostEnd> serve_and_drain(ServerConfig config, std::shared_ptr<wt_cert::WtCertificate> cert,
                                  std::shared_ptr<wt_cert::CertPublication> published, std::FILE* out, HostStop stop,
                                  HostShared shared, std::shared_ptr<tavric_host::audio_source::AudioBus> audio_bus) {
  const std::shared_ptr<local_control::LocalControl>& controls = shared.controls;
  // The connect trace (when switched on) marks where serving starts, which
  // certificate it serves and, dropped after the drain, where serving ended.
  const web_app::ActorWtTraceLifetime trace_lifetime = web_app::actor_wt_trace_lifetime();
  web_app::actor_wt_trace_cert_hash(cert->snapshot()->sha256_hex);
  // One set of desktop watches (pointer shape, clipboard, text focus) serves
  // every session; the input owner tells the clipboard watch what it wrote,
  // so a viewer's text does not come back to it.
  const auto desktop = facade::make_desktop_watches();
  // The ICE loop of the viewers' peer connections; it outlives the drain.
  const auto ice_loop = ::platform::webrtc::IceLoop::start();
  auto composed = facade::compose_actor_host_with_physical_input(
      actor_quality::mbps_to_bps(config.b3.base_mbps), actor_quality::mbps_to_bps(config.b3.chroma_mbps),
      config.enable_input, [clipboard = desktop->clipboard](std::string_view text) { clipboard->note_if_new(text); },
      audio_bus);
  if (!composed) co_return HostEnd{.error = composed.error()};
  facade::ServeOptions options;
  options.port = port_override().value_or(config.port);
  options.cert = cert;
  // The program's local controls manage the routes from here on (`run_host`
  // made them managed before serving).
  options.access_routes = local_control::web_access_routes(*controls);
  options.local_control = controls;
  // One authenticator behind sign-in and both viewer endpoints: the tickets the page is issued are the ones "wt"
  // and "webrtc/offer" accept.
  const auto authenticator = std::make_shared<auth::Auth>(auth::system_options());
  options.sign_in.auth = [authenticator]() -> auth::Auth& { return *authenticator; };
  const lifecycle::AccessEntry revoke_on_pause = follow_pause(options.sign_in, shared.running, authenticator);
  const auto base_bps = static_cast<std::uint32_t>(actor_quality::mbps_to_bps(config.b3.base_mbps));
  // Every session's hub reads its chains' targets from the host's ladders.
  const chain_ladder::ChainLadders ladders((*composed)->ladder_table());
  // One virtual microphone and camera for every viewer session.
  const auto scripted_mic = add_scripted_virtual_mic();
  const auto scripted_camera = add_scripted_virtual_camera();
  const auto devices = facade::wt_session::make_virtual_devices();
  // One display-wake hold every viewer session shares, over either carrier.
  const auto display = facade::wt_session::viewer_display_wake();
  // One media-path table for every viewer session: native RTP video and
  // data-channel video never run at once.
  const auto media_paths = media_exclusivity::MediaExclusivity::create();
  // What every viewer session is given, whichever way it came in.
  const auto session_options = [base_bps, desktop, ladders, devices, display, media_paths, active = shared.active,
                                running = shared.running, audio_bus](const facade::HostContext& ingress) {
    facade::wt_session::WtSessionOptions sessions{.base_bps = base_bps,
                                                  .fps = frame_clock_fps(),
                                                  .desktop = desktop,
                                                  .game_mode = ingress.game_mode,
                                                  .allocations = ladders.allocations()};
    sessions.display = display;
    sessions.active = active;
    sessions.running = running;
    sessions.audio_bus = audio_bus;
    sessions.ladders = ladders;
    sessions.devices = devices;
    sessions.shares = shell::host_share_out();
    sessions.media_paths = media_paths;
    return sessions;
  };
  // A remote viewer the edge signed in opens "rwt" with its capability. The
  // remote-access side puts the authorisation state here when it starts;
  // until then "rwt" answers 503.
  const auto remote_authz = std::make_shared<authz_state::InstalledAuthz>();
  // The owner's revocation from the host window reaches the installed state
  // once there is one, and takes the list-only path before.
  shell::set_identity_controls({.revoke = [remote_authz](std::string provider, std::string subject) {
    return tavric_host::local_control::revoke(remote_authz->get(), std::move(provider), std::move(subject));
  }});
  const auto relayed =
      install_viewer_endpoints(options, session_options, shared, remote_authz, (*composed)->ladder_table(), ice_loop);
  options.bound = [out](std::uint16_t port) { tell_serving(out, port); };
  // With an edge named in the settings, access from anywhere starts the
  // remote-access side, which fills `remote_authz`; without one serving
  // keeps to the LAN. A relayed viewer is offered the listener's port on
  // this host's addresses, with the certificate in force.
  options.remote_side = actor_remote_side(published, shared, remote_authz, relayed);
  options.interrupt = stop.interrupt;
  options.tray_exited = stop.tray_exited;
  auto tray_exited = options.tray_exited;
  // Unattended serving keeps the Mac awake while access is on, for as long as the loop serves.
  session_power::ServingPower power = session_power::ServingPower::start(shared.running->subscribe());
  auto served = co_await facade::serve_actor(**composed, std::move(options));
  co_await std::move(power).shutdown();
  const auto reason = tray_exited->load() ? facade::DrainReason::TrayExited : facade::DrainReason::ServingEnded;
  auto report = co_await facade::ActorHost::drain(std::move(*composed), reason);
  if (!report) co_return HostEnd{.error = report.error()};
  if (!served) co_return HostEnd{.error = served.error()};
  tell(out, fmt::format("Tavric Desktop stopped (exit kind {}).", report->exit_kind));
  if (report->exit_kind == "halted") co_return HostEnd{.stop_requested = true};
  std::ostringstream status;
  facade::operator<<(status, report->status);
  co_return HostEnd{.error = fmt::format("host actor exited ({}): {}", report->exit_kind, status.str())};
}

// The serving path of either mode: the certificate, the scripted display and
// the mode's serving loop.
HostEnd serve_path(const ServerConfig& config, shell::HostMode mode, std::FILE* out, const HostStop& stop,
                   const HostShared& shared) {
  const auto size = display_size_from(::platform::env::read("TAVRIC_SCRIPTED_DISPLAY"));
  if (!size) return HostEnd{.error = size.error()};
  const auto fps = scripted_fps_from(::platform::env::read("TAVRIC_SCRIPTED_FPS"));
  if (!fps) return HostEnd{.error = fps.error()};
  const auto motion = scripted_motion_from(::platform::env::read("TAVRIC_TEST_SCRIPTED_MOTION_FRAMES"));
  if (!motion) return HostEnd{.error = motion.error()};
  const auto change = scripted_still_change_from(::platform::env::read("TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES"));
  if (!change) return HostEnd{.error = change.error()};
  // A real X display behind the stand-ins: one that cannot be opened is an
  // error at start, naming it, not a black picture later.
  if (::platform::mac::coregraphics::x_desktop::selected()) {
    auto x = ::platform::mac::coregraphics::x_desktop::connection();
    if (!x) return HostEnd{.error = x.error()};
  }
  // The Mac's sound in scripted runs: a sine or silence on the host's audio bus.
  const auto sound = tavric_host::audio_source::scripted_audio_from(::platform::env::read("TAVRIC_SCRIPTED_AUDIO"));
  if (!sound) return HostEnd{.error = sound.error()};
  // A provider put in place earlier (by a previous run) stays.
  (void)install_tls_provider();
  // The host window's settings show the fingerprint the server presents.
  const auto published = std::make_shared<wt_cert::CertPublication>();
  shell::set_cert_publication(published);
  auto cert = wt_cert::WtCertificate::load_or_create(published);
  if (!cert) return HostEnd{.error = cert.error()};
  // A remote viewer's request is answered by the owner's dialog, unless a
  // handler is in place already.
  install_consent_handler(consent_slot(), shell::consent_dialog());
  show_scripted_display(*size);
  // The display's frames tick until the host has drained.
  const ::platform::mac::screencapturekit::testing::FrameClock frames(frame_clock_fps());
  // The system-audio bus every viewer session hears.
  const auto audio_bus =
      std::make_shared<tavric_host::audio_source::AudioBus>(tavric_host::audio_source::AUDIO_BUS_CAPACITY);
  std::optional<tavric_host::audio_source::ScriptedAudio> audio;
  if (*sound) audio.emplace(**sound, *audio_bus);
  rt::Runtime runtime = rt::Runtime::multi_thread(4);
  if (mode == shell::HostMode::reference) {
    return runtime.block_on(serve_reference(config, *cert, published, out, stop, shared, audio_bus));
  }
  return runtime.block_on(serve_and_drain(config, *cert, published, out, stop, shared, audio_bus));
}

}  // namespace

bool run_twochain_self_test(std::uint64_t seconds) {
  const auto size = display_size_from(::platform::env::read("TAVRIC_SCRIPTED_DISPLAY"));
  if (!size) {
    std::printf("FAIL: %s\n", size.error().c_str());
    std::fflush(stdout);
    return false;
  }
  show_scripted_display(*size);
  const ::platform::mac::screencapturekit::testing::FrameClock frames(frame_clock_fps());
  return tavric_host::run_twochain_probe(seconds);
}

std::optional<std::uint16_t> port_override() {
  const auto value = ::platform::env::read("TAVRIC_WEB_WT");
  auto text = value.text();
  if (!text || text->empty()) return std::nullopt;
  if (text->front() == '+') text->remove_prefix(1);
  if (text->empty() || text->front() < '0' || text->front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return port;
}

HostEnd run_host(const ServerConfig& config, shell::HostMode mode, std::FILE* out, const HostStop& stop,
                 const HostShared& shared) {
  TAVRIC_INFO("tavric_support", "Tavric host starting");
  release_profile::log_at_start();
  const deployment::Resolved& deployed = deployment::resolved();
  if (deployed.kind == deployment::Resolved::Kind::error) return HostEnd{.error = deployed.error};
  if (deployed.kind == deployment::Resolved::Kind::container) {
    TAVRIC_INFO("tavric_host::deployment", "deployment: container mode; viewers sign in with the session password");
  }
  // In a container no lock is taken (the lock's own rule).
  auto lock = local_control::acquire_serving_lock();
  if (!lock) return HostEnd{.error = lock.error()};
  shared.controls->initialize_routes();
  // A container's viewers sign in with its session password: no node
  // identity or organisation root is prepared there.
  if (deployed.kind == deployment::Resolved::Kind::desktop) install_state::initialize(state_dir::state_dir());
  return serve_path(config, mode, out, stop, shared);
}

namespace {

// The host engine thread. It is joined only when it ends the program itself,
// so its last clean-up finishes before the process does.
struct EngineThread {
  std::mutex mu;
  std::optional<std::thread> thread;
  std::atomic<bool> ending{false};
  // Past the port wait: from here on a stop ends in a drain, soon.
  bool started = false;
  HostStop stop;
};

EngineThread& engine_thread() {
  static EngineThread t;
  return t;
}

}  // namespace

void join_host_engine_if_ending() {
  EngineThread& t = engine_thread();
  std::lock_guard lock(t.mu);
  if (!t.thread) return;
  if (t.ending.load()) {
    t.thread->join();
  } else {
    t.thread->detach();
  }
  t.thread.reset();
}

bool stop_host_engine_after_loop() {
  EngineThread& t = engine_thread();
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(t.mu);
    if (!t.thread || !t.started) return false;
    thread = std::move(t.thread);
    t.thread.reset();
    // The flag before the interrupt: the serving loop reads it once it ends.
    t.stop.tray_exited->store(true);
    t.stop.interrupt.cancel();
  }
  TAVRIC_INFO(kTarget, "the shell has ended: waiting for the host to drain");
  thread->join();
  return true;
}

void start_host_engine(shell::HostHandOver handover, std::FILE* out, HostEngineExits exits, HostShared shared) {
  EngineThread& t = engine_thread();
  std::lock_guard lock(t.mu);
  t.thread.emplace([handover, out, exits = std::move(exits), shared = std::move(shared)] {
    if (handover.mode == shell::HostMode::reference) {
      // The reference host binds the configuration's port itself: wait until it can.
      rt::Runtime waiting = rt::Runtime::current_thread();
      waiting.block_on(wait_until_port_free(handover.port));
    }
    HostStop stop;
    {
      EngineThread& self = engine_thread();
      std::lock_guard started(self.mu);
      self.started = true;
      stop = self.stop;
    }
    const HostEnd end = run_host(handover.config, handover.mode, out, stop, shared);
    if (end.stop_requested) {
      set_serve_error("Server error: server exited unexpectedly");
      engine_thread().ending.store(true);
      exits.exit(0);
      return;
    }
    const std::string reason = end.error.value_or("server exited unexpectedly");
    TAVRIC_ERROR("tavric_support", "Tavric host startup failed", {"error", reason});
    TAVRIC_ERROR(kTarget, fmt::format("tavric-host serve ended: {}", reason));
    set_serve_error(fmt::format("Server error: {}", reason));
    engine_thread().ending.store(true);
    exits.on_failure(reason);
  });
}

}  // namespace tavric_app

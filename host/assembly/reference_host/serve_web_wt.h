// The reference host's serving: one port for TCP (TLS: HTTP/1.1, HTTP/2)
// and QUIC (HTTP/3, WebTransport) with the viewer pages, sign-in, the "wt"
// endpoint and "webrtc/offer", whose every session runs in process (the session registry
// decides who controls; no host-control actor). It serves until the
// interrupt (SIGINT or the caller's token), then stops the listener and
// reports the bound port as 0 again.
//
//   auto served = co_await serve_web_wt({.cert = cert, .port = 0, .capture = capture, .bound = print});
//
// A remote viewer's "rwt" session is held in quarantine in its request
// until the viewer's claim, then served with its grant's rights (503 until
// the remote-access side puts an authorisation state in `remote_authz`).
// Relayed WebRTC offers reach its sessions through `relayed`, held the same
// way.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/capture/audio_source/audio_source.h"
#include "host/chains/source/spawn_capture.h"
#include "host/desktop/clipboard/clipboard.h"
#include "host/desktop/cursor_watch/cursor_watch.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/desktop/text_focus/text_focus.h"
#include "host/lanes/lane_pump/b3_knobs.h"
#include "host/sessions/signaling_expose/intake.h"
#include "host/web/authz_state/authz_state.h"
#include "host/web/local_control/routes.h"
#include "host/web/web_app/access_routes.h"
#include "host/web/web_app/signin.h"
#include "host/web/wt_cert/wt_cert.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::reference_host {

struct ReferenceServeOptions {
  // "::" is dual-stack.
  std::string address = "::";
  // 0: the system picks a free port (the same number for TCP and UDP).
  std::uint16_t port = 0;
  std::shared_ptr<wt_cert::WtCertificate> cert;
  web_app::SignIn sign_in;
  std::shared_ptr<web_app::AccessRoutes> access_routes;
  // Told the bound port while serving, and 0 after; tracks each session
  // under its access route.
  std::shared_ptr<local_control::LocalControl> local_control;
  std::shared_ptr<source::ZeroCopyCapture> capture;
  std::shared_ptr<audio_source::AudioBus> audio_bus;
  lane_pump::B3Knobs b3;
  // The host's desktop watches every session serves; none: not served.
  std::shared_ptr<clipboard::Clipboard> clipboard;
  std::shared_ptr<cursor_watch::CursorWatch> cursor;
  std::shared_ptr<text_focus::TextFocusWatch> text_focus;
  // The ICE loop of the viewers' peer connections; none: "webrtc/offer"
  // answers 501.
  std::shared_ptr<platform::webrtc::IceLoop> ice_loop;
  // Filled with the negotiator of relayed offers once serving has its
  // sessions (with an ICE loop only); the remote-access side's intake reads it.
  std::shared_ptr<signaling_expose::NegotiatorCell> relayed;
  // The authorisation state of "rwt", once remote access has started.
  std::shared_ptr<authz_state::InstalledAuthz> remote_authz = std::make_shared<authz_state::InstalledAuthz>();
  // Whether viewers' input may reach the desktop (the settings' switch).
  bool enable_input = true;
  // The configuration's width and encoder, as the serving line reports them.
  std::uint32_t video_width = 2048;
  std::string encoder = "videotoolbox";
  // The files the Mac shares with the viewers; none: nothing is shared.
  std::shared_ptr<file_transfer::ShareOut> shares;
  // The host's virtual camera the viewers' cameras go to; none: no camera
  // is offered.
  std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices;
  // Ends serving like SIGINT.
  std::optional<platform::runtime::CancellationToken> interrupt;
  bool sigint = true;
  // Told the bound port once the listener serves.
  std::function<void(std::uint16_t)> bound;
};

platform::runtime::Task<std::expected<void, std::string>> serve_web_wt(ReferenceServeOptions options);

}  // namespace tavric_host::reference_host

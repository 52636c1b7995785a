#include "tavric-app/host_start.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "host/actor_quality/quality.h"
#include "host/audio_source/scripted_audio.h"
#include "host/auth/auth.h"
#include "host/capture_mac/sck_broadcast.h"
#include "host/deployment/deployment.h"
#include "host/host_control_facade/actor_host.h"
#include "host/host_control_facade/mode.h"
#include "host/host_control_facade/serve.h"
#include "host/host_control_facade/wt_session/wt_sessions.h"
#include "host/local_control/routes.h"
#include "host/local_control/serving_lock.h"
#include "host/local_control/web_gates.h"
#include "host/web_app/wt_endpoint.h"
#include "host/wt_cert/wt_cert.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/opendirectory/directory.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/runtime/runtime.h"
#include "tavric-app/display_size.h"
#include "tavric-app/sign_in.h"

namespace tavric_app {

namespace {

namespace rt = platform::runtime;
namespace facade = tavric_host::host_control_facade;
using namespace tavric_host;

constexpr std::string_view kTarget = "tavric_app";
// The desktop settings' defaults until the shell reads them.
constexpr std::uint64_t kBaseMbps = 8;
constexpr std::uint64_t kChromaMbps = 0;
// The scripted display this build serves: one screen (display_size.h)
// showing the bar picture at 30 frames a second.
constexpr std::uint32_t kDisplayFps = 30;

// Puts the scripted display on the window server, before the catalog and the
// capture chains look for displays.
void show_scripted_display(DisplaySize size) {
  namespace cg = platform::mac::coregraphics;
  cg::testing::add_display({.id = 1,
                            .bounds = {0, 0, static_cast<double>(size.width), static_cast<double>(size.height)},
                            .pixel_width = size.width,
                            .pixel_height = size.height,
                            .main = true});
  platform::mac::screencapturekit::testing::set_pattern({.bars = true});
}

// TAVRIC_WEB_WT as an unsigned 16-bit decimal port, else 0 (any free port).
std::uint16_t listen_port() {
  const auto value = platform::env::read("TAVRIC_WEB_WT");
  const auto text = value.text();
  if (!text || text->empty()) return 0;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return port;
}

void tell(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

rt::Task<int> serve_and_drain(std::shared_ptr<wt_cert::WtCertificate> cert, std::FILE* out) {
  auto composed = facade::compose_actor_host_with_physical_input(actor_quality::mbps_to_bps(kBaseMbps),
                                                                 actor_quality::mbps_to_bps(kChromaMbps), true);
  if (!composed) {
    tell(stderr, "tavric-app: " + composed.error());
    co_return 1;
  }
  facade::ServeOptions options;
  options.port = listen_port();
  options.cert = cert;
  // The process's local controls manage the routes from here on
  // (`local_control::initialize_routes` ran before serving).
  options.access_routes = local_control::web_access_routes(local_control::process());
  options.wt = [](const facade::ActorIngress& ingress) -> platform::http::HandlerPtr {
    web_app::WtEndpointDeps deps;
    const facade::wt_session::WtSessionOptions sessions{
        .base_bps = static_cast<std::uint32_t>(actor_quality::mbps_to_bps(kBaseMbps)), .fps = kDisplayFps};
    return std::make_shared<web_app::ActorWtHandler>(deps, facade::wt_session::actor_wt_sessions(ingress, sessions));
  };
  options.bound = [out](std::uint16_t port) {
    tell(out, fmt::format("Tavric Desktop is serving its scripted display on port {} (TCP and UDP).", port));
    tell(out, fmt::format("Open https://localhost:{}/ in a browser on this machine.", port));
    tell(out, "The certificate is self-signed: accept it once; the viewer pins its hash for the video.");
    for (const auto& line :
         sign_in_guidance(*platform::mac::opendirectory::system_directory(), deployment::resolved())) {
      tell(out, line);
    }
    tell(out, "Press Ctrl-C to stop.");
  };
  auto tray_exited = options.tray_exited;
  auto served = co_await facade::serve_actor(**composed, std::move(options));
  const auto reason = tray_exited->load() ? facade::DrainReason::TrayExited : facade::DrainReason::ServingEnded;
  auto report = co_await facade::ActorHost::drain(std::move(*composed), reason);
  if (!served) {
    tell(stderr, "tavric-app: " + served.error());
    co_return 1;
  }
  if (!report) {
    tell(stderr, "tavric-app: " + report.error());
    co_return 1;
  }
  tell(out, fmt::format("Tavric Desktop stopped (exit kind {}).", report->exit_kind));
  co_return report->exit_kind == "halted" ? 0 : 1;
}

}  // namespace

int run_host(std::FILE* out) {
  const auto size = display_size_from(platform::env::read("TAVRIC_SCRIPTED_DISPLAY"));
  if (!size) {
    tell(stderr, "tavric-app: " + size.error());
    return 1;
  }
  // The Mac's sound in scripted runs: a sine or silence on the process's audio bus.
  const auto sound = tavric_host::audio_source::scripted_audio_from(platform::env::read("TAVRIC_SCRIPTED_AUDIO"));
  if (!sound) {
    tell(stderr, "tavric-app: " + sound.error());
    return 1;
  }
  auto mode = facade::select_host_control_mode();
  if (!mode) {
    tell(stderr, "tavric-app: " + mode.error().message());
    return 1;
  }
  if (*mode != facade::HostControlMode::Actor) {
    tell(stderr, "tavric-app: the reference control authority is not part of this build");
    return 1;
  }
  auto lock = local_control::acquire_serving_lock();
  if (!lock) {
    tell(stderr, "tavric-app: " + lock.error());
    return 1;
  }
  local_control::initialize_routes();
  auto cert = wt_cert::WtCertificate::load_or_create();
  if (!cert) {
    tell(stderr, "tavric-app: " + cert.error());
    return 1;
  }
  TAVRIC_INFO(kTarget, "host starting in the actor mode");
  show_scripted_display(*size);
  // The display's frames tick until the host has drained.
  const platform::mac::screencapturekit::testing::FrameClock frames(kDisplayFps);
  std::optional<tavric_host::audio_source::ScriptedAudio> audio;
  if (*sound) audio.emplace(**sound, tavric_host::capture_mac::sck_broadcast::AUDIO_BUS());
  rt::Runtime runtime = rt::Runtime::multi_thread(4);
  return runtime.block_on(serve_and_drain(*cert, out));
}

}  // namespace tavric_app

#include "host/assembly/host_control_facade/wt_session/internal/camera_bulk.h"

#include <utility>
#include <variant>

#include "host/media/carrier/lane_priority.h"
#include "host/viewer_control/control/first_frames.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {

namespace {

namespace rt = platform::runtime;
namespace authority = control::authority;

constexpr std::string_view kTarget = "tavric_host::control";

template <typename C>
rt::Task<authority::ControlResult> accept_and_read(C carrier,
                                                   std::shared_ptr<const authority::SessionPermissions> permissions,
                                                   std::shared_ptr<VirtualDevices> devices) {
  auto pair = co_await carrier.accept_bi(carrier::LanePriority::Bulk);
  if (!pair) {
    TAVRIC_DEBUG(kTarget, "bulk lane unavailable (no 2nd bidi) — file transfer off", {"error", pair.error().text});
    co_await rt::sleep_forever();
    co_return authority::ControlResult{};
  }
  TAVRIC_INFO(kTarget, "bulk lane open (file transfer)");
  auto read = read_camera_bulk(std::move(pair->second), std::move(permissions), std::move(devices));
  co_return co_await std::move(read);
}

}  // namespace

void dispatch_bulk_message(std::span<const std::uint8_t> message, const authority::SessionPermissions& permissions,
                           cam_core::CameraIntake& camera) {
  // The lane's session: not the owner's special session id.
  if (!permissions.may_act(false, 0)) return;
  if (cam_core::route_camera_message(message, permissions.may_send_camera(), camera)) return;
  TAVRIC_DEBUG(kTarget, "bulk: unexpected non-file frame, ignoring", {"kind", message.empty() ? 0 : message[0]});
}

std::vector<control::SessionFrame> camera_first_frames(VirtualDevices& devices, bool control_principal) {
  const cam_core::DecodeCaps caps = devices.camera.log_decode_caps();
  return control::session_first_frames(
      {.control_principal = control_principal, .camera = {.av01 = caps.av1, .hvc1 = caps.hevc, .avc1 = caps.h264}});
}

authority::ControlResult bulk_length_out_of_range(std::uint32_t length) {
  return std::unexpected(authority::ControlError{"bulk message length " + std::to_string(length) + " out of range"});
}

rt::Task<authority::ControlResult> run_camera_bulk(SessionCarrier carrier,
                                                   std::shared_ptr<const authority::SessionPermissions> permissions,
                                                   std::shared_ptr<VirtualDevices> devices) {
  if (permissions->console_only()) {
    co_await rt::sleep_forever();
    co_return authority::ControlResult{};
  }
  if (auto* dc = std::get_if<DcCarrier>(&carrier)) {
    auto running = accept_and_read(carrier::SharedCarrier<carrier_web_dc::WebRtcCarrier>(*dc), std::move(permissions),
                                   std::move(devices));
    co_return co_await std::move(running);
  }
  auto running =
      accept_and_read(std::get<carrier_web_wt::WebWtCarrier>(carrier), std::move(permissions), std::move(devices));
  co_return co_await std::move(running);
}

}  // namespace tavric_host::host_control_facade::wt_session::internal

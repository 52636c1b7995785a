#include "host/assembly/host_control_facade/wt_session/internal/bulk_lane.h"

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
rt::Task<authority::ControlResult> accept_and_serve(C carrier,
                                                    std::shared_ptr<const authority::SessionPermissions> permissions,
                                                    BulkInputs inputs) {
  // Subscribed from the session's start, so a file shared before the viewer opens the lane still comes.
  std::optional<rt::broadcast::Receiver<std::string>> shares;
  if (inputs.shares) shares = inputs.shares->subscribe();
  auto pair = co_await carrier.accept_bi(carrier::LanePriority::Bulk);
  if (!pair) {
    TAVRIC_DEBUG(kTarget, "bulk lane unavailable (no 2nd bidi) — file transfer off", {"error", pair.error().text});
    co_await rt::sleep_forever();
    co_return authority::ControlResult{};
  }
  TAVRIC_INFO(kTarget, "bulk lane open (file transfer)");
  auto serve = serve_bulk(std::move(pair->first), std::move(pair->second), std::move(permissions), std::move(inputs),
                          std::move(shares));
  co_return co_await std::move(serve);
}

}  // namespace

BulkRouter::BulkRouter(std::shared_ptr<const authority::SessionPermissions> permissions, const BulkInputs& inputs)
    : permissions_(std::move(permissions)),
      devices_(inputs.devices),
      files_platform_(inputs.files),
      images_([clipboard = inputs.clipboard](std::vector<std::uint8_t> png) {
        if (clipboard) clipboard->on_viewer_clipboard_image(std::move(png));
      }) {
  if (files_platform_) files_.emplace(*files_platform_);
}

rt::Task<void> BulkRouter::dispatch(std::span<const std::uint8_t> message) {
  // The lane's session: not the owner's special session id.
  if (message.empty() || !permissions_->may_act(false, 0)) co_return;
  switch (message[0]) {
    case cam_core::FRAME_MARKER:
    case cam_core::CONFIG_MARKER:
      if (!permissions_->may_send_camera()) {
        TAVRIC_DEBUG(kTarget, "bulk: camera frame without camera consent, dropped", {"kind", message[0]});
        co_return;
      }
      if (devices_) cam_core::route_camera_message(message, true, devices_->camera);
      co_return;
    case file_transfer::kFileKind:
      if (files_) co_await files_->on_frame(message);
      co_return;
    case file_transfer::kClipImageKind: images_.on_frame(message); co_return;
    default: TAVRIC_DEBUG(kTarget, "bulk: unexpected non-file frame, ignoring", {"kind", message[0]});
  }
}

bool may_receive_shares(const authority::SessionPermissions& permissions) { return permissions.is_control_principal(); }

void warn_share_skipped(const std::string& path, const std::string& error) {
  TAVRIC_WARN(kTarget, "share-out: file skipped, it cannot be read; share it again once it can", {"path", path},
              {"error", error});
}

std::vector<control::SessionFrame> camera_first_frames(VirtualDevices& devices, bool control_principal) {
  const cam_core::DecodeCaps caps = devices.camera.log_decode_caps();
  const bool microphone = control_principal && devices.mic.microphone_offered();
  if (control_principal && !microphone) {
    TAVRIC_INFO(kTarget, "virtual mic: no device or driver for a viewer's microphone; not offered to the viewer");
  }
  return control::session_first_frames({.control_principal = control_principal,
                                        .camera = {.av01 = caps.av1, .hvc1 = caps.hevc, .avc1 = caps.h264},
                                        .microphone = microphone});
}

authority::ControlResult bulk_length_out_of_range(std::uint32_t length) {
  return std::unexpected(authority::ControlError{"bulk message length " + std::to_string(length) + " out of range"});
}

rt::Task<authority::ControlResult> run_bulk(SessionCarrier carrier,
                                            std::shared_ptr<const authority::SessionPermissions> permissions,
                                            BulkInputs inputs) {
  if (permissions->console_only()) {
    co_await rt::sleep_forever();
    co_return authority::ControlResult{};
  }
  if (auto* dc = std::get_if<DcCarrier>(&carrier)) {
    auto running = accept_and_serve(carrier::SharedCarrier<carrier_web_dc::WebRtcCarrier>(*dc), std::move(permissions),
                                    std::move(inputs));
    co_return co_await std::move(running);
  }
  auto running =
      accept_and_serve(std::get<carrier_web_wt::WebWtCarrier>(carrier), std::move(permissions), std::move(inputs));
  co_return co_await std::move(running);
}

}  // namespace tavric_host::host_control_facade::wt_session::internal

// The session's bulk lane (its second bidirectional stream) as far as the
// camera needs it: 4-byte big-endian length-prefixed messages of 1 to 65,536
// bytes, each 0xC1/0xC2 one handed to the host's camera intake while the
// session may act (and dropped at DEBUG without the camera right), any
// other kind dropped at DEBUG. File transfer and clipboard images are not
// served here.
//
//   branches.bulk = run_camera_bulk(carrier, permissions, devices);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/session_carrier.h"
#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/media/carrier/lane_io.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade::wt_session::internal {

inline constexpr std::uint32_t kBulkMaxMessage = 65'536;

// One whole message read off the lane.
void dispatch_bulk_message(std::span<const std::uint8_t> message,
                           const control::authority::SessionPermissions& permissions, cam_core::CameraIntake& camera);
control::authority::ControlResult bulk_length_out_of_range(std::uint32_t length);

// Reads messages until the stream ends (success) or a length is out of
// range (the error "bulk message length {} out of range").
template <carrier::LaneReader R>
platform::runtime::Task<control::authority::ControlResult> read_camera_bulk(
    R reader, std::shared_ptr<const control::authority::SessionPermissions> permissions,
    std::shared_ptr<VirtualDevices> devices) {
  namespace loop = control::internal_loop;
  std::array<std::uint8_t, 4> head{};
  std::string error;
  for (;;) {
    if (co_await loop::read_exact(reader, std::span<std::uint8_t>(head), error) == loop::ReadEnd::ended) {
      co_return control::authority::ControlResult{};
    }
    const std::uint32_t length = (std::uint32_t{head[0]} << 24U) | (std::uint32_t{head[1]} << 16U) |
                                 (std::uint32_t{head[2]} << 8U) | std::uint32_t{head[3]};
    if (length == 0 || length > kBulkMaxMessage) co_return bulk_length_out_of_range(length);
    std::vector<std::uint8_t> message(length);
    if (co_await loop::read_exact(reader, std::span<std::uint8_t>(message), error) == loop::ReadEnd::ended) {
      co_return control::authority::ControlResult{};
    }
    dispatch_bulk_message(message, *permissions, devices->camera);
  }
}

// The "camcaps" frame the control task queues first, with the codecs the
// host's camera decodes; none unless `control_principal`.
std::vector<control::SessionFrame> camera_first_frames(VirtualDevices& devices, bool control_principal);

// The bulk branch of the session's control task: never ends for a
// console-only session or when no second stream comes; otherwise the
// lane's reader.
platform::runtime::Task<control::authority::ControlResult> run_camera_bulk(
    SessionCarrier carrier, std::shared_ptr<const control::authority::SessionPermissions> permissions,
    std::shared_ptr<VirtualDevices> devices);

}  // namespace tavric_host::host_control_facade::wt_session::internal

// The session's bulk lane (its second bidirectional stream): 4-byte
// big-endian length-prefixed messages of 1 to 65,536 bytes, routed by their
// first byte while the session may act (dropped silently otherwise):
//
//   0xC1, 0xC2  the camera intake (dropped at DEBUG without the camera right)
//   0xF1        the lane's upload receiver
//   0xF2        the lane's pasted-image receiver (to the clipboard)
//
// any other kind dropped at DEBUG. Beside the reader, files the Mac shares
// go out on the lane's send half while the session may act; a file that
// cannot be read is skipped with a warning, and only a failed write (or the
// reader's end) ends the lane.
//
//   branches.bulk = run_bulk(carrier, permissions, {.devices = devices, .clipboard = clip, ...});
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/session_carrier.h"
#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/desktop/clipboard/clipboard.h"
#include "host/desktop/file_transfer/clip_image_rx.h"
#include "host/desktop/file_transfer/file_rx.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/media/carrier/lane_io.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {

inline constexpr std::uint32_t kBulkMaxMessage = 65'536;

// What the lane's rows reach; any of them may be missing (its messages are
// then dropped).
struct BulkInputs {
  std::shared_ptr<VirtualDevices> devices;
  std::shared_ptr<clipboard::Clipboard> clipboard;
  std::shared_ptr<file_transfer::TransferPlatform> files;
  // The paths the Mac shares, and the ids their transfers take.
  std::shared_ptr<file_transfer::ShareOut> shares;
  // Whether what the Mac shares may go to this viewer, asked before each
  // file and between its chunks; none: the session's right to act (the
  // actor's apply check).
  std::function<bool()> may_receive_shares;
};

// The lane's routing table and the receivers it owns for the lane's life.
class BulkRouter {
 public:
  BulkRouter(std::shared_ptr<const control::authority::SessionPermissions> permissions, const BulkInputs& inputs);
  // One whole message read off the lane; an upload's chunk may wait here
  // while the disk is behind, holding the lane's reader back with it.
  platform::runtime::Task<void> dispatch(std::span<const std::uint8_t> message);

 private:
  std::shared_ptr<const control::authority::SessionPermissions> permissions_;
  std::shared_ptr<VirtualDevices> devices_;
  std::shared_ptr<file_transfer::TransferPlatform> files_platform_;
  std::optional<file_transfer::FileRx> files_;
  file_transfer::ClipImageRx images_;
};

control::authority::ControlResult bulk_length_out_of_range(std::uint32_t length);
// Whether the session may be sent what the Mac shares: while it is a control
// principal, whether or not it holds control (a rider is sent files too).
bool may_receive_shares(const control::authority::SessionPermissions& permissions);
void warn_share_skipped(const std::string& path, const std::string& error);

// Reads messages until the stream ends (success) or a length is out of
// range (the error "bulk message length {} out of range").
template <carrier::LaneReader R>
platform::runtime::Task<control::authority::ControlResult> read_bulk(R reader, std::shared_ptr<BulkRouter> router) {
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
    co_await router->dispatch(message);
    // A stream whose bytes are all there already completes each read at
    // once, resuming this loop inside the previous read's frames: a long
    // upload would grow the stack by a message's reads each time. Giving the
    // turn back after every message starts the next one on a fresh stack.
    co_await platform::runtime::yield_now();
  }
}

// Sends every shared path to the viewer; ends only on a failed write (a
// lane without shares never ends).
template <carrier::LaneWriter W>
platform::runtime::Task<void> send_shares(W writer, std::shared_ptr<file_transfer::ShareOut> ids,
                                          std::optional<platform::runtime::broadcast::Receiver<std::string>> shares,
                                          std::function<bool()> allowed) {
  if (!shares || !ids) co_await platform::runtime::sleep_forever();
  for (;;) {
    auto path = co_await shares->recv();
    if (!path) {
      if (path.error().kind == platform::runtime::broadcast::RecvError::Kind::lagged) continue;
      co_await platform::runtime::sleep_forever();
    }
    if (!allowed()) continue;
    auto sent = co_await file_transfer::send_file_to_viewer(writer, *path, *ids, [&allowed] { return allowed(); });
    if (sent) continue;
    if (sent.error().kind == file_transfer::ShareError::Kind::write) co_return;
    warn_share_skipped(*path, sent.error().text);
  }
}

// The lane itself: the reader raced with the share-out sender; the reader's
// end is the lane's result, the sender's end (a failed write) a success.
template <carrier::LaneWriter W, carrier::LaneReader R>
platform::runtime::Task<control::authority::ControlResult> serve_bulk(
    W writer, R reader, std::shared_ptr<const control::authority::SessionPermissions> permissions, BulkInputs inputs,
    std::optional<platform::runtime::broadcast::Receiver<std::string>> shares) {
  auto router = std::make_shared<BulkRouter>(permissions, inputs);
  std::function<bool()> allowed = inputs.may_receive_shares;
  if (!allowed) allowed = [permissions] { return may_receive_shares(*permissions); };
  auto won = co_await platform::runtime::select_random(
      read_bulk(std::move(reader), router),
      send_shares(std::move(writer), inputs.shares, std::move(shares), std::move(allowed)));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return control::authority::ControlResult{};
}

// The "camcaps" frame the control task queues first, with the codecs the
// host's camera decodes and whether its virtual microphone can take a
// viewer's microphone; none unless `control_principal`.
std::vector<control::SessionFrame> camera_first_frames(VirtualDevices& devices, bool control_principal);

// The bulk branch of the session's control task: never ends for a
// console-only session or when no second stream comes; otherwise the lane.
platform::runtime::Task<control::authority::ControlResult> run_bulk(
    SessionCarrier carrier, std::shared_ptr<const control::authority::SessionPermissions> permissions,
    BulkInputs inputs);

}  // namespace tavric_host::host_control_facade::wt_session::internal

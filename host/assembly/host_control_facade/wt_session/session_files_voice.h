// A viewer session's files and dictation beside its control loop, in either
// host mode: the bulk lane (uploads to the Mac, the files the Mac shares,
// pasted images, the camera's rows) on the session's second bidirectional
// stream, and the session's dictation worker on its command queue, its
// answers on the session's outbox. The mode brings its own checks: who may
// be sent a shared file and who may dictate.
//
//   auto [tx, rx] = rt::mpsc::channel<dictation::Command>(dictation::kCommandQueue);
//   add_files_and_voice(branches, carrier, {.permissions = p, .commands = std::move(rx), .outbox = s.outbox,
//                                           .may_dictate = [p] { return p->may_send_microphone(); }});
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/desktop/clipboard/clipboard.h"
#include "host/desktop/file_transfer/file_rx.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/dictation/command.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::host_control_facade::wt_session {

struct FilesAndVoice {
  // The session's permissions: the bulk lane's rows are read only while it
  // may act.
  std::shared_ptr<const control::authority::SessionPermissions> permissions;
  // What the lane's rows reach; a missing one drops its messages.
  std::shared_ptr<VirtualDevices> devices;
  std::shared_ptr<clipboard::Clipboard> clipboard;
  std::shared_ptr<file_transfer::TransferPlatform> files;
  std::shared_ptr<file_transfer::ShareOut> shares;
  // Whether a file the Mac shares may go to this viewer; none: while the
  // session may act.
  std::function<bool()> may_receive_shares;
  // The session's dictation queue, which its loop's handlers feed, and the
  // outbox its answers go out on.
  platform::runtime::mpsc::Receiver<dictation::Command> commands;
  platform::runtime::mpsc::Sender<control::SessionFrame> outbox;
  // Whether the viewer may dictate now; an utterance also ends when the
  // controller generation or the clipboard text's length it began with
  // changes.
  std::function<bool()> may_dictate;
  std::function<std::uint64_t()> generation = [] { return std::uint64_t{0}; };
  std::function<std::size_t()> clipboard_length = [] { return std::size_t{0}; };
  // Where the dictation helper is; none: beside the host.
  std::function<std::optional<std::filesystem::path>()> locate_helper;
};

// Puts the session's dictation worker (and its shutdown) and its bulk lane
// into `branches`, over the session's WebTransport session or data channels.
void add_files_and_voice(control::ControlBranches& branches, carrier_web_wt::WebWtCarrier carrier, FilesAndVoice parts);
void add_files_and_voice(control::ControlBranches& branches,
                         std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier, FilesAndVoice parts);

}  // namespace tavric_host::host_control_facade::wt_session

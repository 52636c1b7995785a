// A reference session's files and dictation: its bulk lane (uploads into
// the Mac's Downloads, the files the Mac shares, pasted images) and its
// dictation worker, added to the session's control branches over its
// carrier, under the reference checks: the lane's rows while the session may
// act, a shared file only to a viewer with the right to claim control, and
// dictation while it may dictate and send its microphone.
//
//   auto files = SessionFilesVoice::over(carrier, {.clipboard = clip, .shares = shares, .camera = camera});
//   handlers = std::make_shared<SessionHandlers>(..., files->open_queue());   // the loop's "dictation"
//   sources.extend = [files](auto& branches, auto& wiring, auto& outbox) { files->extend(branches, wiring, outbox); };
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/assembly/host_control_facade/wt_session/session_files_voice.h"
#include "host/assembly/reference_host/session_camera.h"
#include "host/assembly/reference_host/session_microphone.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/desktop/clipboard/clipboard.h"
#include "host/desktop/file_transfer/file_rx.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/reference_control/reference_control.h"
#include "host/viewer_control/dictation/command.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::reference_host {

struct SessionFilesParts {
  // The Mac's pasteboard, where pasted images go and whose text length an
  // utterance watches; none: images are dropped.
  std::shared_ptr<clipboard::Clipboard> clipboard;
  // The files the Mac shares; none: nothing is shared.
  std::shared_ptr<file_transfer::ShareOut> shares;
  // Where uploads are stored; none: the Mac's own file system.
  std::shared_ptr<file_transfer::TransferPlatform> files;
  // Where the dictation helper is; none: beside the host.
  std::function<std::optional<std::filesystem::path>()> locate_helper;
  // The session's camera: its lane's camera rows and its first "camcaps";
  // none: the rows are dropped and no camera is offered.
  std::shared_ptr<SessionCamera> camera;
  // The session's microphone, given the session's rights with the camera;
  // none: no microphone is taken.
  std::shared_ptr<SessionMicrophone> microphone;
};

class SessionFilesVoice {
 public:
  static std::shared_ptr<SessionFilesVoice> over(carrier_web_wt::WebWtCarrier carrier, SessionFilesParts parts);
  static std::shared_ptr<SessionFilesVoice> over(std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier,
                                                 SessionFilesParts parts);

  // A fresh dictation queue for the session's loop handlers; its reader
  // goes to the worker `extend` adds.
  platform::runtime::mpsc::Sender<dictation::Command> open_queue();
  // Adds the bulk lane and the dictation worker, asking `wiring`'s
  // permissions, and gives the session's camera those permissions and its
  // "camcaps" to `outbox`, where the answers go too. Without an opened
  // queue the worker has nothing to read and ends at once.
  void extend(control::ControlBranches& branches, const control::authority::ReferenceWiring& wiring,
              const platform::runtime::mpsc::Sender<control::SessionFrame>& outbox);
  const std::shared_ptr<SessionCamera>& camera() const noexcept { return parts_.camera; }
  const std::shared_ptr<SessionMicrophone>& microphone() const noexcept { return parts_.microphone; }

 private:
  using Add = std::function<void(control::ControlBranches&, host_control_facade::wt_session::FilesAndVoice)>;
  SessionFilesVoice(Add add, SessionFilesParts parts) : add_(std::move(add)), parts_(std::move(parts)) {}

  Add add_;
  SessionFilesParts parts_;
  std::mutex mu_;
  std::optional<platform::runtime::mpsc::Receiver<dictation::Command>> pending_;
};

}  // namespace tavric_host::reference_host

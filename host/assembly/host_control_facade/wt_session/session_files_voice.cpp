/*
 * Turns one FilesAndVoice bundle into entries of a session's ControlBranches: the dictation task,
 * its shutdown and the bulk lane. Both public overloads wrap their carrier in a SessionCarrier and
 * join in one shared function, so the wiring is the same for either transport. The dictation task
 * and the shutdown callback share one worker, while the bulk lane takes the carrier and the
 * remaining parts for itself.
 */
#include "host/assembly/host_control_facade/wt_session/session_files_voice.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/bulk_lane.h"
#include "host/assembly/host_control_facade/wt_session/internal/session_carrier.h"
#include "host/desktop/file_transfer/os.h"
#include "host/viewer_control/dictation/voice.h"

namespace tavric_host::host_control_facade::wt_session {

namespace {

namespace rt = platform::runtime;

// Dictation frames take an outbox slot without waiting.
dictation::FrameSender outbox_frame_sender(rt::mpsc::Sender<control::SessionFrame> outbox) {
  return [outbox = std::move(outbox)](std::vector<std::uint8_t> frame) {
    // A refused send comes back as false; nothing here waits or retries.
    return outbox.try_send(control::notice_item(std::type_identity<control::SessionFrame>{}, std::move(frame)))
        .has_value();
  };
}

// The dictation branch, keeping its worker alive while it runs.
rt::Task<void> run_voice(std::shared_ptr<dictation::SessionVoice> voice) {
  // `voice` is taken by value, so the coroutine frame holds its own reference; a reference
  // parameter could dangle once `add` has returned.
  auto running = voice->run();
  co_await std::move(running);
}

void add(control::ControlBranches& branches, internal::SessionCarrier carrier, FilesAndVoice parts) {
  dictation::VoiceContext voice_ctx{.send = outbox_frame_sender(std::move(parts.outbox)),
                                    .permits = std::move(parts.may_dictate),
                                    .generation = std::move(parts.generation),
                                    .clipboard_length = std::move(parts.clipboard_length)};
  // An empty function is not copied over, so VoiceContext keeps its own default for `locate`.
  if (parts.locate_helper) voice_ctx.locate = std::move(parts.locate_helper);
  auto voice = std::make_shared<dictation::SessionVoice>(std::move(parts.commands), std::move(voice_ctx));
  branches.dictation = run_voice(voice);
  // This capture is a second owner: the worker still exists for a shutdown called after its run
  // task has ended and been destroyed.
  branches.dictation_shutdown = [voice] { return voice->shutdown(); };
  // Of the bulk lane's parts only `files` gets a substitute when null; the others are passed on as
  // they came.
  std::shared_ptr<file_transfer::TransferPlatform> files =
      parts.files ? std::move(parts.files) : std::make_shared<file_transfer::os::Native>();
  branches.bulk = internal::run_bulk(std::move(carrier), std::move(parts.permissions),
                                     {.devices = std::move(parts.devices),
                                      .clipboard = std::move(parts.clipboard),
                                      .files = std::move(files),
                                      .shares = std::move(parts.shares),
                                      .may_receive_shares = std::move(parts.may_receive_shares)});
}

}  // namespace

void add_files_and_voice(control::ControlBranches& branches, carrier_web_wt::WebWtCarrier carrier,
                         FilesAndVoice parts) {
  add(branches, internal::SessionCarrier(std::move(carrier)), std::move(parts));
}

void add_files_and_voice(control::ControlBranches& branches,
                         std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier, FilesAndVoice parts) {
  add(branches, internal::SessionCarrier(std::move(carrier)), std::move(parts));
}

}  // namespace tavric_host::host_control_facade::wt_session

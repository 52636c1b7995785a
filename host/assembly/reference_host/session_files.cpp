/*
 * Joins a session's carrier, dictation queue, permissions and devices into its control branches.
 * The over overloads hide the carrier's type behind add_, open_queue parks the queue's reader in
 * pending_, and extend takes that reader and passes everything to add_. open_queue therefore has
 * to run before extend for the worker to receive commands.
 */
#include "host/assembly/reference_host/session_files.h"

#include <utility>

#include "host/viewer_control/control/reference_control/reference_branches.h"

namespace tavric_host::reference_host {

namespace rt = platform::runtime;
namespace wts = host_control_facade::wt_session;

std::shared_ptr<SessionFilesVoice> SessionFilesVoice::over(carrier_web_wt::WebWtCarrier carrier,
                                                           SessionFilesParts parts) {
  // The closure owns the carrier, which lives as long as add_. Both overloads yield the same Add
  // type, so the rest of the class needs no carrier-specific code.
  Add add = [carrier = std::move(carrier)](control::ControlBranches& branches, wts::FilesAndVoice files) {
    wts::add_files_and_voice(branches, carrier, std::move(files));
  };
  return std::shared_ptr<SessionFilesVoice>(new SessionFilesVoice(std::move(add), std::move(parts)));
}

std::shared_ptr<SessionFilesVoice> SessionFilesVoice::over(std::shared_ptr<const carrier_web_dc::WebRtcCarrier> carrier,
                                                           SessionFilesParts parts) {
  Add add = [carrier = std::move(carrier)](control::ControlBranches& branches, wts::FilesAndVoice files) {
    wts::add_files_and_voice(branches, carrier, std::move(files));
  };
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<SessionFilesVoice>(new SessionFilesVoice(std::move(add), std::move(parts)));
}

rt::mpsc::Sender<dictation::Command> SessionFilesVoice::open_queue() {
  auto [tx, rx] = rt::mpsc::channel<dictation::Command>(dictation::kCommandQueue);
  std::lock_guard lock(mu_);
  // A second call before extend replaces the parked reader, and the sender handed out earlier is
  // then left without one.
  pending_.emplace(std::move(rx));
  return std::move(tx);
}

void SessionFilesVoice::extend(control::ControlBranches& branches, const control::authority::ReferenceWiring& wiring,
                               const rt::mpsc::Sender<control::SessionFrame>& outbox) {
  std::optional<rt::mpsc::Receiver<dictation::Command>> commands;
  {
    std::lock_guard lock(mu_);
    // The swap leaves pending_ empty, so each opened queue goes to one extend call at most.
    commands.swap(pending_);
  }
  // No handlers fed a queue: one whose sender is already gone.
  if (!commands) commands.emplace(rt::mpsc::channel<dictation::Command>(dictation::kCommandQueue).second);
  // Must not be null: the callbacks below dereference it unchecked. They hold their own reference
  // and ask it at each call, so an answer reflects the rights at that moment and not those at
  // setup.
  std::shared_ptr<const control::authority::SessionPermissions> permissions = wiring.permissions;
  // The controller generation the session's role watch shows.
  std::shared_ptr<const session_registry::RoleReceiver> role;
  // The receiver is copied because wiring is only borrowed, while the generation callback may run
  // after extend returns. Without a role watch that callback reports 0.
  if (wiring.role) role = std::make_shared<const session_registry::RoleReceiver>(*wiring.role);
  std::shared_ptr<clipboard::Clipboard> clipboard = parts_.clipboard;
  std::shared_ptr<wts::VirtualDevices> devices;
  if (parts_.microphone) parts_.microphone->bind(permissions);
  if (parts_.camera) {
    // Binding has to precede first_frames, which returns nothing while the camera has no
    // permissions.
    parts_.camera->bind(permissions);
    devices = parts_.camera->devices();
    // After the reference control's own first frames; a full or closed
    // outbox loses them, as it loses those.
    for (control::SessionFrame& frame : parts_.camera->first_frames()) (void)outbox.try_send(std::move(frame));
  }
  // The callbacks capture shared pointers by value, never this or wiring, so they stay valid on
  // their own. Without a clipboard the reported length is 0.
  add_(branches,
       wts::FilesAndVoice{
           .permissions = permissions,
           .devices = std::move(devices),
           .clipboard = clipboard,
           .files = parts_.files,
           .shares = parts_.shares,
           // Shared files go only to a viewer that may claim control.
           .may_receive_shares = [permissions] { return permissions->is_control_principal(); },
           .commands = std::move(*commands),
           .outbox = outbox,
           .may_dictate =
               [permissions] { return permissions->may_dictate(false, 0) && permissions->may_send_microphone(); },
           .generation =
               [role] { return role ? control::authority::reference_role_value(*role->borrow()).generation : 0; },
           .clipboard_length = [clipboard] { return clipboard ? clipboard->last().size() : 0; },
           .locate_helper = parts_.locate_helper});
}

}  // namespace tavric_host::reference_host

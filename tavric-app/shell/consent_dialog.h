// The owner's consent dialog as the desktop shell shows it where the system
// has no osascript: a question of the shell (GTK's dialog under X, the
// headless shell's open question otherwise, answered with the control
// line's "pick"), with the consent prompt's buttons and wait.
//
//   install_consent_handler(consent_slot(), shell::consent_dialog());
#pragma once

#include "host/platform/consent_prompt/consent_prompt.h"

namespace tavric_app::shell {

// Asks through the application `platform::set_app` stored; without one the
// dialog cannot be shown, which the consent prompt counts as a refusal.
tavric_host::consent_prompt::ShellDialog consent_dialog();

}  // namespace tavric_app::shell

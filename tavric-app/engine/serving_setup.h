// What the host start puts in place, once per process, before it serves:
// the TLS library's default cryptography provider, and the owner-consent
// handler that answers a remote viewer's request with the owner's dialog.
// Both stay for the rest of the process; what was installed first is kept.
//
//   (void)install_tls_provider();
//   install_consent_handler(consent_slot(), shell::consent_dialog());
#pragma once

#include "host/platform/consent/consent.h"
#include "host/platform/consent_prompt/consent_prompt.h"

namespace tavric_app {

// Loads the TLS library's default provider into its default context. True
// when this call installed it; false when it was in place already (or the
// library refused, which serving then reports on its own).
bool install_tls_provider();

// The process's owner-consent slot: one for the whole process, so a handler
// installed by an earlier serving run (or a test) stays. What asks the owner
// is given it by the host start.
tavric_host::consent::HandlerSlot& consent_slot();

// When `slot` holds no handler: each consent request is answered by the
// owner's consent dialog with the request's fields: the system's, or where
// the system has none, the one `shell_dialog` shows.
void install_consent_handler(tavric_host::consent::HandlerSlot& slot,
                             tavric_host::consent_prompt::ShellDialog shell_dialog = {});

}  // namespace tavric_app

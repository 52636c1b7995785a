/*
 * Puts the TLS provider and the owner-consent handler in place, each keeping what came first: the
 * provider step runs under a process-wide once flag, the consent step returns early when the slot
 * already has a handler.
 */
#include "tavric-app/engine/serving_setup.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>
#include <utility>

#include "host/platform/consent/consent.h"
#include "host/platform/consent_prompt/consent_prompt.h"
#include "platform/log/log.h"

namespace tavric_app {

bool install_tls_provider() {
  static std::once_flag once;
  bool installed = false;
  // Later callers skip the body and return their own `installed`, still false. An early return
  // inside uses up the flag as well, so a failed first call is not tried again.
  std::call_once(once, [&installed] {
    if (OPENSSL_init_ssl(0, nullptr) != 1) return;
    // Asking for it activates the library's own default provider when no
    // other was configured; the library keeps it until its clean-up at exit.
    if (OSSL_PROVIDER_available(nullptr, "default") != 1) {
      TAVRIC_WARN("tavric_app", "the TLS library's default provider could not be loaded");
      return;
    }
    installed = true;
  });
  return installed;
}

tavric_host::consent::HandlerSlot& consent_slot() {
  static tavric_host::consent::HandlerSlot slot;
  return slot;
}

void install_consent_handler(tavric_host::consent::HandlerSlot& slot,
                             tavric_host::consent_prompt::ShellDialog shell_dialog) {
  namespace consent = tavric_host::consent;
  if (slot.has_handler()) return;
  slot.set_consent_handler([shell_dialog = std::move(shell_dialog)](const consent::ConsentReq& req) {
    return tavric_host::consent_prompt::ask_owner(shell_dialog, req.email, req.provider, req.address, req.location,
                                                  req.mode, req.offer_link);
  });
}

}  // namespace tavric_app

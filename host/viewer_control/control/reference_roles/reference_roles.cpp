/*
 * Passes a session's claim and visibility to the registry as posted intents and keeps the shared
 * count of visible viewers in step with the session's own hidden flag. The flag flips under its
 * mutex, so a repeated value moves the count only once.
 */
#include "host/viewer_control/control/reference_roles/reference_roles.h"

#include <mutex>

#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::control::authority {

namespace {
constexpr std::string_view kTarget = "tavric_host::control::authority";
}  // namespace

void ReferenceRoles::claim() {
  if (!registered()) return;
  if (!parts_.may_claim_controller()) return;
  parts_.registry->claim(*parts_.registry_session, media_core::frame::wallclock_us());
}

void ReferenceRoles::visibility(bool on) {
  if (registered()) parts_.registry->set_visible(*parts_.registry_session, on);
  {
    // Held only for the flag: raise, lower and the became_visible callback come after this block,
    // so the callback does not run under this mutex.
    std::lock_guard held(parts_.visibility->mutex);
    // Only a real change: a counted page shown again, or an uncounted one
    // hidden again, changes nothing.
    if (on != parts_.visibility->hidden) return;
    parts_.visibility->hidden = !on;
  }
  if (on) {
    parts_.visible_viewers->raise();
    parts_.seen_visible->store(true);
    parts_.became_visible();
  } else {
    parts_.visible_viewers->lower();
  }
  TAVRIC_INFO(kTarget, "control: viewer visibility", {"visible", on}, {"viewers", parts_.visible_viewers->count()});
}

}  // namespace tavric_host::control::authority

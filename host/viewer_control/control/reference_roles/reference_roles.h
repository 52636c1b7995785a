// A reference-mode session's "claim" and "vis", as its control authority
// handles them: a claim is an intent to the session registry (which decides,
// later, in its own task); visibility is an intent too, and the session's
// place in the host's count of visible viewers. Neither answers the viewer:
// its new role reaches it through the role watch.
//
//   ReferenceRoles roles({.registry = registry, .registry_session = reg.id(), .visible_viewers = viewers});
//   roles.claim();                  // "Take control"
//   roles.visibility(false);        // the page was hidden
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/viewer_control/control_authority/authority.h"
#include "host/viewer_control/control_authority/session_guards.h"
#include "host/viewer_control/session_registry/session_registry.h"

namespace tavric_host::control::authority {

struct ReferenceRoleParts {
  // None: the session did not register (single-controller mode is off).
  std::shared_ptr<session_registry::SessionRegistry> registry;
  std::optional<std::uint64_t> registry_session;
  // A remote viewer's right to take control; a session on this machine's
  // network (no remote binding) may always claim.
  std::function<bool()> may_claim_controller = [] { return true; };
  // Whether the session is counted: a session starts counted as visible.
  std::shared_ptr<VisibilityRecord> visibility = std::make_shared<VisibilityRecord>();
  std::shared_ptr<VisibleViewers> visible_viewers = std::make_shared<VisibleViewers>();
  SharedFlag seen_visible = std::make_shared<std::atomic<bool>>(false);
  // Called when the page becomes visible (stale cut evidence is dropped).
  std::function<void()> became_visible = [] {};
};

class ReferenceRoles {
 public:
  explicit ReferenceRoles(ReferenceRoleParts parts) : parts_(std::move(parts)) {}

  // Posts the claim, stamped now; the registry decides.
  void claim();
  // Posts the visibility (a registered session, every time), then counts or
  // uncounts the session when its state really changed.
  void visibility(bool on);

 private:
  bool registered() const { return parts_.registry && parts_.registry_session; }

  ReferenceRoleParts parts_;
};

}  // namespace tavric_host::control::authority

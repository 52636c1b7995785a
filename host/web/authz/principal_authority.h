// What the actor bridge needs of the authorisation state: the registry of
// admitted principals and the renewal of a session's lease against its
// grant. The authorisation state implements it; the bridge's adapter and
// the admitted session hold it without knowing the state's other duties.
//
//   authority->registry().claim_for_bridge(handle);
//   auto outcome = co_await authority->renew(handle);
#pragma once

#include "platform/runtime/task.h"

#include "host/web/authz/principal_registry.h"
#include "host/web/authz/session_handle.h"

namespace tavric_host::authz {

class PrincipalAuthority {
 public:
  virtual ~PrincipalAuthority() = default;
  virtual PrincipalRegistry& registry() const noexcept = 0;
  virtual platform::runtime::Task<RenewOutcome> renew(SessionHandle handle) = 0;
};

}  // namespace tavric_host::authz

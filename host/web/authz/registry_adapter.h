// The production authorisation adapter of the actor bridge: custody of a
// remote viewer's principal in the principal registry while the actor
// decides, its start (or abandonment) once the actor answers, and the
// monitor that renews the session's lease against its grant and ends the
// session when the grant or the lease fails.
//
//   auto adapter = std::make_shared<RegistryAuthzAdapter>(state, /*catalog_withheld=*/false);
//   auto custody = adapter->take_custody({handle.connection_id, handle.generation});
//   // the actor's admission carries std::any_cast<BridgePresentation>(custody->presentation)
//   auto bridged = adapter->release_bridge(std::move(*custody), std::move(provisional));
//
// A registry key is the session handle: `high` its connection id, `low` its
// generation. Whoever holds an armed custody answers for the principal:
// dropped while armed, it removes the principal's entry (only that
// generation's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/web/authz/actor_bridge.h"
#include "host/web/authz/principal_authority.h"

namespace tavric_host::authz {

// What the actor's admission is presented with for a bridged principal.
struct BridgePresentation {
  std::string principal_key;  // "<provider>:<subject>"
  std::string grant_id;       // 32 hex characters
  SessionHandle handle;
  tavric_host_control::model::session::PermissionSet permissions;
};

// A renewal's outcome as the monitor sees it: AuthzMonitor::kRenewed to go
// on, otherwise the session's end reason (an AuthorizationEndReason value).
std::uint8_t renewal_verdict(RenewOutcome::Kind outcome) noexcept;

class RegistryAuthzAdapter final : public AuthzAdapter {
 public:
  // `catalog_withheld`: no bridged session may enumerate the catalog.
  RegistryAuthzAdapter(std::shared_ptr<PrincipalAuthority> state, bool catalog_withheld)
      : state_(std::move(state)), catalog_withheld_(catalog_withheld) {}

  std::expected<Custody, BridgeRefusal> take_custody(RegistryKey key) override;
  bool release_custody(Custody custody) override;
  std::expected<BridgedSession, AbandonedBridge> release_bridge(
      Custody custody, tavric_host_control::handles::ProvisionalAdmission provisional) override;

 private:
  std::shared_ptr<PrincipalAuthority> state_;
  bool catalog_withheld_ = false;
};

}  // namespace tavric_host::authz

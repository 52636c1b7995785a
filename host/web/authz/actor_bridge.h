// The authorisation side of admitting a signed-in viewer to the host-control
// actor: custody of the live principal while the actor decides, the release
// of that custody into a started session (or its abandonment), and the
// monitor that ends the session when its authorisation lapses.
//
//   auto custody = adapter.take_custody(key);            // NotLive / AlreadyBridged
//   auto provisional = co_await admissions.admit_with_presentation(...);
//   if (!provisional) adapter.release_custody(std::move(*custody));   // the entry is removed
//   auto bridged = adapter.release_bridge(std::move(*custody), std::move(*provisional));
//   // bridged: the session's routes and its AuthzMonitor, or AbandonedBridge
//
// Only these calls are defined here; the principal registry, grants and
// renewals behind them belong to the implementation.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"

#include "host-control/handles/admission.h"
#include "host-control/handles/lifecycle.h"
#include "host-control/handles/session_handle.h"
#include "host-control/values/model/session/session.h"

namespace tavric_host::authz {

class PrincipalAuthority;

// The key under which the principal registry holds a signed-in viewer.
struct RegistryKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const RegistryKey&, const RegistryKey&) = default;
};

enum class BridgeRefusal : std::uint8_t { NotLive, AlreadyBridged, NotDelivered, RefusedAtRuntime };
std::string_view name_of(BridgeRefusal refusal) noexcept;

// The actor admitted the session but the principal was gone by the release.
struct AbandonedBridge {
  bool lease_released = false;  // the principal's registry entry was removed
  friend bool operator==(const AbandonedBridge&, const AbandonedBridge&) = default;
  // "AbandonedBridge { lease_released: true }"
  std::string debug() const;
};

// A live principal claimed for one admission.
struct Custody {
  RegistryKey key;
  std::any presentation;
  tavric_host_control::model::session::PermissionSet permissions;
  std::shared_ptr<PrincipalAuthority> state;
  // The adapter's hold on the principal's registry entry, when it keeps one:
  // a custody dropped without being released or bridged gives the entry up.
  std::shared_ptr<void> lease;
};

// Watches one admitted session's authorisation.
class AuthzMonitor {
 public:
  // Returned by `start_renewal` when the authorisation was renewed.
  static constexpr std::uint8_t kRenewed = 255;

  virtual ~AuthzMonitor() = default;
  // Time left until the grant or lease expires; none once the session is no longer live.
  virtual std::optional<std::chrono::nanoseconds> time_until_expiry() = 0;
  // Resolves to kRenewed, or to the end reason.
  virtual platform::runtime::Task<std::uint8_t> start_renewal() = 0;
  // Resolves, with the end reason, when the session's authorisation was
  // ended here at once (the owner revoked its grant); never otherwise.
  // Taken once per monitor loop; a later call waits for the same end.
  virtual platform::runtime::Task<std::uint8_t> ended_now();
  // Ends the session for `reason`: logs "authorization monitor terminal",
  // revokes the actor session's authorisation and removes the principal
  // while still held. Returns the revocation's delivery (0 first cause,
  // 1 held behind an earlier one, 2 not delivered), never kRenewed.
  virtual std::uint8_t terminal(std::uint8_t reason) = 0;
  // The session stopped on its own: the principal's entry is removed while still held.
  virtual void release() = 0;
};

// A principal started for its session, with the session's routes.
struct BridgedSession {
  tavric_host_control::handles::SessionRevocationHandle revocation;
  tavric_host_control::handles::WireReplyRoute reply;
  tavric_host_control::handles::ActivationRoute activation;
  std::unique_ptr<AuthzMonitor> monitor;
};

class AuthzAdapter {
 public:
  virtual ~AuthzAdapter() = default;
  virtual std::expected<Custody, BridgeRefusal> take_custody(RegistryKey key) = 0;
  // The actor did not admit: gives the custody up, removing the principal's
  // entry while the custody still holds it. True when an entry was removed.
  virtual bool release_custody(Custody custody) = 0;
  // The actor admitted: starts the principal for this session and releases
  // the provisional admission; when the principal is no longer live, removes
  // its entry (if held), abandons the admission and says so.
  virtual std::expected<BridgedSession, AbandonedBridge> release_bridge(
      Custody custody, tavric_host_control::handles::ProvisionalAdmission provisional) = 0;
};

}  // namespace tavric_host::authz

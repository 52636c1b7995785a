// The principals of the remote sessions admitted right now, each under a
// 30-second lease that its monitor renews against the grant store, and the
// remote-access lifecycle (running or stopping, with an admission epoch that
// fences off claims made before a stop).
//
//   PrincipalRegistry registry(system_clocks());
//   auto handle = registry.admit(principal);              // one live session at a time
//   auto left = registry.time_until_expiry(*handle);      // the sooner of lease and grant expiry
//   auto claimed = registry.claim_for_bridge(*handle);    // once per principal
//   auto outcome = co_await registry.renew(store, *handle);
//
// A handle is live while its entry is there under the same generation, its
// lease has not run out and its grant has not expired; every query makes that
// test under the one mutex, so a lapsed entry not yet swept counts as gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/task.h"

#include "host/web/authz/actor_bridge.h"
#include "host/web/authz/grant.h"
#include "host/web/authz/grant_store.h"
#include "host/web/authz/session_handle.h"

namespace tavric_host::authz {

// What the registry keeps of an admitted principal.
struct SessionPrincipal {
  std::uint64_t session_id = 0;  // the connection id it was admitted under
  std::string provider;
  std::string subject;
  std::string grant_id;      // 32 hex characters
  std::string grant_digest;  // hex of the grant's security digest when admitted
  std::uint64_t grant_expiry_unix = 0;
  AccessMode issued_mode = AccessMode::View;
  bool audio_receive_allowed = false;
  std::uint64_t epoch = 1;              // the admission epoch its claim was made in
  std::uint64_t lease_deadline_ms = 0;  // kept by the registry (monotonic ms)
  // Of the claimed capability and its grant: who connected through which edge sign-in.
  std::string edge;  // the identity the capability was minted for (this host's node)
  std::string edge_session_id;
  std::optional<std::string> pop_key_thumbprint;
  std::string issuer;
  std::uint64_t claimed_at_unix = 0;
  AccessMode requested_mode = AccessMode::View;
  friend bool operator==(const SessionPrincipal&, const SessionPrincipal&) = default;
};

enum class AdmitError : std::uint8_t {
  AtCapacity,
  DuplicateConnection,
  Expired,
  Stopping,
  StaleEpoch,
  GenerationExhausted
};
std::string_view name_of(AdmitError error) noexcept;

struct EpochExhausted {};

struct RenewOutcome {
  enum class Kind : std::uint8_t {
    Renewed,
    GrantRevoked,
    GrantExpired,
    GrantChanged,
    LeaseExpired,
    NotLive,
    StoreUnavailable
  };
  Kind kind = Kind::NotLive;
  std::uint64_t lease_deadline_ms = 0;  // Renewed: the new deadline
  friend bool operator==(const RenewOutcome&, const RenewOutcome&) = default;
};

// The registry's two clocks: monotonic milliseconds (never going backwards)
// and wall-clock milliseconds since 1970.
struct RegistryClocks {
  std::function<std::uint64_t()> mono_ms;
  std::function<std::uint64_t()> wall_ms;
};
RegistryClocks system_clocks();

class PrincipalRegistry {
 public:
  static constexpr std::uint64_t kLeaseMs = 30'000;
  static constexpr std::size_t kMaxSessions = 1;

  explicit PrincipalRegistry(RegistryClocks clocks = system_clocks());

  std::expected<SessionHandle, AdmitError> admit(SessionPrincipal principal);
  // What `admit` would refuse now for a claim of `epoch` under the connection
  // id, before the grant's expiry is known: checked before a capability is
  // claimed, so a full registry does not use the capability up.
  std::optional<AdmitError> admission_refusal(std::uint64_t connection_id, std::uint64_t epoch);
  // Removes the entry only when the handle's generation still holds it.
  std::optional<SessionPrincipal> remove(const SessionHandle& handle);
  // Runs `action` when `revoke_where` ends this session (outside the
  // registry's mutex, before `revoke_where` returns); replaces an earlier
  // one. False, and nothing kept, when the handle is not live.
  bool on_revoked(const SessionHandle& handle, std::function<void()> action);
  // Ends at once every session whose principal `which` names (the owner
  // revoked its grant): removes its entry, then runs its revoked action;
  // how many were removed.
  std::size_t revoke_where(const std::function<bool(const SessionPrincipal&)>& which);
  // The principal under the connection id, whatever its generation or liveness.
  std::optional<SessionPrincipal> get(std::uint64_t connection_id) const;
  std::optional<SessionPrincipal> principal_of(const SessionHandle& handle) const;
  // What a live session may do; false once it is no longer live.
  std::optional<std::string> grant_id_for(const SessionHandle& handle) const;
  bool may_receive_audio(const SessionHandle& handle) const;
  bool may_claim_controller(const SessionHandle& handle) const;
  // A Control session, and either the action needs no controller or the session holds control.
  bool may_control(const SessionHandle& handle, bool requires_controller, bool is_controller) const;
  std::optional<std::chrono::milliseconds> time_until_expiry(const SessionHandle& handle) const;
  // Hands a live principal to one actor admission; a second claim is refused.
  std::expected<SessionPrincipal, BridgeRefusal> claim_for_bridge(const SessionHandle& handle);

  // Runs `action` under the registry's mutex while the registry runs and the
  // handle is live, so no stop or removal comes between the check and the
  // action. Keep the action short; it must not call back into the registry.
  template <typename F>
  auto start_if_live(const SessionHandle& handle, F&& action) -> std::optional<decltype(action())> {
    std::lock_guard lock(mutex_);
    if (stopping_ || !live_locked(handle)) return std::nullopt;
    return std::forward<F>(action)();
  }

  platform::runtime::Task<RenewOutcome> renew(GrantStore& store, SessionHandle handle);

  bool is_stopping() const;
  std::optional<std::uint64_t> claim_epoch_if_running() const;
  // Turns stopping, moves the epoch on and drops every principal; how many.
  std::size_t stop();
  std::expected<void, EpochExhausted> start();

 private:
  struct LiveSession {
    SessionPrincipal principal;
    std::uint64_t generation = 0;
    bool bridged = false;
    std::function<void()> on_revoked;
  };

  const LiveSession* live_locked(const SessionHandle& handle) const;
  // Admission's checks up to capacity, with the sweep of lapsed entries.
  std::optional<AdmitError> refusal_locked(std::uint64_t connection_id, std::uint64_t epoch, std::uint64_t mono,
                                           std::uint64_t wall_s, std::optional<std::uint64_t> grant_expiry);
  LiveSession* live_locked(const SessionHandle& handle);

  RegistryClocks clocks_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, LiveSession> sessions_;
  std::uint64_t epoch_ = 1;
  bool stopping_ = false;
  std::uint64_t last_generation_ = 0;
};

}  // namespace tavric_host::authz

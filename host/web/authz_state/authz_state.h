// The host's one authority over remote viewers: sign-in transactions, the
// owner's consent and the grants it writes, connect capabilities, the
// quarantine reservations of connecting viewers, the principals admitted
// from them, and the stop and start of remote access.
//
//   auto state = AuthzState::create({.store = grants, .verifier = oidc, .node_id = node, .consent = owner});
//   auto begun = co_await state->begin_identity(edge_session, thumbprint, AccessMode::Control);
//   co_await state->establish_identity(begun->txn_id, "velid", id_token);
//   auto cap = co_await state->authorize_and_mint(begun->txn_id, request, true, false, attempt);
//   auto reservation = co_await state->reserve_quarantine(cap->capability_id, EdgeId{"__direct-wt__"});
//   auto handle = co_await state->claim_and_admit(*reservation, pop_claim);
//   auto outcome = co_await state->renew(*handle);          // every 10 s, by the session's monitor
//
// Locks: operations on the tables hold the lifecycle lock for reading (across
// store calls, never across the owner's prompt); `stop` and
// `revoke_owner_access` hold it for writing. `stop` cancels the run token
// before it waits, so work in flight sees the stop and finishes quickly.
// A capability claimed by `claim_and_admit` stays claimed if a later step
// refuses; capacity is checked before the claim, so a full registry leaves
// the capability claimable for the rest of its minute.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/rwlock.h"
#include "platform/runtime/task.h"

#include "host/platform/consent/prompt_gate.h"
#include "host/web/authz/authz_cell.h"
#include "host/web/authz/capability_table.h"
#include "host/web/authz/grant_store.h"
#include "host/web/authz/id_gen.h"
#include "host/web/authz/identity_table.h"
#include "host/web/authz/principal_authority.h"
#include "host/web/authz/principal_registry.h"
#include "host/web/authz_connect/connect.h"
#include "host/web/authz_consent/owner_consent.h"
#include "host/web/authz_oidc/verifier.h"
#include "host/web/authz_state/authz_error.h"
#include "host/web/authz_state/device_links.h"
#include "tavric-saas-rpc/connect_messages.h"

namespace tavric_host::authz_state {

// The device-access mode's check: issuer, subject, whether control is at
// stake; none to proceed, or the refusal passed on unchanged.
using DeviceAccessCheck = std::function<std::optional<AuthzError>(std::string_view, std::string_view, bool)>;

struct StopReport {
  std::size_t sessions = 0;
  std::size_t capabilities = 0;
  std::size_t transactions = 0;
  friend bool operator==(const StopReport&, const StopReport&) = default;
};

enum class LogoutRevoke : std::uint8_t { Revoked, NoGrant, StoreError };

struct BegunTransaction {
  std::string txn_id;
  std::string nonce;
  std::uint64_t expires_at_unix = 0;
};

struct AuthzStateOptions {
  std::shared_ptr<authz::GrantStore> store;
  std::shared_ptr<authz_oidc::OidcVerifier> verifier;
  std::string node_id;
  std::shared_ptr<authz_consent::ConsentProvider> consent;
  // Every current time in seconds used here.
  std::shared_ptr<authz_oidc::WallClock> wall = std::make_shared<authz_oidc::SystemWall>();
  // The registry's leases and grant expiries.
  authz::RegistryClocks clocks = authz::system_clocks();
  // Ids, nonces, challenges, connection ids and grant ids.
  std::shared_ptr<authz::IdGen> rng = std::make_shared<authz::OsRng>();
  // The saved device link; none: no link is kept, so none is offered.
  std::shared_ptr<DeviceLinks> links;
  // The owner's passkey window in minutes (5 when not given).
  std::function<std::uint64_t()> passkey_minutes;
  // Withdraws the owner's stored approval of an account (the always-allow list).
  std::function<std::expected<void, std::string>(std::string_view, std::string_view)> acl_revoke;
};

class AuthzState;

// One quarantine slot held by a connecting viewer. Dropped before admission,
// it gives the capability back for another reservation.
class QuarantineReservation {
 public:
  QuarantineReservation(QuarantineReservation&& other) noexcept;
  QuarantineReservation& operator=(QuarantineReservation&&) = delete;
  QuarantineReservation(const QuarantineReservation&) = delete;
  ~QuarantineReservation();

  const std::string& capability_id() const noexcept { return capability_id_; }
  std::uint64_t connection_id() const noexcept { return connection_id_; }
  bool admitted() const noexcept { return admitted_; }
  // The remote-access run in force when the slot was reserved; cancelled
  // when remote access stops.
  const consent::RunToken& run_token() const noexcept { return run_; }

 private:
  friend class AuthzState;
  QuarantineReservation(std::string capability_id, std::shared_ptr<AuthzState> authz, consent::RunToken run,
                        authz::ReservationId reservation, std::uint64_t connection_id)
      : capability_id_(std::move(capability_id)),
        authz_(std::move(authz)),
        run_(std::move(run)),
        reservation_(reservation),
        connection_id_(connection_id) {}

  std::string capability_id_;
  std::shared_ptr<AuthzState> authz_;
  consent::RunToken run_;
  authz::ReservationId reservation_ = 0;
  std::uint64_t connection_id_ = 0;
  bool admitted_ = false;
};

class AuthzState final : public authz::PrincipalAuthority, public std::enable_shared_from_this<AuthzState> {
  struct Private {};

 public:
  template <typename T>
  using Result = platform::runtime::Task<std::expected<T, AuthzError>>;
  static constexpr std::uint64_t kIdentityTtlSecs = 300;
  static constexpr std::uint64_t kCapabilityTtlSecs = 60;
  // A new grant lives as long as the edge's sign-in, and an hour at most.
  static constexpr std::uint64_t kGrantMaxSecs = 3'600;

  static std::shared_ptr<AuthzState> create(AuthzStateOptions options);
  AuthzState(Private, AuthzStateOptions options);

  // Device-access mode: the owner is never prompted; replaces an earlier check.
  std::shared_ptr<AuthzState> with_device_access(DeviceAccessCheck check);

  bool is_stopping() const { return registry_->is_stopping(); }
  // Device-access mode is on: remote viewers stay on the console and never
  // enumerate the catalog.
  bool device_access_host() const noexcept { return static_cast<bool>(device_access_); }
  consent::RunToken current_token() const;
  std::optional<std::pair<std::string, consent::RunToken>> discovery_context() const;
  std::expected<std::uint64_t, AuthzError> mint_connection_id();

  Result<BegunTransaction> begin_identity(std::string edge_session_id, std::string pop_key_thumbprint,
                                          authz::AccessMode requested_mode);
  Result<void> establish_identity(std::string txn_id, std::string provider, std::string id_token);
  Result<authz::PendingCapability> authorize_and_mint(std::string txn_id, tavric_saas_rpc::AuthorizeAndMintReq request,
                                                      bool control_requested, bool link_offered,
                                                      std::uint64_t attempt_id);
  Result<authz::PendingCapability> mint_connect(authz::GrantId grant_id, tavric_saas_rpc::MintConnectReq request,
                                                bool control_requested, std::uint64_t attempt_id);
  Result<QuarantineReservation> reserve_quarantine(std::string capability_id, authz::EdgeId edge);
  Result<authz::SessionHandle> claim_and_admit(QuarantineReservation& reservation,
                                               std::optional<authz_connect::PopClaim> claim);
  // Whether `claim` proves the key the reserved capability is bound to: the
  // capability is still there and the signature verifies over its
  // transcript. Nothing is claimed or admitted and the reservation is left
  // as it was; `claim_and_admit` checks all of it again.
  // A proof that does not verify, here or in `claim_and_admit`, counts
  // against the capability: it stays usable until its fifth failed proof,
  // which spends it (logged once, as a warning).
  std::expected<void, AuthzError> verify_proof(const QuarantineReservation& reservation,
                                               const authz_connect::PopClaim& claim);

  platform::runtime::Task<authz::RenewOutcome> renew(authz::SessionHandle handle) override;
  bool remove(const authz::SessionHandle& handle) { return registry_->remove(handle).has_value(); }
  platform::runtime::Task<LogoutRevoke> revoke_session_grant(authz::SessionHandle handle);
  // Both end the account's live sessions before anything is awaited (their
  // ingress closes, their monitors end them), then revoke its grants.
  platform::runtime::Task<std::expected<std::size_t, std::string>> revoke_owner_access(std::string provider,
                                                                                       std::string subject);
  platform::runtime::Task<std::expected<std::size_t, std::string>> revoke_identity_grants(std::string provider,
                                                                                          std::string subject);
  // Starts a sweep of expired "velid" grants unless one runs or one started within the hour.
  static void schedule_expired_velid_grant_sweep(const std::shared_ptr<AuthzState>& state);
  platform::runtime::Task<std::expected<void, std::string>> sweep_expired_velid_grants();

  platform::runtime::Task<std::expected<void, authz::EpochExhausted>> start();
  platform::runtime::Task<StopReport> stop();

  authz::PrincipalRegistry& registry() const noexcept override { return *registry_; }
  const std::string& node_id() const noexcept { return node_id_; }
  std::uint64_t revision() const noexcept { return revision_.load(); }
  // The ID-token verifier and the wall clock (Unix seconds) the state
  // checks identities with; source discovery checks a viewer's token with them.
  const std::shared_ptr<authz_oidc::OidcVerifier>& verifier() const noexcept { return verifier_; }
  std::uint64_t unix_now() const { return wall_->now_unix(); }

 private:
  friend class QuarantineReservation;
  struct Phase1;
  std::optional<AuthzError> device_access(std::string_view issuer, std::string_view subject, bool control) const;
  authz_connect::PasskeyCheck passkey_check() const;
  bool link_saved() const;
  std::expected<Phase1, AuthzError> authorize_phase1(const std::string& txn_id,
                                                     const tavric_saas_rpc::AuthorizeAndMintReq& request,
                                                     bool control_requested);
  std::optional<AuthzError> authorize_recheck(std::uint64_t epoch, std::uint64_t revision, const std::string& provider,
                                              const authz::VerifiedIdentity& identity, bool control_requested) const;
  void after_commit(const authz_connect::ConsentContext& context, const authz_consent::ConsentDecision& decision,
                    const std::optional<authz::VerifiedIdentity>& link_identity, bool skipped_owner, std::uint64_t now);
  void drop_reservation(const QuarantineReservation& reservation);
  // Ends the live sessions of the account at once (the owner revoked it).
  void end_sessions_of(const std::string& provider, const std::string& subject);
  // Counts a proof that did not verify against the reserved capability.
  void proof_failed(const QuarantineReservation& reservation);
  void forget_connection(std::uint64_t connection_id);

  std::string node_id_;
  std::shared_ptr<authz::PrincipalRegistry> registry_;
  std::shared_ptr<authz::IdGen> rng_;
  authz::CapabilityTable capabilities_;
  authz::IdentityTable identities_;
  std::shared_ptr<authz::GrantStore> store_;
  std::shared_ptr<authz_oidc::OidcVerifier> verifier_;
  std::shared_ptr<authz_consent::ConsentProvider> consent_;
  std::shared_ptr<authz_oidc::WallClock> wall_;
  std::shared_ptr<DeviceLinks> links_;
  std::function<std::expected<void, std::string>(std::string_view, std::string_view)> acl_revoke_;
  platform::runtime::Mutex<std::optional<platform::runtime::Instant>> sweep_gate_;
  DeviceAccessCheck device_access_;
  platform::runtime::RwLock<std::monostate> lifecycle_;
  std::atomic<std::uint64_t> revision_{0};
  platform::runtime::Mutex<std::monostate> lifecycle_mutex_;
  mutable std::mutex run_mutex_;
  consent::RunToken run_;
  std::mutex reserved_mutex_;
  std::set<std::uint64_t> reserved_connections_;
};

// The write-once slot of the installed state, for the paths that are not
// handed one (reference-mode serving, the owner's settings); the composition
// makes one and passes it down. `set` is false when one was installed already.
using InstalledAuthz = authz::FirstSetCell<AuthzState>;

}  // namespace tavric_host::authz_state

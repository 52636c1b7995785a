/*
 * Carries a remote viewer from sign-in to an admitted session, and takes that access away again. A
 * transaction is begun and then verified against an ID token; later a capability is reserved,
 * claimed and turned into a registry principal. The steps that add to the tables check for a stop
 * once they hold the lifecycle lock for reading, so the clearing done by a stop, which needs that
 * lock for writing, comes after them. Each run of remote access has its own token, which
 * reservations and sweeps copy so that they can tell when their run has ended.
 */
#include "host/web/authz_state/authz_state.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/select.h"

#include "host/web/acl/acl.h"

namespace tavric_host::authz_state {

namespace {

namespace rt = platform::runtime;
using authz::AccessMode;
using authz_connect::ConnectError;
using Kind = AuthzError::Kind;

constexpr const char* kTarget = "tavric_host::authz_state";
// The bound on tries for a free connection id. Running out is reported as Csprng, the same as a
// failed fill.
constexpr int kConnectionIdDraws = 32;
constexpr auto kSweepEvery = std::chrono::seconds(3'600);

std::unexpected<AuthzError> refuse(Kind kind) { return std::unexpected(AuthzError{kind}); }
std::unexpected<AuthzError> refuse(AuthzError error) { return std::unexpected(std::move(error)); }

// Turns a negative time into none instead of letting it wrap: -1 would become
// 18446744073709551615, a passkey check far in the future.
std::optional<std::uint64_t> unsigned_time(std::optional<std::int64_t> at) {
  if (!at || *at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*at);
}

}  // namespace

// ---- reservations ----------------------------------------------------------

QuarantineReservation::QuarantineReservation(QuarantineReservation&& other) noexcept
    : capability_id_(std::move(other.capability_id_)),
      authz_(std::move(other.authz_)),
      run_(std::move(other.run_)),
      reservation_(other.reservation_),
      connection_id_(other.connection_id_),
      admitted_(std::exchange(other.admitted_, true)) {}

// Gives the slot back unless admission finished. A moved-from reservation has lost its authz_ and
// has admitted_ set to true, so a reservation passed along through several moves is released once,
// by its last holder.
QuarantineReservation::~QuarantineReservation() {
  if (authz_ && !admitted_) authz_->drop_reservation(*this);
}

// Undoes both halves of reserve_quarantine: the hold on the capability and the connection id set
// aside for it.
void AuthzState::drop_reservation(const QuarantineReservation& reservation) {
  capabilities_.release(reservation.capability_id_, reservation.reservation_);
  forget_connection(reservation.connection_id_);
}

// The capability table keeps the count. While its answer is false the failure passes without a log
// line, so a viewer who retries does not fill the log.
void AuthzState::proof_failed(const QuarantineReservation& reservation) {
  if (!capabilities_.fail_proof(reservation.capability_id_, reservation.reservation_)) return;
  TAVRIC_WARN(kTarget,
              "connect capability spent after repeated failed proofs of possession — someone other than its viewer "
              "may hold it; the viewer signs in again for a new one",
              {"failed_proofs", std::uint64_t{authz::CapabilityTable::kMaxFailedProofs}});
}

void AuthzState::forget_connection(std::uint64_t connection_id) {
  std::lock_guard lock(reserved_mutex_);
  reserved_connections_.erase(connection_id);
}

// ---- construction and small queries ---------------------------------------

std::shared_ptr<AuthzState> AuthzState::create(AuthzStateOptions options) {
  return std::make_shared<AuthzState>(Private{}, std::move(options));
}

// Members are initialised in the order of their declaration, so rng_ must stay declared above
// capabilities_ and identities_, which are built from it. A null rng, wall or acl_revoke is
// replaced by the system one here; the store, verifier and consent provider are taken as given.
AuthzState::AuthzState(Private, AuthzStateOptions options)
    : node_id_(std::move(options.node_id)),
      registry_(std::make_shared<authz::PrincipalRegistry>(std::move(options.clocks))),
      rng_(options.rng ? std::move(options.rng) : std::make_shared<authz::OsRng>()),
      capabilities_(rng_),
      identities_(rng_, std::move(options.passkey_minutes)),
      store_(std::move(options.store)),
      verifier_(std::move(options.verifier)),
      consent_(std::move(options.consent)),
      wall_(options.wall ? std::move(options.wall) : std::make_shared<authz_oidc::SystemWall>()),
      links_(std::move(options.links)),
      acl_revoke_(options.acl_revoke ? std::move(options.acl_revoke)
                                     : [](std::string_view p, std::string_view s) { return acl::revoke(p, s); }) {}

// The check is stored without a lock, so install it before other threads use the state.
std::shared_ptr<AuthzState> AuthzState::with_device_access(DeviceAccessCheck check) {
  device_access_ = std::move(check);
  return shared_from_this();
}

// Returns a copy, taken under the lock because start replaces run_. The caller keeps the token of
// the run it began in, even after a later start.
consent::RunToken AuthzState::current_token() const {
  std::lock_guard lock(run_mutex_);
  return run_;
}

std::optional<std::pair<std::string, consent::RunToken>> AuthzState::discovery_context() const {
  if (device_access_ || registry_->is_stopping() || !verifier_->require_current_provider("velid")) return std::nullopt;
  return std::pair{node_id_, current_token()};
}

// Draws random ids until one is non-zero, not set aside and unknown to the registry. The id is set
// aside under the same lock as the check, so two callers cannot get the same one. The caller owes
// a forget_connection once the id is no longer pending.
std::expected<std::uint64_t, AuthzError> AuthzState::mint_connection_id() {
  std::lock_guard lock(reserved_mutex_);
  for (int draw = 0; draw < kConnectionIdDraws; ++draw) {
    std::array<std::uint8_t, 8> bytes{};
    if (!rng_->fill(bytes)) return refuse(Kind::Csprng);
    std::uint64_t id = 0;
    // The first byte is the lowest: bytes 1, 2 and six zeros give 1 + 2 * 256 = 513.
    for (std::size_t i = 0; i < bytes.size(); ++i) id |= std::uint64_t{bytes[i]} << (8 * i);
    if (id == 0 || reserved_connections_.contains(id) || registry_->get(id)) continue;
    reserved_connections_.insert(id);
    return id;
  }
  return refuse(Kind::Csprng);
}

// None means go ahead, which is also the answer when no check is installed.
std::optional<AuthzError> AuthzState::device_access(std::string_view issuer, std::string_view subject,
                                                    bool control) const {
  if (!device_access_) return std::nullopt;
  return device_access_(issuer, subject, control);
}

// The callable holds the verifier itself and not this object, so it stays usable if it outlives
// the state.
authz_connect::PasskeyCheck AuthzState::passkey_check() const {
  return [verifier = verifier_](std::string_view provider, std::string_view issuer, std::optional<std::uint64_t> at,
                                std::uint64_t now) {
    return verifier->passkey_requirement_met(provider, issuer, at, now);
  };
}

bool AuthzState::link_saved() const {
  if (!links_) return true;  // nothing kept here: never offer to link
  auto saved = links_->saved();
  // A lookup that fails counts as saved, so only a successful lookup that finds no link answers
  // false.
  return !saved || saved->has_value();
}

// ---- sign-in ---------------------------------------------------------------

AuthzState::Result<BegunTransaction> AuthzState::begin_identity(std::string edge_session_id,
                                                                std::string pop_key_thumbprint,
                                                                AccessMode requested_mode) {
  // From here the coroutine frame owns a reference, so the state stays alive while this is
  // suspended, whatever the caller does with its own.
  auto self = shared_from_this();
  auto read = co_await lifecycle_.read();
  // Asked only once the lock is held, since a stop may have begun during the wait. If the answer
  // is no, a stop that follows cannot clear the tables until this read lock is released, so it
  // also clears the transaction begun here.
  if (registry_->is_stopping()) co_return refuse(Kind::Stopping);
  auto begun = identities_.begin(node_id_, edge_session_id, pop_key_thumbprint, requested_mode, wall_->now_unix(),
                                 kIdentityTtlSecs);
  if (!begun) co_return refuse(AuthzError{Kind::Identity, begun.error()});
  co_return BegunTransaction{std::move(begun->txn_id), std::move(begun->nonce), begun->expires_at_unix};
}

AuthzState::Result<void> AuthzState::establish_identity(std::string txn_id, std::string provider,
                                                        std::string id_token) {
  using EK = EstablishError::Kind;
  auto self = shared_from_this();
  auto read = co_await lifecycle_.read();
  if (registry_->is_stopping()) co_return refuse(Kind::Stopping);
  // Read once, before the await, so the token, the passkey rule and the nonce are all judged at
  // the same moment however long verification takes.
  const std::uint64_t now = wall_->now_unix();
  auto claims = co_await verifier_->verify(std::move(provider), std::move(id_token), now);
  if (!claims) co_return refuse(AuthzError::establish(EstablishError(EK::Oidc, claims.error())));
  const auto passkey_at = unsigned_time(claims->passkey_verified_at_unix);
  // Comes before the nonce step, so a sign-in that lacks the passkey it needs leaves the
  // transaction untouched.
  if (!verifier_->passkey_requirement_met(claims->provider, claims->issuer, passkey_at, now)) {
    co_return refuse(AuthzError::establish(EstablishError(EK::PasskeyRequired)));
  }
  // A valid token is not enough: its nonce must match the one issued with this transaction, which
  // ties the token to a sign-in begun here.
  auto verified = identities_.verify_nonce(
      txn_id, claims->nonce, {claims->provider, claims->issuer, claims->subject, claims->email, passkey_at}, now);
  if (!verified) co_return refuse(AuthzError::establish(EstablishError(EK::Identity, verified.error())));
  co_return std::expected<void, AuthzError>{};
}

// ---- quarantine and admission ---------------------------------------------

AuthzState::Result<QuarantineReservation> AuthzState::reserve_quarantine(std::string capability_id,
                                                                         authz::EdgeId edge) {
  auto self = shared_from_this();
  auto read = co_await lifecycle_.read();
  if (!registry_->claim_epoch_if_running()) co_return refuse(Kind::Stopping);
  consent::RunToken run = current_token();
  auto connection = mint_connection_id();
  if (!connection) co_return std::unexpected(connection.error());
  auto reserved = capabilities_.reserve(capability_id, edge, wall_->now_unix());
  if (!reserved) {
    // No reservation object exists yet whose destructor would free the id, so it is given back by
    // hand.
    forget_connection(*connection);
    co_return refuse(AuthzError{Kind::Reserve, reserved.error()});
  }
  std::expected<QuarantineReservation, AuthzError> made(
      std::in_place, QuarantineReservation(std::move(capability_id), self, std::move(run), *reserved, *connection));
  co_return made;
}

AuthzState::Result<authz::SessionHandle> AuthzState::claim_and_admit(QuarantineReservation& reservation,
                                                                     std::optional<authz_connect::PopClaim> claim) {
  // The ids in a reservation mean something only to the state that made it. A moved-from
  // reservation has a null authz_ and is refused here too.
  if (reservation.authz_.get() != this) co_return refuse(Kind::WrongState);
  auto self = shared_from_this();
  auto read = co_await lifecycle_.read();
  // Catches a stop followed by a start: the registry runs again, but the token copied at
  // reservation time stays cancelled, because start installs a new one.
  if (reservation.run_.is_cancelled()) co_return refuse(Kind::Stopping);
  const auto epoch = registry_->claim_epoch_if_running();
  if (!epoch) co_return refuse(Kind::Stopping);
  const std::uint64_t now = wall_->now_unix();
  // Capacity first: a refused admission must not burn the capability.
  if (auto full = registry_->admission_refusal(reservation.connection_id_, *epoch)) {
    co_return refuse(AuthzError{Kind::Admit, *full});
  }
  auto claimed = co_await authz_connect::claim_capability(*store_, capabilities_, reservation.capability_id_,
                                                          reservation.reservation_, std::move(claim), false,
                                                          reservation.connection_id_, *epoch, now);
  if (!claimed) {
    // Other claim refusals leave the count of failed proofs as it was.
    if (claimed.error().error == ConnectError::PopVerifyFailed) proof_failed(reservation);
    co_return refuse(AuthzError::connect(std::move(claimed.error())));
  }
  const authz::GrantRecord& grant = claimed->grant;
  // The grant may date from an earlier sign-in, so its provider, passkey time and device access
  // are judged again as of now.
  if (auto current = verifier_->require_current_provider(grant.provider); !current) {
    co_return refuse(AuthzError::establish(EstablishError(EstablishError::Kind::Oidc, current.error())));
  }
  if (!verifier_->passkey_requirement_met(grant.provider, grant.issuer, grant.passkey_verified_at_unix, now)) {
    co_return refuse(AuthzError::connect(ConnectError::PasskeyRequired));
  }
  // Whether control is at stake is read from the claimed capability, not from the proof the viewer
  // sends.
  if (auto denied =
          device_access(grant.issuer, grant.subject, claimed->capability.issued_mode == AccessMode::Control)) {
    co_return refuse(std::move(*denied));
  }
  auto admitted = registry_->admit(authz_connect::principal_from_claim(*claimed));
  if (!admitted) co_return refuse(AuthzError{Kind::Admit, admitted.error()});
  // From here the destructor gives nothing back. The id leaves the reserved set only after the
  // registry has admitted the principal; in the other order a new draw could pick it while neither
  // knew of it.
  reservation.admitted_ = true;
  forget_connection(reservation.connection_id_);
  co_return *admitted;
}

// Runs without the lifecycle lock, so a stop may clear the table after the checks below; the
// snapshot can then come back empty and is refused as not found.
std::expected<void, AuthzError> AuthzState::verify_proof(const QuarantineReservation& reservation,
                                                         const authz_connect::PopClaim& claim) {
  if (reservation.authz_.get() != this) return refuse(Kind::WrongState);
  if (reservation.run_.is_cancelled() || registry_->is_stopping()) return refuse(Kind::Stopping);
  auto capability = capabilities_.snapshot(reservation.capability_id_, reservation.reservation_);
  if (!capability) return refuse(AuthzError::connect(ConnectError::CapabilityNotFoundOrExpired));
  // A capability bound to no key has nothing to prove against. This is refused without counting as
  // a failed proof.
  if (!capability->pop_key_thumbprint) return refuse(AuthzError::connect(ConnectError::PopOnNonPopCapability));
  if (auto verified =
          authz_connect::verify_pop(claim.jwk, claim.signature, *capability->pop_key_thumbprint, *capability);
      !verified) {
    proof_failed(reservation);
    return refuse(AuthzError::connect(std::move(verified.error())));
  }
  return {};
}

platform::runtime::Task<authz::RenewOutcome> AuthzState::renew(authz::SessionHandle handle) {
  auto self = shared_from_this();
  co_return co_await registry_->renew(*store_, handle);
}

// ---- revocation ------------------------------------------------------------

platform::runtime::Task<LogoutRevoke> AuthzState::revoke_session_grant(authz::SessionHandle handle) {
  // Revokes the grant only and leaves the live session in the registry. A handle without a grant
  // and an id that does not parse both give NoGrant.
  auto self = shared_from_this();
  auto grant_hex = registry_->grant_id_for(handle);
  if (!grant_hex) co_return LogoutRevoke::NoGrant;
  auto id = authz::GrantId::from_hex(*grant_hex);
  if (!id) co_return LogoutRevoke::NoGrant;
  auto revoked = co_await store_->revoke(*id);
  if (revoked) co_return LogoutRevoke::Revoked;
  TAVRIC_WARN(kTarget, "cooperative logout: grant revoke failed (session still ends on lease renewal)",
              {"error", revoked.error()});
  co_return LogoutRevoke::StoreError;
}

platform::runtime::Task<std::expected<std::size_t, std::string>> AuthzState::revoke_owner_access(std::string provider,
                                                                                                 std::string subject) {
  auto self = shared_from_this();
  // The account's sessions end as the owner revokes, before anything is
  // awaited: from here no input of theirs reaches the Mac.
  end_sessions_of(provider, subject);
  // An admission already under way may finish during this wait, after the sessions were ended
  // above. revoke_identity_grants ends them a second time, now under the write lock, and so
  // catches it.
  auto write = co_await lifecycle_.write();
  // If the approval cannot be removed, the grants are left alone and the error is returned, though
  // the sessions have already ended.
  if (auto removed = acl_revoke_(provider, subject); !removed) co_return std::unexpected(removed.error());
  auto revoked = co_await revoke_identity_grants(std::move(provider), std::move(subject));
  if (!revoked) {
    co_return std::unexpected("Approval removed, but active grants could not be revoked: " + revoked.error());
  }
  co_return *revoked;
}

platform::runtime::Task<std::expected<std::size_t, std::string>> AuthzState::revoke_identity_grants(
    std::string provider, std::string subject) {
  auto self = shared_from_this();
  // Raised before the grants are listed, so work that noted the revision earlier can tell that a
  // revocation has begun since. This method must not take lifecycle_ itself: revoke_owner_access
  // calls it with the write lock held and would wait for itself.
  revision_.fetch_add(1, std::memory_order_seq_cst);
  end_sessions_of(provider, subject);
  auto grants = co_await store_->list_grants();
  if (!grants) co_return std::unexpected(grants.error());
  std::size_t count = 0;
  bool failed = false;
  // A failure does not end the loop. With three matching grants of which the second fails, count
  // ends at 2 and the call still returns an error.
  for (const auto& grant : *grants) {
    if (grant.provider != provider || grant.subject != subject) continue;
    auto revoked = co_await store_->revoke(grant.grant_id);
    if (revoked) {
      ++count;
      continue;
    }
    TAVRIC_WARN(kTarget, "revoke_identity: grant revoke failed", {"grant", grant.grant_id.to_hex()},
                {"error", revoked.error()});
    failed = true;
  }
  // The store's own words are in the warnings above; the owner reads how far
  // the revocation got.
  if (failed) {
    co_return std::unexpected(
        fmt::format("revoked {} grant(s) for {}:{} before a store failure", count, provider, subject));
  }
  co_return count;
}

// Both parts must match, since the same subject under another provider is a different account.
void AuthzState::end_sessions_of(const std::string& provider, const std::string& subject) {
  const std::size_t ended = registry_->revoke_where([&](const authz::SessionPrincipal& principal) {
    return principal.provider == provider && principal.subject == subject;
  });
  if (ended > 0)
    TAVRIC_INFO(kTarget, "owner revocation ended the account's sessions", {"sessions", std::uint64_t{ended}});
}

// ---- sweep -----------------------------------------------------------------

void AuthzState::schedule_expired_velid_grant_sweep(const std::shared_ptr<AuthzState>& state) {
  // The gate does two jobs: its lock is held for as long as a sweep runs, and its value is the
  // earliest time for the next one. Trying the lock means the caller does not wait.
  auto gate = state->sweep_gate_.try_lock();
  if (!gate) return;  // a sweep is running
  const rt::Instant now = rt::now();
  // An empty gate, as on the first call, lets the sweep start at once. After a start at 10:00 a
  // call at 10:59 returns here and one at 11:00 goes on. The time is set before the sweep runs, so
  // a failed sweep is not retried sooner.
  if (**gate && now < ***gate) return;
  **gate = rt::checked_add(now, kSweepEvery);
  rt::CancellationToken cancel = state->current_token().cancellation();
  // The sweep takes what it needs as parameters, which live in the coroutine frame. Captures would
  // live in the lambda object, which is gone once this function returns while the sweep may still
  // be running.
  auto sweep = [](std::shared_ptr<AuthzState> state, decltype(gate) held,
                  rt::CancellationToken cancel) -> rt::Task<void> {
    // The stop is listed first, so it wins if both are ready. Index 1 is the sweep's own result; a
    // cancelled sweep is not logged as a failure.
    auto done = co_await rt::select_biased(cancel.cancelled(), state->sweep_expired_velid_grants());
    if (done.index() == 1 && !std::get<1>(done)) {
      TAVRIC_WARN(kTarget, "expired Velid grants could not be cleaned up", {"error", std::get<1>(done).error()});
    }
    (void)held;  // released when the sweep ends
  };
  (void)rt::spawn(sweep(state, std::move(gate), std::move(cancel)));
}

platform::runtime::Task<std::expected<void, std::string>> AuthzState::sweep_expired_velid_grants() {
  auto self = shared_from_this();
  auto read = co_await lifecycle_.read();
  auto grants = co_await store_->list_grants();
  if (!grants) co_return std::unexpected(grants.error());
  const std::uint64_t now = wall_->now_unix();
  for (const auto& grant : *grants) {
    // A grant that expires exactly now is already expired: at 1000, an expiry of 1000 is revoked
    // and 1001 is kept.
    if (grant.provider != "velid" || grant.absolute_expiry_unix > now) continue;
    // One failure is logged and the rest are still tried, so success from this method means the
    // grants could be listed, not that each expired one is gone.
    if (auto revoked = co_await store_->revoke(grant.grant_id); !revoked) {
      TAVRIC_WARN(kTarget, "expired Velid grant could not be revoked", {"grant_id", grant.grant_id.to_hex()},
                  {"error", revoked.error()});
    }
  }
  co_return std::expected<void, std::string>{};
}

// ---- lifecycle -------------------------------------------------------------

platform::runtime::Task<std::expected<void, authz::EpochExhausted>> AuthzState::start() {
  auto self = shared_from_this();
  // Keeps start and stop apart, so a start cannot slip in between a stop's cancel and its clearing
  // of the tables.
  auto serial = co_await lifecycle_mutex_.lock();
  {
    std::lock_guard lock(run_mutex_);
    // Replaced before the registry starts, so work that the registry lets in does not pick up the
    // cancelled token of the last run.
    run_ = consent::RunToken();
  }
  co_return registry_->start();
}

platform::runtime::Task<StopReport> AuthzState::stop() {
  auto self = shared_from_this();
  auto serial = co_await lifecycle_mutex_.lock();
  StopReport report;
  // The order matters: the registry first turns new work away, the cancel then tells work in
  // flight to finish, and only after that is the write lock awaited.
  report.sessions = registry_->stop();
  {
    std::lock_guard lock(run_mutex_);
    run_.cancel();
  }
  auto write = co_await lifecycle_.write();
  // With the write lock held, no reserve or sign-in step is halfway through. Clearing earlier
  // could miss a transaction begun by a step still running.
  report.capabilities = capabilities_.clear();
  report.transactions = identities_.clear();
  co_return report;
}

}  // namespace tavric_host::authz_state

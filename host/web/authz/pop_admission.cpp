/*
 * Admits a relayed viewer in two steps. `reserve` hands out a reservation that holds one
 * quarantine slot for an offered capability, and `claim_and_admit` checks the viewer's signature
 * against the capability's binding, marks the capability id as claimed and records the connection
 * as live. The state and its reservations share one block of data behind one mutex. Signatures are
 * checked with that mutex released, so the stop flag and the epoch are tested again before
 * anything is written. `stop` moves the epoch on, which leaves earlier reservations unusable.
 */
#include "host/web/authz/pop_admission.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/crypto/base64.h"
#include "platform/crypto/ecdsa_p256.h"
#include "platform/crypto/hash.h"

namespace tavric_host::authz {

namespace internal {

// Co-owned by the state and its reservations, so a reservation that outlives the state can still
// give back its slot. `lock` guards all the other fields.
struct AuthzShared {
  mutable std::mutex lock;
  std::map<std::string, Capability, std::less<>> capabilities;
  // Ids stay here after a claim: nothing in this code takes one out, so offering the same id again
  // does not make it claimable again.
  std::set<std::string, std::less<>> claimed;
  std::set<std::uint64_t> quarantine;
  std::map<std::uint64_t, std::uint64_t> live;  // connection id -> generation
  std::uint64_t next_connection_id = 1;
  std::uint64_t next_generation = 1;
  std::uint64_t epoch = 1;
  bool stopped = false;
};

}  // namespace internal

namespace {

std::string_view connect_name(ConnectError e) {
  switch (e) {
    case ConnectError::PopRequired: return "PopRequired";
    case ConnectError::PopNotExpected: return "PopNotExpected";
    case ConnectError::PopKeyMismatch: return "PopKeyMismatch";
    case ConnectError::PopKeyInvalid: return "PopKeyInvalid";
    case ConnectError::PopVerifyFailed: return "PopVerifyFailed";
    case ConnectError::AlreadyClaimed: return "AlreadyClaimed";
  }
  return "Unknown";
}

std::unexpected<AuthzError> connect_error(ConnectError e) {
  return std::unexpected(AuthzError{AuthzError::Kind::Connect, e});
}

// The whole check of a claim against its binding, outside the lock: it
// touches only the claim and a copy of the binding.
std::expected<void, AuthzError> verify_claim(const PopBinding& binding, const PopClaim& claim) {
  // The thumbprint comes first because the viewer sends its own key: a good signature proves
  // something only if the key is the one the capability was bound to.
  if (ec_jwk_thumbprint(claim.x, claim.y) != binding.thumbprint) return connect_error(ConnectError::PopKeyMismatch);
  auto key = platform::crypto::EcdsaP256PublicKey::from_jwk(claim.x, claim.y);
  if (!key) return connect_error(ConnectError::PopKeyInvalid);
  // A raw P-256 signature is r and s of 32 bytes each, so a DER-encoded one of another length is
  // refused here.
  if (claim.signature.size() != 64) return connect_error(ConnectError::PopVerifyFailed);
  if (!key->verify(binding.transcript, claim.signature)) return connect_error(ConnectError::PopVerifyFailed);
  return {};
}

}  // namespace

std::string SessionHandle::debug() const {
  return "SessionHandle { connection_id: " + std::to_string(connection_id) +
         ", generation: " + std::to_string(generation) + " }";
}

std::string AuthzError::debug() const {
  switch (kind) {
    case Kind::StaleReservation: return "StaleReservation";
    case Kind::UnknownCapability: return "UnknownCapability";
    case Kind::Stopped: return "Stopped";
    case Kind::Connect: return "Connect(" + std::string(connect_name(connect)) + ")";
  }
  return "Unknown";
}

std::string ec_jwk_thumbprint(std::string_view x, std::string_view y) {
  // Members in lexicographic order, no whitespace (RFC 7638 section 3.2).
  std::string canonical = R"({"crv":"P-256","kty":"EC","x":")";
  // The coordinates go in as received, without decoding, so another spelling of the same
  // coordinate gives another thumbprint.
  canonical.append(x).append(R"(","y":")").append(y).append("\"}");
  auto digest = platform::crypto::sha256({reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()});
  if (!digest) return {};
  return platform::crypto::base64url_encode(*digest);
}

// The moved-from reservation is left with a null `shared_`, so its destructor returns early and
// the slot is freed once, by the new holder.
QuarantineReservation::QuarantineReservation(QuarantineReservation&& other) noexcept
    : shared_(std::move(other.shared_)),
      capability_id_(std::move(other.capability_id_)),
      connection_id_(other.connection_id_),
      epoch_(other.epoch_),
      consumed_(other.consumed_) {}

QuarantineReservation::~QuarantineReservation() {
  if (!shared_ || consumed_) return;
  std::lock_guard guard(shared_->lock);
  shared_->quarantine.erase(connection_id_);
}

std::shared_ptr<AuthzState> AuthzState::create(AuthzOptions options) {
  return std::make_shared<AuthzState>(std::make_shared<internal::AuthzShared>(), std::move(options));
}

platform::runtime::Task<RenewOutcome> AuthzState::renew(SessionHandle handle) {
  if (!grants_) {
    // No store to ask: the lease is not extended, as when the store is down.
    auto left = registry_->time_until_expiry(handle);
    co_return RenewOutcome{left ? RenewOutcome::Kind::StoreUnavailable : RenewOutcome::Kind::NotLive};
  }
  co_return co_await registry_->renew(*grants_, handle);
}

void AuthzState::offer_capability(Capability capability) {
  std::lock_guard guard(shared_->lock);
  std::string id = capability.id;
  shared_->capabilities.insert_or_assign(std::move(id), std::move(capability));
}

// Does not look at `claimed`: several reservations may name one capability, and the first
// successful claim wins while later ones get AlreadyClaimed.
std::optional<QuarantineReservation> AuthzState::reserve(std::string_view capability_id) {
  std::lock_guard guard(shared_->lock);
  if (shared_->stopped || !shared_->capabilities.contains(capability_id)) return std::nullopt;
  std::uint64_t id = shared_->next_connection_id++;
  shared_->quarantine.insert(id);
  return QuarantineReservation(shared_, std::string(capability_id), id, shared_->epoch);
}

std::expected<std::optional<PopBinding>, AuthzError> AuthzState::binding_of(
    const QuarantineReservation& reservation) const {
  std::lock_guard guard(shared_->lock);
  if (shared_->stopped) return std::unexpected(AuthzError{AuthzError::Kind::Stopped});
  // The pointer test refuses a reservation made by another state, and one that was moved from,
  // whose pointer is null.
  if (reservation.shared_ != shared_ || reservation.epoch_ != shared_->epoch || reservation.consumed_) {
    return std::unexpected(AuthzError{AuthzError::Kind::StaleReservation});
  }
  auto it = shared_->capabilities.find(reservation.capability_id_);
  if (it == shared_->capabilities.end()) return std::unexpected(AuthzError{AuthzError::Kind::UnknownCapability});
  return it->second.pop;
}

std::expected<void, AuthzError> AuthzState::verify_proof(const QuarantineReservation& reservation,
                                                         const PopClaim& claim) const {
  auto binding = binding_of(reservation);
  if (!binding) return std::unexpected(binding.error());
  if (!*binding) return connect_error(ConnectError::PopNotExpected);
  return verify_claim(**binding, claim);
}

platform::runtime::Task<std::expected<SessionHandle, AuthzError>> AuthzState::claim_and_admit(
    QuarantineReservation& reservation, std::optional<PopClaim> claim) {
  // Takes and releases the lock inside, so it has to run before the guard below. `reservation` is
  // held by reference and must outlive the task.
  auto found = binding_of(reservation);
  if (!found) co_return std::unexpected(found.error());
  const std::optional<PopBinding> binding = std::move(*found);
  if (binding && !claim) co_return connect_error(ConnectError::PopRequired);
  if (!binding && claim) co_return connect_error(ConnectError::PopNotExpected);
  if (binding) {
    if (auto verified = verify_claim(*binding, *claim); !verified) co_return std::unexpected(verified.error());
  }

  std::lock_guard guard(shared_->lock);
  // Re-checked: the state may have stopped or the capability been claimed
  // while the signature was checked.
  if (shared_->stopped) co_return std::unexpected(AuthzError{AuthzError::Kind::Stopped});
  if (reservation.epoch_ != shared_->epoch) co_return std::unexpected(AuthzError{AuthzError::Kind::StaleReservation});
  // The insert is both the test and the claim. It comes after the proof, so a failed signature
  // does not use the capability up.
  if (!shared_->claimed.insert(reservation.capability_id_).second)
    co_return connect_error(ConnectError::AlreadyClaimed);
  SessionHandle handle{reservation.connection_id_, shared_->next_generation++};
  shared_->live.insert_or_assign(handle.connection_id, handle.generation);
  // Set together with the erase below: the destructor then leaves the slot alone, and a second
  // call with this reservation is refused.
  reservation.consumed_ = true;
  shared_->quarantine.erase(reservation.connection_id_);
  co_return handle;
}

void AuthzState::stop() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopped = true;
    ++shared_->epoch;
    // The quarantine set is left as it is: a slot goes when its reservation is dropped. The
    // registry has its own mutex and is stopped after this one is released.
    shared_->live.clear();
  }
  (void)registry_->stop();
}

std::size_t AuthzState::quarantined() const {
  std::lock_guard guard(shared_->lock);
  return shared_->quarantine.size();
}

bool AuthzState::is_live(const SessionHandle& handle) const {
  std::lock_guard guard(shared_->lock);
  auto it = shared_->live.find(handle.connection_id);
  return it != shared_->live.end() && it->second == handle.generation;
}

}  // namespace tavric_host::authz

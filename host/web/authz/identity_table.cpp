/*
 * Keeps sign-in transactions in one mutex-guarded map and moves each from Pending to
 * VerifiedIdentity to Consumed. A transaction must be begun, then have its nonce verified, and
 * only then can its identity be peeked at or consumed; a call out of turn gets WrongState. Time
 * comes from the caller as now_unix, and no timer runs: expired entries go when they are touched
 * or when the next begin sweeps.
 */
#include "host/web/authz/identity_table.h"

#include <algorithm>

#include "tavric-saas-rpc/names.h"

namespace tavric_host::authz {
namespace {

constexpr std::uint64_t kDefaultPasskeyMinutes = 5;
// Bounds the redraws after id collisions, which happen while the mutex is held.
constexpr int kTxnIdDraws = 8;

}  // namespace

std::string_view name_of(IdentityError error) noexcept {
  switch (error) {
    case IdentityError::NotFound: return "NotFound";
    case IdentityError::Expired: return "Expired";
    case IdentityError::WrongState: return "WrongState";
    case IdentityError::NonceMismatch: return "NonceMismatch";
    case IdentityError::AtCapacity: return "AtCapacity";
    case IdentityError::Internal: return "Internal";
  }
  // Reached only by a value that is none of the enumerators.
  return "Internal";
}

IdentityTable::IdentityTable(std::shared_ptr<IdGen> generator, std::function<std::uint64_t()> passkey_minutes)
    : generator_(std::move(generator)), passkey_minutes_(std::move(passkey_minutes)) {}

std::expected<BegunIdentity, IdentityError> IdentityTable::begin(std::string_view host_node_id,
                                                                 std::string_view edge_session_id,
                                                                 std::string_view pop_key_thumbprint,
                                                                 AccessMode requested_mode, std::uint64_t now_unix,
                                                                 std::uint64_t ttl_secs) {
  // The nonce's random part is drawn before the lock and the sweep, so a failure here leaves the
  // table untouched.
  auto random = gen_hex(*generator_, 32);
  if (!random) return std::unexpected(IdentityError::Internal);
  // A ttl of 900 at time 1000 is cut to 300 and expires at 1300.
  const std::uint64_t expires = saturating_add(now_unix, std::min(ttl_secs, kMaxTtlSecs));
  // Called before the mutex is taken, so a slow callback does not hold up other users of the
  // table.
  const std::uint64_t minutes = passkey_minutes_ ? passkey_minutes_() : kDefaultPasskeyMinutes;
  std::string nonce = tavric_saas_rpc::passkey_connect_nonce(*random, minutes * 60);

  std::lock_guard lock(mutex_);
  // Sweeping before the capacity check lets finished and expired transactions make room for new
  // ones.
  std::erase_if(entries_, [&](const auto& item) {
    return item.second.expires_at_unix <= now_unix || std::holds_alternative<Consumed>(item.second.state);
  });
  if (entries_.size() >= kMaxEntries) return std::unexpected(IdentityError::AtCapacity);
  for (int draw = 0; draw < kTxnIdDraws; ++draw) {
    auto id = gen_hex(*generator_, 16);
    if (!id) return std::unexpected(IdentityError::Internal);
    // On a collision emplace would keep the old entry, and the caller would get an id that belongs
    // to another sign-in.
    if (entries_.contains(*id)) continue;
    // The nonce is copied here because the return below moves it out.
    entries_.emplace(*id, Entry{Pending{nonce}, std::string(host_node_id), std::string(edge_session_id),
                                std::string(pop_key_thumbprint), expires, requested_mode});
    return BegunIdentity{std::move(*id), std::move(nonce), expires};
  }
  return std::unexpected(IdentityError::Internal);
}

// The caller must hold mutex_, and go on holding it while using the iterator.
std::expected<IdentityTable::Entries::iterator, IdentityError> IdentityTable::live_locked(std::string_view txn_id,
                                                                                          std::uint64_t now_unix) {
  auto it = entries_.find(txn_id);
  if (it == entries_.end()) return std::unexpected(IdentityError::NotFound);
  // The expiry second itself is already too late. The first touch reports Expired and erases the
  // entry, so the next one reports NotFound.
  if (now_unix >= it->second.expires_at_unix) {
    entries_.erase(it);
    return std::unexpected(IdentityError::Expired);
  }
  return it;
}

std::expected<void, IdentityError> IdentityTable::verify_nonce(std::string_view txn_id, std::string_view nonce,
                                                               TokenClaims claims, std::uint64_t now_unix) {
  std::lock_guard lock(mutex_);
  auto it = live_locked(txn_id, now_unix);
  if (!it) return std::unexpected(it.error());
  Entry& entry = (*it)->second;
  const auto* pending = std::get_if<Pending>(&entry.state);
  if (pending == nullptr) return std::unexpected(IdentityError::WrongState);
  // A mismatch leaves the entry Pending, so the right nonce can still succeed before expiry.
  if (pending->nonce != nonce) return std::unexpected(IdentityError::NonceMismatch);
  // Host, edge session, thumbprint and mode come from what begin stored, not from the claims. The
  // assignment destroys the Pending state, so pending must not be used after it; the expiry stays
  // as begin set it.
  entry.state = VerifiedIdentity{claims.passkey_verified_at_unix, entry.host_node_id,       entry.edge_session_id,
                                 std::move(claims.provider),      std::move(claims.issuer), std::move(claims.subject),
                                 std::move(claims.email),         entry.pop_key_thumbprint, entry.requested_mode};
  return {};
}

std::expected<VerifiedIdentity, IdentityError> IdentityTable::verified(std::string_view txn_id, std::uint64_t now_unix,
                                                                       bool consume) {
  std::lock_guard lock(mutex_);
  auto it = live_locked(txn_id, now_unix);
  if (!it) return std::unexpected(it.error());
  Entry& entry = (*it)->second;
  const auto* identity = std::get_if<VerifiedIdentity>(&entry.state);
  if (identity == nullptr) return std::unexpected(IdentityError::WrongState);
  // The copy must come first, since identity points into the state that the next line replaces.
  VerifiedIdentity copy = *identity;
  // The entry stays as a marker, so a second consume gets WrongState until expiry or begin's sweep
  // removes it.
  if (consume) entry.state = Consumed{};
  return copy;
}

std::expected<VerifiedIdentity, IdentityError> IdentityTable::peek_verified(std::string_view txn_id,
                                                                            std::uint64_t now_unix) {
  return verified(txn_id, now_unix, false);
}

std::expected<VerifiedIdentity, IdentityError> IdentityTable::consume(std::string_view txn_id, std::uint64_t now_unix) {
  return verified(txn_id, now_unix, true);
}

std::size_t IdentityTable::clear() {
  std::lock_guard lock(mutex_);
  // Counts entries in every state, including consumed and expired ones not yet swept.
  std::size_t count = entries_.size();
  entries_.clear();
  return count;
}

}  // namespace tavric_host::authz

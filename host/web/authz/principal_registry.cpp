/*
 * Keeps the admitted sessions in one map under one mutex, each entry live until its lease or its
 * grant runs out. `admit` gives an entry a fresh generation, and the calls that take a handle
 * match on it, so a handle from an earlier admission does not reach a later entry under the same
 * connection id. `renew` reads the grant store with the mutex released, then extends the lease,
 * leaves it alone or drops the entry. Methods ending in `_locked` expect the caller to hold the
 * mutex. `stop` ends an admission epoch and `start` lets new claims in.
 */
#include "host/web/authz/principal_registry.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace tavric_host::authz {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string_view name_of(AdmitError error) noexcept {
  switch (error) {
    case AdmitError::AtCapacity: return "AtCapacity";
    case AdmitError::DuplicateConnection: return "DuplicateConnection";
    case AdmitError::Expired: return "Expired";
    case AdmitError::Stopping: return "Stopping";
    case AdmitError::StaleEpoch: return "StaleEpoch";
    case AdmitError::GenerationExhausted: return "GenerationExhausted";
  }
  return "Unknown";
}

RegistryClocks system_clocks() {
  return {.mono_ms =
              [] {
                return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count());
              },
          .wall_ms =
              [] {
                const auto since = std::chrono::system_clock::now().time_since_epoch();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
                // A clock set before 1970 would otherwise turn into a huge unsigned value and make
                // grants look expired.
                return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
              }};
}

PrincipalRegistry::PrincipalRegistry(RegistryClocks clocks) : clocks_(std::move(clocks)) {}

const PrincipalRegistry::LiveSession* PrincipalRegistry::live_locked(const SessionHandle& handle) const {
  auto it = sessions_.find(handle.connection_id);
  if (it == sessions_.end() || it->second.generation != handle.generation) return nullptr;
  const std::uint64_t mono = clocks_.mono_ms();
  const std::uint64_t wall_s = clocks_.wall_ms() / 1000;
  // Both ends are exclusive: with a grant expiry of 1000 s the session is live at wall 999999 ms,
  // as 999999 / 1000 is 999, and gone at 1000000 ms. The lapsed entry stays in the map; this
  // lookup does not erase it.
  if (mono >= it->second.principal.lease_deadline_ms || wall_s >= it->second.principal.grant_expiry_unix) {
    return nullptr;
  }
  return &it->second;
}

PrincipalRegistry::LiveSession* PrincipalRegistry::live_locked(const SessionHandle& handle) {
  return const_cast<LiveSession*>(std::as_const(*this).live_locked(handle));
}

std::optional<AdmitError> PrincipalRegistry::refusal_locked(std::uint64_t connection_id, std::uint64_t epoch,
                                                            std::uint64_t mono, std::uint64_t wall_s,
                                                            std::optional<std::uint64_t> grant_expiry) {
  if (stopping_) return AdmitError::Stopping;
  if (epoch != epoch_) return AdmitError::StaleEpoch;
  const std::uint64_t deadline = saturating_add(mono, kLeaseMs);
  if (grant_expiry && !(mono < deadline && wall_s < *grant_expiry)) return AdmitError::Expired;
  // Swept before the two checks below, so a lapsed session neither blocks its own connection id
  // nor fills the only slot. A refusal above returns without sweeping.
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.principal.lease_deadline_ms <= mono || entry.second.principal.grant_expiry_unix <= wall_s;
  });
  if (sessions_.contains(connection_id)) return AdmitError::DuplicateConnection;
  if (sessions_.size() >= kMaxSessions) return AdmitError::AtCapacity;
  return std::nullopt;
}

std::optional<AdmitError> PrincipalRegistry::admission_refusal(std::uint64_t connection_id, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  // No grant expiry is passed, so Expired cannot come back. Nothing is reserved either: `admit`
  // runs the same checks again.
  return refusal_locked(connection_id, epoch, clocks_.mono_ms(), clocks_.wall_ms() / 1000, std::nullopt);
}

std::expected<SessionHandle, AdmitError> PrincipalRegistry::admit(SessionPrincipal principal) {
  std::lock_guard lock(mutex_);
  const std::uint64_t mono = clocks_.mono_ms();
  const std::uint64_t wall_s = clocks_.wall_ms() / 1000;
  const std::uint64_t deadline = saturating_add(mono, kLeaseMs);
  if (auto refused = refusal_locked(principal.session_id, principal.epoch, mono, wall_s, principal.grant_expiry_unix)) {
    return std::unexpected(*refused);
  }
  // The largest generation handed out is kMax - 1; from then on admissions fail for good, as a
  // repeated generation could bring an old handle back to life.
  if (last_generation_ >= kMax - 1) {
    last_generation_ = kMax;  // generations never wrap
    return std::unexpected(AdmitError::GenerationExhausted);
  }
  ++last_generation_;
  principal.lease_deadline_ms = deadline;
  const SessionHandle handle{principal.session_id, last_generation_};
  sessions_.insert_or_assign(handle.connection_id, LiveSession{std::move(principal), last_generation_, false, {}});
  return handle;
}

// Liveness is not tested, so a lapsed entry is returned too, and its revoked action is dropped
// without being run.
std::optional<SessionPrincipal> PrincipalRegistry::remove(const SessionHandle& handle) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(handle.connection_id);
  if (it == sessions_.end() || it->second.generation != handle.generation) return std::nullopt;
  SessionPrincipal principal = std::move(it->second.principal);
  sessions_.erase(it);
  return principal;
}

bool PrincipalRegistry::on_revoked(const SessionHandle& handle, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  LiveSession* live = live_locked(handle);
  if (live == nullptr) return false;
  live->on_revoked = std::move(action);
  return true;
}

// `which` runs under the mutex and must not call the registry. The actions are moved out and run
// after the mutex is released, so they may.
std::size_t PrincipalRegistry::revoke_where(const std::function<bool(const SessionPrincipal&)>& which) {
  std::vector<std::function<void()>> actions;
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (!which(it->second.principal)) {
        ++it;
        continue;
      }
      if (it->second.on_revoked) actions.push_back(std::move(it->second.on_revoked));
      it = sessions_.erase(it);
      ++removed;
    }
  }
  for (auto& action : actions) action();
  return removed;
}

std::optional<SessionPrincipal> PrincipalRegistry::get(std::uint64_t connection_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(connection_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.principal;
}

std::optional<SessionPrincipal> PrincipalRegistry::principal_of(const SessionHandle& handle) const {
  std::lock_guard lock(mutex_);
  const LiveSession* live = live_locked(handle);
  if (!live) return std::nullopt;
  return live->principal;
}

std::optional<std::string> PrincipalRegistry::grant_id_for(const SessionHandle& handle) const {
  std::lock_guard lock(mutex_);
  const LiveSession* live = live_locked(handle);
  if (!live) return std::nullopt;
  return live->principal.grant_id;
}

bool PrincipalRegistry::may_receive_audio(const SessionHandle& handle) const {
  std::lock_guard lock(mutex_);
  const LiveSession* live = live_locked(handle);
  return live && live->principal.audio_receive_allowed;
}

bool PrincipalRegistry::may_claim_controller(const SessionHandle& handle) const {
  std::lock_guard lock(mutex_);
  const LiveSession* live = live_locked(handle);
  return live && live->principal.issued_mode == AccessMode::Control;
}

bool PrincipalRegistry::may_control(const SessionHandle& handle, bool requires_controller, bool is_controller) const {
  std::lock_guard lock(mutex_);
  const LiveSession* live = live_locked(handle);
  return live && live->principal.issued_mode == AccessMode::Control && (is_controller || !requires_controller);
}

std::optional<std::chrono::milliseconds> PrincipalRegistry::time_until_expiry(const SessionHandle& handle) const {
  std::lock_guard lock(mutex_);
  const LiveSession* live = live_locked(handle);
  if (!live) return std::nullopt;
  // The clocks are read again after the liveness test, so a deadline may have just passed; the
  // subtraction then stops at 0 instead of wrapping.
  const std::uint64_t lease_left = floored_sub(live->principal.lease_deadline_ms, clocks_.mono_ms());
  const std::uint64_t grant_left =
      floored_sub(saturating_mul(live->principal.grant_expiry_unix, 1000), clocks_.wall_ms());
  // With 20000 ms of lease left, a grant expiring at 1000 s and a wall clock of 995500 ms, the
  // result is 4500 ms.
  const std::uint64_t left = std::min(lease_left, grant_left);
  // Far beyond any real lease; kept within the duration's range.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(left, kLongest)));
}

std::expected<SessionPrincipal, BridgeRefusal> PrincipalRegistry::claim_for_bridge(const SessionHandle& handle) {
  std::lock_guard lock(mutex_);
  LiveSession* live = stopping_ ? nullptr : live_locked(handle);
  if (!live) return std::unexpected(BridgeRefusal::NotLive);
  if (live->bridged) return std::unexpected(BridgeRefusal::AlreadyBridged);
  live->bridged = true;
  return live->principal;
}

platform::runtime::Task<RenewOutcome> PrincipalRegistry::renew(GrantStore& store, SessionHandle handle) {
  using Kind = RenewOutcome::Kind;
  std::string grant_id;
  std::string digest;
  {
    // This scope ends before the co_await: the coroutine may resume on another thread, and a
    // std::mutex has to be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(handle.connection_id);
    if (it == sessions_.end() || it->second.generation != handle.generation) co_return RenewOutcome{Kind::NotLive};
    if (clocks_.mono_ms() >= it->second.principal.lease_deadline_ms) {
      sessions_.erase(it);
      co_return RenewOutcome{Kind::LeaseExpired};
    }
    grant_id = it->second.principal.grant_id;
    digest = it->second.principal.grant_digest;
  }
  // Read without the mutex; the entry is found again afterwards, so one
  // removed or re-admitted meanwhile is not extended.
  // A grant id that is not a grant's can name no stored grant.
  auto id = GrantId::from_hex(grant_id);
  // Starts as a successful read that found nothing, so an id that does not parse ends below as
  // GrantRevoked, not StoreUnavailable.
  std::expected<std::optional<GrantRecord>, std::string> stored = std::optional<GrantRecord>();
  if (id) stored = co_await store.get(*id);

  std::lock_guard lock(mutex_);
  auto it = sessions_.find(handle.connection_id);
  if (it == sessions_.end() || it->second.generation != handle.generation) co_return RenewOutcome{Kind::NotLive};
  const std::uint64_t mono = clocks_.mono_ms();
  // Time went by during the read, so the lease is tested again: one that ran out meanwhile is not
  // brought back, even when the grant is still good.
  if (mono >= it->second.principal.lease_deadline_ms) {
    sessions_.erase(it);
    co_return RenewOutcome{Kind::LeaseExpired};
  }
  if (clocks_.wall_ms() / 1000 >= it->second.principal.grant_expiry_unix) {
    sessions_.erase(it);
    co_return RenewOutcome{Kind::GrantExpired};
  }
  // The lease is not extended: it lapses unless a later renewal reaches the store.
  if (!stored) co_return RenewOutcome{Kind::StoreUnavailable};
  // A failed read keeps the entry and its old deadline; a read that finds no grant ends the
  // session at once.
  if (!stored->has_value()) {
    sessions_.erase(it);
    co_return RenewOutcome{Kind::GrantRevoked};
  }
  // The principal holds rights fixed at admission. A different digest means they may no longer
  // match the grant, so the session ends instead of renewing.
  if (hex((*stored)->security_digest()) != digest) {
    sessions_.erase(it);
    co_return RenewOutcome{Kind::GrantChanged};
  }
  // Counted from the clock read after the store answered, not from the old deadline: at mono 40000
  // the new one is 70000.
  it->second.principal.lease_deadline_ms = saturating_add(mono, kLeaseMs);
  co_return RenewOutcome{Kind::Renewed, it->second.principal.lease_deadline_ms};
}

bool PrincipalRegistry::is_stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::optional<std::uint64_t> PrincipalRegistry::claim_epoch_if_running() const {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  return epoch_;
}

std::size_t PrincipalRegistry::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  // A claim made in epoch 1 is refused as StaleEpoch once this has moved the epoch to 2, even
  // after `start` lets admissions in again.
  if (epoch_ != kMax) ++epoch_;
  const std::size_t dropped = sessions_.size();
  // Revoked actions are dropped here without being run.
  sessions_.clear();
  return dropped;
}

std::expected<void, EpochExhausted> PrincipalRegistry::start() {
  std::lock_guard lock(mutex_);
  // At the maximum, `stop` can no longer move the epoch on, so claims from before it would pass
  // the epoch test; starting is refused instead.
  if (epoch_ == kMax) return std::unexpected(EpochExhausted{});
  stopping_ = false;
  return {};
}

}  // namespace tavric_host::authz

/*
 * Keeps minted capabilities in pending_ and moves them from free to reserved to claimed, with a
 * second map counting the reservations held. An entry is free while neither mark is set; a claim
 * sets claimed_by and clears the reservation. The number handed out by reserve must then accompany
 * snapshot, claim, release and fail_proof. Time is checked at mint and reserve only, so a
 * reservation made in time can still be claimed later.
 */
#include "host/web/authz/capability_table.h"

#include <algorithm>
#include <limits>

namespace tavric_host::authz {
namespace {

// Bounds the draws made under the lock in mint, so a generator that keeps repeating ends in an
// error, not a loop.
constexpr int kCapabilityIdDraws = 8;

}  // namespace

std::string_view name_of(ReserveError error) noexcept {
  switch (error) {
    case ReserveError::NotFoundOrExpired: return "NotFoundOrExpired";
    case ReserveError::AlreadyClaimed: return "AlreadyClaimed";
    case ReserveError::AlreadyReserved: return "AlreadyReserved";
    case ReserveError::AtCapacity: return "AtCapacity";
    case ReserveError::AtEdgeCapacity: return "AtEdgeCapacity";
    case ReserveError::Exhausted: return "Exhausted";
  }
  return "Exhausted";
}

std::string_view name_of(ClaimError error) noexcept {
  switch (error) {
    case ClaimError::NotFound: return "NotFound";
    case ClaimError::AlreadyClaimed: return "AlreadyClaimed";
    case ClaimError::ReservationMismatch: return "ReservationMismatch";
  }
  return "NotFound";
}

CapabilityTable::CapabilityTable(std::shared_ptr<IdGen> generator) : generator_(std::move(generator)) {}

std::expected<PendingCapability, std::string> CapabilityTable::mint(const GrantRecord& grant, const EdgeId& edge,
                                                                    AccessMode requested_mode, std::uint64_t attempt_id,
                                                                    std::uint64_t now_unix, std::uint64_t ttl_secs) {
  if (auto valid = grant.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (now_unix >= grant.absolute_expiry_unix) {
    return std::unexpected(std::string("cannot mint a capability for an expired grant"));
  }
  PendingCapability capability;
  // A ttl above 60 counts as 60, and the grant's expiry caps the result: at 1000 with a ttl of 300
  // this gives 1060, or 1030 when the grant ends at 1030. A ttl of 0 gives 1000, which reserve
  // already refuses at 1000.
  capability.reserve_by_unix =
      std::min(saturating_add(now_unix, std::min(ttl_secs, kMaxTtlSecs)), grant.absolute_expiry_unix);
  if (auto filled = generator_->fill(capability.challenge); !filled) return std::unexpected(std::move(filled.error()));
  capability.edge = edge;
  capability.edge_session_id = grant.edge_session_id;
  capability.pop_key_thumbprint = grant.pop_key_thumbprint;
  capability.grant_id = grant.grant_id;
  capability.grant_version = grant.version;
  capability.attempt_id = attempt_id;
  capability.grant_digest = grant.security_digest();
  capability.requested_mode = requested_mode;
  capability.issued_mode = issued_mode_for(requested_mode, grant.mode_ceiling);

  std::lock_guard lock(pending_mutex_);
  // Runs before the capacity check so that dead entries free their places. A reserved entry stays
  // past its second because its holder may still claim it; a claimed one has no reservation and
  // goes here.
  std::erase_if(pending_, [&](const auto& item) {
    return item.second.capability.reserve_by_unix <= now_unix && !item.second.reservation;
  });
  if (pending_.size() >= kMaxPending) {
    return std::unexpected("capability table at capacity (" + std::to_string(kMaxPending) + ")");
  }
  for (int draw = 0; draw < kCapabilityIdDraws; ++draw) {
    auto id = gen_hex(*generator_, 32);
    if (!id) return std::unexpected(std::move(id.error()));
    if (pending_.contains(*id)) continue;
    capability.capability_id = std::move(*id);
    pending_.emplace(capability.capability_id, Entry{std::nullopt, std::nullopt, 0, capability});
    return capability;
  }
  return std::unexpected(std::string("capability id collision after retries"));
}

std::optional<ReservationId> CapabilityTable::next_reservation_locked() {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t current = next_reservation_.load();
  // A failed exchange reloads current, so the loop retries with the newer value. The largest value
  // is not handed out: the counter stops there instead of wrapping round to ids already used.
  while (current != kLast) {
    if (next_reservation_.compare_exchange_weak(current, current + 1)) return current;
  }
  return std::nullopt;
}

std::expected<ReservationId, ReserveError> CapabilityTable::reserve(std::string_view capability_id, const EdgeId& edge,
                                                                    std::uint64_t now_unix) {
  std::lock_guard pending_lock(pending_mutex_);
  auto it = pending_.find(capability_id);
  // The reserve-by second itself is too late: 1060 is refused at 1060. This test comes first, so a
  // claimed entry past its time also reports NotFoundOrExpired.
  if (it == pending_.end() || now_unix >= it->second.capability.reserve_by_unix) {
    return std::unexpected(ReserveError::NotFoundOrExpired);
  }
  if (it->second.claimed_by) return std::unexpected(ReserveError::AlreadyClaimed);
  if (it->second.reservation) return std::unexpected(ReserveError::AlreadyReserved);
  std::lock_guard reservations_lock(reservations_mutex_);
  if (reservations_.size() >= kMaxReservations) return std::unexpected(ReserveError::AtCapacity);
  // Counts by the calling edge, not by the edge stored in the capability; an edge holding 16 is
  // refused its next one while others may still reserve.
  auto held = std::ranges::count_if(reservations_, [&](const auto& item) { return item.second.second == edge; });
  if (static_cast<std::size_t>(held) >= kMaxReservationsPerEdge) return std::unexpected(ReserveError::AtEdgeCapacity);
  auto id = next_reservation_locked();
  if (!id) return std::unexpected(ReserveError::Exhausted);
  reservations_.emplace(*id, std::pair{it->first, edge});
  it->second.reservation = *id;
  return *id;
}

std::optional<PendingCapability> CapabilityTable::snapshot(std::string_view capability_id,
                                                           ReservationId reservation) const {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(capability_id);
  // An empty reservation differs from every number, so an unreserved entry gives none. The
  // returned copy lets the caller check the proof without the lock.
  if (it == pending_.end() || it->second.claimed_by || it->second.reservation != reservation) return std::nullopt;
  return it->second.capability;
}

std::expected<PendingCapability, ClaimError> CapabilityTable::claim(std::string_view capability_id,
                                                                    std::uint64_t session_id,
                                                                    ReservationId reservation) {
  std::lock_guard pending_lock(pending_mutex_);
  auto it = pending_.find(capability_id);
  if (it == pending_.end()) return std::unexpected(ClaimError::NotFound);
  // Tested before the reservation, which a claim clears; otherwise a second claim would report a
  // mismatch.
  if (it->second.claimed_by) return std::unexpected(ClaimError::AlreadyClaimed);
  if (it->second.reservation != reservation) return std::unexpected(ClaimError::ReservationMismatch);
  it->second.claimed_by = session_id;
  it->second.reservation.reset();
  std::lock_guard reservations_lock(reservations_mutex_);
  // Frees the place under both limits at once; the entry itself stays as a used mark until mint
  // sweeps it or clear runs.
  reservations_.erase(reservation);
  return it->second.capability;
}

void CapabilityTable::release(std::string_view capability_id, ReservationId reservation) {
  std::lock_guard pending_lock(pending_mutex_);
  std::lock_guard reservations_lock(reservations_mutex_);
  auto held = reservations_.find(reservation);
  // A number that is unknown or held for another capability changes nothing, so releasing twice or
  // after a claim has no effect.
  if (held == reservations_.end() || held->second.first != capability_id) return;
  reservations_.erase(held);
  auto it = pending_.find(capability_id);
  if (it != pending_.end() && it->second.reservation == reservation) it->second.reservation.reset();
}

bool CapabilityTable::fail_proof(std::string_view capability_id, ReservationId reservation) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(capability_id);
  if (it == pending_.end() || it->second.claimed_by || it->second.reservation != reservation) return false;
  // The count lives in the entry and release does not reset it, so failures add up over successive
  // reservations: four return false, the fifth removes the entry.
  if (++it->second.failed_proofs < kMaxFailedProofs) return false;
  pending_.erase(it);
  return true;
}

void CapabilityTable::discard(std::string_view capability_id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(capability_id);
  if (it != pending_.end() && !it->second.claimed_by && !it->second.reservation) pending_.erase(it);
}

// The count includes claimed entries and expired ones not yet swept. Reservation records stay and
// keep counting toward the limits until release, which copes with a missing entry.
std::size_t CapabilityTable::clear() {
  std::lock_guard lock(pending_mutex_);
  std::size_t count = pending_.size();
  pending_.clear();
  return count;
}

}  // namespace tavric_host::authz

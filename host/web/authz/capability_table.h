// Short-lived connect capabilities minted from grants: a random id, a
// 32-byte challenge the viewer's key signs, the grant's digest at mint time
// and a reserve-by second about a minute away. A relayed connection reserves
// one while it sits in quarantine, proves possession and claims it once.
//
//   CapabilityTable table;
//   auto cap = table.mint(grant, host_edge, AccessMode::Control, attempt, now, 60);
//   auto reservation = table.reserve(cap->capability_id, calling_edge, now);
//   auto seen = table.snapshot(cap->capability_id, *reservation);   // for the proof
//   auto claimed = table.claim(cap->capability_id, session_id, *reservation);
//
// A proof that does not verify leaves the capability usable, so whoever saw
// its id cannot burn it with a bad proof; the fifth failed proof spends it
// (`fail_proof`), so nobody can keep guessing either.
//
// Limits: 4,096 capabilities, 64 reservations, 16 per edge. Locks: `pending`
// before `reservations`, never the other way; neither is held while waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/web/authz/grant.h"
#include "host/web/authz/id_gen.h"

namespace tavric_host::authz {

using Challenge = std::array<std::uint8_t, 32>;
using ReservationId = std::uint64_t;

struct PendingCapability {
  std::string capability_id;  // 64 hex characters
  EdgeId edge;                // the host's own node identity: the transcript binds it
  std::string edge_session_id;
  std::optional<std::string> pop_key_thumbprint;
  GrantId grant_id;
  std::uint64_t grant_version = 0;
  Challenge challenge{};
  std::uint64_t attempt_id = 0;
  std::uint64_t reserve_by_unix = 0;
  GrantDigest grant_digest{};
  AccessMode requested_mode = AccessMode::View;
  AccessMode issued_mode = AccessMode::View;
  friend bool operator==(const PendingCapability&, const PendingCapability&) = default;
};

enum class ReserveError : std::uint8_t {
  NotFoundOrExpired,
  AlreadyClaimed,
  AlreadyReserved,
  AtCapacity,
  AtEdgeCapacity,
  Exhausted
};
enum class ClaimError : std::uint8_t { NotFound, AlreadyClaimed, ReservationMismatch };
std::string_view name_of(ReserveError error) noexcept;
std::string_view name_of(ClaimError error) noexcept;

// `Control` only when asked for and the ceiling allows it.
constexpr AccessMode issued_mode_for(AccessMode requested, AccessMode ceiling) noexcept {
  return requested == AccessMode::Control && ceiling == AccessMode::Control ? AccessMode::Control : AccessMode::View;
}

class CapabilityTable {
 public:
  static constexpr std::size_t kMaxPending = 4096;
  static constexpr std::size_t kMaxReservations = 64;
  static constexpr std::size_t kMaxReservationsPerEdge = 16;
  static constexpr std::uint64_t kMaxTtlSecs = 60;
  static constexpr std::uint32_t kMaxFailedProofs = 5;

  explicit CapabilityTable(std::shared_ptr<IdGen> generator = std::make_shared<OsRng>());

  std::expected<PendingCapability, std::string> mint(const GrantRecord& grant, const EdgeId& edge,
                                                     AccessMode requested_mode, std::uint64_t attempt_id,
                                                     std::uint64_t now_unix, std::uint64_t ttl_secs);
  std::expected<ReservationId, ReserveError> reserve(std::string_view capability_id, const EdgeId& edge,
                                                     std::uint64_t now_unix);
  std::optional<PendingCapability> snapshot(std::string_view capability_id, ReservationId reservation) const;
  std::expected<PendingCapability, ClaimError> claim(std::string_view capability_id, std::uint64_t session_id,
                                                     ReservationId reservation);
  void release(std::string_view capability_id, ReservationId reservation);
  // Counts a proof of possession that did not verify for the capability
  // reserved under `reservation`. The one that reaches `kMaxFailedProofs`
  // spends the capability: it is removed, so it is neither reserved nor
  // claimed again (the reservation record stays for its holder to release).
  // True only for that failure; a capability not reserved under
  // `reservation` counts nothing.
  bool fail_proof(std::string_view capability_id, ReservationId reservation);
  void discard(std::string_view capability_id);
  std::size_t clear();

 private:
  struct Entry {
    std::optional<std::uint64_t> claimed_by;
    std::optional<ReservationId> reservation;
    std::uint32_t failed_proofs = 0;
    PendingCapability capability;
  };

  // The next reservation id; none once the counter would reach the largest value.
  std::optional<ReservationId> next_reservation_locked();

  std::shared_ptr<IdGen> generator_;
  mutable std::mutex pending_mutex_;
  std::map<std::string, Entry, std::less<>> pending_;
  std::atomic<std::uint64_t> next_reservation_{1};
  std::mutex reservations_mutex_;
  std::map<ReservationId, std::pair<std::string, EdgeId>> reservations_;
};

}  // namespace tavric_host::authz

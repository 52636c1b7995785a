// The allocation registry: where every session's per-stream allocations meet.
//
// Each session's allocator publishes here what each of its streams may use;
// the chain ladder asks for the combined ceiling of one stream over every
// session that currently serves it (the smallest rate, the smallest nonzero
// frame-rate cap, the largest rung floor, codec permissions that all agree).
// The registry also keeps each session's native-path allocations with their
// projected allowances, its data-channel service state, the quality claim it
// last published under and its native root's liveness flag.
//
// One mutex guards everything; no operation waits or calls out except to the
// quality policy's claim and fence queries, the timeline recorder and the
// hooks, none of which may call back into the registry.
//
// A host keeps one registry for all its sessions and chains (its composition
// builds it and hands it to the chain ladders, which hand it on to every
// session's allocator through `ChainLadders::allocations`).
//
//   auto r = std::make_shared<AllocRegistry>();
//   r->publish_claimed_intent(id, {Allocation{.sid = 0, .epoch = 1, .bps = 3'000'000}}, now_us, true, {}, {}, {});
//   auto c = r->ceiling_for(0, now_us);   // c->bps == 3'000'000
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/media/ladder_alloc/allocation.h"
#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/ladder_alloc/quality_policy.h"
#include "host/media/ladder_alloc/split.h"
#include "host/media/ladder_alloc/stored.h"

namespace tavric_host::ladder_alloc {

// A session without a native root drops out of ceilings after this long
// without a publication or a report.
inline constexpr std::uint64_t kSessionFreshUs = 5'000'000;

struct ChainCeiling {
  std::optional<ChromaVoteRef> vote{};  // only when every contributor carries the same one
  std::size_t rung_floor = 0;           // the largest
  std::uint64_t sessions = 0;
  std::uint64_t report_seq = 0;  // the largest
  std::uint32_t bps = 0;         // the smallest
  std::uint32_t fps_cap = 0;     // the smallest nonzero; 0 when none caps
  bool av1 = false;              // all agree
  bool hevc = false;
  std::optional<media_core::ladder::Tier> tier{};  // of the contributor with the smallest rate
  bool operator==(const ChainCeiling&) const = default;
};

enum class HeadroomState : std::uint8_t { None = 0, Valid = 1, Unusable = 2 };

struct Headroom {
  HeadroomState state = HeadroomState::None;
  std::uint32_t payload_bps = 0;
  std::uint32_t consumed_bps = 0;
  bool operator==(const Headroom&) const = default;
};

// One serving session as a chain's source plan sees it.
struct ServiceIdentity {
  bool has_dc_service = false;
  std::optional<DcServiceRecord> record{};
  std::uint8_t dc_phase = 0;
  std::optional<Duration> hold{};
  std::shared_ptr<const PayloadCapacity> capacity{};
  std::shared_ptr<const SourceTrial> trial{};
  std::optional<NetworkSummary> summary{};
  std::uint64_t allocator_id = 0;
  std::optional<std::uint32_t> network_share{};
  std::optional<std::uint32_t> trial_share{};
  bool operator==(const ServiceIdentity&) const = default;
};

using ServiceIdentities = std::shared_ptr<const std::vector<ServiceIdentity>>;

// One admitted stream as the native root asks the network for it.
struct NativeLaneIntent {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t bps = 0;
  std::uint32_t primary_share = 0;  // stream 0 only
  std::uint32_t frame_rate = 0;
  bool operator==(const NativeLaneIntent&) const = default;
};

struct NativeSourceIntent {
  std::vector<NativeLaneIntent> lanes{};
  std::uint32_t nominal_bps = 0;
  std::uint32_t primary_share = 0;
  bool flag = false;
  bool operator==(const NativeSourceIntent&) const = default;
};

struct PlanCeiling : ChainCeiling {
  Headroom headroom{};
  ServiceIdentities services{};  // sorted by allocator id
};

struct SnapshotRow {
  std::uint64_t id = 0;
  bool counts_for_ceiling = false;
  std::uint64_t age_us = 0;
  std::vector<Allocation> allocations{};
  std::optional<std::string> peer{};
};

// What the registry tells the chain ladder; installed by the ladder side so
// that the dependency points one way.
struct RegistryHooks {
  // A publication changed what ceilings depend on.
  std::function<void()> kick;
  // Re-commit the plans of chains with network headroom now.
  std::function<void(std::uint64_t now_us)> reconcile_service;
};

class AllocRegistry {
 public:
  AllocRegistry() = default;
  AllocRegistry(const AllocRegistry&) = delete;
  AllocRegistry& operator=(const AllocRegistry&) = delete;

  void set_hooks(RegistryHooks hooks);
  // The focus request every session allocating here reads (under a lock of its own).
  FocusRequest& focus_request() noexcept { return focus_; }
  // Runs the reconcile_service hook, outside the registry's lock.
  void reconcile_service(std::uint64_t now_us) const;

  std::optional<ChainCeiling> ceiling_for(std::uint32_t sid, std::uint64_t now_us) const;
  std::optional<PlanCeiling> plan_ceiling(std::uint32_t sid, std::uint64_t now_us, Instant now) const;
  // The plan ceilings of several streams (ids ascending) from one scan of
  // the sessions under one hold of the lock.
  std::vector<std::optional<PlanCeiling>> plan_ceilings(std::span<const std::uint32_t> sids, std::uint64_t now_us,
                                                        Instant now) const;

  // Stores one session's publication; true when anything ceilings or
  // projections depend on changed (the kick hook then runs).
  bool publish_claimed_intent(std::uint64_t id, const std::vector<Allocation>& allocations, std::uint64_t now_us,
                              bool counts_for_ceiling, std::optional<std::string> peer, const ClaimRef& claim,
                              std::optional<NativeIntent> intent);
  // The streams whose viewer in this session decodes no AV1 (empty: none).
  // A refused stream's ceiling never permits AV1, whether or not the session
  // publishes allocations: a session without a quality claim still receives
  // the stream's units. Kept until replaced or the session is forgotten;
  // true (and the kick hook runs) when it changed.
  bool note_av1_refusal(std::uint64_t id, std::vector<std::uint32_t> sids);
  // Removes the session from every map. No kick.
  void forget(std::uint64_t id);
  // The id of a session allocator built over this registry: unique among
  // its keys.
  std::uint64_t next_allocator_id() noexcept { return next_allocator_id_.fetch_add(1); }
  // Some live session ever published the stream.
  bool serves(std::uint32_t sid) const;
  std::vector<SnapshotRow> snapshot(std::uint64_t now_us) const;

  // Raises the session's last-seen time and report sequence; no entry, no effect.
  void note_report(std::uint64_t id, std::uint64_t now_us, std::uint64_t report_seq);
  // Patches the vote of the session's first allocation for (sid, epoch).
  void patch_vote(std::uint64_t id, std::uint32_t sid, std::uint32_t epoch, std::optional<ChromaVoteRef> vote);
  // Drops the session's allocations of `sid` and re-projects; true when any was dropped.
  bool retire_lane(std::uint64_t id, std::uint32_t sid);

  // The native root's "current" flag; the registry keeps it weakly. False
  // when the session already bound one (alive or not); the first stays.
  bool bind_native_root(std::uint64_t id, const std::shared_ptr<std::atomic<bool>>& current);
  std::optional<NativeSourceIntent> native_source_intent(std::uint64_t id, std::uint64_t now_us) const;
  // The start-up allocation, taken only while the session has nothing else.
  void install_configured_video(std::uint64_t id, std::uint64_t created_us, const ClaimRef& claim,
                                std::uint32_t ceiling_ip_bps, const network::NetworkDemand& demand,
                                const network::PayloadProjection& projection);
  // Stores a newer grant; false when refused or unchanged.
  bool publish_network_allocation(std::uint64_t id, std::uint64_t created_us, const ClaimRef& claim,
                                  const network::NetworkAllowance& allowance, const network::NetworkDemand& demand,
                                  const network::PayloadProjection& projection);
  bool retire_network_allocation(std::uint64_t id);

  // Stores a data-channel session's capacity, trial and plan; true when the
  // session's service identity changed (the caller then reconciles).
  bool observe_dc_service(std::uint64_t id, const ClaimRef& claim,
                          const std::shared_ptr<const PayloadCapacity>& capacity, const DcServiceRecord& record,
                          const DcSourcePlan& plan, bool lenient, std::shared_ptr<const SourceTrial> trial,
                          Instant now);
  // None when no root was bound; false when it is gone or not current.
  std::optional<bool> native_root_current(std::uint64_t id) const;

  // The session's current secondary allowances, sorted by stream id. With
  // `now`, only those live and inside their window.
  std::vector<network::NativeSecondaryAllowance> native_secondary_allowances(std::uint64_t id,
                                                                             std::optional<Instant> now) const;

  // Runs `fn` on the session's stored entry under the lock (creating it, with
  // `created_us` as its last-seen time, when asked). For the native and
  // data-channel entry points.
  template <typename Fn>
  auto with_session(std::uint64_t id, bool create, std::uint64_t created_us, Fn&& fn) {
    std::lock_guard lock(mutex_);
    StoredSession* s = find_or_create(id, create, created_us);
    return fn(s);
  }

 private:
  // From 1: 0 names no session to the recovery timeline and the receipts.
  std::atomic<std::uint64_t> next_allocator_id_{1};
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  struct Contributor {
    std::uint64_t id{};
    const StoredSession* session{};
    const Allocation* allocation{};
    std::uint64_t session_bps = 0;  // the sum over the session's allocations
  };

  StoredSession* find_or_create(std::uint64_t id, bool create, std::uint64_t created_us);
  std::optional<bool> root_current_locked(std::uint64_t id) const;
  // Contributors per stream of `sids` (ascending), each list by allocator id.
  void gather(std::span<const std::uint32_t> sids, std::uint64_t now_us,
              std::vector<std::vector<Contributor>>& out) const;
  std::optional<PlanCeiling> plan_for(std::uint32_t sid, const std::vector<Contributor>& cs, Instant now) const;
  static ChainCeiling combine(const std::vector<Contributor>& cs);
  // Some session's viewer of `sid` decodes no AV1.
  bool av1_refused_locked(std::uint32_t sid) const;
  static ServiceIdentity identity_of(std::uint64_t id, const StoredSession& s);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, StoredSession> sessions_{};
  std::unordered_map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t, PairHash> incarnations_{};
  std::unordered_map<std::uint64_t, ClaimRef> claims_{};
  std::unordered_map<std::uint64_t, std::weak_ptr<std::atomic<bool>>> native_roots_;
  // Per session, the streams it refuses AV1 on (sorted, never empty).
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> av1_refusals_;
  RegistryHooks hooks_{};
  FocusRequest focus_;
};

}  // namespace tavric_host::ladder_alloc

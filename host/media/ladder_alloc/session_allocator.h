// One viewer session's handle on the allocation registry.
//
// Through it the session publishes, on every link tick (and from its native
// policy runner), how its budget is divided over its live lanes; records the
// viewer's chroma HEVC votes, its peer address and its tier; notes link
// reports and lane retirements; and binds once to its session root's quality
// policy in actor mode. Dropping the allocator forgets the session's whole
// registry entry.
//
//   SessionAllocator a(registry, wallclock_us());   // the host's registry
//   a.set_tier(Tier::Main);
//   a.publish_inner_with_intent(6'000'000, {{0, 1}, {2, 1}}, requested_focus(), 3'000'000,
//                               av1, hevc, true, now_us, 0, std::nullopt);
//
// The allocator's own mutexes are never held while the registry's is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/media/ladder_alloc/allocation.h"
#include "host/media/ladder_alloc/quality_policy.h"
#include "host/media/ladder_alloc/registry.h"

namespace tavric_host::ladder_alloc {

struct AllocatorError {
  std::string message{};
};

// The viewer's answer to a chroma HEVC offer for one stream.
struct ChromaVote {
  std::uint64_t seq = 0;    // nonzero
  std::uint64_t offer = 0;  // nonzero
  std::uint32_t epoch = 0;
  std::uint32_t width = 0;   // 1..=8192
  std::uint32_t height = 0;  // 1..=8192
  bool accepted = false;
};

class SessionAllocator {
 public:
  SessionAllocator(AllocRegistry& registry, std::uint64_t now_us);
  // The registry it publishes into.
  AllocRegistry& registry() const noexcept { return registry_; }
  ~SessionAllocator();
  SessionAllocator(const SessionAllocator&) = delete;
  SessionAllocator& operator=(const SessionAllocator&) = delete;

  std::uint64_t id() const noexcept { return id_; }
  std::uint64_t created_us() const noexcept { return created_us_; }

  void note_peer(std::optional<std::string> peer);
  std::optional<std::string> peer() const;
  void set_tier(std::optional<media_core::ladder::Tier> tier);
  // The streams this session's viewer cannot decode AV1 on; see
  // AllocRegistry::note_av1_refusal. Needs no claim.
  void note_av1_refusal(std::vector<std::uint32_t> sids) { registry_.note_av1_refusal(id_, std::move(sids)); }

  // Records a vote unless it is malformed or not newer than the stored one
  // (epoch, then seq); patches the published allocation of that lane.
  bool set_chroma_vote(std::uint32_t sid, std::uint32_t epoch, std::uint64_t seq, std::uint32_t width,
                       std::uint32_t height, std::uint64_t offer, bool accepted);
  void note_report(std::uint64_t now_us, std::uint64_t report_seq);
  void retire_lane(std::uint32_t sid);
  // Fails with "allocator policy already bound" on a second call.
  std::expected<void, AllocatorError> attach_actor(std::shared_ptr<const PolicyState> policy);

  // The native root's entry points. The root keeps the returned handle; once
  // it is false or gone the session leaves every ceiling.
  std::expected<std::shared_ptr<std::atomic<bool>>, AllocatorError> bind_native_root();
  std::optional<NativeSourceIntent> native_source_intent(std::uint64_t now_us) const;
  void install_configured_video(std::uint32_t ceiling_ip_bps, const network::NetworkDemand& demand,
                                const network::PayloadProjection& projection);
  bool publish_network_allocation(const network::NetworkAllowance& allowance, const network::NetworkDemand& demand,
                                  const network::PayloadProjection& projection);
  bool retire_network_allocation();
  // The data-channel source-plan service's report; true when the session's
  // service identity changed.
  bool observe_dc_service(const std::shared_ptr<const PayloadCapacity>& capacity, const DcServiceRecord& record,
                          const DcSourcePlan& plan, bool lenient, std::shared_ptr<const SourceTrial> trial,
                          Instant now);

  // Divides `budget` over the lanes (split_budget, or the whole budget per
  // lane with a native intent), stamps tier and votes, applies the rung step
  // to the focus and publishes. Under a bound policy that gives no claim,
  // nothing is published.
  void publish_inner_with_intent(std::uint32_t budget, const std::vector<SubSlot>& lanes,
                                 std::optional<std::uint32_t> requested_focus, std::uint32_t nominal, bool av1,
                                 bool hevc, bool counts_for_ceiling, std::uint64_t now_us, std::size_t rung_index,
                                 std::optional<NativeIntent> intent);

 private:
  // The bound policy's claim; nullopt when a bound policy gives none (or no
  // audio fence), a null claim when no policy is bound.
  std::optional<ClaimRef> native_claim() const;

  AllocRegistry& registry_;
  mutable std::mutex votes_mutex_;
  std::map<std::uint32_t, ChromaVote> votes_{};
  mutable std::mutex peer_mutex_;
  std::optional<std::string> peer_{};
  mutable std::mutex policy_mutex_;
  std::shared_ptr<const PolicyState> policy_{};
  mutable std::mutex tier_mutex_;
  std::optional<media_core::ladder::Tier> tier_{};
  std::uint64_t id_{};
  std::uint64_t created_us_{};
};

}  // namespace tavric_host::ladder_alloc

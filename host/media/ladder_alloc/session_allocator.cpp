/*
 * Turns one session's lanes, votes, tier and claim into registry entries under the session's id.
 * Votes, peer, policy and tier each have their own mutex; methods copy what they need, let go of
 * the lock and only then call the registry. The main path is publish_inner_with_intent: it takes a
 * claim, drops lanes the claim does not back, divides the budget, stamps and steps the result,
 * publishes it, and asks for a reconcile if something changed.
 */
#include "host/media/ladder_alloc/session_allocator.h"

#include <algorithm>

#include "host/media/ladder_alloc/split.h"
#include "media-core/frame/wallclock.h"
#include "media-core/ladder/ladder.h"
#include "platform/log/log.h"

namespace tavric_host::ladder_alloc {
namespace {

constexpr std::uint32_t kMaxVoteDimension = 8192;

}  // namespace

// The creation time is kept because the native entry points hand it to the registry in place of a
// current time.
SessionAllocator::SessionAllocator(AllocRegistry& registry, std::uint64_t now_us)
    : registry_(registry), id_(registry.next_allocator_id()), created_us_(now_us) {}

SessionAllocator::~SessionAllocator() {
  const auto p = peer();
  TAVRIC_INFO("tavric_host::ladder_alloc", "session allocator dropped — session over", {"session", id_},
              {"peer", p ? *p : std::string("none")});
  registry_.forget(id_);
}

void SessionAllocator::note_peer(std::optional<std::string> peer) {
  std::lock_guard lock(peer_mutex_);
  peer_ = std::move(peer);
}

std::optional<std::string> SessionAllocator::peer() const {
  std::lock_guard lock(peer_mutex_);
  return peer_;
}

void SessionAllocator::set_tier(std::optional<media_core::ladder::Tier> tier) {
  std::lock_guard lock(tier_mutex_);
  tier_ = tier;
}

// A vote works in two ways: it patches the allocation already published, and it stays in votes_ to
// be stamped on later publications. A refusal is stored as well, and clears the published vote.
bool SessionAllocator::set_chroma_vote(std::uint32_t sid, std::uint32_t epoch, std::uint64_t seq, std::uint32_t width,
                                       std::uint32_t height, std::uint64_t offer, bool accepted) {
  // Sizes of 1 to 8192 pass; 8193 or 0 is rejected before anything is stored.
  if (width == 0 || width > kMaxVoteDimension || height == 0 || height > kMaxVoteDimension || seq == 0 || offer == 0) {
    return false;
  }
  {
    std::lock_guard lock(votes_mutex_);
    const auto it = votes_.find(sid);
    // A newer epoch wins whatever its seq: after epoch 2, seq 9, the vote epoch 3, seq 1 is taken,
    // while a repeat of epoch 2, seq 9 is refused.
    if (it != votes_.end() && !(epoch > it->second.epoch || (epoch == it->second.epoch && seq > it->second.seq))) {
      return false;
    }
    votes_[sid] = ChromaVote{seq, offer, epoch, width, height, accepted};
  }
  registry_.patch_vote(id_, sid, epoch,
                       accepted ? std::optional<ChromaVoteRef>(ChromaVoteRef{width, height, offer}) : std::nullopt);
  return true;
}

void SessionAllocator::note_report(std::uint64_t now_us, std::uint64_t report_seq) {
  registry_.note_report(id_, now_us, report_seq);
}

void SessionAllocator::retire_lane(std::uint32_t sid) {
  // Reconciles only if an allocation was really dropped. Votes for the stream stay in votes_, but
  // the epoch check at publication keeps them off a lane with another epoch.
  if (registry_.retire_lane(id_, sid)) registry_.reconcile_service(media_core::frame::wallclock_us());
}

std::expected<void, AllocatorError> SessionAllocator::attach_actor(std::shared_ptr<const PolicyState> policy) {
  std::lock_guard lock(policy_mutex_);
  if (policy_) return std::unexpected(AllocatorError{"allocator policy already bound"});
  policy_ = std::move(policy);
  return {};
}

// The registry keeps the handle weakly, so the returned pointer is what keeps the root alive
// there; a caller that discards it ends the root. If a root was already bound, the new handle is
// thrown away.
std::expected<std::shared_ptr<std::atomic<bool>>, AllocatorError> SessionAllocator::bind_native_root() {
  auto handle = std::make_shared<std::atomic<bool>>(true);
  if (!registry_.bind_native_root(id_, handle)) {
    return std::unexpected(AllocatorError{"native allocation root already bound"});
  }
  return handle;
}

std::optional<NativeSourceIntent> SessionAllocator::native_source_intent(std::uint64_t now_us) const {
  return registry_.native_source_intent(id_, now_us);
}

// Callers must tell two empties apart: nullopt means stop, while an engaged optional holding a
// null claim means no policy is bound and the call goes ahead unclaimed.
std::optional<ClaimRef> SessionAllocator::native_claim() const {
  std::shared_ptr<const PolicyState> policy;
  {
    // The pointer is copied so that the policy is asked for its claim outside the lock.
    std::lock_guard lock(policy_mutex_);
    policy = policy_;
  }
  if (!policy) return ClaimRef{};
  ClaimRef claim = policy->claim();
  if (!claim || !claim->audio_fence()) return std::nullopt;
  return claim;
}

void SessionAllocator::install_configured_video(std::uint32_t ceiling_ip_bps, const network::NetworkDemand& demand,
                                                const network::PayloadProjection& projection) {
  const auto claim = native_claim();
  if (!claim) return;
  registry_.install_configured_video(id_, created_us_, *claim, ceiling_ip_bps, demand, projection);
}

bool SessionAllocator::publish_network_allocation(const network::NetworkAllowance& allowance,
                                                  const network::NetworkDemand& demand,
                                                  const network::PayloadProjection& projection) {
  const auto claim = native_claim();
  if (!claim) return false;
  return registry_.publish_network_allocation(id_, created_us_, *claim, allowance, demand, projection);
}

bool SessionAllocator::retire_network_allocation() { return registry_.retire_network_allocation(id_); }

bool SessionAllocator::observe_dc_service(const std::shared_ptr<const PayloadCapacity>& capacity,
                                          const DcServiceRecord& record, const DcSourcePlan& plan, bool lenient,
                                          std::shared_ptr<const SourceTrial> trial, Instant now) {
  std::shared_ptr<const PolicyState> policy;
  {
    std::lock_guard lock(policy_mutex_);
    policy = policy_;
  }
  // Unlike native_claim, this does not ask for an audio fence. The claim stays null without a
  // policy; a bound policy that gives none ends the call.
  ClaimRef claim;
  if (policy) {
    claim = policy->claim();
    if (!claim) return false;
  }
  return registry_.observe_dc_service(id_, claim, capacity, record, plan, lenient, std::move(trial), now);
}

void SessionAllocator::publish_inner_with_intent(std::uint32_t budget, const std::vector<SubSlot>& lanes,
                                                 std::optional<std::uint32_t> requested_focus, std::uint32_t nominal,
                                                 bool av1, bool hevc, bool counts_for_ceiling, std::uint64_t now_us,
                                                 std::size_t rung_index, std::optional<NativeIntent> intent) {
  // 1. Claim.
  std::shared_ptr<const PolicyState> policy;
  {
    std::lock_guard lock(policy_mutex_);
    policy = policy_;
  }
  // Taken once and used for the focus, the lane filter and the publication, so all three rest on
  // the same claim.
  ClaimRef claim;
  if (policy) {
    claim = policy->claim();
    if (!claim) return;
  }

  // 2. Focus and lanes.
  std::optional<std::uint32_t> candidate = requested_focus;
  std::vector<SubSlot> live;
  if (claim) {
    // Under a claim its focus replaces the requested one, even when the claim names none.
    candidate = claim->focus();
    for (const SubSlot& l : lanes) {
      const auto lane = claim->lane(l.sid);
      // The epoch must match exactly: a lane sent as epoch 1 is left out once the claim holds
      // epoch 2. If no lane is left, the empty list is still published.
      if (claim->admits(l.sid) && lane && lane->epoch == l.epoch) live.push_back(l);
    }
  } else {
    live = lanes;
  }

  // 3. Effective focus.
  const std::uint32_t focus = effective_focus(candidate, live).value_or(0);

  // 4. Raw allocations.
  std::vector<Allocation> allocations;
  if (!intent) {
    allocations = split_budget(budget, live, focus, nominal, av1, hevc);
  } else {
    // With an intent each lane gets the whole budget, not a part: 6 M over two lanes gives 6 M on
    // both.
    for (const SubSlot& l : live) {
      allocations.push_back(Allocation{.sid = l.sid, .epoch = l.epoch, .bps = budget, .av1 = av1, .hevc = hevc});
    }
  }

  // 5. Tier and votes.
  std::optional<media_core::ladder::Tier> tier;
  {
    std::lock_guard lock(tier_mutex_);
    tier = tier_;
  }
  {
    std::lock_guard lock(votes_mutex_);
    for (Allocation& a : allocations) {
      a.tier = tier;
      const auto v = votes_.find(a.sid);
      // An accepted vote counts only for the epoch it was cast in, so one for a restarted lane's
      // earlier epoch is not carried over.
      if (v != votes_.end() && v->second.epoch == a.epoch && v->second.accepted) {
        a.vote = ChromaVoteRef{v->second.width, v->second.height, v->second.offer};
      } else {
        a.vote.reset();
      }
    }
  }

  // 6. Rung step on the focus.
  if (rung_index != 0) {
    const auto it =
        std::find_if(allocations.begin(), allocations.end(), [focus](const Allocation& a) { return a.sid == focus; });
    if (it != allocations.end()) {
      // Only ever raises the floor, so a higher one set by the split survives.
      it->rung_floor = std::max(it->rung_floor, rung_index);
      if (intent) {
        const auto rungs = media_core::ladder::build_ladder(nominal);
        // Past the end of the ladder the last rung's rate applies: with 4 rungs, index 6 reads
        // rungs[3], though rung_floor stays 6. Without an intent the rate from the split is left
        // as it is.
        it->bps = std::min(it->bps, rungs[std::min(rung_index, rungs.size() - 1)]);
      }
    }
  }

  // 7. Publish.
  if (registry_.publish_claimed_intent(id_, allocations, now_us, counts_for_ceiling, peer(), claim, intent)) {
    registry_.reconcile_service(now_us);
  }
}

}  // namespace tavric_host::ladder_alloc

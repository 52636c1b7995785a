// The viewer's quality requests as the session's book keeps them: the chroma
// switch, the controller generation a quality instruction was issued under,
// and the eco frame-rate cap.
#include <utility>

#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/ladder_alloc/quality_policy.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/ladder_alloc/split.h"
#include "host/policy/adaptive/frame_size.h"
#include "host/viewer_feedback/feedback/quality_requests.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::feedback {
namespace {

// The requested focus when it is a live lane, else the smallest live stream.
std::optional<std::uint32_t> eco_target(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lanes,
                                        std::optional<std::uint32_t> focus) {
  if (lanes.empty()) return std::nullopt;
  if (focus) {
    for (const auto& lane : lanes) {
      if (lane.first == *focus) return focus;
    }
  }
  return lanes.front().first;  // live_lanes is ascending
}

// Two claims of the same installed policy share its root.
bool same_policy(const ladder_alloc::AllocationClaim& a, const ladder_alloc::AllocationClaim& b) {
  const auto fa = a.fence();
  const auto fb = b.fence();
  if (!fa || !fb) return fa == fb;
  return fa->policy_root() == fb->policy_root();
}

}  // namespace

QualityRequests::QualityRequests(chain_ladder::ChainLadders ladders, ladder_alloc::ControllerGen controller_gen,
                                 LiveLanes live_lanes)
    : allocations_(ladders.allocations() ? ladders.allocations() : std::make_shared<ladder_alloc::AllocRegistry>()),
      allocator_(std::make_shared<ladder_alloc::SessionAllocator>(*allocations_, media_core::frame::wallclock_us())),
      ladders_(std::move(ladders)),
      controller_gen_(std::move(controller_gen)),
      live_lanes_(std::move(live_lanes)) {}

bool QualityRequests::attach_policy(std::shared_ptr<const ladder_alloc::PolicyState> policy) {
  if (!policy) return false;
  std::lock_guard lock(policy_mutex_);
  if (!allocator_->attach_actor(policy)) return false;
  policy_ = std::move(policy);
  return true;
}

std::shared_ptr<const ladder_alloc::PolicyState> QualityRequests::policy() {
  std::lock_guard lock(policy_mutex_);
  return policy_;
}

std::optional<std::uint32_t> QualityRequests::requested_focus() {
  const std::shared_ptr<const ladder_alloc::PolicyState> bound = policy();
  if (!bound) return allocator_->registry().focus_request().requested_focus(controller_gen_);
  const ladder_alloc::ClaimRef claim = bound->claim();
  return claim ? claim->focus() : std::nullopt;
}

void ProbeTopology::set_chroma_control(std::atomic<bool>& flag, bool on) {
  // Under the plan's lock.
  if (hub_.plans_.with_plan([&](const auto&) { return flag.exchange(on, std::memory_order_acq_rel) == on; })) return;
  // Chroma frames counted in a capacity measurement change with the switch.
  // The book's lock is never held with the plan's.
  if (hub_.capabilities_.mixed_receipt_mode()) {
    std::lock_guard book(hub_.capacity_book_mutex_);
    if (hub_.capacity_book_) hub_.capacity_book_->invalidate();
  }
  if (hub_.quality_.policy_bound()) hub_.quality_.policy_changed().notify_one();
}

std::optional<std::uint64_t> QualityRequests::note_issued_with(
    const std::function<std::optional<std::uint64_t>()>& owner_generation) {
  if (const auto policy = this->policy()) {
    const ladder_alloc::ClaimRef claim = policy->claim();
    issued_under_claim_.store(claim && claim->current(), std::memory_order_release);
    return std::nullopt;
  }
  std::optional<std::uint64_t> g = owner_generation ? owner_generation() : std::nullopt;
  if (!g) g = controller_gen_.current();
  issued_controller_gen_.store(*g, std::memory_order_release);
  return g;
}

bool QualityRequests::is_owned() {
  if (const auto policy = this->policy()) {
    const ladder_alloc::ClaimRef claim = policy->claim();
    return claim && claim->current() && issued_under_claim_.load(std::memory_order_acquire);
  }
  const std::uint64_t issued = issued_controller_gen_.load(std::memory_order_acquire);
  return issued != 0 && issued == controller_gen_.current();
}

bool QualityRequests::request_eco_fps_cap(std::uint32_t fps) {
  const std::uint32_t cap = adaptive::configured_eco_fps(fps);
  const auto policy = this->policy();
  if (!policy) {
    const auto target = eco_target(live_lanes_(), requested_focus());
    if (!target) return false;
    return ladders_.set_eco_fps_cap(*target, cap);
  }
  std::lock_guard lock(pending_eco_mutex_);
  ladder_alloc::ClaimRef claim = policy->claim();
  if (!claim || !claim->current()) return false;
  pending_eco_ = PendingEco{std::move(claim), cap};
  apply_eco_locked(pending_eco_);
  return true;
}

bool QualityRequests::apply_pending_eco_fps_cap() {
  std::lock_guard lock(pending_eco_mutex_);
  return apply_eco_locked(pending_eco_);
}

bool QualityRequests::apply_eco_locked(std::optional<PendingEco>& slot) {
  if (!slot) return false;
  if (!slot->claim->current()) {
    slot.reset();
    return false;
  }
  const auto policy = this->policy();
  const ladder_alloc::ClaimRef fresh = policy ? policy->claim() : nullptr;
  // A claim of another policy waits until that policy's own request.
  if (!fresh || !same_policy(*fresh, *slot->claim)) return false;
  const auto target = eco_target(live_lanes_(), fresh->focus());
  if (!target) return false;
  if (!ladders_.apply_claimed_eco(*target, slot->fps, fresh)) return false;
  TAVRIC_INFO("tavric_host::feedback", "control: eco fps cap applied", {"sid", *target}, {"fps", slot->fps});
  slot.reset();
  return true;
}

}  // namespace tavric_host::feedback

// The viewer's quality requests as the session keeps them: the session's
// bitrate allocator (created unbound; `attach_policy` binds it to the actor's
// quality policy once), the chains' ladders the viewer's eco caps land on,
// the controller generation a quality instruction was issued under, and the
// eco frame-rate cap a bound session keeps until the chain's ladder takes
// it, aimed at the live lanes its session reads. Each hub owns one. The pending cap's lock comes before the hub's inner
// lock (the live lanes are read under it) and before the ladders' locks; the
// policy's lock is only ever held alone.
//
//   quality.attach_policy(policy);                         // the actor's, once
//   quality.request_eco_fps_cap(15);                      // on a live lane
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/ladder_alloc/split.h"
#include "platform/runtime/notify.h"

namespace tavric_host::ladder_alloc {
class AllocRegistry;
class AllocationClaim;
class PolicyState;
class SessionAllocator;
}  // namespace tavric_host::ladder_alloc

namespace tavric_host::feedback {

// (sid, epoch) of every live stream, ascending.
using LiveLanes = std::function<std::vector<std::pair<std::uint32_t, std::uint32_t>>()>;

class QualityRequests {
 public:
  // `live_lanes` answers the session's live lanes the eco caps land on
  // (read under the pending cap's lock while a cap is kept).
  QualityRequests(chain_ladder::ChainLadders ladders, ladder_alloc::ControllerGen controller_gen, LiveLanes live_lanes);

  const std::shared_ptr<ladder_alloc::SessionAllocator>& allocator() const noexcept { return allocator_; }
  // The registry the allocator publishes into: the ladders' (the host's),
  // or one of the session's own when its ladders came without one.
  const std::shared_ptr<ladder_alloc::AllocRegistry>& allocations() const noexcept { return allocations_; }
  const chain_ladder::ChainLadders& ladders() const noexcept { return ladders_; }

  // Binds the allocator to the actor's quality policy; once (false when
  // already bound or empty).
  bool attach_policy(std::shared_ptr<const ladder_alloc::PolicyState> policy);
  std::shared_ptr<const ladder_alloc::PolicyState> policy();
  bool policy_bound() { return policy() != nullptr; }
  // Under a bound policy the focus of its current claim (none without a
  // claim or a focus); otherwise the host-wide requested focus while its
  // controller is the current one.
  std::optional<std::uint32_t> requested_focus();

  // Records the controller generation a quality instruction was issued
  // under and answers it: unbound, the owner generation the source reads
  // (none: the session registry's controller generation); bound, none.
  std::optional<std::uint64_t> note_issued_with(const std::function<std::optional<std::uint64_t>()>& owner_generation);
  // The last quality instruction was issued under the current controller
  // (bound: under a claim that is still current).
  bool is_owned();
  platform::runtime::Notify& policy_changed() noexcept { return policy_changed_; }

  // The viewer's eco frame-rate cap for the chain the session favours (the
  // requested focus when it is a live lane, else the smallest live stream).
  // Unbound: applied at once under the current controller; bound: kept
  // under the policy's current claim until the chain's ladder takes it.
  // False without a live lane (unbound) or a current claim (bound).
  bool request_eco_fps_cap(std::uint32_t fps);
  // Retries a kept cap (the link tick); true when it was applied now.
  bool apply_pending_eco_fps_cap();

 private:
  struct PendingEco {
    std::shared_ptr<const ladder_alloc::AllocationClaim> claim;
    std::uint32_t fps = 0;
  };
  bool apply_eco_locked(std::optional<PendingEco>& slot);

  // Before the allocator, which publishes into it and goes first.
  const std::shared_ptr<ladder_alloc::AllocRegistry> allocations_;
  const std::shared_ptr<ladder_alloc::SessionAllocator> allocator_;
  const chain_ladder::ChainLadders ladders_;
  const ladder_alloc::ControllerGen controller_gen_;
  const LiveLanes live_lanes_;
  std::mutex policy_mutex_;
  std::shared_ptr<const ladder_alloc::PolicyState> policy_;
  std::atomic<std::uint64_t> issued_controller_gen_{0};
  std::atomic<bool> issued_under_claim_{false};
  platform::runtime::Notify policy_changed_;
  std::mutex pending_eco_mutex_;
  std::optional<PendingEco> pending_eco_;
};

}  // namespace tavric_host::feedback

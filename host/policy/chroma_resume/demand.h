// The chroma lanes subscribed to one chain, and whether the chain's chroma
// worker should encode at all: only while some lane could forward a unit now
// and is no more than 3 units behind production (more chroma would only be
// dropped on its way to a lagging viewer).
//
//   auto lease = chain->chroma_key().chroma_demand().register_lane([gate] { return gate->admits_chroma(); });
//   lease.advance(1);                       // the lane consumed one unit (n after a lag of n)
//   if (chain->chroma_key().chroma_demand().admits()) encode();
//   chain->chroma_key().chroma_demand().note_produced();  // the worker's output callback
//
// Lanes register and drop on their tasks, the worker asks `admits`, the
// encoder's output thread counts units; gates are called without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavric_host::chroma_resume {

inline constexpr std::uint64_t kMaxLaneLag = 3;

using LaneGate = std::function<bool()>;

class ChromaDemandLease;

class ChromaDemand {
 public:
  ChromaDemand() : state_(std::make_shared<State>()) {}
  ChromaDemand(const ChromaDemand&) = delete;
  ChromaDemand& operator=(const ChromaDemand&) = delete;

  // A lane whose mark starts at the units produced so far (lag 0).
  ChromaDemandLease register_lane(LaneGate gate);
  // No lanes admits; else the first lane (registration order) at most 3
  // behind whose gate is open.
  bool admits() const;
  // Whether any lane is registered (a chain with none admits for a consumer
  // that forwards without a lane).
  bool has_lanes() const;
  void note_produced() { state_->produced.fetch_add(1); }
  std::uint64_t produced() const { return state_->produced.load(std::memory_order_acquire); }

 private:
  friend class ChromaDemandLease;
  struct Lane {
    std::shared_ptr<const LaneGate> gate;
    std::uint64_t id = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> mark;
  };
  struct State {
    std::mutex mu;
    std::vector<Lane> lanes;
    // The next lease's id, distinct among this demand's lanes.
    std::uint64_t next_id = 1;  // guarded by mu
    std::atomic<std::uint64_t> produced{0};
  };
  std::shared_ptr<State> state_;
};

// A lane's registration; dropping it removes the lane.
class ChromaDemandLease {
 public:
  ChromaDemandLease(ChromaDemandLease&& other) noexcept = default;
  ChromaDemandLease& operator=(ChromaDemandLease&&) = delete;
  ChromaDemandLease(const ChromaDemandLease&) = delete;
  ChromaDemandLease& operator=(const ChromaDemandLease&) = delete;
  ~ChromaDemandLease();

  // One per unit received, n when the broadcast reports n missed.
  void advance(std::uint64_t units) { mark_->fetch_add(units); }
  std::uint64_t mark() const { return mark_->load(); }
  std::uint64_t id() const noexcept { return id_; }

 private:
  friend class ChromaDemand;
  ChromaDemandLease(std::shared_ptr<ChromaDemand::State> state, std::shared_ptr<std::atomic<std::uint64_t>> mark,
                    std::uint64_t id)
      : state_(std::move(state)), mark_(std::move(mark)), id_(id) {}

  std::shared_ptr<ChromaDemand::State> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> mark_;
  std::uint64_t id_ = 0;
};

}  // namespace tavric_host::chroma_resume

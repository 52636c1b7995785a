// How the rest of the host reaches actor-mode chain records without knowing
// the coordinator: sessions subscribe to a stream's units (and get the
// retained producer they later prepare key frames with), and the recovery
// port arms key frames through the guarded arm.
//
//   ChainsHandle chains(coordinator);
//   auto sub = chains.subscribe_bound(StreamBinding{3, ids::Generation{2}});
//
// Every operation takes the record lock (then the retarget lock); none waits
// for a producer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/chains/chain_adapter/coordinator.h"
#include "host/chains/chain_adapter/prepared_keyframe.h"

namespace tavric_host::chain_adapter {

struct StreamBinding {
  std::uint32_t sid = 0;
  ids::Generation generation;
};

// What a lane receives from a bound subscription.
struct BoundSubscription {
  SourceSel source;
  chain_core::BaseReceiver base;
  std::optional<chain_core::ChromaReceiver> chroma;
  std::uint64_t expected_source_generation = 0;
  RetainedProducer producer;
  ids::Generation binding_generation;
  // The receiver starts at the run's first key unit.
  bool startup = false;
};

// Where on screen input aimed at a stream lands, in global display points.
struct InputTarget {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool window = false;
  std::int32_t owner_pid = 0;   // window targets only
  std::uint32_t window_id = 0;  // window targets only
  friend bool operator==(const InputTarget&, const InputTarget&) = default;
};

class ChainsHandle {
 public:
  explicit ChainsHandle(std::shared_ptr<Coordinator> coordinator) : coordinator_(std::move(coordinator)) {}

  // None without a binding, for a closed coordinator, a record of another
  // generation, a retarget in flight, or a chain that refuses.
  std::optional<BoundSubscription> subscribe_bound(std::optional<StreamBinding> binding) const;
  // The same for a native AV1 lane, which needs the run's exclusive AV1
  // audience.
  std::optional<BoundSubscription> subscribe_native_av1(std::optional<StreamBinding> binding) const;
  // An ordinary base subscription on the stream's first live record.
  std::optional<chain_core::BaseReceiver> subscribe(std::uint32_t sid) const;
  std::optional<chain_core::ChromaReceiver> subscribe_chroma() const;
  bool av1_exclusive(std::uint32_t sid) const;
  std::optional<SourceSel> source(std::uint32_t sid) const;
  std::uint64_t expected_src_gen(std::uint32_t sid) const;
  // The recovery port's arm: admitted always, no loss evidence, not native.
  bool request_keyframe(const ClaimIdentity& claim) const;
  // A retained producer for the live record of (stream, generation), for a
  // lane bound to it earlier.
  std::optional<RetainedProducer> retained_producer(StreamBinding binding) const;
  // The input target of (stream, generation): the primary's resolved source
  // (none before it resolved), another stream's started-with source. The
  // window server is asked without the record lock.
  std::optional<InputTarget> resolve(std::uint32_t sid, ids::Generation generation) const;
  // The capture chains the coordinator's streams run on, as the lanes reach
  // them (a chain's generation, its forced keys).
  const std::shared_ptr<chain_api::ChainDirectory>& directory() const noexcept { return coordinator_->shared_chains(); }

 private:
  ChainRecord* first_live(std::uint32_t sid) const;
  std::optional<BoundSubscription> subscribe_bound_with_codec(StreamBinding binding, bool native_av1) const;
  std::shared_ptr<Coordinator> coordinator_;
};

}  // namespace tavric_host::chain_adapter

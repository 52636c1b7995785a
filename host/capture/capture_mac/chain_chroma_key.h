// The chroma key request of one capture chain and the chroma lanes
// subscribed to it. A request is scoped to the chain's source generation and
// the stream's chroma offer owner it was made for, so one made for an older
// source or a replaced owner is never honoured by the current one; a
// stopped chain arms, reports and hands out none.
//
//   chain->chroma_key().request_chroma_keyframe();            // a reference-loss recovery
//   if (chain->chroma_key().take_chroma_keyframe()) want_key = true;   // the chroma worker
//
// Held by the stream's `CaptureChain`, which cancels the request when it
// stops; it reads the chain's stream id, offer-owner lookup, generation and
// run gate, all of which outlive it. The request and the demand each keep
// their own lock; the owner lookup is asked with neither held (the owner
// registry takes its own). Called by the recovery owners, the chroma worker
// and the chroma lanes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/capture/capture_mac/chain_run_gate.h"
#include "host/policy/chroma_resume/demand.h"
#include "host/policy/chroma_resume/request.h"

namespace tavric_host::adaptive {
class ChromaOfferRegistry;
}

namespace tavric_host::capture_mac::chain {

// The chroma offer owner of a stream (the feedback hub's chroma offer
// registry): none when the stream has no offer record. A chain without one
// has no owner, and its chroma requests are scoped by generation alone.
using ChromaOfferOwner = std::function<std::optional<std::uint64_t>(std::uint32_t sid)>;
// The chroma offer registry a capture registry's chain scopes its requests
// by: the one its runs act in (a run's tables', the host's), handed by each
// run when it starts and kept after it ends; none before the first run.
class ChromaOfferCell {
 public:
  void hand(std::shared_ptr<adaptive::ChromaOfferRegistry> offers);
  std::shared_ptr<adaptive::ChromaOfferRegistry> offers() const;
  // The stream's owner in the handed registry; none before one was handed.
  std::optional<std::uint64_t> owner(std::uint32_t sid) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<adaptive::ChromaOfferRegistry> offers_;
};
// The stream's chroma offer owner as the chain's registry answers it;
// `registry` is false (and `owner` none) for a chain without one.
struct ChromaOwnerLookup {
  bool registry = false;
  std::optional<std::uint64_t> owner;
  friend bool operator==(const ChromaOwnerLookup&, const ChromaOwnerLookup&) = default;
};

class ChromaKeyRequest {
 public:
  // What the request reads of its chain: each outlives it.
  struct Shared {
    const std::uint32_t& sid;
    const ChromaOfferOwner& owner;
    const std::atomic<std::uint64_t>& generation;
    const RunGate& run_gate;
  };
  explicit ChromaKeyRequest(Shared shared) : shared_(shared) {}
  ChromaKeyRequest(const ChromaKeyRequest&) = delete;
  ChromaKeyRequest& operator=(const ChromaKeyRequest&) = delete;

  // Asked with no chain lock held: the owner registry takes its own.
  ChromaOwnerLookup chroma_offer_owner() const;
  chroma_resume::Scope chroma_request_scope() const;
  void request_chroma_keyframe();
  void request_chroma_keyframe_for_source(std::uint64_t gen);
  bool chroma_keyframe_pending() const;
  bool take_chroma_keyframe();
  // Drops a pending request (the chain stops).
  void cancel() { request_.cancel(); }
  // The chroma lanes subscribed to this chain.
  chroma_resume::ChromaDemand& chroma_demand() noexcept { return demand_; }

 private:
  std::uint64_t generation() const noexcept { return shared_.generation.load(std::memory_order_relaxed); }

  Shared shared_;
  chroma_resume::Request request_;
  chroma_resume::ChromaDemand demand_;
};

}  // namespace tavric_host::capture_mac::chain

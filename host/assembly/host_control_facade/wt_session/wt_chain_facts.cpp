/*
 * Turns a queued recovery request into a handle the tick can weigh and later arm, and answers
 * source questions from the chain registries. A chain key moves into a hold that its handle and
 * all shares of that handle point to, so arming through one is seen by the rest. Other
 * preparations are armed on the spot and yield no handle.
 */
#include "host/assembly/host_control_facade/wt_session/internal/wt_chain_facts.h"

#include <optional>
#include <utility>

#include "host/chains/chain_adapter/au_source/key_producer.h"
#include "host/chains/chain_core/existing_recovery.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

using chain_adapter::au_source::ChainPreparedKey;

// One prepared chain key, shared by the request and the re-run handles the
// tick keeps of it; armed at most once.
struct KeyHold {
  std::unique_ptr<ChainPreparedKey> key;
  bool armed = false;
};

class ChainKeyRecovery final : public link_tick::TickRecovery {
 public:
  ChainKeyRecovery(std::uint32_t sid, std::uint32_t epoch, std::shared_ptr<KeyHold> hold)
      : sid_(sid), epoch_(epoch), hold_(std::move(hold)) {}
  std::uint32_t sid() const override { return sid_; }
  std::uint32_t epoch() const override { return epoch_; }
  // The flag is tested first, so a key already spent by arm() is not asked.
  bool current() const override { return !hold_->armed && hold_->key->key().is_current(); }
  bool ready_to_arm(std::uint64_t now_us) const override {
    return !hold_->armed && hold_->key->key().ready_to_arm(now_us);
  }
  std::optional<link_tick::DiscardEvidence> discard() const override {
    const auto& d = hold_->key->delivered_discard();
    if (!d) return std::nullopt;
    // The fields change order here: epoch 5, source 9, frame 40 at 1234 us becomes {9, 1234, 5,
    // 40}.
    return link_tick::DiscardEvidence{d->source_gen, d->at_us, d->epoch, d->fid};
  }
  std::optional<std::uint64_t> source_generation() const override { return hold_->key->key().source_generation(); }
  // A WebTransport request carries no data-channel delivery record.
  std::optional<link_tick::DcFreshness> freshness() const override { return std::nullopt; }
  bool leading_part() const override { return false; }
  void arm() override {
    if (hold_->armed) return;
    // Set in the shared hold, so a second arm() through any handle returns early.
    hold_->armed = true;
    (void)std::move(*hold_->key).arm();
  }
  // The key carries the generation of the rate-only cut made for it.
  void attach_plan_revision(std::uint64_t generation) override {
    if (!hold_->armed) hold_->key->attach_plan_revision(generation);
  }
  std::unique_ptr<link_tick::TickRecovery> share() const override {
    return std::make_unique<ChainKeyRecovery>(sid_, epoch_, hold_);
  }

 private:
  std::uint32_t sid_;
  std::uint32_t epoch_;
  std::shared_ptr<KeyHold> hold_;
};

}  // namespace

std::unique_ptr<link_tick::TickRecovery> WtChainFacts::recovery(feedback::QueuedRecovery request) {
  // A null preparation fails both casts and just gives nullptr.
  if (auto* chain_key = dynamic_cast<ChainPreparedKey*>(request.prepared.get())) {
    (void)request.prepared.release();
    // The hold takes over the pointer released above, so the key has one owner.
    auto hold = std::make_shared<KeyHold>(KeyHold{std::unique_ptr<ChainPreparedKey>(chain_key)});
    return std::make_unique<ChainKeyRecovery>(request.sid, request.epoch, std::move(hold));
  }
  // The caller gets no handle to arm later, so this key must be armed now.
  if (auto* key = dynamic_cast<feedback::PreparedKey*>(request.prepared.get())) (void)std::move(*key).arm();
  return nullptr;
}

link_tick::DcLiveness WtChainFacts::recovery_source_guard(std::uint32_t sid, std::uint64_t source) {
  if (!capture_chains_) return nullptr;
  return chain_core::existing_recovery_source_guard(*capture_chains_, sid, source);
}

std::uint64_t WtChainFacts::producer_generation(std::uint32_t sid) {
  // Without chains the generation reads as 0.
  return chains_ ? chains_->expected_src_gen(sid) : 0;
}

}  // namespace tavric_host::host_control_facade::wt_session::internal

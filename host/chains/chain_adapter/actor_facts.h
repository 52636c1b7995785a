// The facts of one chain the actor started, turned into its record's state
// and into notifications for the actor on the record's sink. It holds the
// coordinator weakly: after shutdown every fact is ignored. Producing and
// paused-producing reports are made at most once per secure epoch unless
// re-armed; key frames of streams other than the primary are reported each.
// Producer releases never run on the reporting thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/chains/chain_adapter/coordinator.h"
#include "host/policy/chain_facts/chain_facts.h"

namespace tavric_host::chain_adapter {

class ActorFacts final : public chain_facts::ChainFactSink {
 public:
  ActorFacts(std::shared_ptr<chain_facts::RecoveryOwner> recovery, std::weak_ptr<Coordinator> coordinator,
             std::uint32_t sid)
      : recovery_(std::move(recovery)), coordinator_(std::move(coordinator)), sid_(sid) {}

  std::shared_ptr<chain_facts::RecoveryOwner> recovery_publication() override { return recovery_; }
  void ready(chain_facts::SourceKind kind, std::uint32_t id) override;
  void frame(bool key, std::uint64_t src_gen) override;
  void start_failed(std::string reason) override;
  void producer_exited() override;
  void primary_resolved(chain_facts::SourceKind kind, std::uint32_t id, std::string label) override;
  void primary_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) override;

 private:
  std::shared_ptr<chain_facts::RecoveryOwner> recovery_;
  std::weak_ptr<Coordinator> coordinator_;
  std::uint32_t sid_;
};

}  // namespace tavric_host::chain_adapter

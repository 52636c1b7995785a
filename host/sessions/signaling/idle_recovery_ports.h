// What the native root's idle recovery reaches of the session around it:
// chain 0's key producer through the session feedback's actor recovery, the
// primary chain's source plan and its ladder's revalidation renewal and
// reopening, and the host's native policy book for the primary source works.
//
//   auto ports = std::make_shared<SessionIdleRecoveryPorts>(IdleRecoveryReadings{
//       .feedback = hub,
//       .ladder = table_primary_ladder(hub->quality_requests().ladders()),
//       .primary_owners = native_googcc_root::book_primary_owners(book, game, av1)});
//   args.idle_recovery = ports;
//
// Every answer is read afresh. A session whose feedback is gone has no
// feedback; without a ladder there is no plan and a reopening is refused as
// "no_ladder".
//
// The source plan carries no idle-recovery deadline or stale-service
// instant of its own, so the plan answered here has neither: idle recovery
// is then never required, and only the deferral while chain 0's producer
// withholds, the reopening after it and the release of a presented
// revalidation run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/native_googcc_root/idle_recovery.h"
#include "host/policy/source_plan/source_plan.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"
#include "platform/runtime/clock.h"

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::signaling {

// The primary chain's ladder as idle recovery reaches it.
class PrimaryLadder {
 public:
  virtual ~PrimaryLadder() = default;
  // Chain 0's committed source plan; none without a ladder.
  virtual std::optional<source_plan::SourcePlan> source_plan() = 0;
  // Renews chain 0's revalidation after a presentation, on the plan bound
  // to `generation`; `receipt` is the revalidation's own receipt when it
  // is the one presented (the ladder then drops it), else none.
  virtual bool renew_after_presentation(std::uint64_t generation, const chain_ladder::ReceiptRef& receipt,
                                        platform::runtime::Instant presented) = 0;
  // The ladder's answer: 255 reopened, else the code of its refusal.
  virtual std::uint8_t reopen_after_withholding(platform::runtime::Instant now,
                                                const native_source_work::Work& work) = 0;
};

// Chain 0 of the host's ladder table; none when the ladders are empty or
// are not the host's table.
std::shared_ptr<PrimaryLadder> table_primary_ladder(const chain_ladder::ChainLadders& ladders);

// Chain 0's key producer as the feedback's actor recovery gives it.
class FeedbackIdleProducer final : public native_googcc_root::IdleProducer {
 public:
  explicit FeedbackIdleProducer(std::shared_ptr<const feedback::KeyProducer> producer)
      : producer_(std::move(producer)) {}
  std::optional<bool> withholding() const override { return producer_->withholding(); }
  // `purpose` is the key-frame reason the key is prepared for; a fresh key
  // is asked for loudly, so the chain says why it refused one.
  std::unique_ptr<native_googcc_root::IdlePreparedKey> prepare_with(std::uint8_t purpose, bool fresh) const override;

 private:
  std::shared_ptr<const feedback::KeyProducer> producer_;
};

struct IdleRecoveryReadings {
  std::weak_ptr<feedback::SessionFeedback> feedback;
  std::shared_ptr<PrimaryLadder> ladder;
  // The primary source works of the installed native policies: none unless
  // source admission is on, game mode off and the codec not AV1.
  std::function<std::vector<native_source_work::Work>()> primary_owners;
  // Source admission is on, game mode off and the codec not AV1.
  std::function<bool()> admission;
};

class SessionIdleRecoveryPorts final : public native_googcc_root::IdleRecoveryPorts {
 public:
  explicit SessionIdleRecoveryPorts(IdleRecoveryReadings readings) : readings_(std::move(readings)) {}

  bool admission_applies() override { return readings_.admission && readings_.admission(); }
  bool primary_source_work(const native_source_work::Work& work) override;
  std::optional<native_googcc_root::IdlePlan> primary_plan() override;
  native_googcc_root::ProducerLookup primary_producer() override;
  void renew_after_presentation(const recovery_publication::NativeReceipt& receipt,
                                const recovery_publication::NativeReceiptState& snapshot,
                                platform::runtime::Instant presented) override;
  std::optional<std::string_view> reopen_after_withholding(platform::runtime::Instant now,
                                                           const native_source_work::Work& work) override;
  native_googcc_root::DiscoveryFacts discovery_facts(const native_source_work::Work& work) override;

 private:
  std::vector<native_source_work::Work> primary_works() const;

  IdleRecoveryReadings readings_;
};

// Chain 0's plan as idle recovery reads it. Its service identities are the
// sessions its revalidation's limits name (the plan's recovery limits
// without a revalidation); the revalidation's receipt is there when the
// plan's receipt links a recovery owner's receipt. No deadline: the plan
// keeps none.
native_googcc_root::IdlePlan idle_plan_of(const source_plan::SourcePlan& plan);

}  // namespace tavric_host::signaling

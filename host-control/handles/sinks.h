// The sinks through which chains, egress lanes and transports report to the
// actor, and the completion sink through which effect tasks post results.
//
// A sink never queues and never waits: it checks the ingress gates, writes
// into its source's mailbox (or takes a free completion slot) and wakes the
// actor. Refusals come back as values; the caller drops the event.
//
//   auto episode = chain_sink.resume_running();   // arms a readiness episode
//   ...first frame encoded...
//   chain_sink.producing();                       // accepted in that episode
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/mpsc.h"

#include "host-control/effect/effect.h"
#include "host-control/handles/gates.h"
#include "host-control/handles/mailbox.h"
#include "host-control/handles/refusals.h"
#include "host-control/handles/wake.h"
#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::handles {

using SinkResult = std::expected<void, SinkRefusal>;

class ChainNotificationSink {
 public:
  ChainNotificationSink(std::shared_ptr<IngressGates> gates, std::shared_ptr<SourceMailbox> mailbox,
                        std::shared_ptr<EpisodeAllocator> episodes);

  SinkResult activity(model::stream::ChainActivity activity);
  SinkResult paused_producing(ids::SecureEpoch secure_epoch);
  // Running again: mints and arms a readiness episode and returns it.
  std::expected<ids::ReadinessEpisodeId, SinkRefusal> resume_running();
  SinkResult producing();
  SinkResult keyframe_observed(ids::CaptureSourceGeneration provenance);
  SinkResult primary_registered(model::stream::SourceSel actual, std::string label);
  SinkResult terminated(model::stream::FailureReason reason);
  // Whether a `producing` now would land in an episode.
  bool producing_is_armed();

  const std::shared_ptr<SourceMailbox>& mailbox() const noexcept { return mailbox_; }

 private:
  SinkResult emit(EmitMode mode, BackendNotification event);

  std::shared_ptr<IngressGates> gates_;
  std::shared_ptr<SourceMailbox> mailbox_;
  std::shared_ptr<EpisodeAllocator> episodes_;
};

// Dropped with the lane binding that owns it: the actor learns the lane's
// observer is gone.
class EgressLaneNotificationSink {
 public:
  EgressLaneNotificationSink(std::shared_ptr<IngressGates> gates, std::shared_ptr<SourceMailbox> mailbox)
      : gates_(std::move(gates)), mailbox_(std::move(mailbox)) {}
  EgressLaneNotificationSink(const EgressLaneNotificationSink&) = delete;
  EgressLaneNotificationSink& operator=(const EgressLaneNotificationSink&) = delete;
  ~EgressLaneNotificationSink() { mailbox_->note_observer_lost(); }

  SinkResult lane_terminated(model::stream::EgressLaneEndReason reason);

 private:
  std::shared_ptr<IngressGates> gates_;
  std::shared_ptr<SourceMailbox> mailbox_;
};

class TransportNotificationSink {
 public:
  TransportNotificationSink(std::shared_ptr<IngressGates> gates, std::shared_ptr<SourceMailbox> mailbox)
      : gates_(std::move(gates)), mailbox_(std::move(mailbox)) {}
  TransportNotificationSink(const TransportNotificationSink&) = delete;
  TransportNotificationSink& operator=(const TransportNotificationSink&) = delete;
  ~TransportNotificationSink() { mailbox_->note_observer_lost(); }

  SinkResult transport_ended();

 private:
  std::shared_ptr<IngressGates> gates_;
  std::shared_ptr<SourceMailbox> mailbox_;
};

// Posts effect completions into the actor's 512-slot completion channel.
class CompletionSink {
 public:
  static constexpr std::size_t kCapacity = 512;

  CompletionSink(std::shared_ptr<IngressGates> gates, platform::runtime::mpsc::Sender<effect::Completion> channel,
                 std::shared_ptr<RuntimeWake> wake)
      : gates_(std::move(gates)), channel_(std::move(channel)), wake_(std::move(wake)) {}

  // Takes a slot only if one is free now; otherwise (or with the gates
  // closed) the completion comes back for a later try.
  std::expected<void, effect::Completion> try_post(effect::Completion completion);

 private:
  std::shared_ptr<IngressGates> gates_;
  platform::runtime::mpsc::Sender<effect::Completion> channel_;
  std::shared_ptr<RuntimeWake> wake_;
};

}  // namespace tavric_host_control::handles

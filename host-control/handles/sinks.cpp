#include "host-control/handles/sinks.h"

#include <utility>

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

namespace nt = notification;

ChainNotificationSink::ChainNotificationSink(std::shared_ptr<IngressGates> gates,
                                             std::shared_ptr<SourceMailbox> mailbox,
                                             std::shared_ptr<EpisodeAllocator> episodes)
    : gates_(std::move(gates)), mailbox_(std::move(mailbox)), episodes_(std::move(episodes)) {}

SinkResult ChainNotificationSink::emit(EmitMode mode, BackendNotification event) {
  if (gates_->is_closed()) return std::unexpected(SinkRefusal::Closed);
  auto emitted = mailbox_->emit(mode, std::move(event), episodes_.get());
  if (!emitted) return std::unexpected(emitted.error());
  return {};
}

SinkResult ChainNotificationSink::activity(model::stream::ChainActivity activity) {
  return emit(activity.is_running() ? EmitMode::Plain : EmitMode::Pause, nt::ChainPauseStateChanged{activity});
}

SinkResult ChainNotificationSink::paused_producing(ids::SecureEpoch secure_epoch) {
  return emit(EmitMode::Plain, nt::ChainPausedProducing{secure_epoch});
}

std::expected<ids::ReadinessEpisodeId, SinkRefusal> ChainNotificationSink::resume_running() {
  if (gates_->is_closed()) return std::unexpected(SinkRefusal::Closed);
  auto emitted = mailbox_->emit(EmitMode::MintAndArm,
                                nt::ChainPauseStateChanged{model::stream::ChainActivity::running()}, episodes_.get());
  if (!emitted) return std::unexpected(emitted.error());
  if (!*emitted) fault::fatal("MintAndArm yields its episode");
  return **emitted;
}

SinkResult ChainNotificationSink::producing() { return emit(EmitMode::Armed, nt::ChainProducing{}); }

SinkResult ChainNotificationSink::keyframe_observed(ids::CaptureSourceGeneration provenance) {
  return emit(EmitMode::Armed, nt::ChainKeyframeObserved{provenance});
}

SinkResult ChainNotificationSink::primary_registered(model::stream::SourceSel actual, std::string label) {
  return emit(EmitMode::Armed, nt::PrimarySourceRegistered{actual, std::move(label)});
}

SinkResult ChainNotificationSink::terminated(model::stream::FailureReason reason) {
  return emit(EmitMode::Terminal, nt::ChainTerminated{std::move(reason)});
}

bool ChainNotificationSink::producing_is_armed() {
  if (gates_->is_closed()) return false;
  const MailboxSnapshot snapshot = mailbox_->observe();
  return !snapshot.closed && !snapshot.disqualified && snapshot.armed && snapshot.armed->kind == ArmKind::Producing;
}

SinkResult EgressLaneNotificationSink::lane_terminated(model::stream::EgressLaneEndReason reason) {
  if (gates_->is_closed()) return std::unexpected(SinkRefusal::Closed);
  auto emitted = mailbox_->emit(EmitMode::Terminal, nt::EgressLaneTerminated{std::move(reason)});
  if (!emitted) return std::unexpected(emitted.error());
  return {};
}

SinkResult TransportNotificationSink::transport_ended() {
  if (gates_->is_closed()) return std::unexpected(SinkRefusal::Closed);
  auto emitted = mailbox_->emit(EmitMode::Terminal, nt::TransportEnded{});
  if (!emitted) return std::unexpected(emitted.error());
  return {};
}

std::expected<void, effect::Completion> CompletionSink::try_post(effect::Completion completion) {
  if (gates_->is_closed()) return std::unexpected(std::move(completion));
  // One step, so a channel closed meanwhile hands the completion back
  // instead of swallowing it.
  auto sent = channel_.try_send(std::move(completion));
  if (!sent) return std::unexpected(std::move(sent.error().value));
  wake_->signal();
  return {};
}

}  // namespace tavric_host_control::handles

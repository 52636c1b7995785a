// Dispatch preparation: the notification source a chain start or retarget
// gets before it is dispatched, bound to its chain and armed for the
// readiness its row waits for.
#include <memory>
#include <optional>
#include <variant>

#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::runtime {

handles::ArmKind first_readiness(const effect::Effect& effect) {
  namespace rq = effect::request;
  if (const auto* start = std::get_if<rq::StartChain>(&effect.request)) {
    return start->sid == ids::kPrimaryStream ? handles::ArmKind::PrimaryRegistered : handles::ArmKind::Producing;
  }
  if (const auto* retarget = std::get_if<rq::RetargetChain>(&effect.request)) {
    return retarget->sid == ids::kPrimaryStream ? handles::ArmKind::Producing : handles::ArmKind::Keyframe;
  }
  return handles::ArmKind::Producing;
}

supervisor::DispatchPreparation HostRuntime::prepare_dispatch(const effect::Effect& effect) {
  namespace rq = effect::request;
  ids::StreamId sid;
  ids::Generation generation;
  std::optional<ids::ChainLease> lease;
  if (const auto* start = std::get_if<rq::StartChain>(&effect.request)) {
    sid = start->sid;
    generation = start->generation;
  } else if (const auto* retarget = std::get_if<rq::RetargetChain>(&effect.request)) {
    // A retarget keeps its chain's lease and gets a source for the new generation.
    sid = retarget->sid;
    generation = retarget->to_generation;
    lease = retarget->lease;
  } else {
    return supervisor::NotRequired{};
  }
  if (!lease) {
    if (!chain_leases_.has_room(1)) return supervisor::Exhausted{};
    lease = *chain_leases_.mint();
  }
  if (!source_ids_.has_room(1)) return supervisor::Exhausted{};
  auto episode = episodes_->mint();
  if (!episode) return supervisor::Exhausted{};
  const ids::NotificationSourceId source = *source_ids_.mint();
  // The chain's own source, bound to its stream, generation and lease and
  // armed for the episode its readiness must land in.
  auto mailbox = std::make_shared<handles::SourceMailbox>(source, wake_);
  mailbox->bind_chain(sid, generation, *lease);
  mailbox->arm(*episode, first_readiness(effect), {});
  books_.mailboxes.insert_or_assign(source, mailbox);
  auto sink = std::make_shared<handles::ChainNotificationSink>(books_.gates, mailbox, episodes_);
  return supervisor::ChainPreparation{std::move(mailbox), source, notification::ChainBinding{sid, generation, *lease},
                                      *episode, std::move(sink)};
}

}  // namespace tavric_host_control::runtime

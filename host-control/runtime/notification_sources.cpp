// Notification sources: each lane a reconcile mints is bound to a mailbox
// of its own, through which its holder reports its end; a chain start or
// retarget gets a source bound to its chain and armed for the readiness its
// row waits for.
#include "host-control/runtime/notification_sources.h"

#include <variant>

#include "host-control/handles/sinks.h"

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

std::pair<ids::NotificationSourceId, ids::NotificationSourceId> NotificationSources::open_session(
    ids::SessionId session, ids::SessionTaskLease task, RuntimeBooks& books,
    const std::shared_ptr<handles::RuntimeWake>& wake) {
  std::vector<ids::NotificationSourceId> sources;
  const ids::NotificationSourceId transport = *source_ids_.mint();
  const ids::NotificationSourceId task_source = *source_ids_.mint();
  for (const auto& [source, binding] :
       {std::pair{transport, notification::NotificationBinding{notification::TransportBinding{session}}},
        std::pair{task_source, notification::NotificationBinding{notification::SessionTaskBinding{session, task}}}}) {
    auto mailbox = std::make_shared<handles::SourceMailbox>(source, wake);
    mailbox->set_binding(binding);
    books.mailboxes.emplace(source, std::move(mailbox));
    sources.push_back(source);
  }
  session_sources_[session] = std::move(sources);
  return {transport, task_source};
}

supervisor::DispatchPreparation NotificationSources::prepare_chain(const effect::Effect& effect, RuntimeBooks& books,
                                                                   const std::shared_ptr<handles::RuntimeWake>& wake) {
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
  auto mailbox = std::make_shared<handles::SourceMailbox>(source, wake);
  mailbox->bind_chain(sid, generation, *lease);
  mailbox->arm(*episode, first_readiness(effect), {});
  books.mailboxes.insert_or_assign(source, mailbox);
  auto sink = std::make_shared<handles::ChainNotificationSink>(books.gates, mailbox, episodes_);
  return supervisor::ChainPreparation{std::move(mailbox), source, notification::ChainBinding{sid, generation, *lease},
                                      *episode, std::move(sink)};
}

bool NotificationSources::bind_lanes(ids::SessionId session, std::vector<ports::dispatch::EgressLaneBinding>& lanes,
                                     RuntimeBooks& books, const std::shared_ptr<handles::RuntimeWake>& wake) {
  bool minted_all = true;
  for (auto& lane : lanes) {
    const auto key = std::pair{session, lane.sid};
    auto held = lane_sources_.find(key);
    // A source bound to another epoch of the stream's lane goes with it.
    if (held != lane_sources_.end() && held->second.second != lane.lane_epoch) {
      books.close_mailbox(held->second.first);
      if (auto sources = session_sources_.find(session); sources != session_sources_.end()) {
        std::erase(sources->second, held->second.first);
      }
      lane_sources_.erase(held);
      held = lane_sources_.end();
    }
    std::shared_ptr<handles::SourceMailbox> mailbox;
    if (held != lane_sources_.end()) {
      if (auto found = books.mailboxes.find(held->second.first); found != books.mailboxes.end()) {
        mailbox = found->second;
      }
    } else if (source_ids_.has_room(1)) {
      const ids::NotificationSourceId source = *source_ids_.mint();
      mailbox = std::make_shared<handles::SourceMailbox>(source, wake);
      mailbox->set_binding(notification::NotificationBinding{
          notification::EgressLaneBinding{session, lane.sid, lane.generation, lane.lane_epoch}});
      books.mailboxes.emplace(source, mailbox);
      session_sources_[session].push_back(source);
      lane_sources_.emplace(key, std::pair{source, lane.lane_epoch});
    } else {
      minted_all = false;
    }
    if (mailbox) lane.sink = std::make_shared<handles::EgressLaneNotificationSink>(books.gates, std::move(mailbox));
  }
  return minted_all;
}

void NotificationSources::forget_lanes(ids::SessionId session) {
  for (auto it = lane_sources_.lower_bound({session, ids::StreamId{0}});
       it != lane_sources_.end() && it->first.first == session;) {
    it = lane_sources_.erase(it);
  }
}

void NotificationSources::forget(ids::SessionId session, RuntimeBooks& books) {
  forget_lanes(session);
  if (auto sources = session_sources_.find(session); sources != session_sources_.end()) {
    for (const auto source : sources->second) books.close_mailbox(source);
    session_sources_.erase(sources);
  }
}

std::optional<ids::NotificationSourceId> NotificationSources::release(
    ids::SessionId session, RuntimeBooks& books, std::optional<ids::NotificationSourceId> transport) {
  forget_lanes(session);
  if (auto sources = session_sources_.find(session); sources != session_sources_.end()) {
    for (const auto source : sources->second) {
      if (!transport) transport = source;
      books.close_mailbox(source);
    }
    session_sources_.erase(sources);
  }
  return transport;
}

std::optional<ids::NotificationSourceId> NotificationSources::transport_of(ids::SessionId session) const {
  const auto sources = session_sources_.find(session);
  if (sources == session_sources_.end() || sources->second.empty()) return std::nullopt;
  return sources->second.front();
}

}  // namespace tavric_host_control::runtime

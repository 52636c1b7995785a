// The egress lanes' notification sources: each lane a reconcile mints is
// bound to a mailbox of its own, through which its holder reports its end.
#include <memory>
#include <utility>
#include <vector>

#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::runtime {

void HostRuntime::bind_lane_sources(ids::SessionId session, std::vector<ports::dispatch::EgressLaneBinding>& lanes) {
  for (auto& lane : lanes) {
    const auto key = std::pair{session, lane.sid};
    auto held = lane_sources_.find(key);
    // A source bound to another epoch of the stream's lane goes with it.
    if (held != lane_sources_.end() && held->second.second != lane.lane_epoch) {
      close_source(held->second.first);
      if (auto sources = session_sources_.find(session); sources != session_sources_.end()) {
        std::erase(sources->second, held->second.first);
      }
      lane_sources_.erase(held);
      held = lane_sources_.end();
    }
    std::shared_ptr<handles::SourceMailbox> mailbox;
    if (held != lane_sources_.end()) {
      if (auto found = books_.mailboxes.find(held->second.first); found != books_.mailboxes.end()) {
        mailbox = found->second;
      }
    } else if (source_ids_.has_room(1)) {
      const ids::NotificationSourceId source = *source_ids_.mint();
      mailbox = std::make_shared<handles::SourceMailbox>(source, wake_);
      mailbox->set_binding(notification::NotificationBinding{
          notification::EgressLaneBinding{session, lane.sid, lane.generation, lane.lane_epoch}});
      books_.mailboxes.emplace(source, mailbox);
      session_sources_[session].push_back(source);
      lane_sources_.emplace(key, std::pair{source, lane.lane_epoch});
    } else {
      engine_->record_halt(RuntimeIdentityExhausted{"NotificationSourceId"});
    }
    if (mailbox) lane.sink = std::make_shared<handles::EgressLaneNotificationSink>(books_.gates, std::move(mailbox));
  }
}

void HostRuntime::forget_lane_sources(ids::SessionId session) {
  for (auto it = lane_sources_.lower_bound({session, ids::StreamId{0}});
       it != lane_sources_.end() && it->first.first == session;) {
    it = lane_sources_.erase(it);
  }
}

}  // namespace tavric_host_control::runtime

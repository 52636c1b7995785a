#include "host/viewer_control/control/actor_adapters/hub_feedback.h"

#include <cassert>
#include <map>
#include <utility>

#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::control::actor_adapters {

HubFeedback::HubFeedback(std::shared_ptr<feedback::SessionFeedback> hub) : hub_(std::move(hub)) {
  assert(hub_ != nullptr);
}

void HubFeedback::note_visibility(bool visible) { hub_->link_reports().note_visibility(visible); }

void HubFeedback::resume_actor_video() { hub_->actor_recovery().resume_actor_video(); }

void HubFeedback::resume_actor_stream(std::uint32_t sid, bool resume, std::uint32_t generation) {
  hub_->actor_recovery().resume_actor_stream(sid, resume ? std::optional(generation) : std::nullopt);
}

std::optional<std::uint32_t> HubFeedback::current_epoch(std::uint32_t sid) {
  const std::map<std::uint32_t, std::uint32_t> epochs = hub_->epochs();
  const auto it = epochs.find(sid);
  if (it == epochs.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> HubFeedback::video_permitted(std::uint32_t sid, std::uint32_t epoch) {
  const feedback::VideoPermission hook = hub_->video_permission().get();
  if (!hook) return std::nullopt;
  return hook(sid, epoch);
}

}  // namespace tavric_host::control::actor_adapters

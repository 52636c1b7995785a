// The parts of the hub's lane table a forwarder lane reads and marks: the
// page visibility and the lane's reference key.
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {

std::uint8_t LaneReports::page_hidden() const {
  const std::optional<bool> visible = hub_.link_reports_.visibility();
  return visible.has_value() && !*visible ? 1 : 0;
}

void LaneReports::note_reference_full_key(std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid) {
  std::lock_guard lock(hub_.inner_mutex_);
  const auto e = hub_.inner_.epochs.find(sid);
  if (e == hub_.inner_.epochs.end() || e->second != epoch) return;
  if (const auto it = hub_.inner_.lanes.find(sid); it != hub_.inner_.lanes.end()) it->second.reference_full_key = fid;
}

std::optional<std::uint32_t> LaneReports::reference_full_key(std::uint32_t sid) {
  std::lock_guard lock(hub_.inner_mutex_);
  const auto it = hub_.inner_.lanes.find(sid);
  return it == hub_.inner_.lanes.end() ? std::nullopt : it->second.reference_full_key;
}

}  // namespace tavric_host::feedback

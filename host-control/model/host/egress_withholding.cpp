#include "host-control/model/host/egress_withholding.h"

#include <algorithm>

namespace tavric_host_control::model::host {

std::vector<ids::StreamId> egress_withheld(const HostState& state, ids::SessionId session,
                                           const std::vector<std::pair<ids::StreamId, ids::Generation>>& lanes) {
  const auto record = state.sessions.find(session);
  const bool unseen = record == state.sessions.end() || !record->second.visible;
  std::vector<ids::StreamId> out;
  for (const auto& [sid, generation] : lanes) {
    bool withheld = unseen;
    if (!withheld && state.secure_desktop_active) {
      withheld = sid != ids::kPrimaryStream;
    } else if (!withheld) {
      const auto hidden = record->second.hidden_streams.find(sid);
      withheld = hidden != record->second.hidden_streams.end() && hidden->second == generation;
    }
    if (withheld) out.push_back(sid);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tavric_host_control::model::host

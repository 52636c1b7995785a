#include "host/capture/capture_mac/warm_startup.h"

#include <algorithm>
#include <limits>

namespace tavric_host::capture_mac::warm_startup {

void NativeStartupAuState::note_key_output(std::uint32_t fid, std::uint64_t vt_epoch, const video_au::BaseAu& unit) {
  // A replacement session may complete warm fids of any epoch: the warm
  // state is rebased onto the replacement when it is installed.
  constexpr std::uint64_t kReplacement = std::numeric_limits<std::uint64_t>::max();
  if (warm && (warm->vt_epoch == vt_epoch || vt_epoch == kReplacement)) {
    auto& pending_fids = warm->pending_fids;
    if (auto it = std::find(pending_fids.begin(), pending_fids.end(), fid); it != pending_fids.end()) {
      *it = pending_fids.back();  // order is not kept
      pending_fids.pop_back();
      auto& done = warm->completed_fids;
      if (done.size() >= WARM_FIDS_MAX) done.erase(done.begin());
      done.push_back(fid);
    }
  }
  // The marker is consumed either way; a fid match alone is no proof.
  if (auto marker = std::exchange(pending, std::nullopt)) {
    if (marker->fid == fid && marker->vt_epoch == vt_epoch && marker->ordinal == ordinal) {
      completed.emplace(*marker, unit);
    }
  }
}

}  // namespace tavric_host::capture_mac::warm_startup

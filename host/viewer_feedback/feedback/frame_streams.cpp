#include "host/viewer_feedback/feedback/frame_streams.h"

namespace tavric_host::feedback {

void WtFrameStreams::note_wt_frame_reset(std::uint32_t sid, std::uint32_t epoch, std::uint8_t kind,
                                         std::uint32_t count) {
  std::lock_guard lock(resets_mutex_);
  resets_.emplace_back(sid, epoch, kind, count);
}

std::vector<std::uint32_t> WtFrameStreams::take_wt_frame_resets(std::uint32_t sid, std::uint32_t epoch,
                                                                std::uint8_t kind) {
  std::lock_guard lock(resets_mutex_);
  std::vector<std::uint32_t> counts;
  std::erase_if(resets_, [&](const auto& entry) {
    const auto& [s, e, k, count] = entry;
    if (s != sid || e != epoch || k != kind) return false;
    counts.push_back(count);
    return true;
  });
  return counts;
}

std::shared_ptr<std::atomic<bool>> WtFrameStreams::wt_frame_pressure_handle(std::uint32_t sid, std::uint32_t epoch,
                                                                            std::uint8_t kind) {
  std::lock_guard lock(pressure_mutex_);
  auto& cell = pressure_[{sid, epoch, kind}];
  if (!cell) cell = std::make_shared<std::atomic<bool>>(false);
  return cell;
}

}  // namespace tavric_host::feedback

#include "host/ladder_alloc/timeline.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tavric_host::ladder_alloc {
namespace {

std::mutex& timeline_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const TimelineRecorder>& timeline_slot() {
  static std::shared_ptr<const TimelineRecorder> slot;
  return slot;
}

}  // namespace

void install_timeline(TimelineRecorder recorder) {
  auto next = recorder ? std::make_shared<const TimelineRecorder>(std::move(recorder)) : nullptr;
  std::lock_guard lock(timeline_mutex());
  timeline_slot() = std::move(next);
}

void record_timeline(std::uint64_t root, std::uint8_t kind, std::uint8_t code,
                     std::initializer_list<std::uint64_t> values) {
  std::shared_ptr<const TimelineRecorder> recorder;
  {
    std::lock_guard lock(timeline_mutex());
    recorder = timeline_slot();
  }
  if (recorder) (*recorder)(root, kind, code, std::span<const std::uint64_t>(values.begin(), values.size()));
}

}  // namespace tavric_host::ladder_alloc

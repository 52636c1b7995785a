#include "host/recovery_publication/recorder.h"

#include <atomic>
#include <mutex>

namespace tavric_host::recovery_publication {
namespace {

// The flag keeps the common "off" answer to one load.
std::mutex recovery_recorder_mutex;
std::shared_ptr<RecoveryRecorder> recovery_recorder;
std::atomic<bool> recovery_recorder_on{false};

std::shared_ptr<RecoveryRecorder> current_recovery_recorder() {
  if (!recovery_recorder_on.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(recovery_recorder_mutex);
  return recovery_recorder;
}

}  // namespace

void install_recovery_recorder(std::shared_ptr<RecoveryRecorder> recorder) {
  std::lock_guard lock(recovery_recorder_mutex);
  recovery_recorder_on.store(recorder != nullptr, std::memory_order_release);
  recovery_recorder = std::move(recorder);
}

void record_recovery_event(std::uint64_t kind, std::uint32_t sid, std::uint64_t serial, std::uint64_t source) {
  if (const auto recorder = current_recovery_recorder()) recorder->event(kind, sid, serial, source);
}

}  // namespace tavric_host::recovery_publication

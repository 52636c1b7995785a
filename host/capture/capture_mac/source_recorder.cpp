#include "host/capture/capture_mac/source_recorder.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "host/policy/recovery_publication/recorder.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::source_recorder {
namespace {

// The process's recorder and what decides it, one object: the switch, the
// recorder (set once by `initialize` in production, for a scope by tests),
// the pointer producers read, and whether `initialize` ran.
//
// Producers never take a lock: they load `current` and call through it.
// A recorder once installed is therefore never freed (a producer may still
// be inside it when it is replaced); `kept` holds every one for the life of
// the process, exit included (a detached producer may outlive main). Only
// replacing takes `mutex`.
struct ProcessRecorder {
  platform::env::Switch<bool> on{"TAVRIC_SOURCE_RECORDER", recorder_requested};
  std::mutex mutex;
  std::shared_ptr<Recorder> recorder;
  std::atomic<Recorder*> current{nullptr};
  std::vector<std::shared_ptr<Recorder>>* kept = nullptr;
  std::atomic<bool> initialized{false};
};

constinit ProcessRecorder process_recorder;

// Makes `recorder` the process's (null: none); returns the one there was.
std::shared_ptr<Recorder> replace_recorder(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(process_recorder.mutex);
  if (recorder) {
    if (!process_recorder.kept) process_recorder.kept = new std::vector<std::shared_ptr<Recorder>>();
    process_recorder.kept->push_back(recorder);
  }
  process_recorder.current.store(recorder.get(), std::memory_order_release);
  return std::exchange(process_recorder.recorder, std::move(recorder));
}

// The process's recorder now, or null: one load, no lock.
Recorder* current_recorder() noexcept {
  Recorder* const now = process_recorder.current.load(std::memory_order_acquire);
  return now;
}

class RecoveryForward final : public recovery_publication::RecoveryRecorder {
 public:
  void event(std::uint64_t kind, std::uint32_t sid, std::uint64_t serial, std::uint64_t source) override {
    const std::uint64_t ours = kind == recovery_publication::kRecorderEpisodeOpened ? RECOVERY_EPISODE
                               : kind == recovery_publication::kRecorderKeyTaken    ? RECOVERY_KEY_TAKEN
                                                                                    : 0;
    if (ours != 0) source_recorder::event(ours, sid, serial, source, 0, 0);
  }
};

}  // namespace

bool recorder_requested(const platform::env::Value& value) noexcept { return value.text() == "1"; }

const platform::env::Switch<bool>& recorder_switch() noexcept { return process_recorder.on; }

void initialize(const Factory& factory) {
  if (process_recorder.initialized.exchange(true)) return;
  if (!process_recorder.on.get()) return;
  auto made = factory ? factory() : std::unexpected(std::string("no source recorder in this build"));
  if (!made || !*made) {
    const std::string error = made ? std::string("no recorder made") : made.error();
    TAVRIC_WARN("tavric_host::capture_mac::source_recorder", "source recorder worker unavailable; recorder disabled",
                {"error", error});
    return;
  }
  replace_recorder(std::move(*made));
}

namespace testing {
void forget_initialized() { process_recorder.initialized.store(false); }

ScopedRecorder::ScopedRecorder(std::shared_ptr<Recorder> recorder) : previous_(replace_recorder(std::move(recorder))) {}

ScopedRecorder::~ScopedRecorder() { replace_recorder(std::move(previous_)); }
}  // namespace testing

std::shared_ptr<recovery_publication::RecoveryRecorder> recovery_forward() {
  return std::make_shared<RecoveryForward>();
}

bool enabled() noexcept {
  Recorder* const recorder = current_recorder();
  return recorder && recorder->is_enabled();
}

std::uint64_t retain(std::uint32_t surface_id, std::uint32_t fid, std::uint64_t generation, std::uint32_t line,
                     std::uintptr_t buffer) {
  Recorder* const recorder = current_recorder();
  return recorder ? recorder->retain(surface_id, fid, generation, line, buffer) : 0;
}

void release(std::uint64_t lease) {
  if (lease == 0) {
    return;
  }
  if (Recorder* recorder = current_recorder()) recorder->release(lease);
}

std::uint64_t register_source() {
  if (Recorder* recorder = current_recorder()) return recorder->register_source();
  return 0;
}

void unregister_source(std::uint64_t token) {
  if (token == 0) return;
  if (Recorder* recorder = current_recorder()) recorder->unregister_source(token);
}

void event(std::uint64_t kind, std::uint64_t source, std::uint64_t a, std::uint64_t b, std::uint64_t c,
           std::uint64_t d) {
  if (Recorder* recorder = current_recorder()) {
    recorder->event(kind, source, a, b, c, d);
  }
}

void content(std::uint64_t source, std::uint32_t surface, std::uint64_t display_ticks, std::uint32_t sid,
             std::uint64_t generation) {
  if (Recorder* recorder = current_recorder()) recorder->content(source, surface, display_ticks, sid, generation);
}

}  // namespace tavric_host::capture_mac::source_recorder

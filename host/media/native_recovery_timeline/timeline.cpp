/*
 * Keeps the process's one installed timeline behind a mutex and passes rows and session
 * registrations on to it. Callers copy the shared pointer under the lock and use it after release,
 * so a concurrent `install` cannot destroy the timeline during a call. A guard holds only a weak
 * pointer to the timeline it registered with, so its calls do nothing once that timeline is gone.
 */
#include "host/media/native_recovery_timeline/timeline.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tavric_host::native_recovery_timeline {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Timeline> timeline;
};

Installed& slot() {
  static Installed s;
  return s;
}

}  // namespace

void install(std::shared_ptr<Timeline> timeline) {
  Installed& s = slot();
  std::lock_guard lock(s.mutex);
  s.timeline = std::move(timeline);
}

std::shared_ptr<Timeline> current() {
  Installed& s = slot();
  std::lock_guard lock(s.mutex);
  return s.timeline;
}

void record(std::uint64_t root, std::uint8_t channel, std::uint8_t code, std::initializer_list<std::uint64_t> values) {
  const std::shared_ptr<Timeline> timeline = current();
  if (!timeline) return;
  std::vector<std::int64_t> row;
  row.reserve(values.size());
  for (const std::uint64_t v : values) row.push_back(static_cast<std::int64_t>(v));
  timeline->record(root, channel, code, row);
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The session held so far ends before the new one is taken over. `other` is left without a
    // timeline, so its destructor ends nothing.
    if (auto timeline = timeline_.lock()) timeline->end(key_);
    timeline_ = std::exchange(other.timeline_, {});
    key_ = other.key_;
  }
  return *this;
}

Guard::~Guard() {
  if (auto timeline = timeline_.lock()) timeline->end(key_);
}

void Guard::fail() const {
  if (auto timeline = timeline_.lock()) timeline->fail(key_);
}

std::optional<Guard> register_root(std::uint64_t key, std::int64_t start_us) {
  const std::shared_ptr<Timeline> timeline = current();
  if (!timeline || !timeline->register_root(key, start_us)) return std::nullopt;
  return Guard(timeline, key);
}

}  // namespace tavric_host::native_recovery_timeline

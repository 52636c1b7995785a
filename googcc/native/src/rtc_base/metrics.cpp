/*
 * Counts samples per value in named histograms held by one process-wide registry. Enable()
 * publishes the registry through an atomic pointer; before that the factories return nullptr,
 * which HistogramAdd ignores. The registry's mutex guards the name map, while each histogram has
 * its own mutex for its counts, so adding a sample does not touch the registry.
 */
#include "googcc/native/src/rtc_base/metrics.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace webrtc::metrics {

class Histogram {
 public:
  Histogram(int min, int max) : min_(min), max_(max) {}

  void Add(int sample) {
    // Out-of-range samples share two edge values: with a range of 1 to 100, -10 is counted as 0
    // and 1000 as 100.
    sample = std::clamp(sample, min_ - 1, max_);
    std::lock_guard lock(mutex_);
    auto it = samples_.find(sample);
    if (it == samples_.end()) {
      // A bounded number of distinct values keeps a misused histogram small.
      if (samples_.size() >= kMaxSampleMapSize) return;
      samples_.emplace(sample, 1);
    } else {
      ++it->second;
    }
  }
  std::map<int, int> Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  static constexpr size_t kMaxSampleMapSize = 300;
  mutable std::mutex mutex_;
  const int min_;
  const int max_;
  std::map<int, int> samples_;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> histograms;
};

std::atomic<Registry*> g_registry{nullptr};

// The first call for a name fixes its range; later calls get the same histogram and their min and
// max are ignored.
Histogram* GetOrCreate(std::string_view name, int min, int max) {
  Registry* registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr) return nullptr;
  std::lock_guard lock(registry->mutex);
  auto it = registry->histograms.find(name);
  if (it != registry->histograms.end()) return it->second.get();
  auto [inserted, ok] = registry->histograms.emplace(std::string(name), std::make_unique<Histogram>(min, max));
  return inserted->second.get();
}

}  // namespace

void Enable() {
  static std::once_flag once;
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees a
  // fully built Registry.
  std::call_once(once, [] { g_registry.store(new Registry(), std::memory_order_release); });
}

Histogram* HistogramFactoryGetCounts(std::string_view name, int min, int max, int bucket_count) {
  return HistogramFactoryGetCountsLinear(name, min, max, bucket_count);
}

Histogram* HistogramFactoryGetCountsLinear(std::string_view name, int min, int max, int /*bucket_count*/) {
  return GetOrCreate(name, min, max);
}

Histogram* HistogramFactoryGetEnumeration(std::string_view name, int boundary) {
  return GetOrCreate(name, 1, boundary);
}

void HistogramAdd(Histogram* histogram, int sample) {
  if (histogram != nullptr) histogram->Add(sample);
}

std::map<int, int> Samples(std::string_view name) {
  Registry* registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr) return {};
  std::lock_guard lock(registry->mutex);
  auto it = registry->histograms.find(name);
  // Takes the histogram's lock inside the registry's; keep that order.
  return it == registry->histograms.end() ? std::map<int, int>{} : it->second->Samples();
}

int NumSamples(std::string_view name) {
  int total = 0;
  for (const auto& [value, count] : Samples(name)) total += count;
  return total;
}

}  // namespace webrtc::metrics

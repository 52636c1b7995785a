// A timeline for tests: keeps every row, its values read back as unsigned,
// and installs itself for the life of a scope.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host/media/native_recovery_timeline/timeline.h"

namespace tavric_host::native_recovery_timeline::testing {

// One mutex guards all three lists, and readers get copies, so a test can look at them while other
// threads still record. `end` is not overridden, so a dropped guard leaves no trace here.
class RecordingTimeline final : public Timeline {
 public:
  struct Row {
    std::uint64_t root;
    std::uint8_t channel, code;
    std::vector<std::uint64_t> values;
    // Lets a test compare whole rows, values included.
    bool operator==(const Row&) const = default;
  };
  void record(std::uint64_t root, std::uint8_t channel, std::uint8_t code,
              std::span<const std::int64_t> values) override {
    Row row{root, channel, code, {}};
    // The cast keeps the bits, undoing the conversion in the free `record`; a value of -1 reads
    // back as 2^64 - 1.
    for (const std::int64_t v : values) row.values.push_back(static_cast<std::uint64_t>(v));
    std::lock_guard lock(mutex_);
    rows_.push_back(std::move(row));
  }
  std::optional<std::int64_t> stamp(std::uint64_t, Instant) override { return std::nullopt; }
  // Rows recorded after a freeze are still kept.
  void freeze(std::uint64_t) override {}
  bool register_root(std::uint64_t key, std::int64_t start_us) override {
    std::lock_guard lock(mutex_);
    registered_.emplace_back(key, start_us);
    // Accepts any key, repeats included, with no limit on the number of roots.
    return true;
  }
  void fail(std::uint64_t key) override {
    std::lock_guard lock(mutex_);
    failed_.push_back(key);
  }
  std::vector<std::pair<std::uint64_t, std::int64_t>> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  std::vector<std::uint64_t> failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  std::vector<Row> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  std::vector<std::pair<std::uint64_t, std::int64_t>> registered_;
  std::vector<std::uint64_t> failed_;
};

// Installs a recording timeline while it lives.
class RecordingScope {
 public:
  // Members are initialized before the constructor body runs, so `timeline` is already set here
  // although it is declared last.
  RecordingScope() { install(timeline); }
  // Clears the slot rather than restoring an earlier timeline, so scopes must not overlap.
  ~RecordingScope() { install(nullptr); }
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;
  std::vector<RecordingTimeline::Row> rows() const { return timeline->rows(); }

  const std::shared_ptr<RecordingTimeline> timeline = std::make_shared<RecordingTimeline>();
};

}  // namespace tavric_host::native_recovery_timeline::testing

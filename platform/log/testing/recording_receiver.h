// A log receiver for tests: keeps every event it is given as its level, target
// and payload text ("message key=value ..."), so a test can assert on what was
// logged. The code under test may log from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"

namespace platform::log::testing {

struct RecordedEvent {
  Level level;
  std::string target;
  std::string payload;
  std::uint64_t span = 0;  // the span it was emitted in, 0 when none
};

class RecordingReceiver final : public Receiver {
 public:
  void on_event(const Event& event) noexcept override {
    RecordedEvent recorded{event.level, std::string(event.target), {}, event.span};
    append_payload(recorded.payload, event.message, event.fields);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads, in the order they were logged.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (const auto& e : events_) out.push_back(e.payload);
    return out;
  }

  // How many payloads start with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.payload.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace platform::log::testing

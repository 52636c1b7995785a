// The process-wide receiver of log events and its filter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/log/filter.h"
#include "platform/log/log.h"

namespace platform::log {

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  // The span the event was emitted in (see span.h), 0 when none.
  std::uint64_t span = 0;
};

// Receives every event that passes the global filter, on the emitting thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void on_event(const Event& event) noexcept = 0;
};

// Installs the process-wide receiver and filter. Returns false when one is
// installed already. The receiver is kept until the process ends.
bool install_global(std::shared_ptr<Receiver> receiver, Filter filter);

// The clock that stamps events; tests replace it.
using ClockFn = std::chrono::system_clock::time_point (*)();
void set_clock(ClockFn clock) noexcept;

namespace testing {
// Swaps the global receiver and filter whether or not one is installed. The
// previous receiver stays alive, since other threads may still be using it.
void replace_global(std::shared_ptr<Receiver> receiver, Filter filter);
// Back to "nothing installed": every event is dropped.
void reset_global();
}  // namespace testing

}  // namespace platform::log

// Timer sources in the shape libdispatch offers them: a source on a serial
// queue with an event handler, a cancel handler, a start, an interval and a
// leeway; nothing fires before `activate`, and `cancel` stops the events and
// then runs the cancel handler once on the queue.
//
// Times are host-clock nanoseconds (`now_ns`). Tests switch the process to a
// scripted clock (`testing::script_clock`): timers then fire only inside
// `testing::advance`, which moves the clock and runs every firing due, in
// order, each on its queue before the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/mac/dispatch/queue.h"

namespace platform::mac::dispatch {

// The host clock in nanoseconds: CLOCK_MONOTONIC, or the scripted clock.
std::uint64_t now_ns() noexcept;

class TimerSource {
 public:
  // Null when the source cannot be made (no queue).
  static std::shared_ptr<TimerSource> create(std::shared_ptr<Queue> queue);

  virtual ~TimerSource() = default;
  virtual void set_event_handler(std::function<void()> handler) = 0;
  virtual void set_cancel_handler(std::function<void()> handler) = 0;
  // First event `start_ns` after now (0: at once), then every `interval_ns`.
  virtual void set_timer(std::uint64_t start_ns, std::uint64_t interval_ns, std::uint64_t leeway_ns) = 0;
  virtual void activate() = 0;
  virtual void cancel() = 0;
  virtual bool cancelled() const noexcept = 0;
};

namespace testing {

// From now on the clock stands at `ns` and moves only through `advance`.
void script_clock(std::uint64_t ns);
// Moves the scripted clock by `ns`, running each due firing on its queue and
// waiting for it before the next.
void advance(std::uint64_t ns);

}  // namespace testing

}  // namespace platform::mac::dispatch

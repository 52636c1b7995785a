// The actor's shared clock: samples the clock port and refuses to go back.
//
// The first reading that is earlier than the one before poisons the clock for
// good: every later `sample` and `observe` gives none, session commands are
// refused as if the gates were closed, and the runtime halts with both
// readings. Equal consecutive readings are fine.
#pragma once

#include <atomic>  // poison_mutex.h uses it without including it
#include <memory>
#include <optional>

#include "platform/runtime/poison_mutex.h"

#include "host-control/handles/wake.h"
#include "host-control/ids/ids.h"

namespace tavric_host_control::handles {

// The clock port's two readings, in microseconds since the clock's start.
// `sample` stamps commands and is checked for regression; `observe` times
// the actor's own work and is taken as it comes.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual ids::Timestamp sample() = 0;
  virtual ids::Timestamp observe() = 0;
};

struct ClockRegression {
  ids::Timestamp last;
  ids::Timestamp observed;
  friend bool operator==(const ClockRegression&, const ClockRegression&) = default;
};

class SharedClock {
 public:
  SharedClock(std::shared_ptr<ClockSource> source, std::shared_ptr<RuntimeWake> wake);

  // The checked reading, or none once the clock is poisoned (this call may
  // be the one that poisons it; the runtime wake is then signalled).
  std::optional<ids::Timestamp> sample();
  // The unchecked second reading, or none once poisoned.
  std::optional<ids::Timestamp> observe();
  // The regression that poisoned the clock, if any.
  std::optional<ClockRegression> poisoned();

 private:
  struct State {
    std::optional<ids::Timestamp> last;
    std::optional<ClockRegression> poison;
  };
  platform::runtime::PoisonMutex<State>::Guard lock();

  std::shared_ptr<ClockSource> source_;
  std::shared_ptr<RuntimeWake> wake_;
  platform::runtime::PoisonMutex<State> state_;
};

}  // namespace tavric_host_control::handles

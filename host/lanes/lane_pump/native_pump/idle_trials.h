// A native peer's idle picture-loss trials as its RTP controller reaches
// them: each PLI's key is offered first, and on a still primary the next
// ordinary delta may answer it instead (when the viewer reports it
// presented); any claim handed back is armed by the caller at once.
//
//   auto trials = startup_keys.idle_trials(ledger);        // one per peer, none when off
//   if (!trials->try_hold(arm_key)) arm_key();             // the ordinary key
//   trials->note_known_loss(now);                          // a NACK or a lagging lane
#pragma once

#include <functional>
#include <memory>

#include "host/viewer_feedback/native_present/presentation.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump::native_pump {

class IdleTrials {
 public:
  virtual ~IdleTrials() = default;
  // True when a trial keeps the PLI: `arm` (which asks the key once, false
  // when refused) is then called later only if the trial falls back. False:
  // the caller arms the key itself, now.
  virtual bool try_hold(std::function<bool()> arm) = 0;
  // A known loss on the peer's lane: recorded on its presentation, and no
  // trial speculates past it.
  virtual void note_known_loss(platform::runtime::Instant now) = 0;
};

// The trials of one peer over its presentation ledger.
using IdleTrialsFactory =
    std::function<std::shared_ptr<IdleTrials>(std::shared_ptr<native_present::NativePresentation>)>;

}  // namespace tavric_host::lane_pump::native_pump

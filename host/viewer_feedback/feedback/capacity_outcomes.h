// Finished capacity probes' evidence waiting for the link tick: at most 8
// (a ninth drops the oldest), each queued one waking `ready()`. Each hub owns
// one; its lock is taken alone or last.
//
//   outcomes.queue(evidence);                 // the probe's finish
//   for (const auto& e : outcomes.take()) ... // the link tick, oldest first
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "media-core/ladder/probe_window_evidence.h"
#include "platform/runtime/notify.h"

namespace tavric_host::feedback {

class CapacityOutcomes {
 public:
  void queue(const media_core::ladder::ProbeWindowEvidence& evidence);
  std::vector<media_core::ladder::ProbeWindowEvidence> take();
  // Drops every queued outcome (the evidence no longer describes the lane).
  void clear();
  platform::runtime::Notify& ready() noexcept { return ready_; }

 private:
  std::mutex mutex_;
  std::deque<media_core::ladder::ProbeWindowEvidence> queued_;
  platform::runtime::Notify ready_;
};

}  // namespace tavric_host::feedback

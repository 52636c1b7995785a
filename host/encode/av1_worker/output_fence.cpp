/*
 * Passes the start time of an AV1 trial on to the output fence and lets other events go by without
 * effect.
 */
#include "host/encode/av1_worker/output_fence.h"

#include <variant>

namespace tavric_host::av1_worker {

void note_tier_select_event(Av1OutputFence& fence, const tier_select::Event& event, std::uint64_t time_us) {
  const auto* started = std::get_if<tier_select::TrialStarted>(&event);
  if (started == nullptr || started->to != media_core::ladder::Tier::Av1) return;
  fence.note_av1_trial_started(time_us);
}

}  // namespace tavric_host::av1_worker

// What tier selection tells a chain's AV1 output fence
// (`chain_api::Av1OutputFence`, on the chain's hints): a trial of AV1 started
// while a switch to AV1 opens moves the switch's start to the trial's.
//
//   av1_worker::note_tier_select_event(hints.av1_fence, event, now_us);
#pragma once

#include <cstdint>

#include "host/media/chain_api/av1_output_fence.h"
#include "host/policy/tier_select/tier_select.h"

namespace tavric_host::av1_worker {

using chain_api::Av1OutputFence;
using chain_api::kFenceClosed;
using chain_api::kFenceOpen;
using chain_api::kFenceOpening;
// The active-codec number of AV1.
inline constexpr std::uint8_t kCodecNumberAv1 = chain_api::kActiveCodecAv1;

// Tier selection starting a trial of AV1 at `time_us` (wall clock) while
// a switch to AV1 is opening: units captured before the trial's start are
// stale too. Any other event, or a fence not opening, changes nothing.
void note_tier_select_event(Av1OutputFence& fence, const tier_select::Event& event, std::uint64_t time_us);

}  // namespace tavric_host::av1_worker

// The AV1 output fence: keeps the primary chain's AV1 units off the base
// wire while AV1 is not its codec, and, when a codec publication hands the
// wire to AV1, lets no AV1 delta out before a key of the new switch. A
// viewer that had been decoding H.264 therefore starts AV1 on a key, never
// on a delta of an encoder it never heard from.
//
// The chain ladder's codec publication takes the fence, stores the new
// active codec and releases it; the encoder's output path decides and sends
// each unit under the same lock, so no unit is judged by one codec and sent
// under another:
//
//   {
//     auto guard = begin_primary_av1_codec_publish(previous, next, fenced);
//     hints.active_codec.store(next);
//   }
//   ...
//   output_fence().publish(key, capture_us, [&] { return base_tx.send(unit); });
//
// States: closed (AV1 is not the codec: drop every unit), opening (a switch
// to AV1 is in progress: drop units captured before it, then publish from the
// first key on), open (publish everything). It starts open.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "host/policy/tier_select/tier_select.h"

namespace tavric_host::av1_worker {

inline constexpr std::uint8_t kFenceClosed = 0;
inline constexpr std::uint8_t kFenceOpening = 1;
inline constexpr std::uint8_t kFenceOpen = 2;
// The active-codec number of AV1.
inline constexpr std::uint8_t kCodecNumberAv1 = 2;

class Av1OutputFence {
 public:
  // Moves the fence for a publication of `next` after `previous` at `now_us`
  // (wall clock): `fenced` says a switch to AV1 must wait for a key. The
  // caller stores the new codec before dropping the returned lock.
  [[nodiscard]] std::unique_lock<std::mutex> begin(std::uint8_t previous, std::uint8_t next, bool fenced,
                                                   std::uint64_t now_us);
  // Decides a unit captured at `ts_us` (wall clock) and, when it may go,
  // calls `send` under the fence's lock. True when `send` ran and said it
  // sent.
  bool publish(bool key, std::uint64_t ts_us, const std::function<bool()>& send);

  // Tier selection starting a trial of AV1 at `time_us` (wall clock) while
  // a switch to AV1 is opening: units captured before the trial's start are
  // stale too. Any other event, or a fence not opening, changes nothing.
  void note_tier_select_event(const tier_select::Event& event, std::uint64_t time_us);

  std::uint8_t state() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t since_us_ = 0;
  std::uint8_t state_ = kFenceOpen;
  bool first_key_published_ = false;
};

// The process-wide fence of the primary chain.
Av1OutputFence& output_fence();

// A link tick's tier-select event, told to the process-wide fence.
void note_tier_select_event(const tier_select::Event& event, std::uint64_t time_us);

// The process-wide fence moved for a codec publication now.
[[nodiscard]] std::unique_lock<std::mutex> begin_primary_av1_codec_publish(std::uint8_t previous, std::uint8_t next,
                                                                           bool fenced);

}  // namespace tavric_host::av1_worker

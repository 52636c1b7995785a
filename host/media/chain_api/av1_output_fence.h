// The AV1 output fence of one chain: keeps the chain's AV1 units off the
// base wire while AV1 is not its codec, and, when a codec publication hands
// the wire to AV1, lets no AV1 delta out before a key of the new switch. A
// viewer that had been decoding H.264 therefore starts AV1 on a key, never
// on a delta of an encoder it never heard from. It lives on the chain's
// hints, beside the active codec it guards.
//
// The chain ladder's codec publication takes the fence, stores the new
// active codec and releases it; the encoder's output path decides and sends
// each unit under the same lock, so no unit is judged by one codec and sent
// under another:
//
//   {
//     auto guard = hints.av1_fence.begin(previous, next, fenced, now_us);
//     hints.active_codec.store(next);
//   }
//   ...
//   hints.av1_fence.publish(key, capture_us, [&] { return base_tx.send(unit); });
//
// States: closed (AV1 is not the codec: drop every unit), opening (a switch
// to AV1 is in progress: drop units captured before it, then publish from the
// first key on), open (publish everything). It starts open.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace tavric_host::chain_api {

// The active base-wire codec value meaning "the AV1 tier owns the wire".
inline constexpr std::uint8_t kActiveCodecAv1 = 2;

inline constexpr std::uint8_t kFenceClosed = 0;
inline constexpr std::uint8_t kFenceOpening = 1;
inline constexpr std::uint8_t kFenceOpen = 2;

class Av1OutputFence {
 public:
  Av1OutputFence() = default;
  Av1OutputFence(const Av1OutputFence&) = delete;
  Av1OutputFence& operator=(const Av1OutputFence&) = delete;

  // Moves the fence for a publication of `next` after `previous` at `now_us`
  // (wall clock): `fenced` says a switch to AV1 must wait for a key. The
  // caller stores the new codec before dropping the returned lock.
  [[nodiscard]] std::unique_lock<std::mutex> begin(std::uint8_t previous, std::uint8_t next, bool fenced,
                                                   std::uint64_t now_us) {
    std::unique_lock lock(mutex_);
    if (next != kActiveCodecAv1) {
      state_ = kFenceClosed;
    } else if (!fenced) {
      state_ = kFenceOpen;
    } else if (!(state_ == kFenceOpening && previous == kActiveCodecAv1)) {
      // A republication of AV1 during its own switch keeps waiting for the
      // same key; anything else starts a new switch.
      state_ = kFenceOpening;
      first_key_published_ = false;
      since_us_ = now_us;
    }
    return lock;
  }

  // Decides a unit captured at `ts_us` (wall clock) and, when it may go,
  // calls `send` under the fence's lock. True when `send` ran and said it
  // sent.
  bool publish(bool key, std::uint64_t ts_us, const std::function<bool()>& send) {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case kFenceClosed: return false;
      case kFenceOpening: {
        if (ts_us < since_us_) return false;
        if (!key && !first_key_published_) return false;
        const bool sent = send();
        if (sent && key) first_key_published_ = true;
        return sent;
      }
      default: return send();
    }
  }

  // A trial of AV1 started at `time_us` (wall clock) while a switch to AV1 is
  // opening: units captured before the trial's start are stale too. A fence
  // not opening is left as it is.
  void note_av1_trial_started(std::uint64_t time_us) {
    std::lock_guard lock(mutex_);
    if (state_ == kFenceOpening) since_us_ = time_us;
  }

  std::uint8_t state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t since_us_ = 0;
  std::uint8_t state_ = kFenceOpen;
  bool first_key_published_ = false;
};

}  // namespace tavric_host::chain_api

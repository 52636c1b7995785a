// The chroma settle: when motion stops the screen stream usually delivers
// nothing more, so the last base fid would stay at 4:2:0 for ever. The settle
// keeps the last motion-gated buffer and, once the motion hold has expired,
// hands it to the chroma worker as the chroma partner of that exact fid
// (chroma only: no new base unit, no new fid).
//
//   auto settle = ChromaSettle::create({.stash = stash, ..., .slot = slot, .generation = [chain] { ... }});
//   settle->stash_gated(std::move(rb), now_us);        // the gate kept a frame base-only
//   settle->service(chain->generation(), now_us);      // the watchdog's backstop
//
// One timer at most is pending, on the settle's own queue
// ("com.ilvex.tavric.chroma.settle"); it holds only a weak reference, so a
// dropped settle never fires. `service` may run on the timer and on the
// capture thread at once: the stash lock makes the take atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/capture/capture_mac/pixels.h"
#include "platform/mac/dispatch/queue.h"

namespace tavric_host::capture_mac::zc_sink {
class ChromaSlot;
}

namespace tavric_host::capture_mac::chroma {

// Base frames closer than this mean motion.
inline constexpr std::uint64_t ZC_MOTION_GAP_US = 80'000;
// Motion is held this long after the last close pair.
inline constexpr std::uint64_t ZC_MOTION_HOLD_US = 250'000;
// Under sustained motion one chroma frame passes at least this often.
inline constexpr std::uint64_t CHROMA_HEARTBEAT_US = 200'000;
// The settle frame is a delta: the heartbeat keeps the chroma session live.
inline constexpr bool CHROMA_SETTLE_FORCES_KEY = false;

struct SettleDue {
  enum class Kind : std::uint8_t { Nothing, Now, InUs };
  Kind kind = Kind::Nothing;
  std::uint64_t in_us = 0;
  static SettleDue nothing() { return {}; }
  static SettleDue now() { return {Kind::Now, 0}; }
  static SettleDue in(std::uint64_t us) { return {Kind::InUs, us}; }
  friend bool operator==(const SettleDue&, const SettleDue&) = default;
};

// Owed when the base is ahead of chroma and that fid was not requested yet;
// due once the motion hold has expired.
SettleDue chroma_settle_due(std::uint32_t last_base_fid, std::uint32_t last_chroma_fid, std::uint32_t requested_fid,
                            std::uint64_t motion_until_us, std::uint64_t now_us);

class ChromaSettle {
 public:
  struct Parts {
    pixels::SharedSettleStash stash;
    std::shared_ptr<std::atomic<std::uint32_t>> requested_fid;
    std::shared_ptr<std::atomic<std::uint32_t>> last_base_fid;
    std::shared_ptr<std::atomic<std::uint32_t>> last_chroma_fid;
    std::shared_ptr<std::atomic<std::uint64_t>> motion_until_us;
    std::shared_ptr<zc_sink::ChromaSlot> slot;
    // The chain's current generation.
    std::function<std::uint64_t()> generation;
    // Where the timer runs; the settle's own queue when not given.
    std::shared_ptr<platform::mac::dispatch::Queue> queue;
    // The wall clock in µs; `media_core::frame::wallclock_us` when not given.
    std::function<std::uint64_t()> now_us;
  };
  static std::shared_ptr<ChromaSettle> create(Parts parts);

  ChromaSettle(const ChromaSettle&) = delete;
  ChromaSettle& operator=(const ChromaSettle&) = delete;

  // Schedules the one timer at the hold expiry (at least 1 ms), unless one
  // is pending.
  void arm_timer(std::uint64_t now_us);
  // The gate kept this frame base-only: it becomes the candidate.
  void stash_gated(pixels::RetainedPixelBuffer rb, std::uint64_t now_us);
  // The base encoded `fid` without a chroma hand-off (a stash flush or a
  // resubmission): its buffer becomes the candidate, so the settle matches
  // the base again.
  void base_advanced_without_chroma(const pixels::RetainedPixelBuffer& pixels, std::uint32_t fid, std::uint64_t gen,
                                    std::uint64_t now_us);
  // The check and, when due and the candidate is the last base fid of
  // `generation`, the hand-off of (candidate, no key) to the chroma worker.
  SettleDue service(std::uint64_t generation, std::uint64_t now_us);

  std::uint32_t requested_fid() const { return parts_.requested_fid->load(std::memory_order_relaxed); }

 private:
  explicit ChromaSettle(Parts parts) : parts_(std::move(parts)) {}
  static void fire(const std::weak_ptr<ChromaSettle>& weak);

  Parts parts_;
  std::weak_ptr<ChromaSettle> me_;
  std::atomic<bool> timer_pending_{false};
};

}  // namespace tavric_host::capture_mac::chroma

/*
 * Decides when the last base frame still lacks its chroma and passes the stashed buffer for it to
 * the chroma slot. Gated frames and base-only advances fill the stash and arm one timer; when it
 * fires, `service` checks the shared fid atomics and either hands over, reports the time left so
 * the timer is re-armed, or does nothing.
 */
#include "host/capture/capture_mac/chroma_settle.h"

#include <algorithm>
#include <limits>

#include "host/capture/capture_mac/zero_copy_sink.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::chroma {
namespace {
constexpr std::uint64_t kMinTimerUs = 1'000;
}  // namespace

SettleDue chroma_settle_due(std::uint32_t last_base_fid, std::uint32_t last_chroma_fid, std::uint32_t requested_fid,
                            std::uint64_t motion_until_us, std::uint64_t now_us) {
  // Fids are compared for equality only, so a wrapped counter needs no special case. The second
  // test stops a repeat hand-off while `last_chroma_fid` has not caught up.
  if (last_base_fid == last_chroma_fid || requested_fid == last_base_fid) return SettleDue::nothing();
  if (now_us >= motion_until_us) return SettleDue::now();
  return SettleDue::in(motion_until_us - now_us);
}

std::shared_ptr<ChromaSettle> ChromaSettle::create(Parts parts) {
  if (!parts.queue)
    parts.queue = platform::mac::dispatch::Queue::create("com.ilvex.tavric.chroma.settle",
                                                         platform::mac::dispatch::Qos::UserInteractive);
  if (!parts.now_us) parts.now_us = [] { return media_core::frame::wallclock_us(); };
  std::shared_ptr<ChromaSettle> settle(new ChromaSettle(std::move(parts)));
  // Set here because the constructor has no owning pointer yet. It is weak, since a strong
  // self-reference would keep the settle alive for ever.
  settle->me_ = settle;
  return settle;
}

void ChromaSettle::arm_timer(std::uint64_t now_us) {
  // A frame that extends the hold leaves the pending timer in place; it
  // re-arms itself when it fires early.
  if (timer_pending_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t until = parts_.motion_until_us->load(std::memory_order_relaxed);
  // Tested before subtracting because the values are unsigned: an expired hold gives 0, raised to
  // 1,000 µs, instead of wrapping to a huge delay.
  const std::uint64_t delay_us = std::max(until > now_us ? until - now_us : 0, kMinTimerUs);
  constexpr auto kMaxUs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  // Capped before the multiplication so that the nanosecond count fits a signed 64-bit value.
  const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(delay_us, kMaxUs) * 1000));
  parts_.queue->after(delay, [weak = me_] { fire(weak); });
}

void ChromaSettle::fire(const std::weak_ptr<ChromaSettle>& weak) {
  const auto self = weak.lock();
  if (!self) return;
  // Cleared before `service`, or the `arm_timer` below would see a pending timer and return. With
  // a hold moved from +60 ms to +120 ms, the firing at +60 ms re-arms for the remaining 60 ms.
  self->timer_pending_.store(false, std::memory_order_release);
  const std::uint64_t now = self->parts_.now_us();
  if (self->service(self->parts_.generation(), now).kind == SettleDue::Kind::InUs) self->arm_timer(now);
}

void ChromaSettle::stash_gated(pixels::RetainedPixelBuffer rb, std::uint64_t now_us) {
  parts_.stash->put(std::move(rb));
  arm_timer(now_us);
}

void ChromaSettle::base_advanced_without_chroma(const pixels::RetainedPixelBuffer& pixels, std::uint32_t fid,
                                                std::uint64_t gen, std::uint64_t now_us) {
  // Retained again under the new `fid`, since `service` takes a candidate only if its fid equals
  // the last base fid.
  parts_.stash->put(pixels::RetainedPixelBuffer::retain(pixels.as_ptr(), fid, gen));
  arm_timer(now_us);
}

SettleDue ChromaSettle::service(std::uint64_t generation, std::uint64_t now_us) {
  const std::uint32_t base = parts_.last_base_fid->load(std::memory_order_relaxed);
  const SettleDue due = chroma_settle_due(base, parts_.last_chroma_fid->load(std::memory_order_relaxed),
                                          parts_.requested_fid->load(std::memory_order_relaxed),
                                          parts_.motion_until_us->load(std::memory_order_relaxed), now_us);
  if (due.kind != SettleDue::Kind::Now) return due;
  auto candidate = parts_.stash->take_matching(base, generation);
  if (!candidate) return SettleDue::nothing();
  // Read before the move below gives the candidate away.
  const std::uint32_t fid = candidate->fid;
  parts_.slot->put(std::move(*candidate), CHROMA_SETTLE_FORCES_KEY);
  parts_.requested_fid->store(fid, std::memory_order_relaxed);
  TAVRIC_DEBUG("tavric_host::capture_mac::chroma", "SCK(zc) chroma settle emitted", {"fid", fid});
  return SettleDue::now();
}

}  // namespace tavric_host::capture_mac::chroma

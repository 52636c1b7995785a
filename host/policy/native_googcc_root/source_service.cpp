/*
 * Turns one controller reply into the rate, pacing and frame-drop settings held in a source work's
 * shared state. Time conversion and the rate check run first and can fail. Only then is the state
 * locked, compared and overwritten in one step, so a reader under the lock sees a whole reply or
 * none of it. The waiter is taken from the state under that lock but called after it.
 */
#include "host/policy/native_googcc_root/source_service.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "host/policy/native_googcc_root/pushback.h"
#include "platform/runtime/panic.h"

namespace tavric_host::native_googcc_root {

std::expected<bool, std::string> publish_source_service_allocated(const native_source_work::Work& work,
                                                                  PlanPorts& ports, const PlanReply& reply,
                                                                  bool pushback_enabled,
                                                                  std::optional<std::uint64_t> cap_bps) {
  namespace pushback = native_source_work::pushback;
  const auto reply_at = ports.instant_at(reply.time_us);
  if (!reply_at) return std::unexpected(reply_at.error());
  std::optional<Instant> next_send;
  if (reply.next_send_time_us) {
    // A negative time becomes 0 before the cast; cast directly, -5 would turn into a value near
    // 2^64.
    const auto at = ports.instant_at(static_cast<std::uint64_t>(std::max<std::int64_t>(*reply.next_send_time_us, 0)));
    if (!at) return std::unexpected(at.error());
    next_send = *at;
  }
  pushback::Pushback drop = pushback::Pushback::off();
  if (pushback_enabled) {
    // cwnd_pushback takes a 32-bit rate, so a larger target is refused rather than truncated. With
    // pushback off nothing is narrowed and the target passes at any size.
    if (reply.encoder_target_bps > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("encoder target " + std::to_string(reply.encoder_target_bps) +
                             " bit/s is out of the 32-bit rate range");
    }
    const Pushback p = cwnd_pushback(static_cast<std::uint32_t>(reply.encoder_target_bps), reply.cwnd_reduce_ratio);
    if (p.on) drop = pushback::Pushback::with_divisor(p.drop_interval);
  }
  // The cap limits only the stored service rate; pushback above was worked out from the uncapped
  // target.
  const std::uint64_t service_bps = cap_bps ? std::min(reply.encoder_target_bps, *cap_bps) : reply.encoder_target_bps;

  // Three outcomes leave the lambda: nullopt for a closed work, a null pointer for no change, and
  // a function, possibly empty, for a change.
  const auto waker =
      work.with_state([&](native_source_work::State& s) -> std::optional<std::shared_ptr<std::function<void()>>> {
        if (s.closed) return std::nullopt;
        const bool changed = s.pushback != drop || !s.source_service || s.source_service->encoder_bps != service_bps ||
                             s.source_service->pacer_bps != reply.actual_pacer_bps;
        // The reply's instants are kept without being compared: they move every reply.
        s.source_service = native_source_work::Service{*reply_at, service_bps, reply.actual_pacer_bps, next_send};
        s.pushback = drop;
        if (!changed) return std::shared_ptr<std::function<void()>>();
        if (s.control_revision == std::numeric_limits<std::uint64_t>::max()) {
          platform::runtime::panic("control revision exhausted");
        }
        ++s.control_revision;
        // A registration serves one wake and is cleared here. If the waiter has expired, an empty
        // function still reports the change.
        auto wake = s.allocation_waiter.lock();
        s.allocation_waiter.reset();
        s.allocation_waiter_set = false;
        return wake ? wake : std::make_shared<std::function<void()>>();
      });
  if (!waker) return false;
  if (!*waker) return false;
  // Woken after the state's lock is released: the consumer may take it.
  if (**waker) (**waker)();
  return true;
}

}  // namespace tavric_host::native_googcc_root

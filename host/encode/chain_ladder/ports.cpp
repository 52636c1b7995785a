/*
 * Answers the chain ladder's questions from the host's shared state and writes its decisions back
 * there. Reads are relaxed loads of the shared hints, or calls to the objects handed in at
 * construction and to the host's switches. In the other direction, encoder_publish sends targets
 * through the encoder plan, and switch_codec stores the new codec in the hints under the AV1
 * fence.
 */
#include "host/encode/chain_ladder/ports.h"

#include <algorithm>

#include "host/policy/adaptive/hevc.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "media-core/frame/wallclock.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::chain_ladder {

bool HostChainPorts::game_mode() { return tavric_host::game_mode::on(game_mode_.get()); }
bool HostChainPorts::av1_healthy() { return hints_->av1_healthy.load(std::memory_order_relaxed); }
bool HostChainPorts::hevc_enabled() { return adaptive::hevc_enabled(); }
std::uint32_t HostChainPorts::key_saver_fps() { return key_saver_->published(); }
bool HostChainPorts::adaptive_or_fit() { return hints_->adaptive.load(std::memory_order_relaxed); }

// A missing measurement object and an empty pin both answer none. The pin's codec is reduced to
// AV1 or not, and the table takes anything else as its base codec.
std::optional<PinTargets> HostChainPorts::pin() {
  const auto p = measure_ ? measure_->pin() : std::nullopt;
  if (!p) return std::nullopt;
  return PinTargets{p->bps, p->fps, p->codec == measure_pin::PinCodec::Av1};
}

void HostChainPorts::set_chroma_bitrate(std::uint32_t bps) {
  hints_->chroma_bitrate.store(bps, std::memory_order_relaxed);
}

void HostChainPorts::encoder_publish(std::uint32_t bps, std::uint32_t fps, bool at_top, std::uint64_t now_us,
                                     const ChainTargets& targets) {
  // Through the plan, so a rate-only cut keeps the AV1 frame rate it found.
  plan_->publish(bps, fps, at_top, now_us, targets.bitrate_bps, *hints_);
}

// A consumer whose rate is zero counts as no consumer. The table takes this rate as an upper
// bound, so a zero let through would publish a bitrate of 0.
std::optional<NativePrimary> HostChainPorts::native_primary() {
  const auto target = native_policy_.primary_target();
  if (!target || target->second == 0) return std::nullopt;
  // The policy's codecs are numbered as the wire's (H.264, HEVC, AV1).
  return NativePrimary{static_cast<std::uint8_t>(target->first), target->second};
}

bool HostChainPorts::native_source_admission() { return native_source_admission::enabled(); }

// Works are matched by id alone; no other field has to agree.
bool HostChainPorts::primary_source_work_lists(const native_source_work::Work& work) {
  const auto works = native_policy_.primary_source_work();
  return std::any_of(works.begin(), works.end(), [&work](const auto& w) { return w.id == work.id; });
}

std::uint8_t HostChainPorts::active_codec() { return hints_->active_codec.load(std::memory_order_relaxed); }

void HostChainPorts::switch_codec(std::uint8_t previous, std::uint8_t next, bool cold) {
  // Stored under the AV1 output fence, so no AV1 unit is judged by the old
  // codec and sent under the new one.
  const auto fence = hints_->av1_fence.begin(previous, next, cold, media_core::frame::wallclock_us());
  // The fence is a named object, so it outlives this store; an unnamed one would be destroyed
  // before it.
  hints_->active_codec.store(next, std::memory_order_relaxed);
}

std::uint64_t HostChainPorts::wallclock_us() { return media_core::frame::wallclock_us(); }

platform::runtime::Instant HostChainPorts::monotonic_now() {
  // The clock is chosen on each call, so a thread outside a runtime gets steady-clock time.
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

}  // namespace tavric_host::chain_ladder

#include "host/capture/capture_mac/warm_fence.h"

#include <algorithm>
#include <string_view>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/startup_cache.h"
#include "host/capture/capture_mac/warm_prepare.h"
#include "host/capture/capture_mac/zero_copy_sink.h"

namespace tavric_host::capture_mac::warm_startup {
namespace {

using native_policy::NativeCodec;

// Wrapping frame-id order: `fid` at or after `floor`.
bool at_or_after(std::uint32_t fid, std::uint32_t floor) { return fid - floor < (1U << 31); }

bool codec_of(const video_au::BaseAu& unit, NativeCodec codec) {
  if (!unit.codec) return false;
  const std::string_view c = *unit.codec;
  switch (codec) {
    case NativeCodec::H264: return c.starts_with("avc1");
    case NativeCodec::Hevc: return c.starts_with("hvc1") || c.starts_with("hev1");
    case NativeCodec::Av1: return false;
  }
  return false;
}

bool owner_holds(const std::weak_ptr<zc_sink::ZcSink>& weak, const WarmStartupView& view, std::uint64_t reservation,
                 NativeCodec codec) {
  const auto sink = weak.lock();
  return sink && warm_startup_actor_current(*sink, view, reservation) &&
         sink->chain->native_policy().primary_codec() == codec;
}

}  // namespace

WarmStartupFence::WarmStartupFence(Parts parts, std::shared_ptr<chain::CaptureChain> primary)
    : parts_(std::move(parts)), primary_(std::move(primary)) {}

WarmStartupFence::WarmStartupFence(WarmStartupFence&& other) noexcept
    : parts_(std::move(other.parts_)), primary_(std::move(other.primary_)), live_(std::exchange(other.live_, false)) {}

WarmStartupFence& WarmStartupFence::operator=(WarmStartupFence&& other) noexcept {
  if (this == &other) return *this;
  finish();
  parts_ = std::move(other.parts_);
  primary_ = std::move(other.primary_);
  live_ = std::exchange(other.live_, false);
  return *this;
}

bool WarmStartupFence::matches(const video_au::BaseAu& unit) const {
  if (!unit.is_key() || unit.src_gen != parts_.src_gen || !at_or_after(unit.fid, parts_.min_fid) ||
      !codec_of(unit, parts_.codec))
    return false;
  const auto sink = parts_.sink.lock();
  if (!sink || !parts_.view || !warm_startup_owner_current(*sink, *parts_.view, parts_.reservation, parts_.codec))
    return false;
  const std::uint64_t epoch = sink->base_encoder.vt_epoch.load(std::memory_order_acquire);
  const auto state = sink->base_encoder.startup_au->lock_or_panic("startup_au");
  const auto& slot = state->warm;
  return slot && slot->token == parts_.token && slot->vt_epoch == epoch &&
         std::ranges::find(slot->completed_fids, unit.fid) != slot->completed_fids.end();
}

bool WarmStartupFence::owner_current() const {
  return parts_.view && owner_holds(parts_.sink, *parts_.view, parts_.reservation, parts_.codec);
}

std::function<bool()> WarmStartupFence::release_check() const {
  return [sink = parts_.sink, view = parts_.view, reservation = parts_.reservation, codec = parts_.codec] {
    return view && owner_holds(sink, *view, reservation, codec);
  };
}

WarmStartupReplacement WarmStartupFence::replacement_state(const video_au::BaseAu& unit) const {
  using R = WarmStartupReplacement;
  if (!primary_ || !parts_.view || !parts_.view->is_current()) return R::Refused;
  const auto reserved = primary_->native_policy().startup_reservation(parts_.reservation);
  if (!reserved || !reserved->attached || primary_->native_policy().primary_codec() != parts_.codec) return R::Refused;
  const auto bound = parts_.view->bound_primary_source();
  if (!bound || !startup_source_matches(parts_.built_source, primary_->source(), bound->first, bound->second))
    return R::Refused;
  const auto current = primary_->zc_sink();
  if (!current) return R::Waiting;
  if (current == parts_.sink.lock()) return R::Refused;
  if (unit.src_gen != parts_.src_gen || current->built_gen != parts_.src_gen ||
      !warm_startup_owner_current(*current, *parts_.view, parts_.reservation, parts_.codec))
    return R::Refused;
  return R::Ready;
}

bool WarmStartupFence::accepts_replacement_claim(const WarmStartupView& claim_view) const {
  return parts_.view && parts_.view->same_authority(claim_view);
}

void WarmStartupFence::finish() {
  if (!std::exchange(live_, false)) return;
  const auto sink = parts_.sink.lock();
  if (!sink) return;
  auto state = sink->base_encoder.startup_au->lock_or_panic("startup_au");
  // A slot another proof has opened since is left alone.
  if (state->warm && state->warm->token == parts_.token) state->warm.reset();
}

}  // namespace tavric_host::capture_mac::warm_startup

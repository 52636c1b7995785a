#include "host/chains/chain_adapter/chains_handle.h"

#include <cmath>
#include <functional>

#include "host/capture/capture_mac/display.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::chain_adapter {

ChainRecord* ChainsHandle::first_live(std::uint32_t sid) const {
  for (auto& r : coordinator_->records()) {
    if (r.sid == sid && !r.retiring) return &r;
  }
  return nullptr;
}

std::optional<BoundSubscription> ChainsHandle::subscribe_bound(std::optional<StreamBinding> binding) const {
  if (!binding) return std::nullopt;
  return subscribe_bound_with_codec(*binding, false);
}

std::optional<BoundSubscription> ChainsHandle::subscribe_native_av1(std::optional<StreamBinding> binding) const {
  if (!binding) return std::nullopt;
  return subscribe_bound_with_codec(*binding, true);
}

std::optional<BoundSubscription> ChainsHandle::subscribe_bound_with_codec(StreamBinding binding,
                                                                          bool native_av1) const {
  auto lock = coordinator_->lock_records();
  if (coordinator_->is_closed()) return std::nullopt;
  ChainRecord* r = nullptr;
  for (auto& candidate : coordinator_->records()) {
    if (candidate.sid == binding.sid && candidate.generation == binding.generation && !candidate.retiring) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr) return std::nullopt;
  {
    auto retargets = coordinator_->lock_retargets();
    if (coordinator_->retarget_pending(binding.sid, std::nullopt)) return std::nullopt;
  }
  if (!r->chain) return std::nullopt;
  const SourceSel source = r->resolved_source.value_or(r->source);
  // A native AV1 lane asks for the audience of the run's own AV1 start-up.
  const std::uint64_t reservation = native_av1 ? r->chain->av1_startup_reservation().value_or(0) : 0;
  auto sub = r->chain->subscribe_actor_base(native_av1, reservation, source, r->expected_source_generation);
  if (sub.kind == chain_core::Subscription::Kind::Refused || !sub.receiver) return std::nullopt;
  coordinator_->chains().chain_for(binding.sid)->note_base_subscriber();
  return BoundSubscription{source,
                           std::move(*sub.receiver),
                           r->chain->subscribe_chroma(),
                           r->expected_source_generation,
                           RetainedProducer(coordinator_, r->lease, binding.sid, binding.generation),
                           binding.generation,
                           sub.kind == chain_core::Subscription::Kind::StartupCursor};
}

std::optional<chain_core::BaseReceiver> ChainsHandle::subscribe(std::uint32_t sid) const {
  auto lock = coordinator_->lock_records();
  auto* r = first_live(sid);
  if (r == nullptr || !r->chain) return std::nullopt;
  auto sub = r->chain->subscribe_base_inner(false, 0, chain_core::CursorRequest{});
  if (sub.kind == chain_core::Subscription::Kind::Refused || !sub.receiver) return std::nullopt;
  coordinator_->chains().chain_for(sid)->note_base_subscriber();
  return std::move(sub.receiver);
}

std::optional<chain_core::ChromaReceiver> ChainsHandle::subscribe_chroma() const {
  auto lock = coordinator_->lock_records();
  auto* r = first_live(0);
  if (r == nullptr || !r->chain) return std::nullopt;
  return r->chain->subscribe_chroma();
}

bool ChainsHandle::av1_exclusive(std::uint32_t sid) const {
  auto lock = coordinator_->lock_records();
  auto* r = first_live(sid);
  return r != nullptr && r->chain && r->chain->av1_exclusive();
}

std::optional<SourceSel> ChainsHandle::source(std::uint32_t sid) const {
  auto lock = coordinator_->lock_records();
  auto* r = first_live(sid);
  if (r == nullptr) return std::nullopt;
  return r->resolved_source.value_or(r->source);
}

std::uint64_t ChainsHandle::expected_src_gen(std::uint32_t sid) const {
  auto lock = coordinator_->lock_records();
  auto* r = first_live(sid);
  return r == nullptr ? 0 : r->expected_source_generation;
}

bool ChainsHandle::request_keyframe(const ClaimIdentity& claim) const {
  static const Check always = std::make_shared<const std::function<bool()>>([] { return true; });
  return arm_checked(*coordinator_, claim, always, std::nullopt, false).armed;
}

}  // namespace tavric_host::chain_adapter

namespace tavric_host::chain_adapter {

std::optional<RetainedProducer> ChainsHandle::retained_producer(StreamBinding binding) const {
  auto lock = coordinator_->lock_records();
  for (const auto& r : coordinator_->records()) {
    if (r.sid == binding.sid && r.generation == binding.generation && !r.retiring) {
      return RetainedProducer(coordinator_, r.lease, binding.sid, binding.generation);
    }
  }
  return std::nullopt;
}

std::optional<InputTarget> ChainsHandle::resolve(std::uint32_t sid, ids::Generation generation) const {
  std::optional<SourceSel> source;
  {
    auto lock = coordinator_->lock_records();
    for (const auto& r : coordinator_->records()) {
      if (r.sid == sid && r.generation == generation && !r.retiring) {
        source = sid == 0 ? r.resolved_source : std::optional(r.source);
        break;
      }
    }
  }
  if (!source) return std::nullopt;
  if (source->kind == SourceSel::Kind::Window) {
    const auto w = capture_mac::display::window_target_direct(source->id);
    if (!w) return std::nullopt;
    return InputTarget{w->x, w->y, w->w, w->h, true, w->pid, source->id};
  }
  const auto b = platform::mac::coregraphics::display_bounds(source->id);
  const bool usable = std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height) &&
                      b.width > 0 && b.height > 0;
  if (!usable) return std::nullopt;
  return InputTarget{b.x, b.y, b.width, b.height, false, 0, 0};
}

}  // namespace tavric_host::chain_adapter

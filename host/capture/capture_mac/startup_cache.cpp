#include "host/capture/capture_mac/startup_cache.h"

#include <string>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/zc_sink.h"
#include "host/policy/adaptive/hevc.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::warm_startup {
namespace {

constexpr std::string_view kTarget = "tavric_host::capture_mac::warm_startup";

std::uint64_t age_ms(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool codec_matches(const video_au::BaseAu& unit, bool hevc) {
  if (!unit.codec) return false;
  const std::string_view c = *unit.codec;
  return hevc ? c.starts_with("hvc1") || c.starts_with("hev1") : c.starts_with("avc1");
}

// Rules 1-11: the viewer, the seed and the producer as they stand.
std::optional<std::string_view> owner_refusal(zc_sink::ZcSink& sink, const CachedAuQuestion& q) {
  const auto& seed = sink.base_encoder.startup_claim;
  if (!seed) return "no_actor_claim";
  if (!q.cache_on) return "disabled";
  const auto& chain = *sink.chain;
  if (!chain.is_primary()) return "not_primary";
  if (chain.game_mode()) return "game";
  if (chain.hints().av1_owns_wire() || adaptive::chain_wants_hevc(chain.sid()) != q.hevc) return "codec_policy";
  if (!sink.is_active_source()) return "retired_sink";
  if (!seed->lease.is_live()) return "retired_lease";
  const auto reserved = chain.native_policy().startup_reservation(q.reservation);
  if (seed->startup.reservation != q.reservation || !reserved || !reserved->attached) return "reservation";
  if (!startup_source_matches(sink.base_encoder.built_source, chain.source(), seed->selection,
                              seed->generation.value())) {
    return "source";
  }
  if (chain.request_pending()) return "pending_key";
  const auto [w, h] = sink.cap_dims;
  if (sink.scaled_config() || chain.h264_target_dims(w, h, sink.built_gen) != sink.cap_dims) return "scaled";
  return std::nullopt;
}

}  // namespace

bool startup_cache_on(const platform::env::Value& value) noexcept {
  const auto text = value.text();
  return !text || *text == "1";
}

bool startup_source_matches(const chain::SourceSel& built, const std::optional<chain::SourceSel>& current,
                            const tavric_host_control::model::stream::SourceSel& actor,
                            std::uint32_t actor_generation) {
  using ActorKind = tavric_host_control::model::stream::SourceSel::Kind;
  if (current != built) return false;
  if (built.kind == chain::SourceSel::Kind::Display && actor.kind == ActorKind::Display) {
    return built.id == actor.id || (actor.id == 0 && built.id != 0 && actor_generation == 0);
  }
  if (built.kind == chain::SourceSel::Kind::Window && actor.kind == ActorKind::Window) return built.id == actor.id;
  return false;
}

bool warm_native_startup_required(const chain::CaptureChain& primary, std::uint64_t reservation) {
  const auto sink = primary.zc_sink();
  if (!sink) return false;
  const auto& seed = sink->base_encoder.startup_claim;
  const bool seeded_for_viewer = seed && seed->startup.reservation == reservation && seed->lease.is_live() &&
                                 startup_source_matches(sink->base_encoder.built_source, primary.source(),
                                                        seed->selection, seed->generation.value());
  return !seeded_for_viewer;
}

std::optional<std::string_view> startup_cached_au_refusal(zc_sink::ZcSink& sink, const CachedAuQuestion& q,
                                                          const NativeStartupAuMeta& meta,
                                                          const video_au::BaseAu& unit) {
  bool same_ordinal = false;
  if (sink.base_encoder.startup_au) {
    same_ordinal = sink.base_encoder.startup_au->lock_or_panic("startup_au")->ordinal == meta.ordinal;
  }
  if (auto reason = owner_refusal(sink, q)) return reason;
  if (sink.base_encoder.vt_epoch.load(std::memory_order_acquire) != meta.vt_epoch) return "vt_epoch";
  if (!same_ordinal) return "newer_capture";
  if (q.now - meta.captured_at > STARTUP_AU_MAX_AGE) return "capture_age";
  if (!unit.is_key() || unit.fid != meta.fid) return "not_key";
  if (sink.output_proof->out_fid() != unit.fid) return "newer_output";
  if (unit.src_gen != sink.built_gen) return "physical_gen";
  if (unit.width != sink.cap_dims.first || unit.height != sink.cap_dims.second) return "dimensions";
  if (!codec_matches(unit, q.hevc)) return "au_codec";
  return std::nullopt;
}

bool NativeStartupCachedAu::still_current(bool hevc, bool cache_on, std::chrono::steady_clock::time_point now) const {
  const auto live = sink.lock();
  return live && !startup_cached_au_refusal(*live, {reservation, hevc, cache_on, now}, meta, au);
}

std::optional<NativeStartupCachedAu> take_startup_cached_au(zc_sink::ZcSink& sink, const CachedAuQuestion& q) {
  const auto& record = sink.base_encoder.startup_au;
  std::optional<std::pair<NativeStartupAuMeta, video_au::BaseAu>> completed;
  if (record) completed = record->lock_or_panic("startup_au")->completed;
  if (!completed) {
    TAVRIC_INFO(kTarget, "native startup cached AU refused: no completed key", {"reservation", q.reservation});
    return std::nullopt;
  }
  const auto& [meta, unit] = *completed;
  if (const auto reason = startup_cached_au_refusal(sink, q, meta, unit)) {
    TAVRIC_INFO(kTarget, "native startup cached AU refused; ordinary key required", {"reservation", q.reservation},
                {"fid", meta.fid}, {"reason", std::string(*reason)},
                {"captured_age_ms", age_ms(q.now, meta.captured_at)});
    return std::nullopt;
  }
  {
    // The key output thread may have replaced it meanwhile: hand out exactly
    // the key that was checked, once.
    auto state = record->lock_or_panic("startup_au");
    if (state->ordinal != meta.ordinal || !state->completed || state->completed->first.fid != meta.fid ||
        state->completed->first.vt_epoch != meta.vt_epoch) {
      return std::nullopt;
    }
    state->completed.reset();
  }
  TAVRIC_INFO(kTarget, "native startup preattach key selected for owning peer", {"reservation", q.reservation},
              {"fid", meta.fid}, {"bytes", unit.data.size()}, {"captured_age_ms", age_ms(q.now, meta.captured_at)});
  return NativeStartupCachedAu{unit, sink.me, q.reservation, meta};
}

}  // namespace tavric_host::capture_mac::warm_startup

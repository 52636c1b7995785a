#include "host/capture/capture_mac/startup_cache.h"

#include <string>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/av1_worker/slot.h"
#include "host/policy/adaptive/hevc.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/time.h"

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
  if (chain.hints().av1_owns_wire() || sink.hevc->chain_wants_hevc(chain.sid()) != q.hevc) return "codec_policy";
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
  if (sink.installs.scaled_config() || chain.h264_target_dims(w, h, sink.built_gen) != sink.cap_dims) return "scaled";
  return std::nullopt;
}

bool cache_rule(const platform::env::Value& value) { return startup_cache_on(value); }

// Read once for the host.
constinit platform::env::Switch<bool> kStartupAuCache("TAVRIC_NATIVE_STARTUP_AU_CACHE", &cache_rule);

}  // namespace

bool startup_cache_on(const platform::env::Value& value) noexcept {
  const auto text = value.text();
  return !text || *text == "1";
}

const platform::env::Switch<bool>& native_startup_au_cache() { return kStartupAuCache; }

bool native_startup_au_cache_on() { return native_startup_au_cache().get(); }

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

bool startup_handoff_current(zc_sink::ZcSink& sink, std::uint64_t gen, std::uint64_t reservation, std::uint32_t prior) {
  const auto& seed = sink.base_encoder.startup_claim;
  if (!seed) return false;
  const auto& chain = *sink.chain;
  const bool game = chain.game_mode();
  const bool lease_live = seed->lease.is_live();
  const bool owner = seed->startup.reservation == reservation;
  const bool source_matches =
      startup_source_matches(sink.base_encoder.built_source, chain.source(), seed->selection, seed->generation.value());
  const auto reserved = chain.native_policy().startup_reservation(reservation);
  const bool reservation_attached = reserved && reserved->attached;
  const bool active_source = sink.is_active_source() && sink.built_gen == gen;
  const bool pending = chain.request_pending();
  const bool request_fid_matches = chain.last_kf_req_fid.load(std::memory_order_acquire) == prior;
  if (!game && lease_live && owner && source_matches && reservation_attached && active_source && pending &&
      request_fid_matches) {
    return true;
  }
  TAVRIC_INFO(kTarget, "native startup handoff guard refused", {"reservation", reservation}, {"game", game},
              {"lease_live", lease_live}, {"source_matches", source_matches},
              {"reservation_attached", reservation_attached}, {"active_source", active_source}, {"pending", pending},
              {"request_fid_matches", request_fid_matches});
  return false;
}

void stage_seeded_native_startup_key(zc_sink::ZcSink& sink, std::uint64_t gen, std::uint64_t vt_epoch,
                                     std::uint64_t reservation, std::uint32_t prior) {
  const auto& chain = *sink.chain;
  if (chain.hints().av1_owns_wire()) return stage_seeded_native_av1_key(sink, gen, reservation, prior);
  const auto [w, h] = sink.cap_dims;
  const bool handoff = startup_handoff_current(sink, gen, reservation, prior);
  const bool epoch_matches = sink.base_encoder.vt_epoch.load(std::memory_order_acquire) == vt_epoch;
  const bool scaling = sink.installs.scaled_config().has_value();
  const bool dims_match = chain.h264_target_dims(w, h, sink.built_gen) == sink.cap_dims;
  if (!handoff || !epoch_matches || scaling || !dims_match) {
    TAVRIC_INFO(kTarget, "native startup handoff stage refused", {"reservation", reservation},
                {"vt_epoch_matches", epoch_matches}, {"codec_av1", false}, {"scaling", scaling},
                {"dims_match", dims_match});
    return;
  }
  std::uint64_t captured_us = 0;
  auto copy = sink.base_encoder.retain_latest(gen, sink.cap_dims, &captured_us);
  if (!copy) {
    TAVRIC_INFO(kTarget, "native startup key awaits current source image", {"reservation", reservation});
    return;
  }
  const std::uint64_t wall = media_core::frame::wallclock_us();
  const auto observation = sink.hooks->observe_controls(chain.sid());
  const auto interval = sink.cadence.submit_interval_us(true);
  const std::uint64_t now = sink.hooks->now_us();
  std::optional<std::uint64_t> due;
  {
    auto stash = sink.cadence.decim.lock_or_panic("decim");
    if (stash->holds()) {
      TAVRIC_INFO(kTarget, "native startup key rides newer stashed image", {"reservation", reservation});
      return;
    }
    copy->ll_swap_epoch = vt_epoch;
    copy->startup_handoff = std::pair{reservation, prior};
    due = cadence::stage_requested_key(*stash, std::move(*copy), gen, now,
                                       sink.cadence.last_scaled_submit_us.load(std::memory_order_relaxed), interval);
  }
  if (due) sink.cadence.schedule_stash_flush(*due);
  sink.cadence.register_control_wait(observation);
  TAVRIC_INFO(kTarget, "native startup key staged after subscriber attach", {"reservation", reservation}, {"gen", gen},
              {"source_age_ms", (wall > captured_us ? wall - captured_us : 0) / 1000},
              {"due_us", due ? std::to_string(*due) : std::string("none")});
}

void stage_seeded_native_av1_key(zc_sink::ZcSink& sink, std::uint64_t gen, std::uint64_t reservation,
                                 std::uint32_t prior) {
  if (!startup_handoff_current(sink, gen, reservation, prior) ||
      !sink.chain->hints().av1_healthy.load(std::memory_order_acquire))
    return;
  const auto& slot = sink.callback.av1_in;
  if (!slot) return;
  std::optional<media_core::frame::Frame> frame;
  {
    const auto latest = sink.base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest");
    if (!*latest || (*latest)->first.gen != gen || (*latest)->first.dims() != sink.cap_dims) return;
    frame = (*latest)->first.readback();
  }
  if (!frame) return;
  const auto staged = slot->stage_startup(gen, {reservation, prior}, [&]() -> std::optional<av1_worker::Av1Work> {
    const std::uint32_t fid = sink.fid->fetch_add(1, std::memory_order_relaxed);
    return av1_worker::Av1Work::normal(fid, std::move(*frame), true, gen);
  });
  TAVRIC_INFO(kTarget, "native startup AV1 key handed to the worker", {"reservation", reservation}, {"gen", gen},
              {"attached", staged == av1_worker::Av1Slot::StartupStage::Attached});
}

std::shared_ptr<std::atomic<std::uint64_t>> fixed_av1_worker_errors(const chain::CaptureChain& primary,
                                                                    std::uint64_t reservation) {
  const auto policy = primary.native_policy();
  const auto reserved = policy.startup_reservation(reservation);
  if (!policy.startup_is_av1(reservation) || !reserved || !reserved->attached) return nullptr;
  const auto sink = primary.zc_sink();
  if (!sink || !sink->is_active_source() || !sink->callback.av1_in) return nullptr;
  const auto& seed = sink->base_encoder.startup_claim;
  if (!seed || seed->startup.reservation != reservation || !seed->lease.is_live() ||
      !startup_source_matches(sink->base_encoder.built_source, primary.source(), seed->selection,
                              seed->generation.value()))
    return nullptr;
  return sink->callback.av1_submit_errors;
}

void request_seeded_native_startup_key(const chain::CaptureChain& primary, std::uint64_t reservation) {
  const auto sink = primary.zc_sink();
  if (!sink) {
    TAVRIC_INFO(kTarget, "native startup handoff refused: no active sink", {"reservation", reservation});
    return;
  }
  if (!sink->is_active_source()) {
    TAVRIC_INFO(kTarget, "native startup handoff refused: source retired", {"reservation", reservation});
    return;
  }
  const auto& seed = sink->base_encoder.startup_claim;
  if (!seed) {
    TAVRIC_INFO(kTarget, "native startup handoff refused: no seed claim", {"reservation", reservation});
    return;
  }
  if (seed->startup.reservation != reservation || !seed->lease.is_live()) {
    TAVRIC_INFO(kTarget, "native startup handoff refused: claim ownership", {"reservation", reservation},
                {"claim_reservation", seed->startup.reservation}, {"lease_live", seed->lease.is_live()});
    return;
  }
  const std::uint64_t gen = sink->built_gen;
  const std::uint64_t epoch = sink->base_encoder.vt_epoch.load(std::memory_order_acquire);
  const std::uint32_t prior = primary.last_kf_req_fid.load(std::memory_order_acquire);
  sink->queue->async([weak = sink->me, gen, epoch, reservation, prior] {
    if (const auto live = weak.lock()) stage_seeded_native_startup_key(*live, gen, epoch, reservation, prior);
  });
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

namespace tavric_host::capture_mac::warm_startup {

platform::runtime::Task<std::optional<NativeStartupCachedAu>> take_seeded_native_startup_au(
    const chain::CaptureChain& primary, std::uint64_t reservation, bool hevc) {
  namespace rt = platform::runtime;
  if (!native_startup_au_cache_on() || primary.game_mode()) co_return std::nullopt;
  const auto sink = primary.zc_sink();
  if (!sink) {
    TAVRIC_INFO(kTarget, "native startup cached AU refused: no physical sink", {"reservation", reservation});
    co_return std::nullopt;
  }
  if (!sink->is_active_source()) {
    TAVRIC_INFO(kTarget, "native startup cached AU refused: retired physical sink", {"reservation", reservation});
    co_return std::nullopt;
  }
  auto [tx, rx] = rt::oneshot::channel<std::optional<NativeStartupCachedAu>>();
  auto answer = std::make_shared<rt::oneshot::Sender<std::optional<NativeStartupCachedAu>>>(std::move(tx));
  sink->queue->async([weak = sink->me, reservation, hevc, answer] {
    if (answer->is_closed()) return;
    std::optional<NativeStartupCachedAu> taken;
    if (const auto live = weak.lock()) {
      taken = take_startup_cached_au(*live, {reservation, hevc, true, std::chrono::steady_clock::now()});
    }
    // Nobody waiting any more: the taken key goes with the answer.
    (void)std::move(*answer).send(std::move(taken));
  });
  auto got = co_await rt::timeout(STARTUP_AU_TAKE_WAIT, rx);
  if (got && *got) co_return std::move(**got);
  TAVRIC_INFO(kTarget, "native startup cache queue timed out; ordinary key required", {"reservation", reservation});
  co_return std::nullopt;
}

}  // namespace tavric_host::capture_mac::warm_startup

#include "host/capture/capture_mac/warm_prepare.h"

#include <limits>
#include <mutex>
#include <string>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/internal/run_parts.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/startup_cache.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/policy/adaptive/hevc.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capture_mac::warm_startup {
namespace {

namespace rt = platform::runtime;
using native_policy::NativeCodec;
constexpr std::string_view kWarmTarget = "tavric_host::capture_mac::warm_startup";
constexpr auto kLifecycleRetry = std::chrono::milliseconds(10);

std::optional<native_policy::StartupReservation> attached(const chain::CaptureChain& chain, std::uint64_t reservation) {
  auto r = chain.native_policy().startup_reservation(reservation);
  if (!r || !r->attached) return std::nullopt;
  return r;
}

// The full-resolution session's low-latency mode; none without a session.
std::optional<bool> fullres_ll(zc_sink::ZcSink& sink) {
  const auto enc = sink.base_encoder.enc->lock_or_panic("vt encoder mutex");
  if (!*enc) return std::nullopt;
  return (*enc)->is_low_latency();
}

std::uint32_t effective_target(zc_sink::ZcSink& sink) {
  return sink.hooks->effective_target_bps(static_cast<std::uint32_t>(sink.stream_id));
}

// The newest retained image of this build at the capture dimensions.
std::optional<std::pair<pixels::RetainedPixelBuffer, std::uint64_t>> latest_image(zc_sink::ZcSink& sink) {
  std::uint64_t captured_us = 0;
  auto copy = sink.base_encoder.retain_latest(sink.built_gen, sink.cap_dims, &captured_us);
  if (!copy) return std::nullopt;
  return std::pair{std::move(*copy), captured_us};
}

// Step 14: the key image. The armed request rides whatever the stash holds,
// else the latest image, else the first source image still to come.
void stage_key_image(zc_sink::ZcSink& sink, const WarmStartupState& slot) {
  auto latest = latest_image(sink);
  const auto observation = sink.hooks->observe_controls(sink.chain->sid());
  if (!latest) {
    bool stashed = false;
    { stashed = sink.cadence.decim.lock_or_panic("decim")->holds(); }
    if (stashed) {
      sink.cadence.register_control_wait(observation);
      TAVRIC_INFO(kWarmTarget, "warm native startup rides newer decimator pixel", {"reservation", slot.reservation},
                  {"token", slot.token}, {"min_fid", slot.min_fid});
      return;
    }
    TAVRIC_INFO(kWarmTarget, "warm native startup awaits first source image", {"reservation", slot.reservation},
                {"token", slot.token}, {"min_fid", slot.min_fid}, {"budget_bps", slot.budget_bps});
    return;
  }
  const std::uint64_t wall = media_core::frame::wallclock_us();
  const auto interval = sink.cadence.submit_interval_us(true);
  const std::uint64_t now = sink.hooks->now_us();
  std::optional<std::uint64_t> due;
  bool newer = false;
  {
    auto stash = sink.cadence.decim.lock_or_panic("decim");
    newer = stash->holds();
    if (!newer) {
      latest->first.ll_swap_epoch = slot.vt_epoch;
      latest->first.warm_startup_token = slot.token;
      due = cadence::stage_requested_key(*stash, std::move(latest->first), sink.built_gen, now,
                                         sink.cadence.last_scaled_submit_us.load(std::memory_order_relaxed), interval);
    }
  }
  sink.cadence.register_control_wait(observation);
  if (newer) {
    // The newer image carries the armed key.
    TAVRIC_INFO(kWarmTarget, "warm native startup rides newer decimator pixel", {"reservation", slot.reservation},
                {"token", slot.token}, {"min_fid", slot.min_fid});
    return;
  }
  if (due) sink.cadence.schedule_stash_flush(*due);
  TAVRIC_INFO(kWarmTarget, "warm native startup current image staged", {"reservation", slot.reservation},
              {"token", slot.token}, {"min_fid", slot.min_fid}, {"budget_bps", slot.budget_bps},
              {"source_age_ms", (wall > latest->second ? wall - latest->second : 0) / 1000});
}

void answer(WarmStageCtx& ctx, WarmStartupPrepare result) {
  // Nobody listening: the result goes, and a `Ready` fence empties its slot.
  (void)std::move(ctx.answer).send(std::move(result));
}

// The lifecycle worker's part when the session must change mode: builds the
// replacement at the attached budget in the wanted mode and hands it to the
// in-place install, then queues the stage behind the install's turn.
void exchange_then_stage(const std::shared_ptr<std::mutex>& mu,
                         const std::shared_ptr<std::optional<WarmStageCtx>>& slot) {
  std::optional<WarmStageCtx> taken;
  {
    std::lock_guard lock(*mu);
    taken = std::exchange(*slot, std::nullopt);
  }
  if (!taken) rt::panic("one admitted warm job");
  WarmStageCtx ctx = std::move(*taken);
  auto sink = ctx.sink.lock();
  const auto reserved = sink ? attached(*sink->chain, ctx.reservation) : std::nullopt;
  if (!sink || !reserved) return answer(ctx, WarmRefused{});
  const std::uint32_t budget = reserved->budget_bps;
  const bool want_ll = rate::ll_for_bitrate(budget);
  const std::uint64_t epoch = sink->base_encoder.vt_epoch.load(std::memory_order_acquire);
  auto lease = encoder_lifecycle::EncoderOutputLease::pending(sink->losses);
  auto on_au = base_au_sink::make_base_au_sink_leased(sink->sink_items(lease, UINT64_MAX));
  const auto [w, h] = sink->cap_dims;
  namespace run = zc_base_run::internal;
  auto made = ctx.codec == NativeCodec::Hevc
                  ? encode_vt_mac::VtH264Encoder::new_hevc(w, h, budget, run::kFps, run::kMaxKeyInterval, std::nullopt,
                                                           want_ll, std::move(on_au), sink->losses)
                  : encode_vt_mac::VtH264Encoder::new_with_sps_patch_and_max_qp(
                        w, h, budget, run::kFps, encode_vt_mac::SpsPatchMode::LowLatency, run::kMaxKeyInterval,
                        std::nullopt, want_ll, std::move(on_au), sink->losses);
  if (!made || (*made)->is_low_latency() != want_ll) return answer(ctx, WarmRefused{});
  rate::apply_base_max_qp(**made, ctx.codec == NativeCodec::Hevc, budget, sink->base_bitrate);
  auto cell = std::make_shared<std::atomic<std::uint8_t>>(install::LL_SWAP_PENDING);
  auto channel = std::make_shared<install::RetirementChannelOf<encode_vt_mac::VtH264Encoder>>();
  ctx.vt_epoch = epoch + 1;  // the install adds one
  ctx.budget_bps = budget;
  ctx.install = cell;
  sink->installs.pending_ll->put(
      std::make_unique<install::LlSwapInstallCtx>(sink->built_gen, std::move(*made), std::move(lease),
                                                  install::WorkerRetirementOf<encode_vt_mac::VtH264Encoder>(channel),
                                                  epoch, budget, want_ll, std::nullopt, cell, std::nullopt));
  sink->installs.schedule_install_wake(install::InstallKind::Ll, false);
  // Behind the install's turn on the serial queue.
  sink->queue->async([c = std::make_shared<WarmStageCtx>(std::move(ctx))] { warm_native_stage(std::move(*c)); });
  sink.reset();
  // The slot stays taken until the displaced (or refused) session is back
  // and destroyed here.
  auto returned = channel->receive();
  returned.reset();
}

}  // namespace

const char* prepare_name(const WarmStartupPrepare& answer) noexcept {
  static constexpr const char* kNames[] = {"ready", "busy", "stale", "unsupported", "refused"};
  return kNames[answer.index()];
}

bool warm_startup_actor_current(zc_sink::ZcSink& sink, const WarmStartupView& view, std::uint64_t reservation) {
  const auto bound = view.bound_primary_source();
  const auto& chain = *sink.chain;
  return bound && chain.is_primary() && sink.is_active_source() &&
         startup_source_matches(sink.base_encoder.built_source, chain.source(), bound->first, bound->second) &&
         attached(chain, reservation).has_value();
}

bool warm_startup_candidate_supported(zc_sink::ZcSink& sink, NativeCodec codec) {
  const auto& chain = *sink.chain;
  if (chain.game_mode() || codec == NativeCodec::Av1 || chain.native_policy().primary_codec() != codec) return false;
  if (chain.hints().av1_owns_wire() || sink.hevc->chain_wants_hevc(chain.sid()) != (codec == NativeCodec::Hevc))
    return false;
  const auto [w, h] = sink.cap_dims;
  return !sink.installs.scaled_config() && chain.h264_target_dims(w, h, sink.built_gen) == sink.cap_dims;
}

bool warm_startup_owner_current(zc_sink::ZcSink& sink, const WarmStartupView& view, std::uint64_t reservation,
                                NativeCodec codec) {
  return warm_startup_actor_current(sink, view, reservation) && warm_startup_candidate_supported(sink, codec);
}

bool warm_startup_token_current(zc_sink::ZcSink& sink, std::uint64_t token) {
  std::optional<WarmStartupState> slot;
  { slot = sink.base_encoder.startup_au->lock_or_panic("startup_au")->warm; }
  return slot && slot->token == token && slot->owner &&
         slot->vt_epoch == sink.base_encoder.vt_epoch.load(std::memory_order_acquire) &&
         warm_startup_owner_current(sink, *slot->owner, slot->reservation, slot->codec);
}

WarmStartupPrepare prepare_on_capture_queue(zc_sink::ZcSink& sink, WarmClaimPtr claim, std::uint64_t reservation,
                                            NativeCodec codec) {
  const auto view = claim->view();
  if (!view || !warm_startup_actor_current(sink, *view, reservation)) return WarmRefused{};
  if (!warm_startup_candidate_supported(sink, codec)) return WarmUnsupported{std::move(claim)};
  const auto reserved = attached(*sink.chain, reservation);
  if (!reserved) return WarmRefused{};
  const std::uint32_t budget = reserved->budget_bps;
  if (budget == 0 || effective_target(sink) != budget) return WarmUnsupported{std::move(claim)};
  const std::uint32_t min_fid = sink.fid->load(std::memory_order_relaxed);
  {
    if (sink.base_encoder.startup_au->lock_or_panic("startup_au")->warm) return WarmBusy{std::move(claim)};
  }
  // The exchange of a session in the other mode came before this stage;
  // one still in the wrong mode cannot serve this budget now.
  if (fullres_ll(sink) != rate::ll_for_bitrate(budget)) return WarmBusy{std::move(claim)};
  // The same queue turn: nothing has been armed yet.
  if (!warm_startup_owner_current(sink, *view, reservation, codec) || attached(*sink.chain, reservation) != reserved ||
      effective_target(sink) != budget)
    return WarmRefused{};
  if (!claim->arm() || !sink.chain->request_pending()) return WarmRefused{};
  WarmStartupState slot{.view = view->id(),
                        .owner = view,
                        .reservation = reservation,
                        .codec = codec,
                        .min_fid = min_fid,
                        .budget_bps = budget,
                        .vt_epoch = sink.base_encoder.vt_epoch.load(std::memory_order_acquire)};
  {
    auto state = sink.base_encoder.startup_au->lock_or_panic("startup_au");
    if (state->warm_next_token == std::numeric_limits<std::uint64_t>::max()) return WarmRefused{};
    slot.token = ++state->warm_next_token;
    state->warm = slot;
  }
  stage_key_image(sink, slot);
  return WarmReady{WarmStartupFence({.sink = sink.me,
                                     .built_source = sink.base_encoder.built_source,
                                     .view = view,
                                     .reservation = reservation,
                                     .token = slot.token,
                                     .src_gen = sink.built_gen,
                                     .min_fid = min_fid,
                                     .codec = codec},
                                    sink.chain)};
}

void warm_native_stage(WarmStageCtx ctx) {
  if (ctx.answer.is_closed()) return;
  const auto sink = ctx.sink.lock();
  if (!sink) return answer(ctx, WarmRefused{});
  if (ctx.install) {
    // A session the install did not put in cannot carry this budget now.
    if (ctx.install->load(std::memory_order_acquire) != install::LL_SWAP_INSTALLED)
      return answer(ctx, WarmBusy{std::move(ctx.claim)});
    const bool ll = rate::ll_for_bitrate(ctx.budget_bps);
    sink->base_encoder.startup_au->lock_or_panic("startup_au")->warm_installed_ll = ll;
    TAVRIC_INFO(kWarmTarget, "warm native startup installed attached-budget VT before key stage",
                {"reservation", ctx.reservation}, {"budget_bps", std::uint64_t{ctx.budget_bps}}, {"ll", ll});
  }
  const auto reserved = sink->chain->native_policy().startup_reservation(ctx.reservation);
  if (sink->base_encoder.vt_epoch.load(std::memory_order_acquire) != ctx.vt_epoch ||
      reserved != native_policy::StartupReservation{ctx.budget_bps, true}) {
    TAVRIC_INFO(kWarmTarget, "warm native proof stale at the capture queue", {"reservation", ctx.reservation});
    return answer(ctx, WarmStale{std::move(ctx.claim)});
  }
  auto result = prepare_on_capture_queue(*sink, std::move(ctx.claim), ctx.reservation, ctx.codec);
  answer(ctx, std::move(result));
}

rt::Task<WarmStartupPrepare> prepare_warm_native_startup(const chain::CaptureChain& primary, WarmClaimPtr claim,
                                                         std::uint64_t reservation, NativeCodec codec,
                                                         rt::Instant deadline) {
  if (rt::now() >= deadline) co_return WarmRefused{};
  if (!native_startup_au_cache_on() || codec == NativeCodec::Av1) co_return WarmRefused{};
  auto sink = primary.zc_sink();
  if (!sink) co_return WarmRefused{};
  auto [tx, rx] = rt::oneshot::channel<WarmStartupPrepare>();
  WarmStageCtx ctx{
      .sink = sink->me, .reservation = reservation, .codec = codec, .claim = std::move(claim), .answer = std::move(tx)};
  const auto reserved = attached(primary, reservation);
  if (reserved && fullres_ll(*sink) == rate::ll_for_bitrate(reserved->budget_bps)) {
    // No exchange: straight onto the capture queue.
    ctx.vt_epoch = sink->base_encoder.vt_epoch.load(std::memory_order_acquire);
    ctx.budget_bps = reserved->budget_bps;
    sink->queue->async([c = std::make_shared<WarmStageCtx>(std::move(ctx))] { warm_native_stage(std::move(*c)); });
  } else {
    auto mu = std::make_shared<std::mutex>();
    auto slot = std::make_shared<std::optional<WarmStageCtx>>(std::move(ctx));
    // The sink is held only while the lifecycle slot is tried.
    const std::weak_ptr<zc_sink::ZcSink> weak = sink;
    sink.reset();
    for (;;) {
      if (rt::now() >= deadline) co_return WarmRefused{};
      bool accepted = false;
      {
        const auto live = weak.lock();
        if (!live) co_return WarmRefused{};
        accepted = live->output_proof->lifecycle.try_run([mu, slot] { exchange_then_stage(mu, slot); });
      }
      if (accepted) break;
      co_await rt::sleep(kLifecycleRetry);
    }
  }
  sink.reset();
  auto got = co_await rt::timeout_at(deadline, rx);
  if (got && *got) co_return std::move(**got);
  TAVRIC_INFO(kWarmTarget, "warm native startup capture queue timed out", {"reservation", reservation});
  co_return WarmRefused{};
}

}  // namespace tavric_host::capture_mac::warm_startup

#include "host/capture/capture_mac/internal/crossing.h"

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "host/capture/capture_mac/base_au_sink.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/rate.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::zc_base_run::internal {
namespace {

using encode_vt_mac::VtH264Encoder;

// Ticks skipped after a failed replacement build, so the next try comes a
// second after the failed one and a refusing encoder is not asked twice a
// second.
constexpr std::uint32_t kLlRetryTicks = std::chrono::milliseconds(std::chrono::seconds(1)) / TICK - 1;

// The crossing's inputs as the swap line logs them.
install::LlCrossingDiag crossing_inputs(const RunParts& run, const zc_sink::ZcSink& sink, std::uint32_t target) {
  install::LlCrossingDiag inputs;
  const auto primary = run.chain->native_policy().primary_diag();
  inputs.primary_present = primary.present;
  inputs.primary_closed = primary.closed;
  inputs.primary_pumps = primary.pump_count;
  inputs.effective = target;
  inputs.base = run.base_bitrate;
  const auto& retired = sink.base_encoder.startup_retired;
  inputs.retired = !retired || retired->load(std::memory_order_acquire);
  if (!inputs.retired) {
    std::optional<rate::StartupClaim> claim;
    if (const auto& c = sink.base_encoder.startup_claim)
      claim = rate::StartupClaim{c->startup.reservation, c->lease.is_live()};
    inputs.pending = rate::native_startup_bps(claim, *run.chain, run.base_bitrate);
  }
  return inputs;
}

}  // namespace

CrossingStep cross_ll_threshold(const RunParts& run, const std::shared_ptr<zc_sink::ZcSink>& sink, Built& built,
                                Crossing& crossing, const chain::Dims coded) {
  // A warm start-up that installed a session of its own says which mode the
  // session now runs in. Taken once: later swaps keep their own record.
  if (const auto& startup = sink->base_encoder.startup_au) {
    if (const auto warm_ll = std::exchange(startup->lock_or_panic("startup_au")->warm_installed_ll, std::nullopt))
      built.ll = *warm_ll;
  }
  if (crossing.pending) {
    switch (crossing.pending->second->load(std::memory_order_acquire)) {
      case install::LL_SWAP_INSTALLED:
        built.ll = crossing.pending->first;
        crossing.pending.reset();
        break;
      case install::LL_SWAP_NOT_INSTALLED: crossing.pending.reset(); break;
      default: break;
    }
  }
  // A stalled capture queue must not pile up replacement sessions.
  if (crossing.pending) return CrossingStep::go_on;
  const bool want_ll = rate::ll_for_bitrate(sink->installs.ll_target_bps());
  if (want_ll == built.ll) {
    crossing.retry_ticks = 0;
    return CrossingStep::go_on;
  }
  if (crossing.retry_ticks > 0) {
    --crossing.retry_ticks;
    return CrossingStep::go_on;
  }
  const auto since_build =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - built.at);
  if (const auto hold = rate::ll_startup_hold(); hold && since_build < *hold) {
    if (!std::exchange(crossing.hold_logged, true))
      TAVRIC_INFO(kRunTarget, "full-res LL crossing deferred (startup hold)", {"want_ll", want_ll},
                  {"since_build_ms", static_cast<std::uint64_t>(since_build.count())});
    return CrossingStep::go_on;
  }
  if (std::exchange(crossing.hold_logged, false))
    TAVRIC_INFO(kRunTarget, "full-res LL crossing released (startup hold ended)",
                {"since_build_ms", static_cast<std::uint64_t>(since_build.count())});
  auto admission = encoder_lifecycle::admit_fullres_build(*run.chain, built.gen, run.proof->lifecycle);
  if (std::holds_alternative<encoder_lifecycle::RecoverSource>(admission)) return CrossingStep::rebuild;
  if (std::holds_alternative<encoder_lifecycle::Deferred>(admission)) return CrossingStep::go_on;
  auto permit = std::move(std::get<encoder_lifecycle::Build>(admission).permit);
  const bool diag = base_au_diag::enabled();
  const auto stage = [&](std::string_view name) {
    if (diag)
      TAVRIC_INFO(kRunTarget, "BASE fullres LL lifecycle", {"sid", run.sid}, {"want_ll", want_ll},
                  {"width", coded.first}, {"height", coded.second}, {"stage", std::string(name)});
  };
  stage("permit-admitted");
  // A replacement never passes for the build's start-up session.
  auto lease = encoder_lifecycle::EncoderOutputLease::pending(sink->losses);
  auto on_au = base_au_sink::make_base_au_sink_leased(sink->sink_items(lease, UINT64_MAX));
  const std::uint32_t target = sink->installs.ll_target_bps();
  const install::LlCrossingDiag inputs = crossing_inputs(run, *sink, target);
  auto made = built.hevc ? VtH264Encoder::new_hevc(coded.first, coded.second, target, kFps, kMaxKeyInterval,
                                                   std::nullopt, want_ll, std::move(on_au), sink->losses)
                         : VtH264Encoder::new_with_sps_patch_and_max_qp(
                               coded.first, coded.second, target, kFps, encode_vt_mac::SpsPatchMode::LowLatency,
                               kMaxKeyInterval, std::nullopt, want_ll, std::move(on_au), sink->losses);
  stage("constructor-returned");
  if (!made) {
    // The session in use keeps the mode it has: recording the wanted one
    // would leave it in the wrong engine until the rate crossed back. The
    // next attempt comes a second later.
    TAVRIC_WARN(kRunTarget, "full-res LL swap encoder create failed — keeping current",
                {"error", made.error().message});
    crossing.retry_ticks = kLlRetryTicks;
    return CrossingStep::go_on;
  }
  if (run.chain->generation() != built.gen) return CrossingStep::rebuild;
  // Anything that moved meanwhile makes the replacement obsolete; it goes
  // with this scope, on the capture thread.
  if (run.producer.hevc->chain_codec_gen(run.sid) != built.codec_gen ||
      rate::ll_for_bitrate(sink->installs.ll_target_bps()) != want_ll)
    return CrossingStep::go_on;
  rate::apply_base_max_qp(**made, built.hevc, target, run.base_bitrate);
  stage("properties-applied");
  if (!sink->is_active_source()) return CrossingStep::go_on;
  auto cell = sink->schedule_ll_swap_install_leased(std::move(*made), target, want_ll, std::move(lease),
                                                    std::move(permit), inputs);
  crossing.pending = std::pair{want_ll, std::move(cell)};
  stage("install-scheduled");
  return CrossingStep::go_on;
}

}  // namespace tavric_host::capture_mac::zc_base_run::internal

// The sink's scaled-session installs: what it wants, how a replacement is
// built off the capture queue, and how the capture queue installs it.
#include <chrono>
#include <string_view>

#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

// Keeps one scaled encoder session matched to what the sink currently needs and swaps in a new one
// without building or destroying it on the capture queue. A request compares the wanted
// configuration with the live session and starts a job on the lifecycle worker, which builds the
// replacement and leaves it as a ticket in `pending_scaled`. A wake on the capture queue takes the
// ticket, checks it again and exchanges sessions under the old lease's publish lock. Whichever
// session loses travels back through a retirement channel to the waiting worker. The request
// revision and `scaled_epoch` tie a ticket to the state it was built for.
constexpr std::string_view kInstallLog = "tavric_host::capture_mac::install";
constexpr std::uint32_t kScaledFps = 60;
constexpr std::int32_t kScaledMaxKeyInterval = 6000;
constexpr std::uint64_t kReplacementEpoch = UINT64_MAX;

using Trace = install::ScaledLifecycleTrace;

// Leaves out the codec generation, the config's fourth field. A config that differs from the live
// session only there has the same identity, so it starts no build.
rate::ScaledIdentity identity_of(const install::ScaledConfig& c) { return {c.dims.first, c.dims.second, c.hevc, c.ll}; }

// What the built session and its scalers come to; an error text otherwise.
std::expected<std::shared_ptr<install::ScaledBase>, std::string> build_scaled(
    ZcSink& sink, const install::ScaledConfig& config, const std::optional<install::ScaledLifecycleTrace>& trace) {
  // A target of 0 means the encoder has none to offer, so the base bitrate stands in. The LL flag
  // does not follow this value: `scaled_config` derives it from the allocation.
  std::uint32_t bitrate = sink.base_encoder.encoder_target_bps();
  if (bitrate == 0) bitrate = sink.base_bitrate;
  // The lease starts out pending. `service_scaled_install` activates it, and only if the scaled
  // path is in use at that moment.
  auto lease = encoder_lifecycle::EncoderOutputLease::pending(sink.losses);
  // A replacement never passes for the build's start-up session.
  auto on_au = base_au_sink::make_base_au_sink_leased(sink.sink_items(lease, kReplacementEpoch));
  const auto [w, h] = config.dims;
  // Only the H.264 branch sets a QP ceiling here, and only strictly below the low-rate threshold;
  // a bitrate equal to it gets none.
  auto made =
      config.hevc
          ? encode_vt_mac::VtH264Encoder::new_hevc(w, h, bitrate, kScaledFps, kScaledMaxKeyInterval, std::nullopt,
                                                   config.ll, std::move(on_au), sink.losses)
          : encode_vt_mac::VtH264Encoder::new_with_sps_patch_and_max_qp(
                w, h, bitrate, kScaledFps, encode_vt_mac::SpsPatchMode::LowLatency, kScaledMaxKeyInterval,
                bitrate < install::SCALED_LOW_RATE_BPS ? std::optional<std::uint32_t>(install::SCALED_LOW_RATE_MAX_QP)
                                                       : std::nullopt,
                config.ll, std::move(on_au), sink.losses);
  if (!made) return std::unexpected(made.error().message);
  Trace::event(trace, "encoder-created");
  rate::apply_base_max_qp(**made, config.hevc, bitrate, sink.base_bitrate);
  auto scaler = encode_vt_mac::VtPixelScaler::create(w, h);
  if (!scaler) return std::unexpected(scaler.error().message);
  Trace::event(trace, "vt-scaler-created");
  // Lanczos is optional: when disabled or failing to create, it stays empty and the build goes on.
  // The VT scaler above is mandatory, and its failure ends the build.
  std::optional<lanczos_metal::LanczosScaler> lanczos;
  if (install::host_lanczos_enabled()) {
    auto sharp = lanczos_metal::LanczosScaler::make(w, h);
    if (sharp) {
      lanczos.emplace(std::move(*sharp));
    } else {
      TAVRIC_WARN(kInstallLog, "Lanczos create failed — using VT scaler", {"error", sharp.error()});
    }
  }
  Trace::event(trace, "gpu-scaler-ready");
  return std::make_shared<install::ScaledBase>(std::move(lease), std::move(*scaler), std::move(lanczos),
                                               std::move(*made), config.dims, bitrate, config.hevc, config.ll);
}

// The lifecycle worker's job: build, hand the ticket to the capture queue,
// then destroy whatever comes back, here and not on the queue.
void scaled_build_job(const std::weak_ptr<ZcSink>& weak, install::ScaledConfig config, std::uint64_t revision,
                      std::uint64_t epoch) {
  // Owned by the job rather than the sink, so the worker can still receive the replacement after
  // the sink is gone.
  auto channel = std::make_shared<install::RetirementChannel>();
  std::optional<Trace> trace;
  {
    // The strong reference lives only in this block. Held across the wait below, it would keep the
    // sink alive, and with it the ticket the worker is waiting for.
    auto sink = weak.lock();
    if (!sink) return;
    trace = Trace::begin(sink->chain->sid(), revision, config.dims);
    Trace::event(trace, "worker-start");
    // Checked before the expensive build, since the request may have moved on while the job was
    // queued. The install repeats the test, because the same can happen during the build.
    if (!sink->is_active_source() || sink->installs.scaled_config() != config ||
        sink->installs.scaled_request->identity() != std::pair{revision, std::optional(config)}) {
      Trace::event(trace, "worker-obsolete");
      return;
    }
    auto built = build_scaled(*sink, config, trace);
    if (!built) {
      Trace::event(trace, "build-failed");
      sink->installs.scaled_request->failed(revision, std::chrono::steady_clock::now());
      TAVRIC_WARN(kInstallLog, "scaled VT replacement failed — retry limited to once per second",
                  {"error", built.error()});
      return;
    }
    Trace::event(trace, "install-enqueue");
    // The ticket must be in place before the wake is scheduled, or the wake could run first and
    // find nothing to install.
    sink->installs.pending_scaled->put(std::make_unique<install::ScaledInstallCtx>(
        config, revision, epoch, std::move(*built), install::WorkerRetirement(channel), trace));
    sink->installs.schedule_install_wake(install::InstallKind::Scaled, false);
  }
  // The sink is released while the job waits: dropping it drops the ticket,
  // which hands the replacement back.
  auto returned = channel->receive();
  Trace::event(trace, "retire-received");
  // Destroys the session on this thread, be it the displaced one or a replacement that was never
  // installed.
  returned.reset();
  Trace::event(trace, "retire-complete");
}

}  // namespace

std::optional<install::ScaledConfig> SessionInstalls::scaled_config() {
  const auto [w, h] = sink_.cap_dims;
  const auto target = sink_.chain->h264_target_dims(w, h, sink_.built_gen);
  // No scaled session is wanted before the capture size is known or when nothing is scaled.
  // Captured at 1920 × 1080, a 960 × 540 target gives a config and a 1920 × 1080 target gives
  // none.
  if (w == 0 || h == 0 || target == sink_.cap_dims) return std::nullopt;
  std::uint32_t allocation = sink_.base_encoder.encoder_allocation_bps();
  if (allocation == 0) allocation = sink_.base_bitrate;
  return install::ScaledConfig{target, sink_.hevc->chain_wants_hevc(sink_.chain->sid()),
                               rate::ll_for_bitrate(allocation), sink_.hevc->chain_codec_gen(sink_.chain->sid())};
}

// Records the wanted config first, even when it is empty, and only then decides whether a build is
// due. `grant_bps` is only logged; `carries_grant` is what can defer the build.
void SessionInstalls::request_scaled_replacement(bool carries_grant, std::optional<std::uint32_t> grant_bps) {
  const auto config = scaled_config();
  const auto revision = scaled_request->request(config, std::chrono::steady_clock::now());
  // With no config the revision change alone retires every build in flight.
  if (!revision || !config) return;
  const auto target = identity_of(*config);
  std::optional<rate::ScaledIdentity> live;
  {
    // Copies the identity and drops the lock at once, so it is not held while the job is started.
    const auto scaled = sink_.base_encoder.scaled_base.lock_or_panic("scaled_base");
    if (*scaled)
      live = rate::ScaledIdentity{(*scaled)->dims.first, (*scaled)->dims.second, (*scaled)->hevc, (*scaled)->ll};
  }
  // A coded-size change is never debounced: the old session would drop the
  // new scaler's buffers before the decoder saw a key.
  if (live == target) return;
  // With a grant, a live 960 × 540 session without LL and a target differing only in LL is
  // deferred: the grant's key must come from the session it was made for.
  const bool deferred = rate::scaled_rebuild_deferred_for_grant(carries_grant, live, target);
  const auto considered = [&] {
    TAVRIC_INFO(kInstallLog, "scaled rebuild considered",
                {"allocation_bps", sink_.base_encoder.encoder_allocation_bps()}, {"live_ll", live ? live->ll : false},
                {"target_ll", target.ll}, {"recovery_target_bps", grant_bps.value_or(0)},
                {"carries_grant", carries_grant}, {"deferred", deferred});
  };
  if (deferred) {
    considered();
    return;
  }
  // Read before the job starts, so any scaled install that completes in the meantime makes this
  // ticket obsolete.
  const std::uint64_t epoch = scaled_epoch.load(std::memory_order_acquire);
  // The job holds the sink weakly and copies the rest. If the lifecycle worker does not accept it,
  // no build starts and nothing is logged.
  if (sink_.output_proof->lifecycle.try_run([weak = sink_.me, config = *config, revision = *revision, epoch] {
        scaled_build_job(weak, config, revision, epoch);
      }))
    considered();
}

// Covers a still screen, where no frame arrives to trigger the request. It does nothing unless
// this sink is the active source and its scaled path is in use.
void SessionInstalls::refresh_idle_scaled_mode() {
  if (!sink_.is_active_source() || !sink_.base_encoder.last_scaling.load(std::memory_order_acquire)) return;
  const auto config = scaled_config();
  if (!config) return;
  std::optional<rate::ScaledIdentity> live;
  {
    const auto scaled = sink_.base_encoder.scaled_base.lock_or_panic("scaled_base");
    if (*scaled)
      live = rate::ScaledIdentity{(*scaled)->dims.first, (*scaled)->dims.second, (*scaled)->hevc, (*scaled)->ll};
  }
  const std::uint64_t now = sink_.hooks->now_us();
  const std::uint64_t last = sink_.cadence.last_scaled_submit_us.load(std::memory_order_relaxed);
  // Clamped because the subtraction is unsigned: a submit stamped after `now` would wrap to a huge
  // idle time. With `now` at 2,000,000 and the last submit at 1,500,000, the session has been idle
  // for half a second.
  const std::chrono::microseconds idle(now > last ? now - last : 0);
  const auto plan = sink_.chain->ladders().source_plan(sink_.chain->sid());
  const bool grant_live = plan && plan->native_revalidation.has_value();
  if (!rate::idle_scaled_mode_stale(live, identity_of(*config), idle, grant_live)) return;
  TAVRIC_INFO(kInstallLog, "idle scaled session mode refresh", {"sid", sink_.chain->sid()}, {"live_ll", live->ll},
              {"target_ll", config->ll}, {"idle_ms", static_cast<std::uint64_t>(idle.count() / 1000)});
  request_scaled_replacement(false, std::nullopt);
}

namespace {
install::InstallWake& install_wake(SessionInstalls& installs, install::InstallKind kind) {
  if (kind == install::InstallKind::Ll) return *installs.pending_ll;
  return *installs.pending_scaled;
}
}  // namespace

void SessionInstalls::schedule_install_wake(install::InstallKind kind, bool delayed) {
  // One wake per kind is outstanding at a time; further calls return here, since the queued wake
  // will look at the slot anyway.
  if (!install_wake(*this, kind).claim_wake()) return;
  auto wake = [weak = sink_.me, kind] {
    auto sink = weak.lock();
    if (!sink) return;
    // Gives up the claim before servicing. Otherwise a ticket put back as busy could not schedule
    // its next wake and would be left waiting.
    install_wake(sink->installs, kind).wake_ran();
    auto guard = sink->capture_submit_guard();
    sink->installs.service_pending_install("wake");
  };
  if (delayed) {
    sink_.queue->after(std::chrono::milliseconds(1), std::move(wake));
  } else {
    sink_.queue->async(std::move(wake));
  }
}

void SessionInstalls::service_pending_install(std::string_view consumer) {
  // Chooses at most one kind, from what is ready now, so two sessions are never swapped in the
  // same pass.
  const auto kind = install_service->choose(pending_ll->ready(), pending_scaled->ready());
  if (kind == install::InstallKind::Ll) service_ll_install(consumer);
  if (kind == install::InstallKind::Scaled) service_scaled_install(consumer);
  // One install per boundary; whatever still waits gets its own wake.
  if (pending_ll->ready()) schedule_install_wake(install::InstallKind::Ll, true);
  // After a busy attempt the retry wake is already claimed, and this call does nothing.
  if (pending_scaled->ready()) schedule_install_wake(install::InstallKind::Scaled, true);
}

void SessionInstalls::service_scaled_install(std::string_view consumer) {
  auto ticket = pending_scaled->take();
  if (!ticket) return;
  // A busy ticket comes through here again on each retry; the flag keeps its entry from being
  // logged twice.
  if (!ticket->entered_logged) {
    ticket->entered_logged = true;
    Trace::event(ticket->trace, "install-entered");
    if (ticket->trace)
      TAVRIC_INFO(kInstallLog, "BASE scaled install consumer", {"id", static_cast<std::uint64_t>(ticket->trace->id)},
                  {"consumer", std::string(consumer)});
  }
  const auto decided = [&] {
    if (ticket->trace)
      TAVRIC_INFO(kInstallLog, "BASE scaled install decided", {"id", static_cast<std::uint64_t>(ticket->trace->id)},
                  {"consumer", std::string(consumer)}, {"busy_retries", ticket->busy_retries});
  };
  // Everything the build assumed is compared with the present. If another install moved
  // `scaled_epoch` from 4 to 5, a ticket carrying 4 is retired and the live session stays.
  if (!install::scaled_replacement_current(sink_.is_active_source(), scaled_request->identity(), scaled_config(),
                                           scaled_epoch.load(std::memory_order_acquire), ticket->revision,
                                           ticket->config, ticket->epoch)) {
    decided();
    Trace::event(ticket->trace, "install-obsolete-retire-handoff");
    ticket->retirement.finish(std::move(ticket->replacement));
    return;
  }
  // The shared copy keeps the mutex alive once the old session has been moved away. It is declared
  // before `publishing`, so it also outlives the lock on every return.
  std::shared_ptr<encoder_lifecycle::EncoderOutputLease> old_lease;
  {
    const auto scaled = sink_.base_encoder.scaled_base.lock_or_panic("scaled_base");
    if (*scaled) old_lease = (*scaled)->output;
  }
  // Never installed while the old session publishes a unit: try again 1 ms later.
  std::unique_lock<std::mutex> publishing;
  if (old_lease) {
    // Only tries the lock, so the capture queue never blocks behind a publication.
    publishing = std::unique_lock(old_lease->publish, std::try_to_lock);
    if (!publishing.owns_lock()) {
      if (ticket->busy_retries < UINT32_MAX) ++ticket->busy_retries;
      if (!std::exchange(ticket->busy_logged, true)) Trace::event(ticket->trace, "install-publish-busy");
      // The ticket is moved back into the slot, so nothing may touch it after this line.
      pending_scaled->put(std::move(ticket));
      schedule_install_wake(install::InstallKind::Scaled, true);
      return;
    }
  }
  // Read once, so that lease activation and the path restart below act on the same answer.
  const bool scaling = sink_.base_encoder.last_scaling.load(std::memory_order_acquire);
  std::shared_ptr<install::ScaledBase> displaced;
  {
    auto scaled = sink_.base_encoder.scaled_base.lock_or_panic("scaled_base");
    // The old lease is switched off before the new one is switched on, with the publish lock held,
    // so the two are never active together.
    if (old_lease) old_lease->active.store(false, std::memory_order_release);
    // Activation starts from the next frame id. Off the scaled path the lease stays pending.
    if (scaling) ticket->replacement->output->activate(sink_.fid->load(std::memory_order_relaxed));
    const std::uintptr_t old_session = *scaled && (*scaled)->enc ? (*scaled)->enc->session_tag() : 0;
    displaced = std::exchange(*scaled, std::move(ticket->replacement));
    if (base_au_diag::enabled())
      TAVRIC_INFO(kInstallLog, "BASE scaled encoder installed", {"sid", sink_.chain->sid()},
                  {"old_session", static_cast<std::uint64_t>(old_session)},
                  {"new_session", static_cast<std::uint64_t>((*scaled)->enc ? (*scaled)->enc->session_tag() : 0)},
                  {"next_fid", sink_.fid->load(std::memory_order_relaxed)});
  }
  // Makes any other ticket or job that carries the previous epoch obsolete.
  scaled_epoch.fetch_add(1, std::memory_order_acq_rel);
  std::uint64_t epoch = sink_.base_encoder.vt_epoch.load(std::memory_order_acquire);
  if (scaling) {
    // The path in use changed sessions: its key evidence, LTR state and
    // epoch start over.
    epoch = sink_.restart_path_epoch();
  }
  // Held through the exchange and the path restart, so the old session cannot publish between
  // them; the key work below does not need it.
  if (publishing.owns_lock()) publishing.unlock();
  // With AV1 on the wire, no key is forced or staged for this session.
  if (!sink_.chain->hints().av1_owns_wire()) {
    chain::ForcedKeyRoute route(sink_.chain->handed().registry());
    adaptive::force_zc_keyframe_why("scaled-session-install", adaptive::KfTarget::stream(sink_.chain->sid()), &route,
                                    sink_.chain->hints().forced_keys, sink_.geometry_band(), route.ring());
    stage_scaled_replacement_key(epoch);
  }
  decided();
  Trace::event(ticket->trace, "installed-retire-handoff");
  // Hands the old session to the waiting worker, so its teardown does not run on the capture
  // queue. It is null if no scaled session was live.
  ticket->retirement.finish(std::move(displaced));
}

// Offers the newest retained image as the key frame, so the new session need not wait for the next
// capture. Any failed condition, including an epoch that has moved on, stages nothing.
void SessionInstalls::stage_scaled_replacement_key(std::uint64_t epoch) {
  if (!sink_.is_active_source() || sink_.base_encoder.vt_epoch.load(std::memory_order_acquire) != epoch ||
      !sink_.chain->request_pending() || sink_.chain->hints().av1_owns_wire() || !scaled_config())
    return;
  auto latest = sink_.base_encoder.retain_latest(sink_.built_gen, sink_.cap_dims);
  if (!latest) return;
  // Ties the image to the epoch of the path just installed.
  latest->ll_swap_epoch = epoch;
  // The latest source pixels are at least as recent as anything stashed,
  // and an old-epoch stash would be refused at flush.
  (void)sink_.cadence.stage_retained_key(std::move(*latest), sink_.built_gen, true);
}

}  // namespace tavric_host::capture_mac::zc_sink

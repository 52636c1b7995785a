/*
 * Takes one base capture run from retired old outputs to a started stream, in steps that hand
 * their results on. The lease made by retire_earlier_outputs goes into build_encoder, whose sink
 * is then published by bind_sink and fed by attach_outputs, while the stream from create_stream
 * passes through attach_outputs and start_stream. BaseRunHooks is how that sink reaches its
 * neighbours while it runs. Steps that report failure log it and sleep RETRY_SLEEP themselves
 * before returning nullopt or Next::rebuild, so a caller can retry without a delay of its own. The
 * run's proof, chain and errored flag are shared between steps, and blocked_starts is shared by
 * the whole process.
 */
#include "host/capture/capture_mac/internal/build.h"

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/base_au_sink.h"
#include "host/capture/capture_mac/first_key_poll.h"
#include "host/capture/capture_mac/idle_pli/idle_pli.h"
#include "host/capture/capture_mac/idle_refresh_tick.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/rung_pace.h"
#include "host/capture/capture_mac/sck_broadcast.h"
#include "host/capture/capture_mac/startup_cache.h"
#include "host/capture/capture_mac/warm_prepare.h"
#include "host/capture/capture_mac/zero_copy_sink_hooks.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/encode/encode_vt_mac/switches.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "platform/log/log.h"
#include "platform/runtime/thread.h"

namespace tavric_host::capture_mac::zc_base_run::internal {
namespace {

namespace sck = platform::mac::screencapturekit;
using encode_vt_mac::VtH264Encoder;

// The run's sink neighbours: the stash, retry and flush paths encode through
// the sink's own base-encode core, idle-refresh ticks run the sink's idle
// maintenance, retained required keys and unchanged deltas on the capture
// queue, the flush asks the sink whether such a copy is still current and
// the encode path whether the build may refine, the stash flush and the
// in-place install whether a warm start-up's proof is still its owner's,
// and the rung cadence is the chain's rung pace over its tables (its encode
// admission above all); every other neighbour is not built yet and answers
// as absent.
class BaseRunHooks final : public zc_sink::SinkHooks {
 public:
  // The rate callback captures this, so the hooks have to stay at one address for as long as pace_
  // lives; make_run_hooks constructs them in place in a shared_ptr.
  BaseRunHooks(const chain::CaptureChain& chain, std::shared_ptr<source_admission_ports::ChainAdmissionPorts> admission,
               std::shared_ptr<chain_api::ChainTables> tables)
      : SinkHooks(chain.ladders(), chain.shared_hints()),
        admission_(std::move(admission)),
        pace_(chain, std::move(tables), [this](std::uint32_t sid) { return effective_target_bps(sid); }) {
    // Reads the member, because the parameter was moved from in the initializer list.
    set_source_admission(admission_);
  }
  // Both rung intervals come from pace_, which gets a sid's rate through the constructor's
  // callback rather than as a value fixed at build time.
  std::optional<std::uint64_t> rung_encoder_interval_us_at(std::uint32_t sid, std::uint64_t pixels,
                                                           std::uint32_t allocation) override {
    return pace_.encoder_interval_us_at(sid, pixels, allocation);
  }
  std::optional<std::uint64_t> rung_frame_interval_us_since(std::uint32_t sid, std::uint64_t pixels,
                                                            std::uint64_t last_submit_us) override {
    return pace_.frame_interval_us_since(sid, pixels, last_submit_us);
  }
  // Each primary frame asks every native viewer's work, carrying the
  // recovery key request it would serve.
  zc_sink::SourceReservation reserve_source_work(zc_sink::ZcSink& sink, bool structural) override {
    // A run without admission ports gets an empty reservation, and no viewer is asked.
    if (!admission_) return {};
    const auto interval =
        native_source_admission::estimated_frame_interval(fps_cap(static_cast<std::uint32_t>(sink.stream_id)));
    return source_admission_ports::reserve_frame(admission_, sink, structural, interval);
  }
  void encode_base_frame_origin(zc_sink::ZcSink& sink, zc_sink::EncodeOrigin origin) override {
    // An origin without pixels encodes nothing; its source_work and selection are not moved on and
    // are destroyed with the by-value origin.
    if (origin.pixels == nullptr) return;
    sink.encode_base_frame_origin(origin.pixels->as_ptr(), origin.want_key, origin.recover, origin.fid, origin.now_us,
                                  origin.sample_time, origin.idle_refresh, origin.fresh_idle_refresh,
                                  origin.refinement_token, origin.retry_origin, std::move(origin.source_work),
                                  std::move(origin.selection));
  }
  void service_pending_install(zc_sink::ZcSink& sink, std::string_view consumer) override {
    sink.installs.service_pending_install(consumer);
  }
  void schedule_idle_refresh_tick(zc_sink::ZcSink& sink) override { zc_sink::queue_idle_refresh_tick(sink); }
  void schedule_first_key_poll(zc_sink::ZcSink& sink) override { zc_sink::schedule_first_key_poll(sink); }
  bool startup_handoff_current(zc_sink::ZcSink& sink, std::uint64_t gen, std::uint64_t reservation,
                               std::uint32_t prior) override {
    return warm_startup::startup_handoff_current(sink, gen, reservation, prior);
  }
  bool warm_startup_token_current(zc_sink::ZcSink& sink, std::uint64_t token) override {
    return warm_startup::warm_startup_token_current(sink, token);
  }
  // The open proof's own view answers for the owner it names.
  bool warm_startup_owner_current(zc_sink::ZcSink& sink, std::uint64_t view, std::uint64_t reservation,
                                  native_policy::NativeCodec codec) override {
    // Copied out under the startup_au lock and checked after it is released, so the owner check
    // does not run inside that lock. The copied shared_ptr keeps the owner alive even if the warm
    // state is replaced in between. If no proof is open, or the open one has another view, owner
    // stays null and the answer is false.
    std::shared_ptr<const warm_startup::WarmStartupView> owner;
    {
      const auto state = sink.base_encoder.startup_au->lock_or_panic("startup_au");
      if (state->warm && state->warm->view == view) owner = state->warm->owner;
    }
    return owner && warm_startup::warm_startup_owner_current(sink, *owner, reservation, codec);
  }
  bool idle_required_key_current(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& pixels) override {
    return sink.idle.idle_required_key_current(pixels);
  }
  bool idle_refresh_current(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& pixels) override {
    return sink.idle.idle_refresh_current(pixels);
  }
  bool refinement_source_eligible(zc_sink::ZcSink& sink) override { return sink.idle.refinement_source_eligible(); }
  bool maybe_settle_real_wake(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& pixels) override {
    return sink.idle.maybe_settle_real_wake(pixels, now_us());
  }
  // Idle picture-loss trials of the sink's owning peer, if any.
  void idle_pli_resolve_pending(zc_sink::ZcSink& sink) override { idle_pli::resolve_pending(sink); }
  bool idle_pli_waiting(zc_sink::ZcSink& sink) override { return idle_pli::waiting(sink); }
  bool idle_pli_before_submit(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& pixels, std::uint32_t fid,
                              bool key, bool recover) override {
    return idle_pli::before_submit(sink, pixels, fid, key, recover);
  }
  bool idle_pli_key_for_vt_session(zc_sink::ZcSink& sink, std::uint32_t fid, std::uintptr_t session) override {
    return idle_pli::key_for_vt_session(sink, fid, session);
  }
  void idle_pli_note_unsent(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& pixels) override {
    idle_pli::note_unsent(sink, pixels);
  }
  void idle_pli_abort_for_loss(zc_sink::ZcSink& sink) override {
    if (const auto trials = idle_pli::owner(sink)) trials->abort_for_loss();
  }

 private:
  std::shared_ptr<source_admission_ports::ChainAdmissionPorts> admission_;
  rung_pace::RungPace pace_;
};

// Start helpers still inside a start that has not returned, over the process.
std::atomic<std::uint32_t> blocked_starts{0};

// Turns a stop with an error into the shared errored flag and tears nothing down itself; a stop
// reported without an error is only logged and leaves the flag alone. The flag is held by
// shared_ptr, so it stays valid for as long as the stream keeps its delegate.
class Delegate final : public sck::StreamDelegate {
 public:
  explicit Delegate(std::shared_ptr<std::atomic<bool>> errored) : errored_(std::move(errored)) {}
  void did_stop_with_error(const sck::Error& error) override {
    TAVRIC_ERROR(kRunTarget, "SCK(zc) delegate: did_stop_with_error — will rebuild", {"error", error.text});
    errored_->store(true);
  }
  void stream_stopped(const std::string& message) override {
    TAVRIC_WARN(kRunTarget, "SCK(zc) delegate: stream stopped", {"msg", message});
  }

 private:
  std::shared_ptr<std::atomic<bool>> errored_;
};

// The handler the stream owns: forwards screen samples to the sink.
class ScreenOutput final : public sck::StreamOutput {
 public:
  explicit ScreenOutput(zc_sink::ZcSinkRef ref) : ref_(std::move(ref)) {}
  // The delivered type is ignored and Screen passed instead, which holds because attach_outputs
  // registers this handler for screen samples alone. Audio takes a separate handler.
  void did_output_sample_buffer(const platform::mac::corevideo::SampleBuffer& sample, sck::OutputType) override {
    ref_.did_output_sample_buffer(sample, zc_sink::OutputType::Screen);
  }

 private:
  zc_sink::ZcSinkRef ref_;
};

}  // namespace

std::shared_ptr<zc_sink::SinkHooks> make_run_hooks(
    const chain::CaptureChain& chain, std::shared_ptr<source_admission_ports::ChainAdmissionPorts> admission,
    std::shared_ptr<chain_api::ChainTables> tables) {
  return std::make_shared<BaseRunHooks>(chain, std::move(admission), std::move(tables));
}

// Cuts off the outputs of earlier encoders and returns the lease for the next one. The incarnation
// moves on first, then the live leases are deactivated, and only after that is the new lease
// activated, so it does not become active beside one from that list.
std::shared_ptr<encoder_lifecycle::EncoderOutputLease> retire_earlier_outputs(const RunParts& run) {
  const auto& proof = run.proof;
  proof->callback_incarnation.fetch_add(1, std::memory_order_acq_rel);
  for (const auto& old : proof->live_leases()) {
    // Taking publish waits for whoever holds it, so active cannot turn false in the middle of a
    // publication made under that lock.
    std::lock_guard publishing(old->publish);
    old->active.store(false, std::memory_order_release);
  }
  auto lease = encoder_lifecycle::EncoderOutputLease::pending(run.producer.losses);
  // The 0 has to agree with the 0 that build_encoder passes to sink_items for this same lease.
  lease->activate(0);
  // The proof may have no book, hence the null check. The chain's own key budget is cleared as
  // well, so the new lease does not start on what earlier outputs left in either place.
  proof->with_key_budget([](key_budget::Submissions* book) {
    if (book) book->invalidate();
  });
  run.chain->keyframes().clear_key_budget();
  return lease;
}

// Chooses codec, rate and latency mode, then creates the sink and after it the encoder, whose
// output callback is made from that sink. On success the encoder is returned beside enc_slot, not
// inside it: the slot is still empty. On failure the sink and slot made here are let go, so a
// retry begins with new ones.
std::optional<Encoding> build_encoder(
    const RunParts& run, const Source& src, std::uint64_t built_gen, std::uint64_t stream_id,
    const std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup>& claim,
    const std::shared_ptr<encoder_lifecycle::EncoderOutputLease>& lease) {
  const std::uint32_t sid = run.sid;
  const std::uint32_t base_bitrate = run.base_bitrate;
  const chain::Dims coded = src.coded;
  // Has to precede the codec choice below, which would otherwise be made before the first
  // capabilities were waited for.
  run.timing->wait_first_caps(*run.producer.hevc);
  // The revision first: a change between the two reads shows on the next tick.
  const std::uint32_t codec_gen = run.producer.hevc->chain_codec_gen(sid);
  // Read in the opposite order, a change between the two reads would pair the old codec with the
  // new revision and look up to date.
  const bool hevc = run.producer.hevc->chain_wants_hevc(sid);
  const bool configure_first = encode_vt_mac::configure_before_prepare();
  std::uint32_t ordinary = run.chain->ladders().targets(sid).bps;
  // A ladder target of 0 counts as no target, so the full base bitrate stands in for it.
  if (ordinary == 0) ordinary = base_bitrate;
  std::optional<std::uint32_t> seed;
  // A start-up seed is considered only when the session is configured before it is prepared and a
  // claim exists. The result can still be empty, and the claim's lease is checked for being live
  // at this moment.
  if (configure_first && claim)
    seed = rate::native_startup_bps(rate::StartupClaim{claim->startup.reservation, claim->lease.is_live()}, *run.chain,
                                    base_bitrate);
  // Without a seed the start-up phase counts as over from the beginning. The flag is loaded again
  // for build.startup_retired after the rate has been chosen.
  std::atomic<bool> retired{!seed.has_value()};
  const std::uint32_t live_bps = rate::startup_or_live_bps(retired, seed, ordinary).first;
  const bool ll = rate::ll_for_bitrate(live_bps);
  // The latency mode follows live_bps in both cases, but the build rate does not. With live_bps at
  // 2,000,000 and base_bitrate at 8,000,000, configure-first builds at 2,000,000; otherwise the
  // session is built at 8,000,000, with ll still decided from 2,000,000.
  const std::uint32_t build_bps = configure_first ? live_bps : base_bitrate;
  if (seed)
    TAVRIC_INFO(kRunTarget, "native capture startup seed selected for VT Prepare", {"sid", sid}, {"seed_bps", *seed},
                {"ceiling_bps", base_bitrate}, {"reservation", claim->startup.reservation});

  // Created empty and shared by the sink's Build and the returned Encoding, because the sink must
  // exist before there is an encoder to put in it.
  auto enc_slot = std::make_shared<zc_sink::Locked<std::unique_ptr<VtH264Encoder>>>();
  zc_sink::Build build;
  build.chain = run.chain;
  build.recovery_owner = chain::recovery_owner(*run.chain);
  build.stream_id = stream_id;
  build.built_gen = built_gen;
  build.built_source = src.sel;
  build.enc = enc_slot;
  build.fullres_output = lease;
  build.base_bitrate = base_bitrate;
  build.startup_claim = claim;
  build.startup_retired = retired.load();
  build.cap_dims = coded;
  // Holds the build rate only when that is the live rate; a session built at base_bitrate starts
  // with 0 here.
  build.applied_bitrate = configure_first ? build_bps : 0;
  build.verify = run.verify;
  build.hooks = make_run_hooks(*run.chain, run.source_admission, run.producer.tables);
  // Must come before the encoder: both factories below need on_au, which is made from the sink's
  // items, and the sink's losses.
  auto sink = zc_sink::ZcSink::create(run.producer, std::move(build));
  auto on_au = base_au_sink::make_base_au_sink_leased(sink->sink_items(lease, 0));

  // Both factories get the same size, rate, key interval, latency flag and callback, so the code
  // after this does not depend on the codec chosen. The SPS patch mode is passed for H.264 only.
  auto made = hevc ? VtH264Encoder::new_hevc(coded.first, coded.second, build_bps, kFps, kMaxKeyInterval, std::nullopt,
                                             ll, on_au, sink->losses)
                   : VtH264Encoder::new_with_sps_patch_and_max_qp(
                         coded.first, coded.second, build_bps, kFps, encode_vt_mac::SpsPatchMode::LowLatency,
                         kMaxKeyInterval, std::nullopt, ll, on_au, sink->losses);
  if (!made) {
    TAVRIC_ERROR(kRunTarget, "VideoToolbox encoder create failed: " + made.error().message + " — retry in 2s");
    run.timing->sleep(RETRY_SLEEP);
    return std::nullopt;
  }
  // Joining viewers' cached keys are matched against the codec built.
  run.producer.hevc->note_built(hevc);
  TAVRIC_INFO(kRunTarget, "BASE encoder built", {"pw", coded.first}, {"ph", coded.second},
              {"base_bitrate", base_bitrate}, {"hevc", hevc}, {"ll", ll},
              {"frame_delay_capped", (*made)->frame_delay_capped()});
  // Without configure-first, build_bps is just base_bitrate and says nothing about the current
  // target, so the chain's hint is read instead: with a base of 8,000,000 and a hint of 2,000,000,
  // the value passed is 2,000,000. This must run before the encoder is moved into the result.
  rate::apply_base_max_qp(
      **made, hevc, configure_first ? build_bps : run.chain->hints().target_bitrate.load(std::memory_order_relaxed),
      base_bitrate);
  return Encoding{enc_slot, std::move(sink), std::move(*made), codec_gen, hevc, ll};
}

// Asks for frames at src.coded, the same size the encoder is built for. src.filter must not be
// null, as it is dereferenced here.
std::shared_ptr<sck::Stream> create_stream(const RunParts& run, const Source& src) {
  sck::StreamConfiguration config;
  config.width = src.coded.first;
  config.height = src.coded.second;
  config.pixel_format = sck::kPixelFormatBGRA;
  // One frame per 1/STREAM_FPS second is an upper bound on the rate, not a promise; a still screen
  // delivers fewer new frames.
  config.minimum_frame_interval = {1, static_cast<std::int32_t>(STREAM_FPS)};
  // ScreenCaptureKit takes its frames from a pool of this depth. Samples that are kept retained
  // occupy it, and with all five held no new frame can be delivered.
  config.queue_depth = 5;
  config.ignore_shadows_display = src.sel.kind == chain::SourceSel::Kind::Display;
  config.shows_cursor = false;  // the viewer draws its own
  config.color_space_name = "kCGColorSpaceSRGB";
  config.captures_audio = true;
  config.excludes_current_process_audio = true;  // the viewer's microphone is not captured back
  config.sample_rate = 48'000;
  config.channel_count = 2;
  return sck::Stream::create(*src.filter, config, std::make_shared<Delegate>(run.errored));
}

// Makes the new sink the one that the chain and the proof refer to, then drops refinement entries
// gathered before it. The two mutexes are taken one after the other and never nested, so no lock
// order arises between them.
void bind_sink(const RunParts& run, const std::shared_ptr<zc_sink::ZcSink>& sink) {
  run.chain->set_zc_sink(sink);
  {
    std::lock_guard lock(run.proof->refinement_sink_mu);
    run.proof->refinement_sink = sink;
  }
  {
    std::lock_guard lock(run.proof->refinement_mu);
    run.proof->refinement.clear();
  }
}

// Video is required and audio optional: a rejected screen output ends in a rebuild, a rejected
// audio output only in a warning. Both handlers are registered on run.queue.
Next attach_outputs(const RunParts& run, sck::Stream& stream, const std::shared_ptr<zc_sink::ZcSink>& sink) {
  if (!stream.add_stream_output(std::make_shared<ScreenOutput>(zc_sink::ZcSinkRef(sink)), sck::OutputType::screen,
                                run.queue)) {
    TAVRIC_ERROR(kRunTarget, "SCK(zc) addStreamOutput rejected — retry in 2s");
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  if (stream.add_audio_output([sink = sck_broadcast::AudioSink{run.audio_bus}](
                                  platform::mac::audiotap::OutputType type,
                                  const platform::mac::audiotap::AudioSampleBuffer& sb) { sink(type, sb); },
                              run.queue)) {
    TAVRIC_INFO(kRunTarget, "SCK(zc) system-audio output attached (48 kHz stereo → Opus)");
  } else {
    TAVRIC_WARN(kRunTarget, "SCK(zc) audio output rejected — continuing video-only");
  }
  return Next::go_on;
}

// Runs the asynchronous start on a helper thread and waits for its outcome until START_DEADLINE,
// so a start that ScreenCaptureKit never answers cannot hold the caller for good.
Next start_stream(const RunParts& run, const std::shared_ptr<sck::Stream>& stream) {
  // A start that timed out keeps its helper counted until it is answered. Without this limit,
  // repeated rebuilds against an unresponsive capture service would add another waiting thread
  // each time.
  if (blocked_starts.load() >= MAX_BLOCKED_STARTS) {
    TAVRIC_ERROR(kRunTarget, "SCK(zc) start helpers still blocked — not starting another; retry in 2s",
                 {"blocked", blocked_starts.load()});
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  // Shared by this function, the helper and the completion handler, because the handler may still
  // fire after the deadline has passed and this function has returned.
  auto wait = std::make_shared<StartWait>();
  blocked_starts.fetch_add(1);
  // The helper holds its own reference to the stream, so the stream outlives a caller that gives
  // up on it.
  platform::runtime::Thread<void> helper("tavric-sck-zc-start", [stream, wait] {
    stream->start_capture([wait](std::optional<sck::Error> e) {
      wait->complete(e ? StartWait::Outcome{false, e->code, e->text} : StartWait::Outcome{true, 0, {}});
    });
    (void)wait->wait_for(std::chrono::hours(24 * 365));
    // Reached once the start has been answered or the wait of 24 * 365 = 8,760 hours has run out,
    // so an unanswered start keeps its place in the count.
    blocked_starts.fetch_sub(1);
  });
  const auto started = run.timing->wait_start(*wait, START_DEADLINE);
  // An empty result means the deadline passed with no answer; a result with ok false, handled
  // further down, is an answer from ScreenCaptureKit with its own code and text. An answer
  // arriving after the deadline no longer changes what is returned here and only lets the helper
  // finish.
  if (!started) {
    TAVRIC_ERROR(kRunTarget, "SCK(zc) start_capture timed out (~8s) — SCK connection likely interrupted; rebuilding");
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  if (!started->ok) {
    TAVRIC_ERROR(kRunTarget, "SCK(zc) start_capture failed — retry in 2s", {"sck_error_code", started->code},
                 {"error", started->text});
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  return Next::go_on;
}

}  // namespace tavric_host::capture_mac::zc_base_run::internal

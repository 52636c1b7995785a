#include "host/capture/capture_mac/zero_copy_sink.h"

#include <string_view>

#include "host/capture/capture_mac/idle_refresh_tick.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/knobs_file.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/policy/adaptive/decoded.h"
#include "host/policy/adaptive/hevc.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

namespace env = platform::env;

constinit env::Switch<bool> g_vt_trace("TAVRIC_VT_TRACE", testing::vt_trace_rule);
constinit env::Switch<bool> g_chroma_no_gate("TAVRIC_CHROMA_NO_GATE", testing::chroma_no_gate_rule);

template <typename T>
std::shared_ptr<std::atomic<T>> fresh_atomic(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

LatencyTriple fresh_triple() {
  auto triple = std::make_shared<std::array<std::atomic<std::uint64_t>, 3>>();
  for (auto& v : *triple) v.store(0, std::memory_order_relaxed);
  return triple;
}

}  // namespace

bool vt_trace() { return g_vt_trace.get(); }
bool chroma_no_gate() { return g_chroma_no_gate.get(); }

namespace testing {

bool vt_trace_rule(const env::Value& value) { return value.is_set(); }
bool chroma_no_gate_rule(const env::Value& value) {
  const auto text = value.text();
  return text.has_value() && *text != "0";
}

ScopedSwitches::ScopedSwitches(std::optional<bool> trace, std::optional<bool> no_gate)
    : trace_(g_vt_trace.exchange_override(trace)), no_gate_(g_chroma_no_gate.exchange_override(no_gate)) {}
ScopedSwitches::~ScopedSwitches() {
  g_vt_trace.exchange_override(trace_);
  g_chroma_no_gate.exchange_override(no_gate_);
}

}  // namespace testing

void ChromaSlot::put(pixels::RetainedPixelBuffer rb, bool want_key) {
  std::optional<std::pair<pixels::RetainedPixelBuffer, bool>> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(slot_, std::make_pair(std::move(rb), want_key));
  }
  cv_.notify_one();
  // `replaced` releases the older surface here, outside the lock.
}

std::optional<std::pair<pixels::RetainedPixelBuffer, bool>> ChromaSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

bool ChromaSlot::has() const {
  std::lock_guard lock(mu_);
  return slot_.has_value();
}

Producer Producer::create(std::shared_ptr<platform::mac::dispatch::Queue> queue,
                          std::shared_ptr<encoder_lifecycle::BaseOutputProof> proof,
                          platform::runtime::broadcast::Sender<video_au::BaseAu> base_au_tx,
                          std::shared_ptr<diag::StallSampling> sampling) {
  return Producer{
      .diag = diag::ZcDiag::create(std::move(sampling)),
      .output_proof = std::move(proof),
      .base_au_tx = std::move(base_au_tx),
      .base_produced = fresh_atomic<std::uint64_t>(0),
      .base_enc_lat = fresh_triple(),
      .base_submit_lat = fresh_triple(),
      .chroma_subscribers = std::nullopt,
      .queue = std::move(queue),
      .fid = fresh_atomic<std::uint32_t>(0),
      .av1_in = nullptr,
      .av1_submit_errors = fresh_atomic<std::uint64_t>(0),
      .last_av1_stage_us = fresh_atomic<std::uint64_t>(0),
      .av1_stash = std::make_shared<pixels::SettleStash>(),
      .sck_lat = fresh_triple(),
      .last_img_us = fresh_atomic<std::uint64_t>(0),
      .motion_until_us = fresh_atomic<std::uint64_t>(0),
      .verify_checked = fresh_atomic<std::uint64_t>(0),
      .verify_spurious = fresh_atomic<std::uint64_t>(0),
      .last_base_fid = fresh_atomic<std::uint32_t>(0),
      .last_chroma_fid = fresh_atomic<std::uint32_t>(0),
      .chroma_settle = nullptr,
      .last_chroma_feed_us = fresh_atomic<std::uint64_t>(0),
      .chroma_in = nullptr,
      .knobs = std::make_shared<display::KnobsFile>(),
      .tables = nullptr,
      .losses = std::make_shared<encode_vt_mac::LossBook>(),
      .decoded = std::make_shared<adaptive::DecodedFrames>(),
      .hevc = std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), nullptr),
  };
}

std::shared_ptr<ZcSink> ZcSink::create(const Producer& producer, Build build) {
  std::shared_ptr<ZcSink> sink(new ZcSink(producer.base_au_tx));
  ZcSink& s = *sink;
  s.recovery_owner = std::move(build.recovery_owner);
  s.diag = producer.diag;
  s.stream_id = build.stream_id;
  s.chain = std::move(build.chain);
  s.tables = producer.tables;
  s.losses = producer.losses;
  s.decoded = producer.decoded;
  s.hevc = producer.hevc;
  s.output_proof = producer.output_proof;
  s.built_gen = build.built_gen;
  s.base_encoder.built_source = build.built_source;
  *s.base_encoder.fullres_output.lock_or_panic("fullres_output") = std::move(build.fullres_output);
  s.built_incarnation = producer.output_proof->callback_incarnation.load(std::memory_order_acquire);
  s.base_encoder.enc = std::move(build.enc);
  s.base_produced = producer.base_produced;
  s.base_enc_lat = producer.base_enc_lat;
  s.base_submit_lat = producer.base_submit_lat;
  s.base_bitrate = build.base_bitrate;
  s.base_encoder.startup_claim = std::move(build.startup_claim);
  s.base_encoder.startup_au = std::make_shared<Locked<warm_startup::NativeStartupAuState>>();
  s.base_encoder.startup_retired = fresh_atomic<bool>(build.startup_retired);
  s.cap_dims = build.cap_dims;
  s.chroma_subscribers = producer.chroma_subscribers;
  s.knobs = producer.knobs;
  s.me = sink;
  s.queue = producer.queue;
  s.base_encoder.applied_bitrate.store(build.applied_bitrate, std::memory_order_relaxed);
  s.installs.scaled_request = std::make_shared<install::ScaledRequest>();
  s.installs.pending_scaled = std::make_shared<install::PendingScaledInstall>();
  s.installs.pending_ll = std::make_shared<install::PendingLlInstall>();
  s.installs.install_service = std::make_shared<install::InstallServiceTurn>();
  s.pending_rkey = fresh_atomic<std::uint32_t>(base_au_sink::NO_RKEY);
  s.ltr_tokens_mu = std::make_shared<std::mutex>();
  s.ltr_tokens = std::make_shared<std::vector<std::pair<std::int64_t, std::uint32_t>>>();
  s.callback.callbacks = fresh_atomic<std::uint64_t>(0);
  s.fid = producer.fid;
  s.chroma_in = producer.chroma_in;
  s.callback.av1_in = producer.av1_in;
  s.callback.av1_submit_errors = producer.av1_submit_errors;
  s.callback.last_av1_stage_us = producer.last_av1_stage_us;
  s.callback.av1_stash = producer.av1_stash;
  s.callback.sck_lat = producer.sck_lat;
  s.callback.last_img_us = producer.last_img_us;
  s.callback.motion_until_us = producer.motion_until_us;
  if (build.verify) s.callback.verify.emplace();
  s.callback.verify_checked = producer.verify_checked;
  s.callback.verify_spurious = producer.verify_spurious;
  s.mask_by_fid_mu = std::make_shared<std::mutex>();
  s.mask_by_fid = std::make_shared<base_au_sink::MaskBook>();
  s.last_base_fid = producer.last_base_fid;
  s.callback.last_chroma_fid = producer.last_chroma_fid;
  s.chroma_settle = producer.chroma_settle;
  s.callback.last_chroma_feed_us = producer.last_chroma_feed_us;
  if (!build.hooks) platform::runtime::panic("a zero-copy sink needs its neighbours");
  s.hooks = std::move(build.hooks);
  return sink;
}

ZcSink::~ZcSink() = default;

CaptureSubmitGuard::CaptureSubmitGuard(ZcSink& sink) : sink_(sink) {
  // The idle trial publishes its pending state under the same lock, so either
  // this capture is marked in flight first or that state is visible to it.
  auto owner = sink_.idle_pli_owner.lock_or_panic("idle_pli_owner");
  sink_.capture_submit_inflight.store(true, std::memory_order_release);
}

CaptureSubmitGuard::~CaptureSubmitGuard() { sink_.capture_submit_inflight.store(false, std::memory_order_release); }

bool ZcSink::is_active_source() const {
  return chain->generation() == built_gen &&
         output_proof->callback_incarnation.load(std::memory_order_acquire) == built_incarnation &&
         chain->zc_sink().get() == this && !chain->run_gate().should_stop();
}

void FrameCallback::report_frame_state(std::uint8_t state) {
  // Two callbacks racing on the same change: only the one that swapped the
  // old value out logs.
  if (support_frame_state.load(std::memory_order_relaxed) == state) return;
  if (support_frame_state.exchange(state, std::memory_order_relaxed) == state) return;
  TAVRIC_INFO("tavric_support", "Tavric capture output state", {"stream", shared_.stream_id},
              {"sck_frame_status", static_cast<unsigned>(state)});
}

base_au_sink::SinkItems ZcSink::sink_items(std::shared_ptr<encoder_lifecycle::EncoderOutputLease> lease,
                                           std::uint64_t vt_epoch_of_session) const {
  base_au_sink::SinkItems items{
      chain,        output_proof,        built_gen,        base_au_tx,   base_produced,
      base_enc_lat, mask_by_fid_mu,      mask_by_fid,      pending_rkey, ltr_tokens_mu,
      ltr_tokens,   vt_epoch_of_session, std::move(lease), {},           base_encoder.startup_au,
      tables};
  items.schedule_refinement = refinement_tick_scheduler(me, queue);
  return items;
}

}  // namespace tavric_host::capture_mac::zc_sink

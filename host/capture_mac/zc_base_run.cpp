#include "host/capture_mac/zc_base_run.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "host-control/command/command.h"
#include "host/adaptive/forced_key.h"
#include "host/adaptive/hevc.h"
#include "host/adaptive/zc_state.h"
#include "host/av1_worker/slot.h"
#include "host/base_au_diag/base_au_diag.h"
#include "host/capture_mac/av1.h"
#include "host/capture_mac/base_au_sink.h"
#include "host/capture_mac/chroma_settle.h"
#include "host/capture_mac/display.h"
#include "host/capture_mac/encoder_lifecycle.h"
#include "host/capture_mac/idle_refresh_tick.h"
#include "host/capture_mac/install.h"
#include "host/capture_mac/rate.h"
#include "host/capture_mac/sck_broadcast.h"
#include "host/capture_mac/source_recorder.h"
#include "host/capture_mac/zc_chroma_run.h"
#include "host/capture_mac/zc_sink.h"
#include "host/capture_mac/zc_sink_hooks.h"
#include "host/chain_facts/chain_facts.h"
#include "host/chain_ladder/chain_ladder.h"
#include "host/encode_vt_mac/encoder.h"
#include "host/encode_vt_mac/switches.h"
#include "host/stream_mgr/stream_mgr.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/thread.h"

namespace tavric_host::capture_mac::zc_base_run {
namespace {

namespace sck = platform::mac::screencapturekit;
namespace cg = platform::mac::coregraphics;
using encode_vt_mac::VtH264Encoder;

// The run's sink neighbours: the stash, retry and flush paths encode through
// the sink's own base-encode core, and idle-refresh ticks run the sink's idle
// maintenance on the capture queue; every other neighbour is not built yet
// and answers as absent.
class BaseRunHooks final : public zc_sink::SinkHooks {
 public:
  using SinkHooks::SinkHooks;
  void encode_base_frame_origin(zc_sink::ZcSink& sink, zc_sink::EncodeOrigin origin) override {
    if (origin.pixels == nullptr) return;
    sink.encode_base_frame_origin(origin.pixels->as_ptr(), origin.want_key, origin.recover, origin.fid, origin.now_us,
                                  origin.sample_time, origin.idle_refresh, origin.fresh_idle_refresh,
                                  origin.refinement_token, origin.retry_origin, std::move(origin.source_work),
                                  std::move(origin.selection));
  }
  void service_pending_install(zc_sink::ZcSink& sink, std::string_view consumer) override {
    sink.service_pending_install(consumer);
  }
  void schedule_idle_refresh_tick(zc_sink::ZcSink& sink) override { zc_sink::queue_idle_refresh_tick(sink); }
};

constexpr std::string_view kRunTarget = "tavric_host::capture_mac::zc_base_run";
constexpr std::uint32_t kFps = STREAM_FPS;
constexpr std::int32_t kMaxKeyInterval = 6000;
constexpr std::uint32_t kHealthEvery = 4;

// Start helpers still inside a start that has not returned, over the process.
std::atomic<std::uint32_t> blocked_starts{0};

class RealTiming final : public RunTiming {
 public:
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void wait_idle(chain::CaptureChain& chain, std::chrono::milliseconds d) override { (void)chain.wait_while_idle(d); }
  std::optional<std::pair<std::uint32_t, chain::Dims>> wait_window_resize(chain::CaptureChain& c,
                                                                          std::chrono::milliseconds d) override {
    return c.wait_for_window_resize(d);
  }
  std::optional<StartWait::Outcome> wait_start(StartWait& wait, std::chrono::milliseconds deadline) override {
    return wait.wait_for(deadline);
  }
  void wait_first_caps() override { adaptive::wait_for_first_caps(std::chrono::milliseconds(500)); }
};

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
  void did_output_sample_buffer(const platform::mac::corevideo::SampleBuffer& sample, sck::OutputType) override {
    ref_.did_output_sample_buffer(sample, zc_sink::OutputType::Screen);
  }

 private:
  zc_sink::ZcSinkRef ref_;
};

// What one build keeps alive; the stream goes first when it is dropped.
struct Live {
  std::shared_ptr<zc_sink::Locked<std::unique_ptr<VtH264Encoder>>> enc;
  std::shared_ptr<zc_sink::ZcSink> sink;
  std::shared_ptr<sck::Stream> stream;
};

struct WakeWorkers {
  std::shared_ptr<av1_worker::Av1Slot> av1;
  std::shared_ptr<zc_sink::ChromaSlot> chroma;
  WakeWorkers(std::shared_ptr<av1_worker::Av1Slot> a, std::shared_ptr<zc_sink::ChromaSlot> c)
      : av1(std::move(a)), chroma(std::move(c)) {}
  WakeWorkers(const WakeWorkers&) = delete;
  WakeWorkers& operator=(const WakeWorkers&) = delete;
  ~WakeWorkers() {
    if (av1) av1->notify();
    if (chroma) chroma->notify();
  }
};

std::uint32_t round_side(double v) {
  if (!(v > 0)) return 2;
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::min(std::round(v), 4294967295.0)), 2);
}

chain::Dims window_coded(double w, double h, double scale) {
  return display::cap_dims(round_side(w * scale), round_side(h * scale));
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

void StartWait::complete(Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

std::optional<StartWait::Outcome> StartWait::wait_for(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, deadline, [this] { return outcome_.has_value(); });
  return outcome_;
}

std::optional<StartWait::Outcome> StartWait::peek() {
  std::lock_guard lock(mu_);
  return outcome_;
}

std::shared_ptr<RunTiming> real_timing() { return std::make_shared<RealTiming>(); }

bool settled_window_resize(std::optional<chain::Dims>& candidate, chain::Dims built,
                           std::optional<chain::Dims> observed) {
  if (!observed || *observed == built) {
    candidate.reset();
    return false;
  }
  const bool settled = candidate == observed;
  candidate = observed;
  return settled;
}

void run_zerocopy_base(const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx,
                       std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_tx,
                       std::uint32_t display_id, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                       const std::shared_ptr<chain::CaptureChain>& chain, const std::shared_ptr<RunTiming>& timing) {
  run_zerocopy_base(base_tx, std::move(chroma_tx), display_id, base_bitrate, chroma_bitrate, nullptr, chain, timing);
}

namespace {

// The allocator gives a heap's freed pages back only from its top, so what
// the ended sessions, the stream and the encoder freed, kept under blocks
// still in use, would stay resident for as long as the chain idles (several
// MiB after a few dozen sessions). Asked once an idle chain has looked once,
// when what they released off this thread has been freed too.
void return_freed_heap_pages(std::uint64_t sid) {
#if defined(__GLIBC__)
  const bool returned = ::malloc_trim(0) != 0;
#else
  const bool returned = false;
#endif
  TAVRIC_INFO(kRunTarget, "capture idle — freed heap pages returned to the system", {"sid", sid},
              {"returned", returned});
}

// What a step of a build tells the run loop to do next.
enum class Next : std::uint8_t {
  go_on,    // the build goes on with its next step
  rebuild,  // back to the top of the loop (a wait, if any, is behind)
  stop,     // the run returns
};

// What every build of one run shares.
struct RunParts {
  const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx;
  const std::shared_ptr<chain::CaptureChain>& chain;
  const std::shared_ptr<RunTiming>& timing;
  const av1::BackendFactory& av1_backend;
  zc_sink::Producer& producer;
  std::shared_ptr<platform::mac::dispatch::Queue> queue;
  std::shared_ptr<encoder_lifecycle::BaseOutputProof> proof;
  std::shared_ptr<std::atomic<bool>> errored;
  std::uint32_t sid = 0;
  std::uint32_t display_id = 0;
  std::uint32_t base_bitrate = 0;
  bool verify = true;
};

// The captured source of one build: its filter and geometry.
struct Source {
  chain::SourceSel sel;
  std::optional<sck::ContentFilter> filter;
  chain::Dims coded{0, 0};
  std::optional<std::pair<chain::Dims, std::uint32_t>> logical;
  double window_scale = 1.0;
};

// Starts the chroma worker (with 4:4:4 configured) and the AV1 worker; they
// outlive every stream build and end once the chain stops, never joined.
// Returns the settle stash the chroma worker shares, if any.
pixels::SharedSettleStash start_workers(const RunParts& run,
                                        std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_tx,
                                        std::uint32_t chroma_bitrate) {
  zc_sink::Producer& producer = run.producer;
  const auto& chain = run.chain;
  pixels::SharedSettleStash settle_stash;
  if (chroma_tx) {
    producer.chroma_in = std::make_shared<zc_sink::ChromaSlot>();
    settle_stash = std::make_shared<pixels::SettleStash>();
    platform::runtime::Thread<void> chroma_worker(
        "tavric-sck-zc-chroma",
        [parts = zc_chroma_run::WorkerParts{
             chain, producer.chroma_in, std::move(*chroma_tx), chroma_bitrate, producer.last_chroma_fid, settle_stash,
             // No offer registry here yet: the chain's chroma requests
             // are not scoped by an offer owner, so the layer stays H.264.
             nullptr}]() mutable { zc_chroma_run::run_zerocopy_chroma_worker(std::move(parts)); });
    if (!chroma_worker.joinable()) platform::runtime::panic("spawn sck zero-copy chroma worker");
    producer.chroma_settle =
        chroma::ChromaSettle::create({.stash = settle_stash,
                                      .requested_fid = std::make_shared<std::atomic<std::uint32_t>>(0),
                                      .last_base_fid = producer.last_base_fid,
                                      .last_chroma_fid = producer.last_chroma_fid,
                                      .motion_until_us = producer.motion_until_us,
                                      .slot = producer.chroma_in,
                                      .generation = [chain] { return chain->generation(); },
                                      .queue = nullptr,
                                      .now_us = nullptr});
  }
  producer.av1_in = std::make_shared<av1_worker::Av1Slot>();
  platform::runtime::Thread<void> av1_worker_thread(
      "tavric-sck-zc-av1",
      [chain, slot = producer.av1_in, base_tx = run.base_tx, fid = producer.fid, stash = producer.av1_stash,
       errors = producer.av1_submit_errors, stage = producer.last_av1_stage_us, backend = run.av1_backend] {
        av1::run_shared_zerocopy_av1_worker(chain, slot, base_tx, fid, stash, errors, stage, backend);
      });
  if (!av1_worker_thread.joinable()) platform::runtime::panic("spawn sck zero-copy av1 worker");
  return settle_stash;
}

void log_retired_stream(const zc_sink::Producer& producer,
                        const std::pair<std::uint64_t, std::chrono::steady_clock::time_point>& stream) {
  const auto snap = producer.diag->snapshot();
  TAVRIC_INFO(kRunTarget, "SCK(zc) stream retired", {"stream", stream.first}, {"lived_ms", ms_since(stream.second)},
              {"entered", snap.entered}, {"exited", snap.exited}, {"op", snap.step}, {"op_age_ms", snap.step_age_ms},
              {"hb_age_ms", snap.heartbeat_age_ms}, {"submits", snap.submits});
}

// The chosen display in the snapshot; without it the build waits and is
// retried, or the run ends when an automatic primary display was removed.
Next resolve_display(const RunParts& run, const sck::ShareableContent& content, Source& out) {
  const chain::SourceSel& sel = out.sel;
  const auto it = std::find_if(content.displays.begin(), content.displays.end(),
                               [&](const sck::Display& d) { return d.display_id == sel.id; });
  if (it == content.displays.end()) {
    const auto active = cg::active_display_list();
    if (run.chain->is_primary() && !content.displays.empty() && active &&
        std::find(active->begin(), active->end(), sel.id) == active->end() &&
        run.chain->mark_automatic_display_removed(sel.id)) {
      TAVRIC_INFO(kRunTarget, "SCK: automatic primary display removed", {"id", sel.id});
      return Next::stop;
    }
    TAVRIC_ERROR(kRunTarget, "SCK: chosen display vanished — retry in 2s", {"id", sel.id});
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  const auto native = display::pixel_dims(it->display_id, it->width, it->height);
  out.coded = display::cap_dims(native.first, native.second);
  out.logical = display::display_logical_dims(it->display_id, native.first, native.second);
  out.filter = sck::ContentFilter::display_excluding_applications(*it);
  return Next::go_on;
}

// The chosen window in the snapshot; a window missing from too many
// snapshots ends a secondary chain and sends the primary back to its display.
Next resolve_window(const RunParts& run, const sck::ShareableContent& content, std::uint32_t& window_miss,
                    Source& out) {
  const chain::SourceSel& sel = out.sel;
  const auto it = std::find_if(content.windows.begin(), content.windows.end(),
                               [&](const sck::Window& w) { return w.window_id == sel.id; });
  if (it == content.windows.end()) {
    ++window_miss;
    if (window_miss >= WINDOW_MISS_LIMIT) {
      if (!run.chain->is_primary()) {
        TAVRIC_WARN(kRunTarget, "SCK: captured window gone — ending this chain", {"sid", run.sid}, {"id", sel.id});
        return Next::stop;
      }
      TAVRIC_ERROR(kRunTarget, "SCK: chosen window gone after retries — falling back to display", {"id", sel.id});
      chain::set_capture_source(chain::SourceSel::display(run.display_id));
      window_miss = 0;
    } else {
      TAVRIC_WARN(kRunTarget, "SCK: window missing from snapshot — retrying", {"id", sel.id},
                  {"window_miss", window_miss});
    }
    run.timing->sleep(WINDOW_MISS_SLEEP);
    return Next::rebuild;
  }
  window_miss = 0;
  out.window_scale = display::main_backing_scale();
  out.coded = window_coded(it->frame.width, it->frame.height, out.window_scale);
  out.filter = sck::ContentFilter::desktop_independent_window(*it);
  return Next::go_on;
}

Next resolve_source(const RunParts& run, std::uint32_t& window_miss, Source& out) {
  const auto content = sck::get_shareable_content();
  if (!content) {
    TAVRIC_ERROR(kRunTarget, "SCK shareable content failed — retry in 2s", {"sck_error_code", content.error().code},
                 {"error", content.error().text});
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  if (out.sel.kind == chain::SourceSel::Kind::Display) {
    window_miss = 0;
    return resolve_display(run, *content, out);
  }
  return resolve_window(run, *content, window_miss, out);
}

// Publishes the build's geometry and, on the primary chain, the label of
// what it captures.
void publish_source(const RunParts& run, const Source& src, std::uint64_t built_gen) {
  const auto& chain = run.chain;
  const chain::SourceSel& sel = src.sel;
  if (src.logical) {
    chain->publish_desktop_geometry(
        chain::DesktopGeometry{built_gen, sel, src.coded, src.logical->first, src.logical->second});
  } else {
    chain->publish_desktop_geometry(std::nullopt);
  }
  const std::string sel_text = sel.debug();
  if (display::desktop_floor_enabled()) {
    const std::string logical_text =
        src.logical ? std::to_string(src.logical->first.first) + "x" + std::to_string(src.logical->first.second)
                    : "none";
    TAVRIC_INFO(kRunTarget, "Desktop resolution floor source geometry", {"sid", run.sid}, {"sel", sel_text},
                {"generation", built_gen}, {"coded_w", src.coded.first}, {"coded_h", src.coded.second},
                {"logical", logical_text});
  }
  TAVRIC_INFO(kRunTarget, "SCK(zc) (re)building for source", {"sel", sel_text}, {"gen", built_gen},
              {"coded_w", src.coded.first}, {"coded_h", src.coded.second});

  if (chain->is_primary()) {
    std::vector<stream_mgr::CatalogEntry> catalog;
    for (const auto& s : display::enumerate_sources()) {
      const auto entry =
          s.kind == "window" ? stream_mgr::SourceSel::window(s.id) : stream_mgr::SourceSel::display(s.id);
      catalog.push_back({entry, s.label, s.sub, s.w, s.h, std::nullopt});
    }
    const bool window = sel.kind == chain::SourceSel::Kind::Window;
    const auto primary = window ? stream_mgr::SourceSel::window(sel.id) : stream_mgr::SourceSel::display(sel.id);
    chain_facts::primary_resolved(0, window ? chain_facts::SourceKind::Window : chain_facts::SourceKind::Display,
                                  sel.id, stream_mgr::primary_label(primary, catalog));
  }
}

// Retires earlier output admission before a new stream can deliver; the
// fresh full-resolution lease, active from fid 0.
std::shared_ptr<encoder_lifecycle::EncoderOutputLease> retire_earlier_outputs(const RunParts& run) {
  const auto& proof = run.proof;
  proof->callback_incarnation.fetch_add(1, std::memory_order_acq_rel);
  for (const auto& old : proof->live_leases()) {
    std::lock_guard publishing(old->publish);
    old->active.store(false, std::memory_order_release);
  }
  auto lease = encoder_lifecycle::EncoderOutputLease::pending();
  lease->activate(0);
  proof->with_key_budget([](key_budget::Submissions* book) {
    if (book) book->invalidate();
  });
  run.chain->clear_key_budget();
  return lease;
}

// One build's sink and encoder, the encoder not yet in its slot.
struct Encoding {
  std::shared_ptr<zc_sink::Locked<std::unique_ptr<VtH264Encoder>>> enc_slot;
  std::shared_ptr<zc_sink::ZcSink> sink;
  std::unique_ptr<VtH264Encoder> encoder;
  // What the session was built for, as the watchdog compares it.
  std::uint32_t codec_gen = 0;
  bool hevc = false;
  bool ll = false;
};

// Picks the build's rate (a start-up seed when the claim allows one), makes
// its sink and the VideoToolbox session that feeds it; none after the wait
// when the session cannot be made.
std::optional<Encoding> build_encoder(
    const RunParts& run, const Source& src, std::uint64_t built_gen, std::uint64_t stream_id,
    const std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup>& claim,
    const std::shared_ptr<encoder_lifecycle::EncoderOutputLease>& lease) {
  const std::uint32_t sid = run.sid;
  const std::uint32_t base_bitrate = run.base_bitrate;
  const chain::Dims coded = src.coded;
  run.timing->wait_first_caps();
  // The revision first: a change between the two reads shows on the next tick.
  const std::uint32_t codec_gen = adaptive::chain_codec_gen(sid);
  const bool hevc = adaptive::chain_wants_hevc(sid);
  const bool configure_first = encode_vt_mac::configure_before_prepare();
  std::uint32_t ordinary = run.chain->ladders().targets(sid).bps;
  if (ordinary == 0) ordinary = base_bitrate;
  std::optional<std::uint32_t> seed;
  if (configure_first && claim)
    seed = rate::native_startup_bps(rate::StartupClaim{claim->startup.reservation, claim->lease.is_live()}, *run.chain,
                                    base_bitrate);
  std::atomic<bool> retired{!seed.has_value()};
  const std::uint32_t live_bps = rate::startup_or_live_bps(retired, seed, ordinary).first;
  const bool ll = rate::ll_for_bitrate(live_bps);
  const std::uint32_t build_bps = configure_first ? live_bps : base_bitrate;
  if (seed)
    TAVRIC_INFO(kRunTarget, "native capture startup seed selected for VT Prepare", {"sid", sid}, {"seed_bps", *seed},
                {"ceiling_bps", base_bitrate}, {"reservation", claim->startup.reservation});

  auto enc_slot = std::make_shared<zc_sink::Locked<std::unique_ptr<VtH264Encoder>>>();
  zc_sink::Build build;
  build.chain = run.chain;
  build.recovery_owner = chain_facts::recovery_owner(sid);
  build.stream_id = stream_id;
  build.built_gen = built_gen;
  build.built_source = src.sel;
  build.enc = enc_slot;
  build.fullres_output = lease;
  build.base_bitrate = base_bitrate;
  build.startup_claim = claim;
  build.startup_retired = retired.load();
  build.cap_dims = coded;
  build.applied_bitrate = configure_first ? build_bps : 0;
  build.verify = run.verify;
  build.hooks = std::make_shared<BaseRunHooks>(run.chain->ladders());
  auto sink = zc_sink::ZcSink::create(run.producer, std::move(build));
  auto on_au = base_au_sink::make_base_au_sink_leased(sink->sink_items(lease, 0));

  auto made = hevc ? VtH264Encoder::new_hevc(coded.first, coded.second, build_bps, kFps, kMaxKeyInterval, std::nullopt,
                                             ll, on_au)
                   : VtH264Encoder::new_with_sps_patch_and_max_qp(coded.first, coded.second, build_bps, kFps,
                                                                  encode_vt_mac::SpsPatchMode::LowLatency,
                                                                  kMaxKeyInterval, std::nullopt, ll, on_au);
  if (!made) {
    TAVRIC_ERROR(kRunTarget, "VideoToolbox encoder create failed: " + made.error().message + " — retry in 2s");
    run.timing->sleep(RETRY_SLEEP);
    return std::nullopt;
  }
  TAVRIC_INFO(kRunTarget, "BASE encoder built", {"pw", coded.first}, {"ph", coded.second},
              {"base_bitrate", base_bitrate}, {"hevc", hevc}, {"ll", ll},
              {"frame_delay_capped", (*made)->frame_delay_capped()});
  rate::apply_base_max_qp(**made, hevc,
                          configure_first ? build_bps : adaptive::ZC_TARGET_BITRATE.load(std::memory_order_relaxed),
                          base_bitrate);
  return Encoding{enc_slot, std::move(sink), std::move(*made), codec_gen, hevc, ll};
}

std::shared_ptr<sck::Stream> create_stream(const RunParts& run, const Source& src) {
  sck::StreamConfiguration config;
  config.width = src.coded.first;
  config.height = src.coded.second;
  config.pixel_format = sck::kPixelFormatBGRA;
  config.minimum_frame_interval = {1, static_cast<std::int32_t>(STREAM_FPS)};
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

// Makes the sink the chain's and the refinement's current one.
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

// The screen output (required) and the system-audio output (optional).
Next attach_outputs(const RunParts& run, sck::Stream& stream, const std::shared_ptr<zc_sink::ZcSink>& sink) {
  if (!stream.add_stream_output(std::make_shared<ScreenOutput>(zc_sink::ZcSinkRef(sink)), sck::OutputType::screen,
                                run.queue)) {
    TAVRIC_ERROR(kRunTarget, "SCK(zc) addStreamOutput rejected — retry in 2s");
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  if (stream.add_audio_output(
          [](platform::mac::audiotap::OutputType type, const platform::mac::audiotap::AudioSampleBuffer& sb) {
            sck_broadcast::AudioSink{}(type, sb);
          },
          run.queue)) {
    TAVRIC_INFO(kRunTarget, "SCK(zc) system-audio output attached (48 kHz stereo → Opus)");
  } else {
    TAVRIC_WARN(kRunTarget, "SCK(zc) audio output rejected — continuing video-only");
  }
  return Next::go_on;
}

// Starts the capture on a helper thread and waits for its answer within the
// deadline. A start that never returns strands its helper; past a few of
// those the run stops adding more until the service answers again.
Next start_stream(const RunParts& run, const std::shared_ptr<sck::Stream>& stream) {
  if (blocked_starts.load() >= MAX_BLOCKED_STARTS) {
    TAVRIC_ERROR(kRunTarget, "SCK(zc) start helpers still blocked — not starting another; retry in 2s",
                 {"blocked", blocked_starts.load()});
    run.timing->sleep(RETRY_SLEEP);
    return Next::rebuild;
  }
  auto wait = std::make_shared<StartWait>();
  blocked_starts.fetch_add(1);
  platform::runtime::Thread<void> helper("tavric-sck-zc-start", [stream, wait] {
    stream->start_capture([wait](std::optional<sck::Error> e) {
      wait->complete(e ? StartWait::Outcome{false, e->code, e->text} : StartWait::Outcome{true, 0, {}});
    });
    (void)wait->wait_for(std::chrono::hours(24 * 365));
    blocked_starts.fetch_sub(1);
  });
  const auto started = run.timing->wait_start(*wait, START_DEADLINE);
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

// A captured window's resize the chain acknowledged, to a size other than
// the build's.
bool acknowledged_window_resize(const RunParts& run, const Source& src, std::uint64_t built_gen) {
  const auto& chain = run.chain;
  const auto hint = run.timing->wait_window_resize(*chain, TICK);
  if (!hint || hint->first != src.sel.id || hint->second.first == 0 || hint->second.second == 0 ||
      chain->should_stop() || chain->should_idle() || chain->generation() != built_gen)
    return false;
  const auto actual = window_coded(hint->second.first, hint->second.second, src.window_scale);
  if (actual == src.coded) return false;
  const std::string actual_text = std::to_string(actual.first) + "x" + std::to_string(actual.second);
  TAVRIC_INFO(kRunTarget, "acknowledged window resize — rebuilding capture geometry", {"sid", run.sid},
              {"actual", actual_text});
  return true;
}

// A captured window whose observed size held for two ticks.
bool settled_window_size(const RunParts& run, const Source& src, std::optional<chain::Dims>& resize_candidate,
                         const display::WindowObservation& obs) {
  std::optional<chain::Dims> observed;
  if (obs.kind == display::WindowObservation::Kind::Present && std::isfinite(obs.rect.w) && std::isfinite(obs.rect.h) &&
      obs.rect.w > 0 && obs.rect.h > 0)
    observed = window_coded(obs.rect.w, obs.rect.h, src.window_scale);
  if (!settled_window_resize(resize_candidate, src.coded, observed)) return false;
  const std::string new_size = std::to_string(observed->first) + "x" + std::to_string(observed->second);
  TAVRIC_INFO(kRunTarget, "SCK window size settled — rebuilding capture geometry", {"sid", run.sid},
              {"old_w", src.coded.first}, {"old_h", src.coded.second}, {"new_size", new_size});
  return true;
}

// Watchdog state that outlives a rebuild: consecutive stall rebuilds with no
// callback in between, and the latch of the short deadline, which must
// survive the rebuild it causes.
struct RunWatch {
  std::uint32_t silent_rebuilds = 0;
  bool short_deadline_fired = false;
};

// What one build's session was made with, and when.
struct Built {
  std::uint64_t gen = 0;
  std::uint64_t stream = 0;
  std::uint32_t codec_gen = 0;
  bool hevc = false;
  bool ll = false;
  std::chrono::steady_clock::time_point at;
};

// The full-resolution session's in-place swap across the low-latency
// threshold, as the watchdog drives it tick by tick.
struct Crossing {
  // The mode asked for and the install's completion cell.
  std::optional<std::pair<bool, std::shared_ptr<std::atomic<std::uint8_t>>>> pending;
  bool hold_logged = false;
  // Ticks still to skip after a failed replacement build.
  std::uint32_t retry_ticks = 0;
};

// Ticks skipped after a failed replacement build, so the next try comes a
// second after the failed one and a refusing encoder is not asked twice a
// second.
constexpr std::uint32_t kLlRetryTicks = std::chrono::milliseconds(std::chrono::seconds(1)) / TICK - 1;

std::uint32_t live_target_bps(const RunParts& run) {
  const std::uint32_t target = run.chain->ladders().targets(run.sid).bps;
  return target != 0 ? target : run.base_bitrate;
}

enum class CrossingStep : std::uint8_t { go_on, rebuild };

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
  const bool want_ll = rate::ll_for_bitrate(live_target_bps(run));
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
  auto lease = encoder_lifecycle::EncoderOutputLease::pending();
  auto on_au = base_au_sink::make_base_au_sink_leased(sink->sink_items(lease, UINT64_MAX));
  const std::uint32_t target = live_target_bps(run);
  const install::LlCrossingDiag inputs = crossing_inputs(run, *sink, target);
  auto made = built.hevc ? VtH264Encoder::new_hevc(coded.first, coded.second, target, kFps, kMaxKeyInterval,
                                                   std::nullopt, want_ll, std::move(on_au))
                         : VtH264Encoder::new_with_sps_patch_and_max_qp(
                               coded.first, coded.second, target, kFps, encode_vt_mac::SpsPatchMode::LowLatency,
                               kMaxKeyInterval, std::nullopt, want_ll, std::move(on_au));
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
  if (adaptive::chain_codec_gen(run.sid) != built.codec_gen || rate::ll_for_bitrate(live_target_bps(run)) != want_ll)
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

// The zero-callback stall rule of one tick; true: rebuild.
bool stalled(const RunParts& run, const zc_sink::ZcSink& sink, bool window, bool window_visible, std::size_t subs,
             std::uint32_t dead_ticks, std::uint32_t threshold, RunWatch& rw) {
  const auto snap = run.producer.diag->snapshot();
  const std::uint64_t stream_callbacks = sink.callback.callbacks->load(std::memory_order_relaxed);
  const bool request = run.chain->request_pending();
  bool rebuild = false;
  bool on_demand = false;
  if (window) {
    // A static window goes quiet legitimately, so the ordinary rule does not
    // apply; but a visible window that delivered before and now leaves a
    // key or recovery request unserved is a stream only this tick can see
    // stalled: it gets the short deadline, once per pending request.
    on_demand = request;
    rebuild = window_visible && subs > 0 && request && !rw.short_deadline_fired && stream_callbacks >= 1 &&
              snap.entered <= snap.exited && dead_ticks >= diag::SHORT_DEADLINE_TICKS;
  } else {
    diag::ZeroCallbackTick t;
    t.is_display = true;
    t.subscribers = subs;
    t.dead_ticks = dead_ticks;
    t.threshold = threshold;
    t.request_pending = request;
    t.short_deadline_latch = rw.short_deadline_fired;
    t.stream_callbacks = stream_callbacks;
    t.entered = snap.entered;
    t.exited = snap.exited;
    t.heartbeat_age_ms = snap.heartbeat_age_ms;
    t.heartbeat_current_epoch = run.producer.diag->heartbeat_current_epoch();
    // No retained idle path serves a refused audience here, and responsive
    // idle needs it.
    rebuild = diag::zc_zero_callback_rebuild(t);
  }
  if (!rebuild) return false;
  if (on_demand) rw.short_deadline_fired = true;
  ++rw.silent_rebuilds;
  TAVRIC_WARN(kRunTarget, "SCK(zc) stream stalled (zero callbacks) — rebuilding",
              {"subscribers", static_cast<std::uint64_t>(subs)}, {"dead_ticks", dead_ticks}, {"stream", snap.stream},
              {"entered", snap.entered}, {"exited", snap.exited}, {"op", snap.step}, {"op_age_ms", snap.step_age_ms},
              {"hb_age_ms", snap.heartbeat_age_ms}, {"submits", snap.submits}, {"silent_rebuilds", rw.silent_rebuilds},
              {"verdict", diag::zc_stall_verdict(snap.entered, snap.exited, snap.heartbeat_age_ms)},
              {"on_demand", on_demand});
  if (rw.silent_rebuilds >= 2) run.producer.diag->sample_once();
  return true;
}

// One latency window, taken and zeroed: the count (at least 1), sum and maximum.
struct LatencyWindow {
  std::uint64_t count = 1, sum = 0, max = 0;
};
LatencyWindow take_window(const zc_sink::LatencyTriple& t) {
  LatencyWindow w;
  w.sum = (*t)[0].exchange(0, std::memory_order_relaxed);
  w.count = std::max<std::uint64_t>((*t)[1].exchange(0, std::memory_order_relaxed), 1);
  w.max = (*t)[2].exchange(0, std::memory_order_relaxed);
  return w;
}
// "avg/max" in milliseconds, one decimal each.
std::string avg_max_ms(const LatencyWindow& w) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.1f/%.1f", static_cast<double>(w.sum) / static_cast<double>(w.count) / 1e3,
                static_cast<double>(w.max) / 1e3);
  return text.data();
}

// The health line of the last few serving ticks.
struct Health {
  std::uint64_t callbacks = 0, produced = 0;
  std::uint32_t ticks = 0;
  // Damage verification counts at the last line.
  std::uint64_t checked = 0, spurious = 0;

  void log(const zc_sink::Producer& producer, std::size_t subs, std::uint64_t stream) {
    const auto sck = take_window(producer.sck_lat);
    const auto enc = take_window(producer.base_enc_lat);
    const auto submit = take_window(producer.base_submit_lat);
    const std::uint64_t checked_now = producer.verify_checked->load(std::memory_order_relaxed);
    const std::uint64_t spurious_now = producer.verify_spurious->load(std::memory_order_relaxed);
    const std::string damage = std::to_string(spurious_now - spurious) + "/" + std::to_string(checked_now - checked);
    checked = checked_now;
    spurious = spurious_now;
    const auto snap = producer.diag->snapshot();
    TAVRIC_INFO(kRunTarget, "SCK zero-copy health", {"callbacks_2s", callbacks}, {"encoded_2s", produced},
                {"subscribers", static_cast<std::uint64_t>(subs)}, {"stream", stream}, {"cb_in", snap.entered},
                {"cb_out", snap.exited}, {"op", snap.step}, {"op_age_ms", snap.step_age_ms},
                {"hb_age_ms", snap.heartbeat_age_ms}, {"submits", snap.submits}, {"sck_lat_ms", avg_max_ms(sck)},
                {"enc_lat_ms", avg_max_ms(enc)}, {"submit_lat_ms", avg_max_ms(submit)}, {"damage_skip", damage});
    callbacks = produced = 0;
    ticks = 0;
  }
};

// The watchdog of a live stream: nothing else notices a stream that errored,
// stalled or whose source moved on. Returns when the stream must be rebuilt
// or the run must stop; swaps the full-resolution session in place when the
// rate crosses the low-latency threshold; logs the run's health every few
// ticks.
Next watch_stream(const RunParts& run, const Source& src, const std::shared_ptr<zc_sink::ZcSink>& sink, Built built,
                  RunWatch& rw, bool resumed) {
  const auto& chain = run.chain;
  zc_sink::Producer& producer = run.producer;
  std::optional<chain::Dims> resize_candidate;
  std::uint64_t last_cb = 0, last_prod = producer.base_produced->load();
  Health health;
  health.checked = producer.verify_checked->load(std::memory_order_relaxed);
  health.spurious = producer.verify_spurious->load(std::memory_order_relaxed);
  std::uint32_t dead_ticks = 0;
  const std::uint32_t threshold = std::max<std::uint32_t>(display::env_u32("TAVRIC_SCK_DEAD_TICKS").value_or(10), 2);
  diag::ResumeSlate slate;
  if (resumed) slate.mark_idle();
  Crossing crossing;
  const bool window = src.sel.kind == chain::SourceSel::Kind::Window;
  for (;;) {
    if (window) {
      if (acknowledged_window_resize(run, src, built.gen)) return Next::rebuild;
    } else {
      run.timing->sleep(TICK);
    }
    if (chain->should_stop()) {
      TAVRIC_INFO(kRunTarget, "capture chain stopping on request", {"sid", run.sid});
      return Next::stop;
    }
    if (chain->should_idle()) return Next::rebuild;
    // The first tick of a session served again: stall evidence from before
    // the idle gap says nothing about it; the seed keeps the short deadline
    // available without reaching the ordinary threshold by itself.
    if (slate.returned()) {
      dead_ticks = diag::SHORT_DEADLINE_TICKS - 1;
      last_cb = sink->callback.callbacks->load(std::memory_order_relaxed);
      last_prod = producer.base_produced->load(std::memory_order_relaxed);
      producer.diag->begin_serving_episode();
    }
    if (adaptive::GAME_MODE.load(std::memory_order_relaxed) && rate::ll_swap_recovery_key_enabled() &&
        chain->zc_sink() == sink) {
      sink->ll_swap_latest.lock_or_panic("ll_swap_latest")->reset();
    }
    const std::uint32_t codec_gen = adaptive::chain_codec_gen(run.sid);
    const bool wants_hevc = adaptive::chain_wants_hevc(run.sid);
    if (const auto format_changed = rate::codec_revision_rebuild(built.codec_gen, codec_gen, built.hevc, wants_hevc)) {
      if (*format_changed) {
        TAVRIC_INFO(kRunTarget, "base codec renegotiated — rebuilding encoder", {"now_wants_hevc", wants_hevc});
        return Next::rebuild;
      }
      built.codec_gen = codec_gen;
      TAVRIC_INFO(kRunTarget, "base codec revision changed without format change — keeping encoder",
                  {"hevc", built.hevc});
    }
    if (cross_ll_threshold(run, sink, built, crossing, src.coded) == CrossingStep::rebuild) return Next::rebuild;
    // Upgraded in a statement of its own: the callback takes the same slot.
    if (const auto current = chain->zc_sink()) current->refresh_idle_scaled_mode();
    if (run.errored->load()) {
      TAVRIC_WARN(kRunTarget, "SCK(zc) error stop — rebuilding stream");
      return Next::rebuild;
    }
    if (chain->generation() != built.gen) {
      TAVRIC_INFO(kRunTarget, "SCK(zc) source change — rebuilding stream");
      return Next::rebuild;
    }
    bool window_visible = false;
    if (window) {
      const auto obs = display::window_observe_direct(src.sel.id);
      window_visible = obs.kind == display::WindowObservation::Kind::Present;
      if (settled_window_size(run, src, resize_candidate, obs)) return Next::rebuild;
    }
    // The settle's timer normally lands it; this is the backstop.
    if (producer.chroma_settle) producer.chroma_settle->service(chain->generation(), media_core::frame::wallclock_us());
    const std::uint64_t cb_total = sink->callback.callbacks->load(std::memory_order_relaxed);
    const std::uint64_t prod_total = producer.base_produced->load(std::memory_order_relaxed);
    const std::uint64_t cb = cb_total - last_cb;
    health.callbacks += cb;
    health.produced += prod_total - last_prod;
    last_cb = cb_total;
    last_prod = prod_total;
    const std::size_t subs = run.base_tx.receiver_count();
    producer.diag->heartbeat(*run.queue);
    // A still screen has no callbacks to carry the sink's maintenance.
    if (zc_sink::native_idle_refresh_on() && chain->zc_sink() == sink) sink->schedule_idle_refresh_tick();
    if (cb > 0) rw.silent_rebuilds = 0;
    if (!chain->request_pending()) rw.short_deadline_fired = false;
    if (subs > 0 && cb == 0) {
      if (dead_ticks < UINT32_MAX) ++dead_ticks;
      if (stalled(run, *sink, window, window_visible, subs, dead_ticks, threshold, rw)) return Next::rebuild;
    } else {
      dead_ticks = 0;
    }
    if (++health.ticks >= kHealthEvery) health.log(producer, subs, built.stream);
  }
}

}  // namespace

void run_zerocopy_base(const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx,
                       std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_tx,
                       std::uint32_t display_id, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                       std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup> startup_claim,
                       const std::shared_ptr<chain::CaptureChain>& chain, const std::shared_ptr<RunTiming>& timing,
                       const av1::BackendFactory& av1_backend) {
  const std::uint32_t sid = chain->sid();
  source_recorder::initialize();
  chain->ladders().ensure(sid, base_bitrate, chroma_bitrate);
  const bool verify = display::env_u32("TAVRIC_DAMAGE_VERIFY").value_or(1) != 0;
  const auto queue =
      platform::mac::dispatch::Queue::create("com.ilvex.tavric.sck.zc", platform::mac::dispatch::Qos::UserInteractive);
  const auto proof = std::make_shared<encoder_lifecycle::BaseOutputProof>();
  zc_sink::Producer producer = zc_sink::Producer::create(queue, proof, base_tx);
  producer.chroma_subscribers = chroma_tx;
  const RunParts run{.base_tx = base_tx,
                     .chain = chain,
                     .timing = timing,
                     .av1_backend = av1_backend,
                     .producer = producer,
                     .queue = queue,
                     .proof = proof,
                     .errored = std::make_shared<std::atomic<bool>>(false),
                     .sid = sid,
                     .display_id = display_id,
                     .base_bitrate = base_bitrate,
                     .verify = verify};

  const pixels::SharedSettleStash settle_stash = start_workers(run, std::move(chroma_tx), chroma_bitrate);
  // A run that returns wakes its workers, so a stopped chain's workers end
  // now rather than at their next poll.
  const WakeWorkers wake_workers{producer.av1_in, producer.chroma_in};
  if (!chain->source()) chain->init_source(chain::SourceSel::display(display_id));

  std::uint64_t stream_seq = 0;
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> live_stream;
  std::uint32_t window_miss = 0;
  std::optional<Live> live;
  RunWatch watch;
  bool resumed = false;

  for (;;) {
    // Only the first build serves the start-up; every rebuild builds without it.
    const auto claim = std::exchange(startup_claim, nullptr);
    if (live_stream) log_retired_stream(producer, *live_stream);
    // Dropping releases the previous stream without calling its stop, which
    // can wait for ever when the capture service is interrupted.
    live.reset();
    if (chain->should_stop()) {
      TAVRIC_INFO(kRunTarget, "capture chain stopping on request", {"sid", sid});
      return;
    }
    // With every serving session gone the chain captures and encodes nothing:
    // the stream and encoder were released above and the thread only looks
    // for a session to come back; then the stream is built afresh and starts
    // on a key.
    if (chain->should_idle()) {
      live_stream.reset();
      TAVRIC_INFO(kRunTarget, "capture idled — stream and encoder released until a session is served again",
                  {"sid", sid});
      bool trimmed = false;
      while (chain->should_idle() && !chain->should_stop()) {
        timing->wait_idle(*chain, IDLE_POLL);
        if (!std::exchange(trimmed, true) && chain->should_idle() && !chain->should_stop()) {
          return_freed_heap_pages(sid);
        }
      }
      if (!chain->should_stop()) TAVRIC_INFO(kRunTarget, "capture resumed — rebuilding the stream", {"sid", sid});
      resumed = true;
      continue;
    }
    // The fresh stream starts on a forced key, so a stale partial chroma is
    // never wanted.
    if (settle_stash) (void)settle_stash->take();
    const std::uint64_t built_gen = chain->generation();
    chain->ladders().bind_source(sid, built_gen);
    Source src{.sel = chain->source().value_or(chain::SourceSel::display(display_id))};
    display::log_capture_environment();

    const Next resolved = resolve_source(run, window_miss, src);
    if (resolved == Next::stop) return;
    if (resolved == Next::rebuild) continue;
    publish_source(run, src, built_gen);

    const auto lease = retire_earlier_outputs(run);
    const std::uint64_t next_stream = stream_seq + 1;
    auto encoding = build_encoder(run, src, built_gen, next_stream, claim, lease);
    if (!encoding) continue;
    const auto built_at = std::chrono::steady_clock::now();

    auto stream = create_stream(run, src);
    stream_seq = next_stream;
    live_stream = std::pair{stream_seq, built_at};
    TAVRIC_INFO(kRunTarget, "SCK(zc) stream built", {"stream", stream_seq});
    chain::ForcedKeyRoute route;
    adaptive::force_zc_keyframe_why("sck-stream-rebuild", adaptive::KfTarget::stream(sid), &route);
    *encoding->enc_slot->lock_or_panic("vt encoder mutex") = std::move(encoding->encoder);

    bind_sink(run, encoding->sink);
    if (attach_outputs(run, *stream, encoding->sink) == Next::rebuild) continue;
    if (start_stream(run, stream) == Next::rebuild) continue;
    TAVRIC_INFO(kRunTarget, "SCK in-process ZERO-COPY capture started (IOSurface→VideoToolbox)",
                {"display_id", display_id}, {"w", src.coded.first}, {"h", src.coded.second},
                {"mbps", base_bitrate / 1'000'000});
    run.errored->store(false);
    live = Live{encoding->enc_slot, encoding->sink, stream};

    const Built built{built_gen, stream_seq, encoding->codec_gen, encoding->hevc, encoding->ll, built_at};
    if (watch_stream(run, src, live->sink, built, watch, std::exchange(resumed, false)) == Next::stop) return;
  }
}

}  // namespace tavric_host::capture_mac::zc_base_run

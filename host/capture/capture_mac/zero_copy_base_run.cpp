#include "host/capture/capture_mac/zero_copy_base_run.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/chain_tables.h"
#include "host/capture/capture_mac/chroma_settle.h"
#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/internal/build.h"
#include "host/capture/capture_mac/internal/run_parts.h"
#include "host/capture/capture_mac/internal/source.h"
#include "host/capture/capture_mac/internal/watch.h"
#include "host/capture/capture_mac/sck_broadcast.h"
#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/source_recorder_worker.h"
#include "host/capture/capture_mac/zero_copy_chroma_run.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/av1_worker/slot.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "platform/log/log.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/thread.h"

namespace tavric_host::capture_mac::zc_base_run {
namespace {

namespace sck = platform::mac::screencapturekit;
using encode_vt_mac::VtH264Encoder;
using internal::Built;
using internal::kRunTarget;
using internal::Next;
using internal::RunParts;
using internal::RunWatch;
using internal::Source;

class RealTiming final : public RunTiming {
 public:
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void wait_idle(chain::CaptureChain& chain, std::chrono::milliseconds d) override {
    (void)chain.run_gate().wait_while_idle(d);
  }
  std::optional<std::pair<std::uint32_t, chain::Dims>> wait_window_resize(chain::CaptureChain& c,
                                                                          std::chrono::milliseconds d) override {
    return c.resize().wait_for_window_resize(d);
  }
  std::optional<StartWait::Outcome> wait_start(StartWait& wait, std::chrono::milliseconds deadline) override {
    return wait.wait_for(deadline);
  }
  void wait_first_caps(adaptive::HevcRegistry& hevc) override {
    hevc.wait_for_first_caps(std::chrono::milliseconds(500));
  }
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

// The chroma worker of a run whose chain stops is joined once the run has
// woken it (it ends within one turn), so nothing it holds (its sessions and
// their encoder threads) outlives the run; a run that ends for another
// reason leaves it running for the chain.
struct ChromaWorkerThread {
  std::shared_ptr<chain::CaptureChain> chain;
  std::optional<platform::runtime::Thread<void>> thread;
  ChromaWorkerThread() = default;
  ChromaWorkerThread(const ChromaWorkerThread&) = delete;
  ChromaWorkerThread& operator=(const ChromaWorkerThread&) = delete;
  ~ChromaWorkerThread() {
    if (chain && thread && thread->joinable() && chain->run_gate().should_stop()) (void)thread->join();
  }
};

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

std::shared_ptr<chain_api::ChainTables> own_run_tables() {
  auto tables = make_chain_tables();
  tables->measure = std::make_shared<measure_pin::MeasurePin>(measure_pin::config_from_environment());
  // No viewer's capabilities reach a registry of the run's own, so it stays
  // with the base codec and the build does not wait for them: waiting for
  // capabilities that never come held every first picture up by 500 ms.
  tables->hevc = std::make_shared<adaptive::HevcRegistry>(false, nullptr);
  return tables;
}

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

// Starts the chroma worker (with 4:4:4 configured) and the AV1 worker; they
// outlive every stream build and end once the chain stops, never joined.
// Returns the settle stash the chroma worker shares, if any.
pixels::SharedSettleStash start_workers(const RunParts& run,
                                        std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_tx,
                                        std::uint32_t chroma_bitrate, ChromaWorkerThread& chroma_thread) {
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
             zc_chroma_run::table_chroma_offers(producer.tables->chroma_offers,
                                                producer.tables->allocations)}]() mutable {
          zc_chroma_run::run_zerocopy_chroma_worker(std::move(parts));
        });
    if (!chroma_worker.joinable()) platform::runtime::panic("spawn sck zero-copy chroma worker");
    chroma_thread.chain = chain;
    chroma_thread.thread.emplace(std::move(chroma_worker));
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
       errors = producer.av1_submit_errors, stage = producer.last_av1_stage_us, backend = run.av1_backend,
       measure = producer.tables ? producer.tables->measure : nullptr] {
        av1::run_shared_zerocopy_av1_worker(chain, slot, base_tx, fid, stash, errors, stage, backend, measure);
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

// The idle chain's thread only looks for a session to come back (or a stop),
// giving the freed heap back once.
void idle_until_served(chain::CaptureChain& chain, RunTiming& timing, std::uint32_t sid) {
  TAVRIC_INFO(kRunTarget, "capture idled — stream and encoder released until a session is served again", {"sid", sid});
  bool trimmed = false;
  while (chain.run_gate().should_idle() && !chain.run_gate().should_stop()) {
    timing.wait_idle(chain, IDLE_POLL);
    if (!std::exchange(trimmed, true) && chain.run_gate().should_idle() && !chain.run_gate().should_stop()) {
      return_freed_heap_pages(sid);
    }
  }
  if (!chain.run_gate().should_stop()) TAVRIC_INFO(kRunTarget, "capture resumed — rebuilding the stream", {"sid", sid});
}

}  // namespace

void run_zerocopy_base(const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx,
                       std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_tx,
                       std::uint32_t display_id, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                       std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup> startup_claim,
                       const std::shared_ptr<chain::CaptureChain>& chain, const std::shared_ptr<RunTiming>& timing,
                       const av1::BackendFactory& av1_backend, std::shared_ptr<chain_api::ChainTables> tables,
                       std::shared_ptr<diag::StallSampling> sampling,
                       std::shared_ptr<audio_source::AudioBus> audio_bus) {
  const std::uint32_t sid = chain->sid();
  source_recorder::initialize(&source_recorder::start_recorder);
  chain->ladders().ensure(sid, base_bitrate, chroma_bitrate);
  const bool verify = display::env_u32("TAVRIC_DAMAGE_VERIFY").value_or(1) != 0;
  const auto queue =
      platform::mac::dispatch::Queue::create("com.ilvex.tavric.sck.zc", platform::mac::dispatch::Qos::UserInteractive);
  const auto proof = std::make_shared<encoder_lifecycle::BaseOutputProof>();
  zc_sink::Producer producer = zc_sink::Producer::create(queue, proof, base_tx, std::move(sampling));
  producer.chroma_subscribers = chroma_tx;
  if (!tables) tables = own_run_tables();
  producer.tables = std::move(tables);
  // The chain's chroma requests are scoped by the owner its chroma worker
  // begins in the tables' offers, and its floor notes its band there.
  chain->hand_tables(producer.tables);
  if (producer.tables->losses) producer.losses = producer.tables->losses;
  if (producer.tables->decoded) producer.decoded = producer.tables->decoded;
  if (producer.tables->hevc) producer.hevc = producer.tables->hevc;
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
                     .verify = verify,
                     .source_admission = std::make_shared<source_admission_ports::ChainAdmissionPorts>(chain),
                     .audio_bus = audio_bus
                                      ? std::move(audio_bus)
                                      : std::make_shared<audio_source::AudioBus>(sck_broadcast::AUDIO_BUS_CAPACITY)};

  ChromaWorkerThread chroma_thread;
  const pixels::SharedSettleStash settle_stash =
      start_workers(run, std::move(chroma_tx), chroma_bitrate, chroma_thread);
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
    if (chain->run_gate().should_stop()) {
      TAVRIC_INFO(kRunTarget, "capture chain stopping on request", {"sid", sid});
      return;
    }
    // With every serving session gone the chain captures and encodes nothing:
    // the stream and encoder were released above; then the stream is built
    // afresh and starts on a key.
    if (chain->run_gate().should_idle()) {
      live_stream.reset();
      idle_until_served(*chain, *timing, sid);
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
    chain::ForcedKeyRoute route(chain->handed().registry());
    adaptive::force_zc_keyframe_why("sck-stream-rebuild", adaptive::KfTarget::stream(sid), &route,
                                    chain->hints().forced_keys, producer.tables->band.get(), route.ring());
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

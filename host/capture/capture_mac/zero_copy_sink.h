// The state of one zero-copy capture build: the object the screen stream
// calls for every captured frame, and that hands the frames' IOSurface-backed
// buffers to the VideoToolbox base sessions, the AV1 worker and the chroma
// worker without copying pixels on the capture queue.
//
// One sink exists per stream build. What outlives a rebuild (the frame-id
// counter, the diagnostics, the broadcasts, the producer's counters and
// clocks) lives in a `Producer` that the capture run makes once and hands to
// every build; what a build makes anew (its session, output books, start-up
// state) is fresh in each sink. The sink is cut into five parts, each
// owning the state only it uses, with its locks, and the steps that need
// nothing else: the frame callback (`FrameCallback`), the base encoder
// (`BaseEncoder`: its sessions), the submit cadence (`SubmitCadence`: its
// clock, the held frame, the stash with its flush timer and wakes, and
// pending damage), the idle refresh (`IdleRefresh`: the still screen's
// retained keys, deltas and refinement successors) and the session installs
// (`SessionInstalls`: scaled replacements and the low-latency swap, their
// requests, tickets, wakes and turn). The first three read the fields the
// parts share through a narrow reference to the sink's own; the idle
// refresh and the installs, which weigh the other parts, read the sink that
// composes them. The sink composes them and keeps those shared fields
// (the build's identity, the output books its output sinks share, the
// capture submit guard), the output-handler binding and the steps that
// still span parts (the callback itself, the encode core, held frames and
// the stash flush, the low-latency swap's entry), spread over the files of
// the capture path.
//
//   auto producer = zc_sink::Producer::create(queue, proof, base_tx);
//   auto sink = zc_sink::ZcSink::create(producer, zc_sink::Build{.chain = chain, .stream_id = 1, ...});
//   stream.add_output(zc_sink::ZcSinkRef(sink));   // the stream owns the handler
//
// Every callback of a sink and all its timers run on the producer's serial
// capture queue. Fields other threads touch are atomics or sit behind their
// own lock (lock order: the cadence's `held` before its `pending_ll_vt_key`,
// `decim` and `mask_by_fid`). A poisoned lock is a fatal fault.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/base_au_sink.h"
#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/chroma_au.h"
#include "host/capture/capture_mac/decim_stash.h"
#include "host/capture/capture_mac/diag.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/held.h"
#include "host/capture/capture_mac/pending_damage.h"
#include "host/capture/capture_mac/pixels.h"
#include "host/capture/capture_mac/warm_startup.h"
#include "host/capture/capture_mac/zero_copy_sink_hooks.h"
#include "host/capture/damage_verify/damage_verify.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/media/video_au/base_au.h"
#include "host/policy/adaptive/forced_key.h"
#include "platform/env/env.h"
#include "platform/mac/corevideo/sample_buffer.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/poison_mutex.h"

namespace tavric_host::encode_vt_mac {
class VtH264Encoder;
class LossBook;
}  // namespace tavric_host::encode_vt_mac
namespace tavric_host::adaptive {
class DecodedFrames;
class HevcRegistry;
}  // namespace tavric_host::adaptive
namespace tavric_host::recovery_publication {
class LaneOwner;
}
namespace tavric_host::av1_worker {
class Av1Slot;
}
namespace tavric_host::capture_mac::display {
class KnobsFile;
}
namespace tavric_host_control::command {
struct OwnedNativeCaptureStartup;
}
namespace tavric_host::key_budget {
struct SessionKey;
}
namespace tavric_host::native_policy {
struct ProtectionAllocation;
}

// Built by the modules that own them; the sink only holds them.
namespace tavric_host::capture_mac::install {
struct ScaledConfig;
class ScaledRequest;
template <class Ticket>
class PendingInstall;
struct ScaledInstallCtx;
struct LlSwapInstallCtx;
enum class InstallKind : std::uint8_t;
class InstallServiceTurn;
class ScaledBase;
struct LlCrossingDiag;
}  // namespace tavric_host::capture_mac::install
namespace tavric_host::capture_mac::chroma {
class ChromaSettle;
}
namespace tavric_host::capture_mac::idle_pli {
class IdlePliSession;
}

namespace tavric_host::capture_mac::zc_sink {

template <typename T>
using Locked = platform::runtime::PoisonMutex<T>;
template <typename T>
using SharedLocked = std::shared_ptr<Locked<T>>;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
// Sum, count and maximum, in µs.
using LatencyTriple = std::shared_ptr<std::array<std::atomic<std::uint64_t>, 3>>;

inline constexpr std::uint8_t NO_FRAME_STATE = 255;
inline constexpr std::uint32_t NO_FID = chain::NO_FID;

// What the screen stream says a sample carries.
enum class OutputType : std::uint8_t { Screen = 0, Audio = 1, Microphone = 2 };

// The latest-wins hand-off to the chroma worker: a producer replaces whatever
// waits (releasing it) and wakes the worker, which takes the content.
class ChromaSlot {
 public:
  void put(pixels::RetainedPixelBuffer rb, bool want_key);
  std::optional<std::pair<pixels::RetainedPixelBuffer, bool>> take();
  // Waits until something is in the slot or `stop` says so (checked on every
  // wake-up and after `notify`).
  template <typename Stop>
  std::optional<std::pair<pixels::RetainedPixelBuffer, bool>> wait_take(Stop stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || stop(); });
    return std::exchange(slot_, std::nullopt);
  }
  // Takes the content, waiting at most `d` for some when the slot is empty.
  std::optional<std::pair<pixels::RetainedPixelBuffer, bool>> take_within(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    if (!slot_) cv_.wait_for(lock, d, [&] { return slot_.has_value() || woken_; });
    woken_ = false;
    return std::exchange(slot_, std::nullopt);
  }
  // Waits at most `d` for a hand-off or `notify`, taking nothing.
  void wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return woken_; });
    woken_ = false;
  }
  // Wakes the worker so it checks its stop condition.
  void notify() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  bool has() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<pixels::RetainedPixelBuffer, bool>> slot_;
  bool woken_ = false;
};

// What every build of one capture producer shares; made once per capture run.
struct Producer {
  // Fresh counters and clocks, the given queue, proof and base sender; its
  // diagnostic samples a stall with `sampling` (none: a sampling of its own).
  static Producer create(std::shared_ptr<platform::mac::dispatch::Queue> queue,
                         std::shared_ptr<encoder_lifecycle::BaseOutputProof> proof,
                         platform::runtime::broadcast::Sender<video_au::BaseAu> base_au_tx,
                         std::shared_ptr<diag::StallSampling> sampling = nullptr);

  std::shared_ptr<diag::ZcDiag> diag;
  std::shared_ptr<encoder_lifecycle::BaseOutputProof> output_proof;
  platform::runtime::broadcast::Sender<video_au::BaseAu> base_au_tx;
  Counter base_produced;
  LatencyTriple base_enc_lat;
  LatencyTriple base_submit_lat;
  std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_subscribers;
  std::shared_ptr<platform::mac::dispatch::Queue> queue;
  std::shared_ptr<std::atomic<std::uint32_t>> fid;
  std::shared_ptr<av1_worker::Av1Slot> av1_in;
  Counter av1_submit_errors;
  Counter last_av1_stage_us;
  pixels::SharedSettleStash av1_stash;
  LatencyTriple sck_lat;
  Counter last_img_us;
  Counter motion_until_us;
  Counter verify_checked;
  Counter verify_spurious;
  std::shared_ptr<std::atomic<std::uint32_t>> last_base_fid;
  std::shared_ptr<std::atomic<std::uint32_t>> last_chroma_fid;
  std::shared_ptr<chroma::ChromaSettle> chroma_settle;
  Counter last_chroma_feed_us;
  // The chroma worker's slot, when 4:4:4 is configured.
  std::shared_ptr<ChromaSlot> chroma_in;
  // The knobs file as the capture queue's decisions read it.
  std::shared_ptr<display::KnobsFile> knobs;
  // The chain's tables (its encode admission); none: the sinks record nothing there.
  std::shared_ptr<chain_api::ChainTables> tables;
  // The book the producer's encoder sessions note their losses in (the
  // chain's, from its tables; `create` makes one of the producer's own).
  std::shared_ptr<encode_vt_mac::LossBook> losses;
  // The viewers' decoded frames the producer's encoders read (the host's,
  // from the chain's tables; `create` makes one of the producer's own).
  std::shared_ptr<adaptive::DecodedFrames> decoded;
  // The HEVC viewers and codec decision the producer's builds follow (the
  // host's, from the chain's tables; `create` makes one of the producer's own).
  std::shared_ptr<adaptive::HevcRegistry> hevc;
};

// What the builder of one stream supplies.
struct Build {
  std::shared_ptr<chain::CaptureChain> chain;
  std::shared_ptr<recovery_publication::LaneOwner> recovery_owner;
  std::uint64_t stream_id = 0;
  std::uint64_t built_gen = 0;
  chain::SourceSel built_source;
  std::shared_ptr<Locked<std::unique_ptr<encode_vt_mac::VtH264Encoder>>> enc;
  // The full-resolution session's lease, activated at fid 0.
  std::shared_ptr<encoder_lifecycle::EncoderOutputLease> fullres_output;
  std::uint32_t base_bitrate = 0;
  std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup> startup_claim;
  // False when a start-up seed rate was chosen for this build.
  bool startup_retired = true;
  std::pair<std::uint32_t, std::uint32_t> cap_dims{0, 0};
  // The rate the session was configured at before preparation, else 0.
  std::uint32_t applied_bitrate = 0;
  // False when `TAVRIC_DAMAGE_VERIFY` is 0.
  bool verify = true;
  // The sink's neighbours; required.
  std::shared_ptr<SinkHooks> hooks;
};

class ZcSink;

// While alive, the capture queue is inside a submit decision.
class CaptureSubmitGuard {
 public:
  explicit CaptureSubmitGuard(ZcSink& sink);
  CaptureSubmitGuard(const CaptureSubmitGuard&) = delete;
  CaptureSubmitGuard& operator=(const CaptureSubmitGuard&) = delete;
  ~CaptureSubmitGuard();

 private:
  ZcSink& sink_;
};

// The frame callback's own steps (zero_copy_callback.cpp, zero_copy_chroma_gate.cpp and
// the frame-state report) and what only it keeps: its trace budget, the AV1
// and chroma hand-off counters, the damage verifier and the motion clock.
// The callback itself, which runs every part in turn, is the sink's.
class FrameCallback {
 public:
  // What these steps read of the state the sink's parts share: each refers
  // to a field of the sink that composes it, which outlives it.
  struct Shared {
    const std::shared_ptr<diag::ZcDiag>& diag;
    const std::uint64_t& stream_id;
    const std::uint64_t& built_gen;
    const std::pair<std::uint32_t, std::uint32_t>& cap_dims;
    const std::shared_ptr<ChromaSlot>& chroma_in;
    const std::shared_ptr<std::atomic<std::uint32_t>>& last_base_fid;
    const std::shared_ptr<chroma::ChromaSettle>& chroma_settle;
    // The chain's hints (the AV1 tier's frame rate).
    const std::shared_ptr<chain::CaptureChain>& chain;
  };
  explicit FrameCallback(Shared shared) : shared_(shared) {}
  FrameCallback(const FrameCallback&) = delete;
  FrameCallback& operator=(const FrameCallback&) = delete;

  // Reports the screen-capture frame status of the latest callback to the
  // support log, once per change (0 complete, 1 idle, 2 blank, 3 suspended,
  // 4 started, 5 stopped). The first report of a build always logs.
  void report_frame_state(std::uint8_t state);
  // Logs a content callback within the trace burst; whether it did.
  bool trace_content(const platform::mac::corevideo::SampleBuffer& sample);
  // Hashes small known damage of an `ordinary` frame (no key, no recovery);
  // true when the frame repeats the last one and no chroma is owed (it is
  // skipped). Only with a verifier.
  bool verified_spurious(const platform::mac::corevideo::SampleBuffer& sample, bool ordinary, bool traced);
  // The AV1 route: the settle stash's newest screen and the worker's slot.
  void hand_to_av1(platform::mac::corevideo::PixelBufferRef pb, std::uint32_t frame_fid,
                   std::chrono::steady_clock::time_point sample_time, std::uint64_t now_us, bool av1_key);
  // The callback's last step on the VideoToolbox route: hands the frame to
  // the chroma worker unless sustained motion keeps it base-only (then it
  // becomes the settle's candidate). Nothing without a chroma worker.
  void chroma_gate(bool key, std::uint32_t fid, std::uint64_t now_us,
                   const std::optional<std::vector<platform::mac::corevideo::DirtyRect>>& rects,
                   platform::mac::corevideo::PixelBufferRef pb);

  std::atomic<std::uint8_t> support_frame_state{NO_FRAME_STATE};
  std::atomic<std::uint64_t> trace_last_content_us{0};
  std::atomic<std::uint32_t> trace_left{0};
  std::atomic<std::uint64_t> trace_idle{0};
  std::atomic<std::uint64_t> trace_bare{0};
  Counter callbacks;
  std::shared_ptr<av1_worker::Av1Slot> av1_in;
  Counter av1_submit_errors;
  Counter last_av1_stage_us;
  pixels::SharedSettleStash av1_stash;
  LatencyTriple sck_lat;
  Counter last_img_us;
  Counter motion_until_us;
  std::optional<Locked<damage_verify::TileRefiner>> verify;
  Counter verify_checked;
  Counter verify_spurious;
  std::shared_ptr<std::atomic<std::uint32_t>> last_chroma_fid;
  Counter last_chroma_feed_us;
  std::atomic<bool> last_damage_large{false};

 private:
  Shared shared_;
};

// The base encoder's rate, LTR recovery and configuration check
// (zero_copy_encode.cpp) and what only the base encoder keeps: the full-resolution
// session and its lease, the scaled session, the source image an LL swap's
// key is cut from, the start-up claim and keys, the applied rate and the LTR
// recovery clocks. The encode core, which also drives the cadence hint and
// the held frame, is the sink's; the installs that replace either session
// are `SessionInstalls`'.
class BaseEncoder {
 public:
  // What these steps read of the state the sink's parts share: each refers
  // to a field of the sink that composes it, which outlives it.
  struct Shared {
    const std::shared_ptr<chain::CaptureChain>& chain;
    const std::shared_ptr<recovery_publication::LaneOwner>& recovery_owner;
    const std::uint64_t& built_gen;
    const std::uint32_t& base_bitrate;
    const std::shared_ptr<std::atomic<std::uint32_t>>& pending_rkey;
    const std::shared_ptr<std::mutex>& ltr_tokens_mu;
    const std::shared_ptr<std::vector<std::pair<std::int64_t, std::uint32_t>>>& ltr_tokens;
    const std::shared_ptr<SinkHooks>& hooks;
    // The viewers' decoded frames the LTR acknowledgements and the recovery gate read.
    const std::shared_ptr<adaptive::DecodedFrames>& decoded;
    // Whether the chain's sessions are to be HEVC.
    const std::shared_ptr<adaptive::HevcRegistry>& hevc;
  };
  explicit BaseEncoder(Shared shared) : shared_(shared) {}
  BaseEncoder(const BaseEncoder&) = delete;
  BaseEncoder& operator=(const BaseEncoder&) = delete;

  // The source allocation of this build; 0 means no target.
  std::uint32_t encoder_allocation_bps();
  // Another retention of the newest retained image when it is of build `gen`
  // at `dims` (its capture wall µs into `captured_us` when given); none else.
  std::optional<pixels::RetainedPixelBuffer> retain_latest(std::uint64_t gen,
                                                           std::pair<std::uint32_t, std::uint32_t> dims,
                                                           std::uint64_t* captured_us = nullptr);
  // The chain's ordinary target: the ladder's, bounded on the primary by a
  // native consumer's payload rate.
  std::uint32_t ordinary_target_bps() const;
  // The allocation after the primary's pushback.
  std::uint32_t encoder_target_bps();

  // The full-resolution session is configured as the allocation wants it
  // (codec and low-latency mode), as a configuration-bound recovery requires.
  bool fullres_config_ready(const encode_vt_mac::VtH264Encoder& session, std::uint32_t allocation) const;

  // ---- LTR recovery (under the session lock of the encode path) ----
  void drain_ltr_acks(encode_vt_mac::VtH264Encoder& session, std::uint64_t now_us);
  void ltr_recover_or_idr(encode_vt_mac::VtH264Encoder& session, std::uint32_t fid, std::uint64_t now_us,
                          bool& want_key);
  void actor_reference_or_idr(encode_vt_mac::VtH264Encoder& session, std::uint32_t fid, std::uint64_t now_us,
                              bool& want_key);

  chain::SourceSel built_source;
  Locked<std::shared_ptr<encoder_lifecycle::EncoderOutputLease>> fullres_output;
  std::shared_ptr<Locked<std::unique_ptr<encode_vt_mac::VtH264Encoder>>> enc;
  std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup> startup_claim;
  warm_startup::StartupAu startup_au;
  std::shared_ptr<std::atomic<bool>> startup_retired;
  std::atomic<bool> startup_logged{false};
  std::atomic<std::uint32_t> applied_bitrate{0};
  std::atomic<std::uint32_t> last_recovery_fid{NO_FID};
  std::atomic<std::uint64_t> last_recovery_at_us{0};
  std::atomic<std::uint64_t> last_ack_at_us{0};
  // Moves with every change of the session that takes the next frame (path
  // switch, install, LL swap).
  std::atomic<std::uint64_t> vt_epoch{0};

  // ---- the scaled session (its replacements are `SessionInstalls`') ----
  // Mutable: a const reader still takes its lock.
  mutable Locked<std::shared_ptr<install::ScaledBase>> scaled_base;
  // Whether the last frame took the scaled path.
  std::atomic<bool> last_scaling{false};
  Locked<std::optional<std::pair<pixels::RetainedPixelBuffer, std::uint64_t>>> ll_swap_latest;

 private:
  Shared shared_;
};

// The submit cadence (zero_copy_sink_cadence.cpp): the interval between two base
// submissions and the low-latency cadence hint, its neighbours' answers
// (allocation, rung cadence, pushback, frame-rate cap) combined by the pure
// rules of cadence.h; and what only it keeps: the time of the last base
// submission, the held frame, the structural key owed to a session, the
// decimation stash and the damage of skipped frames (served by
// zero_copy_sink_stash.cpp). The stash's own clock is here too: its flush
// timer, the controllers' wakes that bring a flush forward, and staging an
// image in it (zero_copy_sink_stash.cpp); what a flush or retry then does
// is the sink's.
class SubmitCadence {
 public:
  // What the cadence reads of the state the sink's parts share: each refers
  // to a field of the sink that composes it, which outlives it.
  struct Shared {
    const std::shared_ptr<chain::CaptureChain>& chain;
    const std::shared_ptr<SinkHooks>& hooks;
    const std::shared_ptr<diag::ZcDiag>& diag;
    const std::uint64_t& stream_id;
    const std::uint64_t& built_gen;
    const std::pair<std::uint32_t, std::uint32_t>& cap_dims;
    // The sink itself and its capture queue, for the stash's timers and wakes.
    const std::weak_ptr<ZcSink>& me;
    const std::shared_ptr<platform::mac::dispatch::Queue>& queue;
  };
  explicit SubmitCadence(Shared shared) : shared_(shared) {}
  SubmitCadence(const SubmitCadence&) = delete;
  SubmitCadence& operator=(const SubmitCadence&) = delete;

  // The interval before pushback: none while AV1 owns the wire; with a
  // request the low-rate guard alone, else the rung's cadence (the encoder's
  // with `encoder`) made stricter by the guard.
  std::optional<std::uint64_t> base_interval_us_core(bool request, bool encoder,
                                                     std::optional<std::uint32_t> allocation) const;
  // The same; a capture-path caller also opens the base-unit diagnostic gate
  // and records the admission event.
  std::optional<std::uint64_t> base_interval_us_unpushed(bool request, bool encoder,
                                                         std::optional<std::uint32_t> allocation) const;
  std::optional<std::uint64_t> interval_with_control(bool request, bool encoder,
                                                     const native_source_admission::pushback::Pushback& pushback,
                                                     std::optional<std::uint32_t> allocation) const;
  std::optional<std::uint64_t> base_interval_us(bool request, bool encoder) const;
  // The minimum time between two base submissions of the capture path.
  std::optional<std::uint64_t> submit_interval_us(bool request) const { return base_interval_us(request, false); }
  // The intended cadence: the core interval, else the frame-rate cap's frame
  // interval. Opens no gate, records nothing, applies no pushback.
  std::uint64_t intended_cadence_interval_us() const;
  // The low-latency cadence hint for the next submission.
  std::optional<std::uint64_t> decimation_interval_with_control(
      const native_source_admission::pushback::Pushback& pushback, std::uint32_t allocation) const;

  // ---- the stash's clock (zero_copy_sink_stash.cpp), capture queue ----
  // A flush timer at `due_us` (plus 1 ms); every earlier timer becomes inert.
  void schedule_stash_flush(std::uint64_t due_us);
  // Lets the observed controllers bring a waiting flush or retry forward:
  // the newest registration alone can wake the capture queue, once, and a
  // real submission retires it. An empty observation registers nothing.
  void register_control_wait(const native_source_admission::ControlObservation& observation);
  // Stages the retained `image` of build `gen` in the stash as the requested
  // key (`replace`: what the stash holds goes first, `image` being the newest),
  // schedules its flush and waits on the observed controls; the flush time,
  // none when a timer armed before comes back for it.
  std::optional<std::uint64_t> stage_retained_key(pixels::RetainedPixelBuffer image, std::uint64_t gen, bool replace);
  // The control wait of work that source admission deferred.
  void register_source_wait(const native_source_admission::Deferral& deferral);
  // Puts deferred pixels back in the stash (tags kept) until the deferral is
  // due, and waits on the deferral's controls to bring it forward.
  void defer_source_pixels(pixels::RetainedPixelBuffer pixels, const native_source_admission::Deferral& deferral);

  // When the encode path last tried a base submission (either path), µs.
  std::atomic<std::uint64_t> last_scaled_submit_us{0};
  Locked<std::optional<cadence::Held>> held;
  // (epoch, session tag) of a structural key owed to one full-resolution session.
  Locked<std::optional<std::pair<std::uint64_t, std::uintptr_t>>> pending_ll_vt_key;
  Locked<cadence::DecimStash<pixels::RetainedPixelBuffer>> decim;
  Locked<cadence::PendingDamage> pending_damage;

 private:
  Shared shared_;
};

// The idle refresh and the deferred refinement of a sink
// (idle_refresh_tick.cpp): on a still screen of the primary chain the newest
// retained source image stands in for a capture. A pending key or recovery
// request is answered from it as the requested key, and otherwise, once the
// screen has been quiet for 2 s (or the longer admission interval), it is
// staged as an unchanged delta (an idle refresh); an open refinement window
// stages its unchanged successors on a clock of its own. Each copy is tagged
// with the encoder epoch and session it was staged for.
//
// What only it keeps: whether a tick is queued (swapped on queueing, cleared
// when the tick starts) and when it last logged a skip. It has no lock; it
// reads the other parts of the sink that composes it (the held frame, the
// stash, the retained image, the active session) under their own locks, on
// the producer's capture queue. Called by the idle-refresh tick, the
// refinement clock, the stash flush (through the sink's hooks) and the
// encode core (whether refinement may run).
class IdleRefresh {
 public:
  explicit IdleRefresh(ZcSink& sink) : sink_(sink) {}
  IdleRefresh(const IdleRefresh&) = delete;
  IdleRefresh& operator=(const IdleRefresh&) = delete;

  // Stages a pending key, or an unchanged delta once the screen is quiet. An
  // open refinement window that no longer matches the eligible session is
  // cleared first; while one is open no delta is staged. Capture queue, under
  // the capture submit guard.
  void maybe_stage_idle_refresh();
  // Required recovery on a scaled session: a pending request the recovery
  // owner needs a capture for is staged from the retained image as the
  // scaled session's key (`SessionInstalls::stage_scaled_replacement_key`).
  void service_retained_native_recovery();
  // The first reason the retained idle path may not run for this build; none
  // when it may.
  std::optional<std::string_view> idle_refresh_refusal();
  // Deferred refinement may run on this build: its switches on, the primary
  // chain's full-resolution display session still current, its audience
  // served natively, nothing outranking an unchanged successor.
  bool refinement_source_eligible();
  // (session tag, epoch) of the active session while deferred refinement may
  // run on this build (the sink's neighbours say whether it may).
  std::optional<std::pair<std::uintptr_t, std::uint64_t>> refinement_eligible();
  // At the stash flush: the staged required key still answers the request
  // it was staged for (same build, source, epoch, session, size and image).
  bool idle_required_key_current(const pixels::RetainedPixelBuffer& pixels);
  // At the stash flush: the staged unchanged delta is still what the screen
  // shows to the session it was staged for, and nothing outranks it.
  bool idle_refresh_current(const pixels::RetainedPixelBuffer& pixels);
  // The refinement clock: a timer on the capture queue (at `due_us`, plus
  // 1 ms) that runs idle maintenance and then `maybe_stage_refinement`.
  void schedule_refinement_tick(std::uint64_t token, std::uint64_t turn, std::uint64_t due_us);
  // Stages one unchanged successor of the open refinement window with this
  // token and turn: later while something else owns the next slot, never
  // once the window is no longer the eligible session's.
  void maybe_stage_refinement(std::uint64_t token, std::uint64_t turn);
  // At most one "native idle refresh skipped" line a sink every 5 s.
  void log_idle_refresh_skip(std::string_view reason);
  // The wake settle: the first real image after a confirmed low-rate idle
  // refresh of this build waits in the stash for up to one more capture tick
  // (35 ms), so that a click's final image, a tick later, rides the single
  // wake submission; a second image ships at once. True when `image` was
  // parked (the callback then submits nothing). Capture queue.
  bool maybe_settle_real_wake(const pixels::RetainedPixelBuffer& image, std::uint64_t now_us);

  // A tick is queued on the capture queue (`queue_idle_refresh_tick`).
  std::atomic<bool> tick_pending{false};
  // When the last skip line was logged, µs of the wall clock.
  std::atomic<std::uint64_t> skip_log_us{0};

 private:
  void settle_refinement_window();
  void stage_idle_required_key();
  void stage_unchanged_idle_delta();
  // `ll_swap_latest` still holds the very image the copy retains.
  bool still_newest(const pixels::RetainedPixelBuffer& pixels);

  ZcSink& sink_;
};

// The installs of replacement base sessions (zero_copy_sink_install.cpp,
// zero_copy_sink_ll_install.cpp): a scaled session built for the wanted
// configuration on the lifecycle worker, and the full-resolution session's
// in-place low-latency swap (`ZcSink::schedule_ll_swap_install_leased` hands
// its ticket in), each put in on the capture queue at a frame boundary where
// the old session is not publishing, with the new session's structural key.
//
// What only it keeps: the scaled request's revisions, the one pending ticket
// of either kind with its one queued wake, the turn between the two kinds
// and the scaled install epoch. The sessions it replaces stay the base
// encoder's (under their own locks); it reads the sink that composes it (the
// base encoder, the cadence's stash, the chain, the build's identity).
class SessionInstalls {
 public:
  explicit SessionInstalls(ZcSink& sink) : sink_(sink) {}
  SessionInstalls(const SessionInstalls&) = delete;
  SessionInstalls& operator=(const SessionInstalls&) = delete;

  // ---- scaled base installs (zero_copy_sink_install.cpp) ----
  // The wanted scaled configuration; none while the base is not scaled.
  std::optional<install::ScaledConfig> scaled_config();
  // Starts a build of the wanted scaled session on the lifecycle worker when
  // the live one does not match it (and the permit is free).
  void request_scaled_replacement(bool carries_grant, std::optional<std::uint32_t> grant_bps);
  // Queues one wake for the pending install of `kind` on the capture queue
  // (1 ms later when delayed), unless one is queued already.
  void schedule_install_wake(install::InstallKind kind, bool delayed);
  // Attempts one install at this safe boundary (capture queue, under the
  // capture submit guard).
  void service_pending_install(std::string_view consumer);
  void service_scaled_install(std::string_view consumer);
  // Stages the current source image as a newly installed session's key.
  void stage_scaled_replacement_key(std::uint64_t epoch);
  // The watchdog's idle pass: on a still screen no frame asks for a scaled
  // session whose only stale property is its LL flag, so after a second
  // without scaled submissions (and no recovery grant live) this asks for
  // its replacement. Capture thread; the chain's sink slot must not be held.
  void refresh_idle_scaled_mode();

  // ---- the in-place low-latency swap (zero_copy_sink_ll_install.cpp) ----
  // The target the full-resolution session's low-latency mode is judged
  // by, both when the capture loop decides to build a replacement and when
  // the capture queue re-checks it at the install: the chain's own target
  // (the primary's as its hints publish it; any other chain's its own
  // ladder's, since it shares the primary's hints), else the base rate.
  std::uint32_t ll_target_bps() const;
  // Installs or refuses the pending LL ticket (capture queue, under the
  // capture submit guard).
  void service_ll_install(std::string_view consumer);
  // While AV1 owns the wire (outside game mode) the swap's structural key is
  // parked for exactly the new session; false: the shared key route.
  bool stage_ll_swap_vt_key(std::uint64_t epoch, std::uintptr_t session);
  // Stages the retained current source image as the swap's structural key.
  void stage_ll_swap_recovery_key(std::uint64_t gen, std::uint64_t epoch, std::uint32_t prior_kf_req_fid);
  // After an in-place swap: an open warm start-up proof whose owner is still
  // current moves to the new session (same token, new epoch, floor and
  // budget) and takes the structural key over, staged from the newest
  // retained image; true when it did (the swap then stages no key of its own).
  bool rebase_warm_startup_after_vt_swap();

  std::shared_ptr<install::ScaledRequest> scaled_request;
  std::shared_ptr<install::PendingInstall<install::ScaledInstallCtx>> pending_scaled;
  std::shared_ptr<install::PendingInstall<install::LlSwapInstallCtx>> pending_ll;
  std::shared_ptr<install::InstallServiceTurn> install_service;
  // Moves with every scaled install.
  std::atomic<std::uint64_t> scaled_epoch{0};

 private:
  ZcSink& sink_;
};

// Fields keep the order the capture path documents them in, so each maps to
// its description; one sink per stream build makes the padding immaterial.
class ZcSink {  // NOLINT(clang-analyzer-optin.performance.Padding): documented order
 public:
  // A sink for one stream build; `me` points at it. The build's output books
  // (masks, LTR tokens, refresh fid, start-up state, callbacks) are fresh.
  static std::shared_ptr<ZcSink> create(const Producer& producer, Build build);

  ZcSink(const ZcSink&) = delete;
  ZcSink& operator=(const ZcSink&) = delete;
  ~ZcSink();

  // The frame callback; defined with the callback.
  void did_output_sample_buffer(const platform::mac::corevideo::SampleBuffer& sample, OutputType type);

  // The items of an output sink of this build, for a session of `vt_epoch`
  // (0 for the build's first full-resolution session, all bits set for a
  // replacement) bound to `lease`.
  base_au_sink::SinkItems sink_items(std::shared_ptr<encoder_lifecycle::EncoderOutputLease> lease,
                                     std::uint64_t vt_epoch) const;

  // ---- submit cadence, held frames and the stash (zero_copy_sink_stash.cpp) ----
  void record_submit(std::uint64_t duration_us);
  // Folds one sample's reported damage into the pending damage.
  void note_damage(const platform::mac::corevideo::SampleBuffer& sample);
  // Before every VideoToolbox submission: holds the frame until its output
  // confirms it and returns the key flag the submission must carry.
  bool hold_submitted_origin(platform::mac::corevideo::PixelBufferRef pb, std::uint32_t fid, bool key,
                             std::uintptr_t session, bool idle_refresh,
                             std::chrono::steady_clock::time_point sample_time);
  // Resubmits, hands over or forgets the held frame (imageless callbacks,
  // the stash timer, controller wakes).
  void retry_held_frame();
  // Ships the stashed frame once its slot is due (latest wins).
  void flush_decim_stash();
  void settle_candidate_without_chroma(const pixels::RetainedPixelBuffer& pixels, std::uint32_t fid, std::uint64_t gen);
  // Native source admission for one submission of source pixels (`structural`:
  // it carries a key or recovery requirement); a deferral is recorded.
  SourceReservation reserve_source_work(bool structural);

  CaptureSubmitGuard capture_submit_guard() { return CaptureSubmitGuard(*this); }
  // This sink still serves its chain: same generation and incarnation, the
  // chain's current sink, and no stop.
  bool is_active_source() const;

  // ---- the in-place low-latency swap's entry (zero_copy_sink_ll_install.cpp) ----
  // Carries a full-resolution replacement built for the other rate-control
  // mode to the capture queue through the lifecycle worker, where
  // `installs` puts it in; the returned cell reads 1 once installed (or the
  // mode was there already), 2 when it will not be. Without `permit` one is
  // reserved here; none free reads 2 at once and the replacement is dropped
  // on the calling thread.
  std::shared_ptr<std::atomic<std::uint8_t>> schedule_ll_swap_install_leased(
      std::unique_ptr<encode_vt_mac::VtH264Encoder> replacement, std::uint32_t target_bps, bool want_ll,
      std::shared_ptr<encoder_lifecycle::EncoderOutputLease> lease,
      std::optional<encoder_lifecycle::EncoderLifecyclePermit> permit, std::optional<install::LlCrossingDiag> diag);

  // ---- the base encode path ----

  // (session tag, vt_epoch) of the session that would take the next frame.
  std::optional<std::pair<std::uintptr_t, std::uint64_t>> active_vt_session() const;
  // Takes the pending damage into the mask of `fid` for the output sinks.
  void record_frame_damage(std::uint32_t fid, bool idle_refresh);

  // The one base-encode core: fences stale work, picks the session, applies
  // the allocated rate, serves recovery by LTR refresh or key, and submits
  // the surface itself. Capture queue only, under the capture submit guard.
  void encode_base_frame_origin(platform::mac::corevideo::PixelBufferRef pb, bool want_key, bool recover,
                                std::uint32_t fid, std::uint64_t now_us,
                                std::chrono::steady_clock::time_point sample_time, bool idle_refresh,
                                bool fresh_idle_refresh, std::optional<std::uint64_t> refinement_token,
                                std::optional<std::uint32_t> retry_origin,
                                std::vector<native_source_work::Encoding> source_work = {},
                                std::optional<recovery_publication::Selection> selection = std::nullopt);
  // The recovery selection a submission carries: the one in `slot` (taken),
  // else for a key the recovery owner's structural join, bound to `fid`.
  std::optional<recovery_publication::Selection> native_recovery_selection(
      std::optional<recovery_publication::Selection>& slot, std::uint32_t fid, bool key);
  // The chain's encode admission ticket for one submission to the session
  // `tag` of this build; none without the chain's tables.
  std::optional<admission::Completion> admission_ticket(std::uintptr_t tag);
  // The chain's geometry band its forced keys log; none without tables.
  const adaptive::GeometryBand* geometry_band() const noexcept { return tables ? tables->band.get() : nullptr; }
  // The path this frame takes: scaled when a scaled target is wanted and a
  // scaled session is installed. A change of path moves the output leases
  // (only when neither is publishing, else the previous path stays) and
  // resets the LTR state, the key-budget evidence and the VT epoch.
  bool switch_base_path(bool scaling_requested, std::uint32_t frame_fid);
  // The session behind the path in use changed: its key-budget evidence, LTR
  // tokens and pending LTR refresh start over in a new VT epoch, returned.
  std::uint64_t restart_path_epoch();

  // Hands a granted native receipt to the idle refresh (a sink hook).
  void schedule_idle_refresh_tick() { hooks->schedule_idle_refresh_tick(*this); }

  // What a callback without content does: serve waiting work on a still screen.
  void idle_maintenance();
  // A structural key armed while no capture carries it (a viewer joining a
  // running chain on a still screen) is staged from the newest retained image
  // of this build; the flush takes the key with it, so one join costs one
  // picture. Nothing is staged while a frame is held or stashed (it carries the
  // key), on the AV1 tier (its worker keys the retained still), while idle,
  // or where the retained idle path serves a native audience itself.
  void stage_pending_key_from_latest();

  // Whether this sink's build is still the producer's current incarnation.
  bool retired() const noexcept {
    return output_proof->callback_incarnation.load(std::memory_order_acquire) != built_incarnation;
  }

  // ---- fields, in the order the capture path documents them ----
  std::shared_ptr<recovery_publication::LaneOwner> recovery_owner;
  std::shared_ptr<diag::ZcDiag> diag;
  std::uint64_t stream_id = 0;
  std::shared_ptr<chain::CaptureChain> chain;
  // The chain's tables, as the producer was given them; none: nothing recorded.
  std::shared_ptr<chain_api::ChainTables> tables;
  // The producer's loss book: every session this sink's builds make notes
  // there, and the held-frame retry reads it.
  std::shared_ptr<encode_vt_mac::LossBook> losses;
  // The producer's decoded frames: the LTR acknowledgements and the recovery
  // gate read the stream's reports there.
  std::shared_ptr<adaptive::DecodedFrames> decoded;
  // The producer's HEVC registry: whether the chain's sessions are to be HEVC.
  std::shared_ptr<adaptive::HevcRegistry> hevc;
  std::shared_ptr<encoder_lifecycle::BaseOutputProof> output_proof;
  std::uint64_t built_gen = 0;
  std::uint64_t built_incarnation = 0;
  platform::runtime::broadcast::Sender<video_au::BaseAu> base_au_tx;
  Counter base_produced;
  LatencyTriple base_enc_lat;
  LatencyTriple base_submit_lat;
  std::uint32_t base_bitrate = 0;
  std::pair<std::uint32_t, std::uint32_t> cap_dims{0, 0};
  std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_subscribers;
  std::shared_ptr<display::KnobsFile> knobs;
  Locked<std::weak_ptr<idle_pli::IdlePliSession>> idle_pli_owner;
  std::atomic<bool> capture_submit_inflight{false};
  std::weak_ptr<ZcSink> me;
  std::shared_ptr<platform::mac::dispatch::Queue> queue;
  std::shared_ptr<std::atomic<std::uint32_t>> pending_rkey;
  // LTR tokens shared with the output sinks (their lock, their list).
  std::shared_ptr<std::mutex> ltr_tokens_mu;
  std::shared_ptr<std::vector<std::pair<std::int64_t, std::uint32_t>>> ltr_tokens;
  std::shared_ptr<std::atomic<std::uint32_t>> fid;
  std::shared_ptr<ChromaSlot> chroma_in;
  // Damage masks of units in flight, shared with the output sinks.
  std::shared_ptr<std::mutex> mask_by_fid_mu;
  std::shared_ptr<base_au_sink::MaskBook> mask_by_fid;
  std::shared_ptr<std::atomic<std::uint32_t>> last_base_fid;
  std::shared_ptr<chroma::ChromaSettle> chroma_settle;
  std::shared_ptr<SinkHooks> hooks;

  // ---- the parts, each with the state it alone uses ----
  FrameCallback callback;
  BaseEncoder base_encoder;
  SubmitCadence cadence;
  IdleRefresh idle;
  SessionInstalls installs;

 private:
  explicit ZcSink(platform::runtime::broadcast::Sender<video_au::BaseAu> tx)
      : base_au_tx(std::move(tx)),
        callback({diag, stream_id, built_gen, cap_dims, chroma_in, last_base_fid, chroma_settle, chain}),
        base_encoder({chain, recovery_owner, built_gen, base_bitrate, pending_rkey, ltr_tokens_mu, ltr_tokens, hooks,
                      decoded, hevc}),
        cadence({chain, hooks, diag, stream_id, built_gen, cap_dims, me, queue}),
        idle(*this),
        installs(*this) {}

  // ---- the steps of the frame callback (zero_copy_callback.cpp), in order ----
  struct FrameRequests;
  // A callback without content: serves waiting work on a still screen; false
  // when the sample carries an image.
  bool serve_without_content(const platform::mac::corevideo::SampleBuffer& sample, bool trace);
  void give_back(const FrameRequests& req);
  // A frame inside the submit interval becomes the stash's candidate (its
  // requests given back); whether it did.
  bool stash_inside_interval(const platform::mac::corevideo::SampleBuffer& sample, const FrameRequests& req,
                             bool traced, const native_source_admission::ControlObservation& observation);

  // ---- the steps of the base-encode core (zero_copy_encode.cpp), in order ----
  struct BaseFrame;
  struct FullresRates;
  // Fences stale work, joins a waiting recovery selection and fixes the
  // rate; false when the frame is not encoded.
  bool admit_base_frame(BaseFrame& f);
  void note_startup_keys(BaseFrame& f);
  // Scaled (true) or full resolution; none when a configuration-bound
  // recovery cannot ride the path there is.
  std::optional<bool> choose_base_path(BaseFrame& f);
  void apply_cadence_hint(encode_vt_mac::VtH264Encoder& session, const BaseFrame& f, std::string_view path);
  void serve_recovery(encode_vt_mac::VtH264Encoder& session, BaseFrame& f);
  // Each path: false when it stopped before a submission was attempted.
  bool encode_scaled(BaseFrame& f);
  void submit_scaled(BaseFrame& f, install::ScaledBase& scaled, std::uintptr_t tag);
  bool encode_fullres(BaseFrame& f);
  // Sets the session to `target` when it differs; false when the session refused.
  bool apply_fullres_rate(encode_vt_mac::VtH264Encoder& session, std::uint32_t target,
                          const key_budget::SessionKey& budget_key);
  std::optional<encoder_lifecycle::RefinementRole> arm_refinement(const BaseFrame& f,
                                                                  const encode_vt_mac::VtH264Encoder& session,
                                                                  std::uintptr_t tag, const FullresRates& rates);
  // The rate this submission's key may claim, after lowering the session to
  // the idle average or restoring it; none when the restore failed (the
  // frame stays held for the loss retry).
  std::optional<std::uint32_t> idle_average_rate(const BaseFrame& f, encode_vt_mac::VtH264Encoder& session,
                                                 std::uintptr_t tag, const FullresRates& rates,
                                                 std::optional<encoder_lifecycle::RefinementRole> role,
                                                 std::vector<native_policy::ProtectionAllocation>& observed);
  void submit_fullres(BaseFrame& f, encode_vt_mac::VtH264Encoder& session, std::uintptr_t tag, std::uint64_t epoch,
                      std::optional<encoder_lifecycle::RefinementRole> role);
  // Records a key submitted at an attached warm start-up's budget.
  bool tag_warm_key(const BaseFrame& f, std::uint64_t epoch);
};

// The handler registered with the screen stream for screen output; the stream
// owns it. It forwards every sample unchanged to the sink's frame callback.
class ZcSinkRef {
 public:
  explicit ZcSinkRef(std::shared_ptr<ZcSink> sink) : sink_(std::move(sink)) {}
  void did_output_sample_buffer(const platform::mac::corevideo::SampleBuffer& sample, OutputType type) const {
    sink_->did_output_sample_buffer(sample, type);
  }
  const std::shared_ptr<ZcSink>& sink() const noexcept { return sink_; }

 private:
  std::shared_ptr<ZcSink> sink_;
};

// `TAVRIC_VT_TRACE`: on when the variable exists, whatever its value; read once.
bool vt_trace();
// `TAVRIC_CHROMA_NO_GATE`: on for any text other than "0" (empty included);
// read once.
bool chroma_no_gate();

namespace testing {
// Overrides the two switches for one scope (nothing leaves one as it is).
class ScopedSwitches {
 public:
  ScopedSwitches(std::optional<bool> trace, std::optional<bool> no_gate);
  ~ScopedSwitches();
  ScopedSwitches(const ScopedSwitches&) = delete;
  ScopedSwitches& operator=(const ScopedSwitches&) = delete;

 private:
  std::optional<bool> trace_;
  std::optional<bool> no_gate_;
};
// The switches' rules, applied to a value as read.
bool vt_trace_rule(const platform::env::Value& value);
bool chroma_no_gate_rule(const platform::env::Value& value);
}  // namespace testing

}  // namespace tavric_host::capture_mac::zc_sink

// The zero-copy frame callback: for every screen sample the stream delivers
// on the capture queue, decide whether it is a liveness tick, a frame to skip,
// or a frame to encode, and where it goes (AV1 stash or the VideoToolbox base
// path). No pixel is copied here except to hash small damage.
#include <algorithm>
#include <cmath>
#include <span>
#include <variant>

#include "host/capture/capture_mac/idle_refresh_tick.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/sck_broadcast.h"
#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/startup_cache.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/av1_worker/slot.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/mac/screencapturekit/stream.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

namespace cv = platform::mac::corevideo;

constexpr std::string_view kCallbackTarget = "tavric_host::capture_mac::zc_sink";
constexpr std::size_t kCallbackMaxRects = 64;
constexpr std::uint64_t kTraceGapUs = 300'000;
constexpr std::uint32_t kTraceBurst = 6;

double rect_area(const std::vector<cv::DirtyRect>& rects) {
  double area = 0;
  for (const auto& r : rects) area += std::max(r.width, 0.0) * std::max(r.height, 0.0);
  return area;
}

void add_latency(LatencyTriple& t, std::uint64_t us) {
  (*t)[0].fetch_add(us, std::memory_order_relaxed);
  (*t)[1].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t max = (*t)[2].load(std::memory_order_relaxed);
  while (us > max && !(*t)[2].compare_exchange_weak(max, us, std::memory_order_relaxed)) {
  }
}

// Display time to now in µs on the host clock, when the display time is earlier.
std::optional<std::uint64_t> capture_latency_us(std::uint64_t display_ticks) {
  namespace sck = platform::mac::screencapturekit;
  const std::uint64_t now = sck::mach_absolute_time();
  if (now <= display_ticks) return std::nullopt;
  const auto tb = sck::mach_timebase_info();
  const std::uint64_t numer = std::max<std::uint32_t>(tb.numer, 1), denom = std::max<std::uint32_t>(tb.denom, 1);
  const std::uint64_t ticks = now - display_ticks;
  const std::uint64_t ns = ticks > UINT64_MAX / numer ? UINT64_MAX : ticks * numer;
  return ns / denom / 1000;
}

// A copy of the buffer as a BGRA frame with no damage rectangles; none when
// it cannot be read or maps less than a full picture. Runs only when the AV1
// slot stages the frame.
std::optional<media_core::frame::Frame> read_back_bgra(cv::PixelBufferRef pb,
                                                       std::chrono::steady_clock::time_point sample_time,
                                                       std::uint64_t now_us) {
  if (cv::lock_base_address(pb, cv::kLockReadOnly) != cv::kReturnSuccess) return std::nullopt;
  std::optional<media_core::frame::Frame> out;
  const std::uint32_t w = cv::width(pb), h = cv::height(pb);
  const std::size_t stride = cv::bytes_per_row(pb);
  const std::uint8_t* base = cv::base_address(pb);
  if (w != 0 && h != 0 && base != nullptr && stride >= static_cast<std::size_t>(w) * 4) {
    media_core::frame::Frame f;
    f.order = media_core::frame::ChannelOrder::Bgra;
    f.pixels = media_core::frame::SharedBytes::copy_of(std::span(base, stride * h));
    f.width = w;
    f.height = h;
    f.stride = static_cast<std::uint32_t>(stride);
    f.timestamp = sample_time;
    f.capture_wallclock_us = now_us;
    out = std::move(f);
  }
  cv::unlock_base_address(pb, cv::kLockReadOnly);
  return out;
}

// Keeps the callback's image as the build's current source image, for the
// consumers that stage keys or refreshes from it without another capture
// (low-latency swap and scaled install keys, idle refresh, native start-up);
// with none of them, or in game mode, nothing is kept. A newer picture also
// moves the start-up cache on: its completed key no longer shows the screen.
void note_source_image(ZcSink& sink, cv::PixelBufferRef pb) {
  if (sink.retired()) return;
  const bool startup_cache = warm_startup::native_startup_au_cache_on();
  const bool claimed = sink.base_encoder.startup_claim != nullptr;
  if (startup_cache && claimed) {
    auto state = sink.base_encoder.startup_au->lock_or_panic("startup_au");
    ++state->ordinal;
    state->captured_at = std::chrono::steady_clock::now();
    state->completed.reset();
  }
  const bool primary = sink.chain->is_primary();
  const bool wanted =
      !sink.chain->game_mode() && (rate::ll_swap_recovery_key_enabled() || (native_idle_refresh_on() && primary) ||
                                   claimed || sink.installs.scaled_config() || (startup_cache && primary));
  auto latest = sink.base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest");
  if (wanted) {
    *latest = std::pair{pixels::RetainedPixelBuffer::retain(pb, 0, sink.built_gen), media_core::frame::wallclock_us()};
  } else {
    latest->reset();
  }
}

}  // namespace

// The frame's requests, taken from the chain; given back whenever the frame
// does not reach the encoder.
struct ZcSink::FrameRequests {
  bool structural_key = false;
  bool want_key = false;
  bool recover = false;
};

void ZcSink::did_output_sample_buffer(const cv::SampleBuffer& sample, OutputType /*type*/) {
  auto entered = diag->enter(stream_id);
  callback.callbacks->fetch_add(1, std::memory_order_relaxed);
  if (chain->run_gate().should_idle()) return;

  const bool trace = vt_trace();
  if (serve_without_content(sample, trace)) return;
  chain->note_captured_frame();
  callback.report_frame_state(0);
  cv::PixelBufferRef pb = sample.image.get();
  // Missing rectangles are demand; an empty list is not.
  if (!sample.dirty_rects || !sample.dirty_rects->empty()) hooks->note_content_demand(chain->sid(), built_gen);
  if (source_recorder::enabled())
    source_recorder::content(diag->recorder_source(), pixels::recorder_surface_id(pb), sample.display_time.value_or(0),
                             chain->sid(), built_gen);

  auto submit_guard = capture_submit_guard();
  hooks->service_pending_install(*this, "callback");
  note_source_image(*this, pb);

  const bool traced = trace && callback.trace_content(sample);
  if (sample.display_time) {
    if (const auto lat = capture_latency_us(*sample.display_time)) add_latency(callback.sck_lat, *lat);
  }

  // Requests: the structural key and the recovery request are consumed here
  // and put back whenever this frame does not go to the encoder.
  if (chain->hints().av1_owns_wire()) hooks->idle_pli_abort_for_loss(*this);
  hooks->idle_pli_resolve_pending(*this);
  FrameRequests req;
  req.structural_key = chain->take_force_kf();
  // The recovery owner's need for a capture only widens what this frame
  // carries; the owner itself is asked again on the encode path.
  auto* owner = dynamic_cast<chain_facts::RecoveryOwner*>(recovery_owner.get());
  req.want_key = req.structural_key || (owner && owner->needs_capture());
  req.recover = chain->take_recover();
  const auto observation = hooks->observe_controls(chain->sid());
  if (stash_inside_interval(sample, req, traced, observation)) return;

  // Source-work admission.
  SourceReservation reservation = reserve_source_work(req.want_key);
  std::vector<native_source_work::Encoding> work;
  if (const auto* deferred = std::get_if<native_source_admission::Deferred>(&reservation.decision)) {
    give_back(req);
    note_damage(sample);
    auto unsent = pixels::RetainedPixelBuffer::retain(pb, 0, built_gen);
    hooks->idle_pli_note_unsent(*this, unsent);
    // Dropping the selection returns its claim.
    cadence.defer_source_pixels(std::move(unsent), deferred->deferral);
    return;
  }
  if (auto* reserved = std::get_if<native_source_admission::Reserved>(&reservation.decision))
    work = std::move(reserved->work);

  if (callback.verify && callback.verified_spurious(sample, !req.want_key && !req.recover, traced)) return;

  const auto sample_time = std::chrono::steady_clock::now();
  const std::uint64_t now_us = media_core::frame::wallclock_us();
  note_damage(sample);

  // The first real image after an idle refresh may wait one more tick, so a
  // click's final image is the single submission.
  if (!req.want_key && !req.recover) {
    auto rb = pixels::RetainedPixelBuffer::retain(pb, 0, built_gen);
    rb.sample_time = sample_time;
    if (hooks->maybe_settle_real_wake(*this, rb)) return;
  }

  const std::uint32_t frame_fid = fid->fetch_add(1, std::memory_order_relaxed);

  if (chain->hints().av1_owns_wire() && chain->hints().av1_healthy.load(std::memory_order_relaxed)) {
    // On AV1 a recovery is a key frame.
    callback.hand_to_av1(pb, frame_fid, sample_time, now_us, req.structural_key || req.recover);
    return;
  }

  auto rb = pixels::RetainedPixelBuffer::retain(pb, frame_fid, built_gen);
  const bool key =
      hooks->idle_pli_before_submit(*this, rb, frame_fid, req.structural_key, req.recover) || req.structural_key;
  if (traced)
    TAVRIC_INFO(kCallbackTarget, "zc content submitted", {"fid", frame_fid}, {"want_kf", key},
                {"recover", req.recover});
  encode_base_frame_origin(pb, key, req.recover, frame_fid, now_us, sample_time, false, false, std::nullopt,
                           std::nullopt, std::move(work), std::move(reservation.selection));
  // Whatever the encode path decided, the chroma gate runs.
  callback.chroma_gate(key, frame_fid, now_us, sample.dirty_rects, pb);
}

bool ZcSink::serve_without_content(const cv::SampleBuffer& sample, bool trace) {
  if (sample.status && *sample.status != cv::FrameStatus::complete && *sample.status != cv::FrameStatus::started) {
    const auto code = static_cast<std::uint8_t>(*sample.status);
    if (*sample.status == cv::FrameStatus::blank || *sample.status == cv::FrameStatus::suspended)
      callback.report_frame_state(code);
    source_recorder::event(source_recorder::NO_CONTENT, diag->recorder_source(), code, 0, 0, 0);
    if (trace) callback.trace_idle.fetch_add(1, std::memory_order_relaxed);
    diag->set_op(diag::zc_op::FLUSH_STASH);
    idle_maintenance();
    return true;
  }
  if (!sample.image) {
    source_recorder::event(source_recorder::NO_CONTENT, diag->recorder_source(), UINT64_MAX, 0, 0, 0);
    if (trace) callback.trace_bare.fetch_add(1, std::memory_order_relaxed);
    diag->set_op(diag::zc_op::FLUSH_STASH);
    idle_maintenance();
    return true;
  }
  return false;
}

bool FrameCallback::trace_content(const cv::SampleBuffer& sample) {
  const std::uint64_t now = media_core::frame::wallclock_us();
  const std::uint64_t previous = trace_last_content_us.exchange(now, std::memory_order_relaxed);
  if (now - previous >= kTraceGapUs) trace_left.store(kTraceBurst, std::memory_order_relaxed);
  std::uint32_t left = trace_left.load(std::memory_order_relaxed);
  if (left == 0) return false;
  trace_left.store(left - 1, std::memory_order_relaxed);
  const std::int64_t rects = sample.dirty_rects ? static_cast<std::int64_t>(sample.dirty_rects->size()) : -1;
  const auto area = static_cast<std::int64_t>(sample.dirty_rects ? rect_area(*sample.dirty_rects) : 0);
  TAVRIC_INFO(kCallbackTarget, "zc content", {"gap_ms", (now - previous) / 1000},
              {"idle_cbs", trace_idle.exchange(0, std::memory_order_relaxed)},
              {"bare_cbs", trace_bare.exchange(0, std::memory_order_relaxed)},
              {"status", sample.status ? static_cast<unsigned>(*sample.status) : 255u}, {"rects", rects},
              {"area", area}, {"codec", static_cast<unsigned>(shared_.chain->hints().active_codec.load())});
  return true;
}

void ZcSink::give_back(const FrameRequests& req) {
  if (req.structural_key) chain->arm_force_kf();
  if (req.recover) chain->request_recover();
}

bool ZcSink::stash_inside_interval(const cv::SampleBuffer& sample, const FrameRequests& req, bool traced,
                                   const native_source_admission::ControlObservation& observation) {
  // Decimation: a frame inside the submit interval is skipped whole but kept
  // as the latest-wins candidate; requests wait for the slot and ride it.
  const bool request = req.want_key || req.recover || hooks->idle_pli_waiting(*this);
  const auto interval = cadence.submit_interval_us(request);
  if (!interval) return false;
  const std::uint64_t last = cadence.last_scaled_submit_us.load(std::memory_order_relaxed);
  const std::uint64_t since = cadence::saturating_sub(hooks->now_us(), last);
  if (since >= *interval) return false;
  source_recorder::event(source_recorder::CAPTURE_DEFER, diag->recorder_source(), since, *interval,
                         req.want_key ? 1 : 0, req.recover ? 1 : 0);
  if (traced)
    TAVRIC_INFO(kCallbackTarget, "zc content decimated — stashed", {"since_submit_ms", since / 1000},
                {"interval_ms", *interval / 1000}, {"want_kf", req.want_key}, {"recover", req.recover},
                {"gen", built_gen});
  give_back(req);
  note_damage(sample);
  auto unsent = pixels::RetainedPixelBuffer::retain(sample.image.get(), 0, built_gen);
  hooks->idle_pli_note_unsent(*this, unsent);
  const bool schedule = cadence.decim.lock_or_panic("decim")->put(std::move(unsent), built_gen);
  if (schedule) cadence.schedule_stash_flush(cadence::saturating_add(last, *interval));
  cadence.register_control_wait(observation);
  return true;
}

bool FrameCallback::verified_spurious(const cv::SampleBuffer& sample, bool ordinary, bool traced) {
  // Damage verification: only small, known damage of an ordinary frame is hashed.
  cv::PixelBufferRef pb = sample.image.get();
  shared_.diag->set_op(diag::zc_op::VERIFY);
  bool hashed = false;
  const auto& rects = sample.dirty_rects;
  const bool worth = ordinary && rects && !rects->empty() && rects->size() <= kCallbackMaxRects &&
                     rect_area(*rects) <= static_cast<double>(pixels::VERIFY_AREA_BUDGET);
  if (worth && cv::lock_base_address(pb, cv::kLockReadOnly) == cv::kReturnSuccess) {
    const std::uint32_t w = cv::width(pb), h = cv::height(pb);
    const std::size_t stride = cv::bytes_per_row(pb);
    const std::uint8_t* base = cv::base_address(pb);
    if (w != 0 && h != 0 && base) {
      std::vector<media_core::frame::DamageRect> clamped;
      for (const auto& r : *rects)
        if (auto c = sck_broadcast::clamp_rect(r.x, r.y, r.width, r.height, w, h)) clamped.push_back(*c);
      if (!clamped.empty()) {
        const bool spurious = verify->lock_or_panic("verify")->is_spurious(std::span(base, stride * h), w, h,
                                                                           static_cast<std::uint32_t>(stride), clamped);
        hashed = true;
        verify_checked->fetch_add(1, std::memory_order_relaxed);
        // Chroma is owed only to a lane that wants it: with every viewer's
        // Sharp text off no chroma comes, and repaints would never be skipped.
        const bool chroma_owed = shared_.chroma_in &&
                                 last_chroma_fid->load(std::memory_order_relaxed) !=
                                     shared_.last_base_fid->load(std::memory_order_relaxed) &&
                                 shared_.chain->chroma_key().chroma_demand().admits();
        if (spurious && !chroma_owed) {
          cv::unlock_base_address(pb, cv::kLockReadOnly);
          if (traced) TAVRIC_INFO(kCallbackTarget, "zc content spurious — skipped");
          verify_spurious->fetch_add(1, std::memory_order_relaxed);
          return true;
        }
      }
    }
    cv::unlock_base_address(pb, cv::kLockReadOnly);
  }
  // A later revert must not match a stale hash.
  if (!hashed) verify->lock_or_panic("verify")->invalidate();
  return false;
}

void FrameCallback::hand_to_av1(cv::PixelBufferRef pb, std::uint32_t frame_fid,
                                std::chrono::steady_clock::time_point sample_time, std::uint64_t now_us, bool av1_key) {
  // The AV1 worker's settle path reads the newest screen even when its
  // cadence drops this frame.
  auto rb = pixels::RetainedPixelBuffer::retain(pb, frame_fid, shared_.built_gen);
  rb.sample_time = sample_time;
  rb.av1_capture_us = now_us;
  av1_stash->put(std::move(rb));
  if (av1_in) {
    shared_.diag->set_op(diag::zc_op::AV1_HANDOFF);
    const std::uint64_t interval = 1'000'000 / std::max<std::uint32_t>(shared_.chain->hints().av1_fps.load(), 1);
    av1_in->stage(av1_key, now_us, interval, last_av1_stage_us->load(std::memory_order_relaxed),
                  [&]() -> std::optional<av1_worker::Av1Work> {
                    auto frame = read_back_bgra(pb, sample_time, now_us);
                    if (!frame) return std::nullopt;
                    return av1_worker::Av1Work::normal(frame_fid, std::move(*frame), av1_key, shared_.built_gen);
                  });
  }
  shared_.last_base_fid->store(frame_fid, std::memory_order_relaxed);
}

}  // namespace tavric_host::capture_mac::zc_sink

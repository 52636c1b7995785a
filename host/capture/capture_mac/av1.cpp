/*
 * Connects one capture chain to the AV1 worker loop. The thread body builds an encoder backend
 * from a bundle of shared handles, falls back to one that refuses all work, and runs the loop over
 * an adapter until it returns. Through the adapter the loop learns whether AV1 still owns the
 * wire, which key policy and frame interval apply, and which retained picture can be encoded
 * again. Hints, counters and the stash are shared with the capture side, so the adapter reads them
 * afresh on each call, while the cadence settings and the finite-period switch are read once.
 */
#include "host/capture/capture_mac/av1.h"

#include <algorithm>

#include "host/capture/capture_mac/av1_gop.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/platform/input_telemetry/histogram.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::av1 {
namespace {

constexpr std::string_view kAv1Target = "tavric_host::capture_mac::av1";

// Both prepare and submit_failed add one to the shared error count, while submit only returns a
// failure with its text and leaves the count alone.
class UnavailableBackend final : public av1_worker::EncoderBackend {
 public:
  explicit UnavailableBackend(BackendParts parts) : parts_(std::move(parts)) {}
  bool prepare(const av1_worker::WorkerInput&) override {
    // The callback stages AV1 frames only while the rung is healthy; saying
    // it is not sends the next frames to VideoToolbox.
    parts_.chain->hints().av1_healthy.store(false, std::memory_order_relaxed);
    // The flag limits the log to one line per backend, however many frames are refused; the
    // counter below still rises on each call.
    if (!reported_) {
      reported_ = true;
      TAVRIC_ERROR(kAv1Target, "SVT-AV1 create: no AV1 encoder in this build — AV1 rung marked unhealthy",
                   {"sid", parts_.chain->sid()});
    }
    parts_.submit_errors->fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  av1_worker::SubmitOutcome submit(av1_worker::WorkerInput) override {
    return av1_worker::SubmitOutcome::failed("no AV1 encoder in this build");
  }
  void submit_failed(const av1_worker::WorkerInput&, const std::string&) override {
    parts_.submit_errors->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  BackendParts parts_;
  bool reported_ = false;
};

}  // namespace

av1_worker::GopPolicy chain_av1_gop(const chain::CaptureChain& chain, std::uint32_t fps, bool finite) {
  // The no-periodic policy is the adaptive mode's while it is requested and
  // no native viewer has claimed the primary's codec.
  const bool adaptive = chain.hints().adaptive.load(std::memory_order_relaxed) && adaptive_no_periodic_switch().get() &&
                        !chain.native_policy().primary_codec().has_value();
  // With no reservation passed, `finite` alone gives the default policy; only `adaptive` outside
  // game mode changes the result.
  return av1_worker_gop_with_game(
      {.fps = fps, .game = chain.game_mode(), .finite = finite, .adaptive = adaptive, .reservation = std::nullopt});
}

// The recovery owner is looked up through the chain_ member because the parameter has already been
// moved from; this depends on chain_ being declared before recovery_owner_.
MacAv1Adapter::MacAv1Adapter(std::shared_ptr<chain::CaptureChain> chain, std::shared_ptr<av1_worker::Av1Slot> slot,
                             std::shared_ptr<std::atomic<std::uint32_t>> fid_counter, pixels::SharedSettleStash stash,
                             std::shared_ptr<std::atomic<std::uint64_t>> last_stage_us, LastInputUs last_input_us)
    : chain_(std::move(chain)),
      recovery_owner_(chain::recovery_owner(*chain_)),
      slot_(std::move(slot)),
      fid_counter_(std::move(fid_counter)),
      stash_(std::move(stash)),
      last_stage_us_(std::move(last_stage_us)),
      last_input_us_(std::move(last_input_us)),
      cadence_(software_cadence::Cadence::from_env()),
      finite_gop_(native_av1_finite_gop_requested(platform::env::read("TAVRIC_NATIVE_AV1_FINITE_GOP"))) {}

std::optional<av1_worker::Av1Work> MacAv1Adapter::accept_staged(av1_worker::Av1Work work) {
  if (!chain_->hints().av1_owns_wire()) return std::nullopt;
  // Ordinary work carries no start-up token and passes unchanged; the checks below are for the
  // hand-off only.
  if (!work.startup) return work;
  const auto chains = chain_->handed().registry();
  const auto sink = chains ? chains->primary_chain()->zc_sink() : nullptr;
  if (!sink) return std::nullopt;
  const auto [reservation, prior] = *work.startup;
  if (!sink->hooks->startup_handoff_current(*sink, work.gen, reservation, prior)) return std::nullopt;
  // Taking the key request comes last on purpose: a token refused by an earlier check leaves the
  // request in place for other work.
  if (!chain_->take_force_kf()) return std::nullopt;
  work.want_kf = true;
  return work;
}

bool MacAv1Adapter::codec_current() { return chain_->hints().av1_owns_wire(); }

std::uint32_t MacAv1Adapter::fps() {
  // A stored rate of 0 is raised to 1, so callers can divide by the result.
  return std::max<std::uint32_t>(chain_->hints().av1_fps.load(std::memory_order_relaxed), 1);
}

std::uint64_t MacAv1Adapter::take_interval_us(const media_core::frame::Frame& frame) {
  const std::uint64_t area = std::uint64_t{frame.width} * frame.height;
  // The changed share of the picture is in thousandths. It stays at 1000, fully changed, when the
  // frame lists no damage or has no area, so missing information is not taken for stillness.
  std::uint32_t share = 1000;
  if (!frame.damage_rects.empty() && area != 0) {
    std::uint64_t sum = 0;
    for (const auto& r : frame.damage_rects) sum += std::uint64_t{r.width} * r.height;
    // Overlapping rectangles are counted twice, hence the cap at 1000. One 192x108 rectangle in a
    // 1920x1080 frame gives 20736 * 1000 / 2073600 = 10.
    share = static_cast<std::uint32_t>(std::min<std::uint64_t>(1000, sum * 1000 / area));
  }
  const std::uint64_t last_input = last_input_us_ ? last_input_us_() : 0;
  const auto history = slot_->damage_history();
  return cadence_.interval_us(share, fps(), last_input, now_us(), history);
}

std::optional<av1_worker::RetainedAv1Still> MacAv1Adapter::retained() {
  // Each call replaces the held buffer, even with nothing, so a still handed out earlier can be
  // read back only if the new buffer has the same id and generation.
  held_ = stash_->retain_copy();
  if (!held_) return std::nullopt;
  const std::uint64_t capture = held_->av1_capture_us ? *held_->av1_capture_us : now_us();
  // The third value falls back to the present time when the buffer has no capture time; the fourth
  // passes the optional on as it is, so the loop can tell the two cases apart.
  return av1_worker::RetainedAv1Still{held_->fid, held_->gen, capture, held_->av1_capture_us};
}

std::optional<media_core::frame::Frame> MacAv1Adapter::readback(const av1_worker::RetainedAv1Still& still) {
  // The caller's still must name the buffer held now; otherwise the pixels of one picture could go
  // out under the id of another.
  if (!held_ || held_->fid != still.source_fid || held_->gen != still.generation) return std::nullopt;
  auto frame = held_->readback();
  // A frame without width or height is reported as no frame, so an empty picture does not reach
  // the encoder.
  if (frame && (frame->width == 0 || frame->height == 0)) return std::nullopt;
  return frame;
}

std::uint64_t MacAv1Adapter::now_us() { return media_core::frame::wallclock_us(); }

LastInputUs input_path_last_input_us() {
  // The lambda captures nothing and loads the counter on each call, so a copy of it sees new input
  // as it arrives.
  return [] { return input_telemetry::TELEMETRY.last_input_us.load(std::memory_order_relaxed); };
}

std::unique_ptr<av1_worker::EncoderBackend> unavailable_backend(const BackendParts& parts) {
  return std::make_unique<UnavailableBackend>(parts);
}

void run_shared_zerocopy_av1_worker(const std::shared_ptr<chain::CaptureChain>& chain,
                                    const std::shared_ptr<av1_worker::Av1Slot>& slot,
                                    const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx,
                                    const std::shared_ptr<std::atomic<std::uint32_t>>& fid,
                                    const pixels::SharedSettleStash& stash,
                                    const std::shared_ptr<std::atomic<std::uint64_t>>& submit_errors,
                                    const std::shared_ptr<std::atomic<std::uint64_t>>& last_stage_us,
                                    const BackendFactory& backend_factory,
                                    std::shared_ptr<measure_pin::MeasurePin> measure) {
  // The empty braces leave now_us unset, which selects the wall clock, the same clock the
  // adapter's now_us reads.
  const BackendParts parts{chain, base_tx, submit_errors, fid, {}, input_path_last_input_us(), std::move(measure)};
  auto backend = backend_factory ? backend_factory(parts) : unavailable_backend(parts);
  // A factory may be present and still return null; the second fallback makes the dereference
  // below valid.
  if (!backend) backend = unavailable_backend(parts);
  MacAv1Adapter adapter(chain, slot, fid, stash, last_stage_us, parts.last_input_us);
  // The loop runs on this thread, and the adapter and backend are locals here, so both outlive it.
  av1_worker::run_worker(adapter, *backend, backend->ring());
}

}  // namespace tavric_host::capture_mac::av1

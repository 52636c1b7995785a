// The running half of the encoder: frame submission with its per-frame
// options, long-term-reference bookkeeping, the frame-rate hint and the
// periodic output row.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/media/frame_trace/frame_trace.h"
#include "host/media/native_source_work/recovery_target.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::encode_vt_mac {
namespace vt = platform::mac::videotoolbox;
namespace cv = platform::mac::corevideo;
namespace rp = recovery_publication;

namespace {
constexpr const char* kTarget = "tavric_host::encode_vt_mac";

// Removes a frame's sample time on every path that does not hand the frame on.
class SampleTimeReceipt {
 public:
  // Holds a reference, so the state must outlive the guard. It is built after the sample time went
  // in, and an early return in between leaves an older entry under the same id alone.
  SampleTimeReceipt(CallbackState& state, std::uint32_t receipt) : state_(state), receipt_(receipt) {}
  ~SampleTimeReceipt() {
    // Once the frame has been handed on, its sample time stays in the map for the output side, so
    // the destructor must not touch it. For a frame submitted without a sample time the erase
    // finds nothing.
    if (consumed_) return;
    std::lock_guard lock(state_.sample_times_mu);
    state_.sample_times.erase(receipt_);
  }
  SampleTimeReceipt(const SampleTimeReceipt&) = delete;
  SampleTimeReceipt& operator=(const SampleTimeReceipt&) = delete;
  void consume() noexcept { consumed_ = true; }

 private:
  CallbackState& state_;
  std::uint32_t receipt_;
  bool consumed_ = false;
};

std::expected<void, Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Takes a frame's recovery submission out of the book and finishes it as failed.
void fail_recovery(CallbackState& state, std::uint32_t receipt, const rp::NativeFailureReason& reason) {
  // Declared outside the locked block so that note_failure runs after recovery_mu is released. A
  // receipt whose entry is already gone gives no submission, and nothing is noted.
  std::optional<rp::Submission> sub;
  {
    std::lock_guard lock(state.recovery_mu);
    sub = state.recovery.take_output(receipt);
  }
  if (sub) sub->note_failure(reason);
}

void discard_source_work(CallbackState& state, std::uint32_t receipt) {
  // Declared before the lock, so it is destroyed after it: the removed encodings run their
  // destructors with source_work_mu already released.
  std::vector<native_source_work::Encoding> dropped;
  std::lock_guard lock(state.source_work_mu);
  dropped = state.source_work.remove(receipt);
}

}  // namespace

std::expected<void, Error> VtH264Encoder::submit(cv::PixelBufferRef pixel_buffer, std::int64_t pts_us,
                                                 std::uint32_t fid, bool want_key) {
  return submit_with_sample_time(pixel_buffer, pts_us, fid, want_key, std::nullopt, {}, std::nullopt, std::nullopt);
}

// Resolves the target, applies it as the bitrate, then resolves it again to see that it still
// holds. Returns the applied rate, nullopt when the resolver names no target, or an error that
// stops the submission.
std::expected<std::optional<std::uint32_t>, Error> VtH264Encoder::apply_recovery_target(
    const rp::Selection& selection, const std::vector<native_source_work::Encoding>& source_work,
    const native_source_work::RecoveryTargetResolver& recovery_target) {
  std::optional<std::uint64_t> receipt;
  if (const auto native = selection.diagnostic_native_receipt()) receipt = native->serial();
  auto target = native_source_work::recovery_encoder_target(recovery_target, source_work, receipt,
                                                            media_core::frame::wallclock_us());
  if (!target) return std::unexpected(Error{target.error()});
  if (!*target) return std::nullopt;
  if (auto r = set_bitrate(**target, false); !r) return std::unexpected(std::move(r.error()));
  // Time has passed while the bitrate was being set, so the target is asked for again with a fresh
  // clock reading. A higher answer is accepted and the first value stands; with 3,000,000 applied,
  // an answer of 2,000,000 or none at all refuses the frame.
  auto again = native_source_work::recovery_encoder_target(recovery_target, source_work, receipt,
                                                           media_core::frame::wallclock_us());
  if (!again || !*again || **again < **target)
    return std::unexpected(Error{"recovery encoder target reduced during apply"});
  return *target;
}

// Fills the per-frame books under a new receipt id before the frame goes to the session, because
// the output callback may run before encode_frame returns. After the call, a frame the session
// took leaves its entries for the callback; a dropped or refused one has them removed here.
std::expected<void, Error> VtH264Encoder::submit_with_sample_time(
    cv::PixelBufferRef pixel_buffer, std::int64_t pts_us, std::uint32_t fid, bool want_key,
    std::optional<rp::Selection> selection, std::vector<native_source_work::Encoding> source_work,
    std::optional<admission::Completion> admission, std::optional<std::chrono::steady_clock::time_point> sample_time,
    const native_source_work::RecoveryTargetResolver& recovery_target) {
  if (pixel_buffer == nullptr) return fail("VT submit: null pixel buffer");
  CallbackState& st = *state_;

  // Recovery rate.
  std::optional<std::uint32_t> applied_target;
  // Done before begin_submission and before a receipt id is drawn, so a refused target leaves no
  // entry in any book.
  if (selection) {
    auto applied = apply_recovery_target(*selection, source_work, recovery_target);
    if (!applied) return std::unexpected(std::move(applied.error()));
    applied_target = *applied;
  }

  // A selection that can no longer begin was retired in the meantime. With a finite target applied
  // for it the frame is refused; otherwise the frame goes on as an ordinary one, and a retired
  // reference selection also takes back the pending refresh that the options below would pick up.
  if (selection && !selection->begin_submission(fid)) {
    if (applied_target) return fail("finite recovery selection retired before VT submission");
    if (selection->is_reference_selection()) ltr_refresh_pending_.store(false);
    selection.reset();
  }

  // Receipt id: 1 to 4294967294 per session.
  std::uint32_t id = st.next_receipt.load();
  // A failed exchange reloads id, so the exhaustion check runs again on the new value. Concurrent
  // submitters thus get different ids, and the counter never steps past the exhausted mark.
  do {
    if (id == kReceiptsExhausted) return fail("VT submission receipt namespace exhausted");
  } while (!st.next_receipt.compare_exchange_weak(id, id + 1));

  if (sample_time) {
    // Stamped before the session can call back, so the output never precedes it.
    std::optional<std::chrono::steady_clock::time_point> submitted;
    if (frame_trace::enabled()) submitted = std::chrono::steady_clock::now();
    std::lock_guard lock(st.sample_times_mu);
    if (st.sample_times.contains(id)) return fail("duplicate VT sample receipt");
    // The bound keeps the map from growing when outputs stall. Unlike the admissions further down,
    // a full map refuses the frame.
    if (st.sample_times.size() >= kInFlightBound) return fail("VT sample timing capacity exhausted");
    st.sample_times.emplace(id, CallbackState::SampleStamps{*sample_time, submitted});
  }
  SampleTimeReceipt guard(st, id);

  if (!source_work.empty()) {
    {
      std::lock_guard lock(st.source_work_mu);
      if (auto r = st.source_work.insert(id, std::move(source_work)); !r) return fail(r.error());
    }
    // Set after the insert, with release order, so a thread that reads true with acquire order
    // also sees the insert.
    st.source_work_seen.store(true, std::memory_order_release);
  }

  // Frame options. The common frame carries none; a key reuses the prebuilt ones.
  vt::FrameOptions ltr_options;
  bool has_ltr_options = false;
  bool refresh = false;
  if (ltr_enabled_) {
    // The exchange takes the refresh request once: a request queued after this point goes to a
    // later frame.
    refresh = ltr_refresh_pending_.exchange(false);
    std::vector<std::int64_t> tokens;
    {
      std::lock_guard lock(acked_tokens_mu_);
      // Swapping empties the queue under the lock, so each acknowledged token is sent with one
      // frame.
      tokens.swap(acked_tokens_);
    }
    if (refresh || !tokens.empty()) {
      has_ltr_options = true;
      ltr_options.force_key_frame = want_key;
      ltr_options.force_ltr_refresh = refresh;
      if (!tokens.empty()) ltr_options.acknowledged_ltr_tokens = std::move(tokens);
    }
  }
  // LTR options come first because they already carry want_key; the prebuilt key options hold no
  // tokens or refresh and serve only when there is nothing of that kind to send.
  const vt::FrameOptions* options = has_ltr_options ? &ltr_options : (want_key ? &force_kf_props_ : nullptr);

  if (admission) {
    std::lock_guard lock(st.admissions_mu);
    // Beyond the bound the completion is discarded unfinished.
    if (st.admissions.size() < kInFlightBound) st.admissions.emplace(id, *admission);
  }

  // Counted before the call so that the callback cannot count a return ahead of its submission. A
  // refused call takes it back below; a frame dropped at submit stays counted.
  st.submitted.fetch_add(1);

  // Read now, because the selection is moved into the book before the row is logged.
  const bool diag_row = want_key || selection.has_value();
  if (selection) {
    // A requested key takes precedence: the selection becomes a full-key one even if a refresh was
    // also pending. It is marked as a reference only when this frame carries the refresh.
    if (want_key) {
      selection.emplace(std::move(*selection).full_key_submitted());
    } else if (refresh) {
      selection->mark_submitted_as_reference();
    }
  }
  {
    std::lock_guard lock(st.recovery_mu);
    // Entered for frames without a selection too, so the book knows the fid behind each receipt.
    st.recovery.submit_source(id, fid, std::move(selection));
  }

  vt::InfoFlags info = 0;
  // Packs both ids into one pointer-sized value, receipt in the high 32 bits and fid in the low
  // 32. Receipt 1 with fid 77 gives 4294967296 + 77 = 4294967373.
  std::uintptr_t refcon = (static_cast<std::uintptr_t>(id) << 32) | fid;
  // The timescale of 1,000,000 lets pts_us pass through unscaled; the duration is one frame at
  // fps_, so 1/60 s at 60.
  vt::OSStatus status = vt::encode_frame(session_, pixel_buffer, vt::Time{pts_us, 1'000'000},
                                         vt::Time{1, static_cast<std::int32_t>(fps_)}, options, refcon, &info);

  if (base_au_diag::enabled() && diag_row) {
    TAVRIC_INFO(kTarget, "BASE recovery VT submit returned", {"session", session_tag()}, {"fid", fid},
                {"receipt_id", id}, {"pts", pts_us}, {"force_keyframe", want_key}, {"status", status}, {"info", info});
  }

  // Success needs both a clean status and a clear drop bit, since the session can accept the call
  // and still drop the frame.
  if (status == vt::kNoErr && (info & vt::kInfoFrameDropped) == 0) {
    guard.consume();
    return {};
  }
  st.finish_admission(id, false);
  // A drop at submit is reported as success to the caller; the loss shows up through the failed
  // recovery submission and the loss book instead.
  if (status == vt::kNoErr) {
    fail_recovery(st, id, {rp::NativeFailureKind::SubmitDropped, session_tag(), 0, info, false});
    discard_source_work(st, id);
    st.losses->note_loss_receipt(session_tag(), fid, VtLossReceipt{});
    if (vt_trace()) {
      TAVRIC_INFO(kTarget, "VT frame dropped at submit", {"fid", fid}, {"info", info}, {"force_keyframe", want_key});
    }
    return {};
  }
  st.submitted.fetch_sub(1);
  fail_recovery(st, id, {rp::NativeFailureKind::SubmitError, session_tag(), status, info, false});
  discard_source_work(st, id);
  st.losses->note_loss_receipt(session_tag(), fid, VtLossReceipt{});
  return fail(fmt::format("VTCompressionSessionEncodeFrame failed: OSStatus {}", status));
}

std::expected<void, Error> VtH264Encoder::submit_luma(std::span<const std::uint8_t> luma, std::int64_t pts_us,
                                                      std::uint32_t fid, bool want_key) {
  const std::size_t w = width_;
  const std::size_t h = height_;
  // Extra bytes are allowed and ignored. A 64×48 frame needs 3072 bytes.
  if (luma.size() < w * h) return fail(fmt::format("submit_luma: luma {} < {}×{}", luma.size(), w, h));
  cv::PixelBufferRef pb = nullptr;
  cv::CVReturn cr = cv::create(width_, height_, cv::kPixelFormat420YpCbCr8BiPlanarFullRange, {}, &pb);
  if (cr != cv::kReturnSuccess || pb == nullptr)
    return fail(fmt::format("CVPixelBufferCreate failed: CVReturn {}", cr));
  // Adopting the created buffer ties its release to this scope, which covers the error returns
  // below.
  auto handle = cv::PixelBufferHandle::adopt(pb);
  // The plane addresses are usable from the CPU only while the buffer is locked, so each path
  // unlocks it again before leaving or submitting.
  cv::lock_base_address(pb, 0);
  std::uint8_t* y = cv::base_address_of_plane(pb, 0);
  std::size_t stride = cv::bytes_per_row_of_plane(pb, 0);
  if (y == nullptr || stride < w) {
    cv::unlock_base_address(pb, 0);
    return fail(fmt::format("CVPixelBuffer Y plane invalid (stride {} < {})", stride, w));
  }
  // Copied row by row because the buffer may pad its rows. With a stride of 128 and a width of 64,
  // row 2 is read from byte 128 and written at byte 256.
  for (std::size_t row = 0; row < h; ++row) std::memcpy(y + row * stride, luma.data() + row * w, w);
  if (std::uint8_t* uv = cv::base_address_of_plane(pb, 1)) {
    // 128 is the neutral value for both chroma samples, so the picture comes out grey.
    std::memset(uv, 128, cv::bytes_per_row_of_plane(pb, 1) * cv::height_of_plane(pb, 1));
  }
  cv::unlock_base_address(pb, 0);
  return submit_with_sample_time(pb, pts_us, fid, want_key, std::nullopt, {}, std::nullopt, std::nullopt);
}

// The stored value is the reference fid plus one, leaving 0 to mean that none is confirmed.
// Reference 10 is stored as 11, so decoded frame 10 confirms it and frame 9 does not.
bool VtH264Encoder::reference_confirmed_by(std::uint32_t decoded_fid) const noexcept {
  std::uint64_t plus_one = confirmed_reference_plus_one_.load();
  return plus_one != 0 && plus_one - 1 <= decoded_fid;
}

void VtH264Encoder::queue_confirmed_ack_tokens(std::span<const std::int64_t> tokens, std::uint32_t reference_fid) {
  if (tokens.empty() || !ltr_enabled_) return;
  {
    std::lock_guard lock(acked_tokens_mu_);
    acked_tokens_.insert(acked_tokens_.end(), tokens.begin(), tokens.end());
  }
  acked_token_count_.fetch_add(tokens.size());
  // Widened before adding, so the highest 32-bit fid does not wrap to 0, the mark for no
  // reference.
  std::uint64_t want = std::uint64_t{reference_fid} + 1;
  std::uint64_t cur = confirmed_reference_plus_one_.load();
  // Raises the value and never lowers it: a failed exchange reloads cur, and the loop ends as soon
  // as another thread has stored the same or a newer reference.
  while (cur < want && !confirmed_reference_plus_one_.compare_exchange_weak(cur, want)) {
  }
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> VtH264Encoder::confirmed_reference() const {
  std::uint64_t plus_one = confirmed_reference_plus_one_.load();
  if (plus_one == 0) return std::nullopt;
  std::uint64_t identity;
  {
    std::lock_guard lock(state_->recovery_mu);
    identity = state_->recovery.encoder_identity();
  }
  return std::pair{identity, static_cast<std::uint32_t>(plus_one - 1)};
}

// Returns the rate it wrote, 0 when it cleared the hint, and nullopt when nothing changed: hints
// disabled, same rate as before, or the session refused. An absent or zero interval means clear.
std::optional<std::uint32_t> VtH264Encoder::apply_decimation_hint(std::optional<std::uint64_t> interval_us) {
  if (!decimation_hint_enabled()) return std::nullopt;
  if (interval_us && *interval_us != 0) {
    // Rounded to nearest, halves away from zero. Quotient and remainder keep every
    // term below 2,000,000, so no interval can overflow the arithmetic.
    const std::uint64_t interval = *interval_us;
    const std::uint64_t remainder = 1'000'000 % interval;
    // For 80,000 the quotient is 12 and the remainder 40,000; twice that reaches the interval, so
    // the rate is 13. For 2,000,001 the result is 0, which the clamp lifts to 1.
    const std::uint64_t fps = 1'000'000 / interval + (2 * remainder >= interval ? 1 : 0);
    auto want = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(fps, 1, 60));
    if (want == hint_fps_) return std::nullopt;
    vt::OSStatus s = vt::set_property(session_, vt::Property::ExpectedFrameRate, static_cast<std::int32_t>(want));
    if (s != vt::kNoErr) {
      TAVRIC_WARN(kTarget, "VT ExpectedFrameRate (decimation hint) rejected", {"want", want});
      return std::nullopt;
    }
    // Stored only after the session accepted the rate, so a refused hint is tried again at the
    // next call.
    applied_expected_fps_ = want;
    hint_fps_ = want;
    return want;
  }
  if (hint_fps_ == 0) return std::nullopt;
  vt::OSStatus s = vt::set_property(session_, vt::Property::ExpectedFrameRate, std::int32_t{30});
  if (s != vt::kNoErr) {
    TAVRIC_WARN(kTarget, "VT ExpectedFrameRate (decimation hint) rejected", {"want", 0});
    return std::nullopt;
  }
  applied_expected_fps_ = 30;
  hint_fps_ = 0;
  return 0u;
}

void VtH264Encoder::log_output_row(std::uint32_t sid, std::string_view path, std::uint32_t target_bps,
                                   std::optional<std::uint64_t> interval_us) {
  log_output_row_at(process_ms(), sid, path, target_bps, interval_us);
}

void VtH264Encoder::log_output_row_at(std::uint64_t now, std::uint32_t sid, std::string_view path,
                                      std::uint32_t target_bps, std::optional<std::uint64_t> interval_us) {
  CallbackState& st = *state_;
  std::uint64_t start = st.row_window_start_ms.load();
  // A clock reading earlier than the window start counts as zero elapsed instead of wrapping to a
  // huge value.
  std::uint64_t elapsed = now > start ? now - start : 0;
  if (elapsed < 2000) return;
  // When several callers find the window over, one exchange succeeds and that caller logs the row;
  // the others leave with the counters untouched.
  if (!st.row_window_start_ms.compare_exchange_strong(start, now)) return;
  // Each exchange reads and resets in one step, so a unit counted meanwhile falls into the next
  // window and is not lost.
  std::uint64_t aus = st.delta_aus.exchange(0);
  std::uint64_t bytes = st.delta_bytes.exchange(0);
  std::uint64_t key_aus = st.key_aus.exchange(0);
  std::uint64_t key_bytes = st.key_bytes.exchange(0);
  auto applied = applied_average_bps();
  // -1 marks a value that is not set, here and in the two below.
  std::int64_t applied_v = applied ? static_cast<std::int64_t>(*applied) : -1;
  std::int64_t max_qp_v = max_qp_ != kNoQp ? static_cast<std::int64_t>(max_qp_) : -1;
  // Truncates, unlike the hint: an interval of 16,667 is logged as 59, while the hint rounds it to
  // 60.
  std::int64_t intended = interval_us && *interval_us ? static_cast<std::int64_t>(1'000'000 / *interval_us) : -1;
  // The aus, bytes and key counts cover this window; submitted and returned are running totals
  // that this row does not reset.
  TAVRIC_INFO(kTarget, "VT encoder output", {"sid", sid}, {"path", path}, {"session", session_tag()},
              {"ll", low_latency_}, {"width", width_}, {"height", height_}, {"window_ms", elapsed},
              {"target_bps", target_bps}, {"applied_bps", applied_v}, {"max_qp", max_qp_v},
              {"expected_fps", applied_expected_fps_}, {"intended_fps", intended}, {"submitted", st.submitted.load()},
              {"returned", st.returned.load()}, {"aus", aus}, {"bytes", bytes}, {"key_aus", key_aus},
              {"key_bytes", key_bytes});
}

}  // namespace tavric_host::encode_vt_mac

// One VideoToolbox compression session of the host (H.264 or HEVC): every
// base-layer session of a capture producer and every chroma-layer session.
//
// A session is always real-time, without frame reordering, hardware
// preferred. It runs either the default rate control or the low-latency one;
// only low-latency sessions carry long-term references (LTR). It is created
// configured and prepared and never switched to another engine, codec or
// size: such a change builds a new encoder. While it runs only the rate, the
// rate limits, the idle average, the QP ceiling and the expected frame rate
// change.
//
// The encoder has one holder at a time and moves between threads; the output
// callback runs on the session's own thread and touches only the shared
// `CallbackState`. Dropping the encoder delivers every pending output first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "host/encode/encode_vt_mac/callback_state.h"
#include "host/encode/encode_vt_mac/error.h"
#include "host/encode/encode_vt_mac/switches.h"
#include "host/encode/encode_vt_mac/vt_au.h"
#include "host/media/native_source_work/recovery_target.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/admission/admission.h"
#include "host/policy/recovery_publication/recovery_publication.h"
#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/videotoolbox/session.h"

namespace tavric_host::encode_vt_mac {

inline constexpr std::uint32_t kNoQp = 4294967295u;
inline constexpr std::uint32_t kHighestQp = 51;

class VtH264Encoder;
using EncoderResult = std::expected<std::unique_ptr<VtH264Encoder>, Error>;

class VtH264Encoder {
 public:
  // The session notes the frames it will never deliver in `losses` (its
  // chain's book; none: a book of its own).
  static EncoderResult new_full(bool hevc, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                                std::uint32_t fps, std::optional<SpsPatchMode> sps_patch, std::int32_t max_key_interval,
                                std::optional<std::uint32_t> max_qp, bool low_latency, OnAu on_au,
                                std::shared_ptr<LossBook> losses);
  static EncoderResult new_hevc(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate, std::uint32_t fps,
                                std::int32_t max_key_interval, std::optional<std::uint32_t> max_qp, bool low_latency,
                                OnAu on_au, std::shared_ptr<LossBook> losses);
  static EncoderResult new_with_sps_patch_and_max_qp(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                                                     std::uint32_t fps, std::optional<SpsPatchMode> sps_patch,
                                                     std::int32_t max_key_interval, std::optional<std::uint32_t> max_qp,
                                                     bool low_latency, OnAu on_au, std::shared_ptr<LossBook> losses);

  ~VtH264Encoder();
  VtH264Encoder(const VtH264Encoder&) = delete;
  VtH264Encoder& operator=(const VtH264Encoder&) = delete;

  // Accessors.
  std::uintptr_t session_tag() const noexcept { return state_->tag(); }
  // The book this session notes its losses in.
  LossBook& losses() const noexcept { return *state_->losses; }
  bool is_low_latency() const noexcept { return low_latency_; }
  bool is_hevc() const noexcept { return state_->hevc; }
  bool ltr_enabled() const noexcept { return ltr_enabled_; }
  bool frame_delay_capped() const noexcept { return frame_delay_capped_; }
  std::uint32_t applied_expected_fps() const noexcept { return applied_expected_fps_; }
  std::uint32_t fps() const noexcept { return fps_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint32_t max_qp() const noexcept { return max_qp_; }
  std::uint32_t pending_max_qp() const noexcept { return pending_max_qp_; }
  bool idle_average_active() const noexcept { return idle_average_active_.load(); }
  platform::mac::videotoolbox::SessionRef session() const noexcept { return session_; }

  // Rate and limits. The boolean of `set_bitrate` is passed as false by every
  // caller and changes nothing.
  std::expected<void, Error> set_bitrate(std::uint32_t bps, bool unused = false);
  std::expected<void, Error> set_data_rate_limits(std::uint32_t bps);
  std::expected<void, Error> set_idle_average(std::uint32_t bps);
  std::expected<void, Error> restore_idle_average(std::uint32_t committed_bps);
  std::optional<std::uint32_t> applied_average_bps() const;

  // QP ceiling: held until the session's first output, written afterwards.
  std::expected<bool, Error> set_max_allowed_qp(std::optional<std::uint32_t> want);
  std::expected<bool, Error> write_max_allowed_qp(std::uint32_t qp);
  std::optional<std::uint32_t> apply_pending_max_qp();

  // Returns once every submitted frame has been delivered.
  void flush();

  // Submission (see submit.cpp). A frame with a selection is first set to
  // the rate `recovery_target` binds its source work to, if any.
  std::expected<void, Error> submit_with_sample_time(
      platform::mac::corevideo::PixelBufferRef pixel_buffer, std::int64_t pts_us, std::uint32_t fid, bool want_key,
      std::optional<recovery_publication::Selection> selection, std::vector<native_source_work::Encoding> source_work,
      std::optional<admission::Completion> admission, std::optional<std::chrono::steady_clock::time_point> sample_time,
      const native_source_work::RecoveryTargetResolver& recovery_target = {});
  std::expected<void, Error> submit(platform::mac::corevideo::PixelBufferRef pixel_buffer, std::int64_t pts_us,
                                    std::uint32_t fid, bool want_key);
  std::expected<void, Error> submit_luma(std::span<const std::uint8_t> luma, std::int64_t pts_us, std::uint32_t fid,
                                         bool want_key);

  // Long-term references.
  void queue_ltr_refresh() noexcept { ltr_refresh_pending_.store(true); }
  std::uint64_t acked_token_count() const noexcept { return acked_token_count_.load(); }
  bool reference_confirmed_by(std::uint32_t decoded_fid) const noexcept;
  void queue_confirmed_ack_tokens(std::span<const std::int64_t> tokens, std::uint32_t reference_fid);
  std::optional<std::pair<std::uint64_t, std::uint32_t>> confirmed_reference() const;

  std::optional<std::uint32_t> apply_decimation_hint(std::optional<std::uint64_t> planned_interval_us);
  void log_output_row(std::uint32_t sid, std::string_view path, std::uint32_t target_bps,
                      std::optional<std::uint64_t> planned_interval_us);
  // The same at a given time in ms since the process epoch.
  void log_output_row_at(std::uint64_t now_ms, std::uint32_t sid, std::string_view path, std::uint32_t target_bps,
                         std::optional<std::uint64_t> planned_interval_us);

  CallbackState& state() noexcept { return *state_; }

 private:
  VtH264Encoder() = default;
  // Frees the session: completes frames, invalidates, releases.
  void teardown() noexcept;
  std::expected<void, Error> set_i32(platform::mac::videotoolbox::Property key, std::int32_t value);
  std::expected<void, Error> set_bool(platform::mac::videotoolbox::Property key, bool value);
  // Sets the rate `recovery_target` binds the selection's source work to and
  // checks it still holds after the change; the rate applied, if any.
  std::expected<std::optional<std::uint32_t>, Error> apply_recovery_target(
      const recovery_publication::Selection& selection, const std::vector<native_source_work::Encoding>& source_work,
      const native_source_work::RecoveryTargetResolver& recovery_target);

  platform::mac::videotoolbox::SessionRef session_ = nullptr;
  std::unique_ptr<CallbackState> state_;
  platform::mac::videotoolbox::FrameOptions force_kf_props_;
  std::mutex acked_tokens_mu_;
  std::vector<std::int64_t> acked_tokens_;
  std::atomic<std::uint64_t> acked_token_count_{0};
  std::atomic<std::uint64_t> confirmed_reference_plus_one_{0};
  std::uint32_t fps_ = 1;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t hint_fps_ = 0;
  std::uint32_t applied_expected_fps_ = 0;
  std::uint32_t max_qp_ = kNoQp;
  std::uint32_t pending_max_qp_ = kNoQp;
  std::atomic<bool> ltr_refresh_pending_{false};
  std::atomic<bool> idle_average_active_{false};
  bool low_latency_ = false;
  bool ltr_enabled_ = false;
  bool frame_delay_capped_ = false;
};

}  // namespace tavric_host::encode_vt_mac

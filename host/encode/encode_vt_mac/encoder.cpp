/*
 * Builds, configures, retunes and tears down one VideoToolbox compression session. The callback
 * state is made first because the session is given its address; then the session is created, its
 * properties are written, and it is prepared. Rate and QP changes afterwards go to the live
 * session through the same small setters, which turn a bad status into an Error. Two pieces of
 * bookkeeping tie the later calls together: a mark saying that the average rate may not be the
 * committed one, and a QP ceiling held back until the callback state reports a first output.
 */
#include "host/encode/encode_vt_mac/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/output_callback.h"
#include "platform/log/log.h"

namespace tavric_host::encode_vt_mac {
namespace vt = platform::mac::videotoolbox;

namespace {
constexpr const char* kTarget = "tavric_host::encode_vt_mac";

Error status_error(const char* what, vt::OSStatus status) {
  return Error{fmt::format("{}: OSStatus {}", what, status)};
}
}  // namespace

std::uint64_t process_ms() {
  // Initialised once, by whichever thread calls first, and taken before the second clock read, so
  // the difference is never negative and the first result is about 0.
  static const auto epoch = std::chrono::steady_clock::now();
  auto d = std::chrono::steady_clock::now() - epoch;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A null book is replaced by a fresh one here, which is what lets the rest of the code dereference
// losses without a check.
CallbackState::CallbackState(std::uint32_t w, std::uint32_t h, std::optional<SpsPatchMode> patch, bool is_hevc,
                             OnAu sink, std::shared_ptr<LossBook> loss_book)
    : on_au(std::move(sink)),
      losses(loss_book ? std::move(loss_book) : std::make_shared<LossBook>()),
      row_window_start_ms(process_ms()),
      width(w),
      height(h),
      sps_patch(patch),
      hevc(is_hevc) {}

// The completion is taken out of the map under the lock, so a receipt finished twice, or never
// registered, returns early and a completion is finished at most once. The finish itself runs
// unlocked, so it cannot block other users of the map.
void CallbackState::finish_admission(std::uint32_t receipt, bool success) {
  std::optional<admission::Completion> completion;
  {
    std::lock_guard lock(admissions_mu);
    auto it = admissions.find(receipt);
    if (it == admissions.end()) return;
    completion = it->second;
    admissions.erase(it);
  }
  std::move(*completion).finish(success);
}

EncoderResult VtH264Encoder::new_hevc(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                                      std::uint32_t fps, std::int32_t max_key_interval,
                                      std::optional<std::uint32_t> max_qp, bool low_latency, OnAu on_au,
                                      std::shared_ptr<LossBook> losses) {
  // HEVC has no SPS patch mode; new_full would drop one anyway.
  return new_full(true, width, height, bitrate, fps, std::nullopt, max_key_interval, max_qp, low_latency,
                  std::move(on_au), std::move(losses));
}

EncoderResult VtH264Encoder::new_with_sps_patch_and_max_qp(std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t bitrate, std::uint32_t fps,
                                                           std::optional<SpsPatchMode> sps_patch,
                                                           std::int32_t max_key_interval,
                                                           std::optional<std::uint32_t> max_qp, bool low_latency,
                                                           OnAu on_au, std::shared_ptr<LossBook> losses) {
  return new_full(false, width, height, bitrate, fps, sps_patch, max_key_interval, max_qp, low_latency,
                  std::move(on_au), std::move(losses));
}

EncoderResult VtH264Encoder::new_full(bool hevc, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                                      std::uint32_t fps, std::optional<SpsPatchMode> sps_patch,
                                      std::int32_t max_key_interval, std::optional<std::uint32_t> max_qp,
                                      bool low_latency, OnAu on_au, std::shared_ptr<LossBook> losses) {
  std::unique_ptr<VtH264Encoder> enc(new VtH264Encoder());
  // Must exist before the session is created, since its raw address is handed over as the
  // callback's context. Being held by unique_ptr, it keeps that address when the encoder changes
  // hands.
  enc->state_ = std::make_unique<CallbackState>(width, height, hevc ? std::nullopt : sps_patch, hevc, std::move(on_au),
                                                std::move(losses));
  // A freed earlier session may have had this state's address.
  enc->state_->losses->clear(enc->state_->tag());
  enc->fps_ = std::max<std::uint32_t>(fps, 1);
  enc->width_ = width;
  enc->height_ = height;
  enc->low_latency_ = low_latency;
  const bool fps_hint = fps_hint_requested();

  vt::Codec codec = hevc ? vt::Codec::Hevc : vt::Codec::H264;
  // Hardware is preferred for both codecs but required only for HEVC, so an H.264 session may
  // still be created without it.
  auto create = [&](bool ll) {
    vt::EncoderSpecification spec;
    spec.enable_hardware_accelerated_encoder = true;
    spec.require_hardware_accelerated_encoder = hevc;
    spec.enable_low_latency_rate_control = ll;
    vt::SessionRef s = nullptr;
    vt::OSStatus st =
        vt::create_compression_session(width, height, codec, spec, vt_output_callback, enc->state_.get(), &s);
    // A success status without a session is turned into an error, so the checks below need to look
    // at the status alone.
    if (st == vt::kNoErr && s == nullptr) st = vt::kErrAllocationFailed;
    return std::pair{st, s};
  };
  auto [status, session] = create(low_latency);
  // Any low-latency failure gets one retry on the default engine. low_latency_ is cleared with it,
  // because the LTR, hardware-check and rate-limit decisions below must follow the engine that was
  // really created, not the one requested.
  if (status != vt::kNoErr && low_latency) {
    TAVRIC_WARN(kTarget, "VT low-latency session create failed — falling back to the default engine",
                {"error", fmt::format("VTCompressionSessionCreate failed: OSStatus {}", status)});
    enc->low_latency_ = false;
    std::tie(status, session) = create(false);
  }
  if (status != vt::kNoErr) {
    return std::unexpected(Error{fmt::format("VTCompressionSessionCreate failed: OSStatus {}", status)});
  }
  // The encoder owns the session from this point; before it, session_ is null and teardown frees
  // only the callback state.
  enc->session_ = session;
  enc->force_kf_props_.force_key_frame = true;

  // From here every failure tears the half-built encoder down as a drop would.
  auto fail = [&](Error e) -> EncoderResult { return std::unexpected(std::move(e)); };

  if (hevc) {
    // Accepts two outcomes: the property reads back as true, or it is unsupported on a low-latency
    // session, where creation with hardware required is taken as proof. After a fallback to the
    // default engine an unsupported property is a failure.
    std::optional<vt::PropertyValue> value;
    vt::OSStatus st = vt::copy_property(session, vt::Property::UsingHardwareAcceleratedVideoEncoder, &value);
    bool ok = false;
    if (value) {
      auto* b = std::get_if<bool>(&*value);
      ok = st == vt::kNoErr && b && *b;
    } else if (st == vt::kErrPropertyNotSupported && enc->low_latency_) {
      ok = true;
      TAVRIC_INFO(kTarget,
                  "VT HEVC hardware qualified by RequireHardware session creation; informational property unsupported",
                  {"ll", enc->low_latency_}, {"status", st});
    }
    if (!ok) return fail(Error{fmt::format("VT HEVC session did not verify hardware encoding (OSStatus {})", st)});
  }

  // Optional: on a refusal the session goes on without long-term references and ltr_enabled_ stays
  // false.
  if (enc->low_latency_ && ltr_requested()) {
    vt::OSStatus st = vt::set_property(session, vt::Property::EnableLTR, true);
    if (st == vt::kNoErr) {
      enc->ltr_enabled_ = true;
    } else {
      TAVRIC_WARN(kTarget, "VT EnableLTR rejected on LL session",
                  {"error", fmt::format("VTSessionSetProperty(bool) failed: OSStatus {}", st)});
    }
  }

  if (auto r = enc->set_bool(vt::Property::RealTime, true); !r) return fail(r.error());
  if (auto r = enc->set_bool(vt::Property::AllowFrameReordering, false); !r) return fail(r.error());
  {
    vt::OSStatus st =
        vt::set_property(session, vt::Property::ProfileLevel,
                         std::string(hevc ? vt::kProfileLevelHevcMainAuto : vt::kProfileLevelH264HighAuto));
    if (st != vt::kNoErr) return fail(status_error("VTSessionSetProperty(cf) failed", st));
  }
  if (auto r = enc->set_i32(vt::Property::AverageBitRate, static_cast<std::int32_t>(bitrate)); !r) {
    return fail(r.error());
  }
  // Without the hint nothing is written and applied_expected_fps_ stays 0, which tells it apart
  // from any applied rate, as fps_ is at least 1.
  if (fps_hint) {
    if (auto r = enc->set_i32(vt::Property::ExpectedFrameRate, static_cast<std::int32_t>(enc->fps_)); !r) {
      return fail(r.error());
    }
    enc->applied_expected_fps_ = enc->fps_;
  }
  if (auto r = enc->set_i32(vt::Property::MaxKeyFrameInterval, std::max<std::int32_t>(max_key_interval, 1)); !r) {
    return fail(r.error());
  }

  // The delay cap and the QP ceiling are optional too. A refusal is not an error; it shows in
  // frame_delay_capped_ staying false and max_qp_ staying kNoQp, so the fields record what the
  // session accepted.
  enc->frame_delay_capped_ = vt::set_property(session, vt::Property::MaxFrameDelayCount, std::int32_t{1}) == vt::kNoErr;
  if (max_qp) {
    // Requests above the top of the scale are clamped, so 60 is written as 51.
    std::uint32_t qp = std::min(*max_qp, kHighestQp);
    if (vt::set_property(session, vt::Property::MaxAllowedFrameQP, static_cast<std::int32_t>(qp)) == vt::kNoErr) {
      enc->max_qp_ = qp;
    }
  }
  // Low-latency sessions get no data rate limits. The result is dropped on purpose: a refusal here
  // does not fail construction, while set_bitrate reports the same refusal to its caller.
  if (!enc->low_latency_) (void)enc->set_data_rate_limits(bitrate);

  auto t0 = std::chrono::steady_clock::now();
  vt::OSStatus prep = vt::prepare_to_encode_frames(session);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  TAVRIC_INFO(kTarget, "VT PrepareToEncodeFrames returned", {"status", prep}, {"us", static_cast<std::int64_t>(us)},
              {"hevc", hevc}, {"ll", enc->low_latency_}, {"bitrate_kbps", bitrate / 1000});
  // Preparation is an optional warm-up for H.264: the session prepares itself
  // on its first frame, so a failure here is only logged.
  if (prep != vt::kNoErr && hevc) return fail(status_error("VT HEVC PrepareToEncodeFrames failed", prep));
  return enc;
}

VtH264Encoder::~VtH264Encoder() { teardown(); }

// The order matters. Completing the frames still runs the callback, which uses state_, so the
// state may be freed only after the session has been completed, invalidated and released.
void VtH264Encoder::teardown() noexcept {
  if (session_) {
    vt::complete_frames(session_);
    vt::invalidate(session_);
    vt::release(session_);
    session_ = nullptr;
  }
  // No callback can come any more.
  state_.reset();
}

std::expected<void, Error> VtH264Encoder::set_i32(vt::Property key, std::int32_t value) {
  vt::OSStatus st = vt::set_property(session_, key, value);
  if (st != vt::kNoErr) return std::unexpected(status_error("VTSessionSetProperty(i32) failed", st));
  return {};
}

std::expected<void, Error> VtH264Encoder::set_bool(vt::Property key, bool value) {
  vt::OSStatus st = vt::set_property(session_, key, value);
  if (st != vt::kNoErr) return std::unexpected(status_error("VTSessionSetProperty(bool) failed", st));
  return {};
}

std::expected<void, Error> VtH264Encoder::set_data_rate_limits(std::uint32_t bps) {
  // Pairs of a byte count and a window in seconds. At 1,000,000 bps this is 125,000 bytes in 1.0 s
  // and 31,250 bytes in 0.25 s: the same average rate, but a burst cannot spend the whole second's
  // budget in one quarter.
  std::vector<vt::Number> limits{static_cast<std::int32_t>(bps / 8), 1.0, static_cast<std::int32_t>(bps / 32), 0.25};
  vt::OSStatus st = vt::set_property(session_, vt::Property::DataRateLimits, limits);
  if (st != vt::kNoErr) return std::unexpected(status_error("set DataRateLimits failed", st));
  return {};
}

std::expected<void, Error> VtH264Encoder::set_bitrate(std::uint32_t bps, bool) {
  // Set before the write so that a refused change on a low-latency session leaves the mark behind,
  // and a later restore_idle_average writes the committed rate instead of returning early.
  if (low_latency_) idle_average_active_.store(true);
  if (auto r = set_i32(vt::Property::AverageBitRate, static_cast<std::int32_t>(bps)); !r) return r;
  if (!low_latency_) {
    if (auto r = set_data_rate_limits(bps); !r) return r;
  }
  // Reached only when every write succeeded. If the limits are refused on the default engine, the
  // new average is already in the session and the mark keeps its earlier value.
  idle_average_active_.store(false);
  return {};
}

std::expected<void, Error> VtH264Encoder::set_idle_average(std::uint32_t bps) {
  // Marked before the write, so even a refused idle rate leads to a restoration later.
  idle_average_active_.store(true);
  return set_i32(vt::Property::AverageBitRate, static_cast<std::int32_t>(bps));
}

std::expected<void, Error> VtH264Encoder::restore_idle_average(std::uint32_t committed) {
  // Checked before the zero test: with no idle average in force, a committed rate of 0 is accepted
  // and nothing is written. With one in force, 0 is an error and the mark stays set for another
  // try.
  if (!idle_average_active_.load()) return {};
  if (committed == 0) return std::unexpected(Error{"no committed VT bitrate for idle average restoration"});
  if (auto r = set_i32(vt::Property::AverageBitRate, static_cast<std::int32_t>(committed)); !r) return r;
  idle_average_active_.store(false);
  return {};
}

// Asks the session itself instead of a cached field. A failed read, a value of another type, or a
// rate of zero or less gives none.
std::optional<std::uint32_t> VtH264Encoder::applied_average_bps() const {
  std::optional<vt::PropertyValue> value;
  vt::OSStatus st = vt::copy_property(session_, vt::Property::AverageBitRate, &value);
  if (st != vt::kNoErr || !value) return std::nullopt;
  auto* v = std::get_if<std::int32_t>(&*value);
  if (!v || *v <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// True means the ceiling was written now, false that it was held or needed no write. None asks for
// 51, the top of the scale, which lifts the ceiling. A direct write also discards a held value, so
// an older request cannot overwrite this one later.
std::expected<bool, Error> VtH264Encoder::set_max_allowed_qp(std::optional<std::uint32_t> want) {
  std::uint32_t qp = want.value_or(kHighestQp);
  if (state_->first_output_seen.load(std::memory_order_acquire)) {
    pending_max_qp_ = kNoQp;
    return write_max_allowed_qp(qp);
  }
  pending_max_qp_ = qp;
  return false;
}

std::expected<bool, Error> VtH264Encoder::write_max_allowed_qp(std::uint32_t qp) {
  // Skips two writes: a ceiling already in force, while configure_before_prepare() holds, and a
  // lift to 51 when no ceiling was ever accepted. With 40 in force, a lift to 51 is written.
  if ((configure_before_prepare() && qp == max_qp_) || (max_qp_ == kNoQp && qp == kHighestQp)) return false;
  if (auto r = set_i32(vt::Property::MaxAllowedFrameQP, static_cast<std::int32_t>(qp)); !r) {
    return std::unexpected(r.error());
  }
  max_qp_ = qp;
  return true;
}

std::optional<std::uint32_t> VtH264Encoder::apply_pending_max_qp() {
  if (pending_max_qp_ == kNoQp || !state_->first_output_seen.load(std::memory_order_acquire)) return std::nullopt;
  // The held value is cleared before the write, so a rejected ceiling is logged once and not
  // retried on later calls. The QP is returned only if it was really written.
  std::uint32_t qp = std::exchange(pending_max_qp_, kNoQp);
  auto r = write_max_allowed_qp(qp);
  if (!r) {
    TAVRIC_WARN(kTarget, "held MaxAllowedFrameQP rejected", {"error", r.error().message}, {"qp", qp});
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  return qp;
}

void VtH264Encoder::flush() {
  if (session_) vt::complete_frames(session_);
}

}  // namespace tavric_host::encode_vt_mac

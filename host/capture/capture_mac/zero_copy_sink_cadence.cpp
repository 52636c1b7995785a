// The submit cadence's interval and hint: the sink's neighbours' answers
// (allocation, rung cadence, pushback, frame-rate cap) combined by the pure
// rules of cadence.h.
#include <chrono>

#include "host/capture/capture_mac/cadence.h"
#include "host/capture/capture_mac/decim_stash.h"
#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::capture_mac::zc_sink {

std::optional<std::uint64_t> SubmitCadence::base_interval_us_core(bool request, bool encoder,
                                                                  std::optional<std::uint32_t> allocation) const {
  if (shared_.chain->hints().av1_owns_wire()) return std::nullopt;
  const std::uint32_t sid = shared_.chain->sid();
  const std::uint32_t alloc = allocation ? *allocation : shared_.hooks->effective_target_bps(sid);
  const auto [tw, th] =
      shared_.chain->h264_target_dims(shared_.cap_dims.first, shared_.cap_dims.second, shared_.built_gen);
  cadence::IntervalInputs in;
  in.game_mode = shared_.chain->game_mode();
  in.allocation_bps = alloc;
  in.coded_pixels = std::uint64_t{tw} * th;
  if (!request) {
    in.rung_interval_us = encoder ? shared_.hooks->rung_encoder_interval_us_at(sid, in.coded_pixels, alloc)
                                  : shared_.hooks->rung_frame_interval_us_since(
                                        sid, in.coded_pixels, last_scaled_submit_us.load(std::memory_order_relaxed));
  }
  return cadence::base_interval_core(request, in);
}

std::optional<std::uint64_t> SubmitCadence::base_interval_us_unpushed(bool request, bool encoder,
                                                                      std::optional<std::uint32_t> allocation) const {
  if (!encoder) base_au_diag::begin_gate(shared_.chain->sid());
  const auto interval = base_interval_us_core(request, encoder, allocation);
  if (!encoder) {
    source_recorder::event(source_recorder::ADMISSION, shared_.diag->recorder_source(), interval.value_or(0),
                           request ? 1 : 0, shared_.stream_id, shared_.built_gen);
  }
  return interval;
}

std::optional<std::uint64_t> SubmitCadence::interval_with_control(
    bool request, bool encoder, const native_source_admission::pushback::Pushback& pushback,
    std::optional<std::uint32_t> allocation) const {
  const auto unpushed = base_interval_us_unpushed(request, encoder, allocation);
  if (!pushback.drop_interval()) return unpushed;
  return cadence::interval_with_pushback(unpushed, pushback, shared_.hooks->fps_cap(shared_.chain->sid()));
}

std::optional<std::uint64_t> SubmitCadence::base_interval_us(bool request, bool encoder) const {
  // The pushback is read before the diagnostic gate opens.
  const auto pushback = shared_.hooks->primary_pushback(shared_.chain->sid());
  return interval_with_control(request, encoder, pushback, std::nullopt);
}

std::uint64_t SubmitCadence::intended_cadence_interval_us() const {
  return cadence::intended_cadence_interval(base_interval_us_core(false, false, std::nullopt),
                                            shared_.hooks->fps_cap(shared_.chain->sid()));
}

std::optional<std::uint64_t> SubmitCadence::decimation_interval_with_control(
    const native_source_admission::pushback::Pushback& pushback, std::uint32_t allocation) const {
  if (shared_.chain->hints().av1_owns_wire()) return std::nullopt;
  const bool bounded_h264 = shared_.chain->native_policy().primary_codec() == native_policy::NativeCodec::H264 &&
                            shared_.hooks->has_bounded_primary_owners(shared_.chain->sid());
  const std::uint64_t last = last_scaled_submit_us.load(std::memory_order_relaxed);
  const std::optional<std::uint64_t> since_last =
      last == 0 ? std::nullopt : std::optional(cadence::saturating_sub(shared_.hooks->now_us(), last));
  const auto allowed = interval_with_control(false, true, pushback, allocation);
  return cadence::native_hint_interval_us(allowed, since_last, allocation, intended_cadence_interval_us(),
                                          bounded_h264);
}

}  // namespace tavric_host::capture_mac::zc_sink

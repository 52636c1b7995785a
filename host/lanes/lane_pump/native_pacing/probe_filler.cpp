#include "host/lanes/lane_pump/native_pacing/probe_filler.h"

#include <utility>

namespace tavric_host::lane_pump::native_pacing {

std::optional<ClosedWindow> ProbeFiller::sync(const ProbeSyncInputs& in, rt::Instant now, RtpPacer& pacer) {
  if (in.release_mode) {
    std::optional<ClosedWindow> cleared;
    if (window_ || in.record)
      cleared = ClosedWindow{.window = window_.value_or(in.record.value_or(ProbeWindow{})),
                             .clear_record = in.record.has_value()};
    window_.reset();
    return cleared;
  }
  const bool exhausted = window_ && in.capped && in.filler_bytes >= kProbeFillerCapBytes;
  std::optional<ClosedWindow> closed;
  std::optional<std::uint32_t> closed_id;
  if (window_) {
    const bool keep = now < window_->end && in.record && in.record->id == window_->id && !exhausted;
    if (!keep) {
      closed = ClosedWindow{.window = *window_,
                            .departures = std::exchange(departures_, {}),
                            .filler_bytes = std::exchange(filler_bytes_, 0),
                            .filler_packets = std::exchange(filler_packets_, 0),
                            .padding_packets = std::exchange(padding_packets_, 0),
                            .exhausted = exhausted,
                            .clear_record = exhausted && in.record && in.record->id == window_->id};
      closed_id = window_->id;
      window_.reset();
    }
  }
  if (!window_ && in.record && closed_id != in.record->id && now < in.record->end) {
    window_ = *in.record;
    departures_ = {};
    filler_bytes_ = filler_packets_ = padding_packets_ = 0;
    pacer.reset_empty(now);
  }
  return closed;
}

void ProbeFiller::depart(rt::Instant now, std::uint64_t bytes, std::string_view kind) {
  if (!window_ || now >= window_->end) return;
  departures_.depart(now, bytes, kind);
}

std::optional<rt::Instant> ProbeFiller::due(std::uint64_t sent, std::uint64_t next, bool capped) const {
  if (!window_) return std::nullopt;
  return probe_filler_due(*window_, sent, next, capped);
}

bool ProbeFiller::admitted(const FillerCheck& check, rt::Instant now) const {
  if (!window_ || now >= window_->end || !check.filler_wanted || check.repair_pending) return false;
  if (!check.record || *check.record != *window_ || !check.rtx_matches) return false;
  return now >= probe_filler_due(*window_, check.filler_bytes, check.packet_bytes, check.capped);
}

void ProbeFiller::filler_written(std::uint64_t bytes, bool padding) {
  filler_bytes_ += bytes;
  ++filler_packets_;
  if (padding) ++padding_packets_;
}

std::optional<std::uint32_t> ProbeFiller::pacing_rate(rt::Instant now) const {
  if (!window_ || now >= window_->end) return std::nullopt;
  return window_->rate_bps;
}

}  // namespace tavric_host::lane_pump::native_pacing

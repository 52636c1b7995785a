/*
 * Turns cumulative path counters into differences over a recent window. `record` keeps a run of
 * samples in time order whose counters never go backwards, so the unsigned subtractions in
 * `reading` cannot wrap.
 */
#include "host/media/quic_path/path_window.h"

#include <algorithm>

namespace tavric_host::quic_path {

void PathWindow::record(const QuicPathSample& sample) {
  if (!samples_.empty()) {
    const QuicPathSample& newest = samples_.back();
    if (sample.at_us < newest.at_us) return;
    if (sample.remote != newest.remote || sample.lost_packets < newest.lost_packets ||
        sample.congestion_events < newest.congestion_events) {
      samples_.clear();
    } else if (samples_.size() >= kCap) {
      samples_.pop_front();
    }
  }
  samples_.push_back(sample);
}

std::optional<PathReading> PathWindow::reading(std::uint64_t window_us) const {
  // Tested first so that `newest.at_us - window_us` cannot wrap below zero.
  if (samples_.empty() || samples_.back().at_us < window_us) return std::nullopt;
  const QuicPathSample& newest = samples_.back();
  const std::uint64_t cut = newest.at_us - window_us;
  auto base = samples_.end();
  for (auto it = samples_.end(); it != samples_.begin();) {
    --it;
    // Stops at the latest sample at or before the cut: with samples at 1, 2 and 4 s and a 2.5 s
    // window, the cut is 1.5 s and `span_us` becomes 3 s.
    if (it->at_us <= cut) {
      base = it;
      break;
    }
  }
  if (base == samples_.end() || std::next(base) == samples_.end()) return std::nullopt;
  PathReading r;
  r.lost_packets = newest.lost_packets - base->lost_packets;
  r.congestion_events = newest.congestion_events - base->congestion_events;
  for (auto it = std::next(base); it != samples_.end(); ++it) r.max_rtt_us = std::max(r.max_rtt_us, it->rtt_us);
  r.min_rtt_us = newest.min_rtt_us;
  r.span_us = newest.at_us - base->at_us;
  return r;
}

}  // namespace tavric_host::quic_path

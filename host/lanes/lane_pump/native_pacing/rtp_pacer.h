// The native pump's own pacing, for a locally paced session (one whose
// congestion controller does not release its packets):
//
// - `RtpPacer` is a token bucket of 7,272 bytes (six full packets) whose
//   capacity grows to 25 ms of the rate; a packet larger than the capacity
//   still passes once the bucket has filled to its size;
// - `paced_rate_bytes_per_s` is what it refills at: an open probe window's
//   rate, else 1.25 × the target; at least 400 kbit/s before either, and
//   800 kbit/s after unless the desktop pace floor is off outside game mode.
//
//   RtpPacer pacer(rt::now());
//   co_await ingress.during(pacer.pace(packet_bytes, paced_rate_bytes_per_s(inputs)));
//
// `ProbeDepartures` keeps the departure statistics of one probe window and
// `probe_filler_due` the instant a filler packet of the window is due.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::native_pacing {

namespace rt = platform::runtime;

inline constexpr double kPacerBurstBytes = 7272.0;
inline constexpr std::uint64_t kProbeFillerCapBytes = 81920;

class RtpPacer {
 public:
  explicit RtpPacer(rt::Instant start) : last_(start) {}
  // Completes once `bytes` may go at `bytes_per_s` (which must be positive).
  rt::Task<void> pace(std::uint64_t bytes, double bytes_per_s);
  // A probe window opened: the bucket starts empty from now.
  void reset_empty(rt::Instant now) {
    tokens_ = 0;
    last_ = now;
  }
  double tokens() const { return tokens_; }
  std::uint64_t waited_us() const { return waited_us_; }
  // The pump's periodic summary reports the wait since the last one.
  void reset_waited() { waited_us_ = 0; }

 private:
  double tokens_ = kPacerBurstBytes;
  double burst_ = kPacerBurstBytes;
  std::uint64_t waited_us_ = 0;
  rt::Instant last_;
};

struct PacedRateInputs {
  std::uint32_t target_bps = 0;
  // The open probe window's rate, when one is open and not yet ended.
  std::optional<std::uint32_t> probe_window_bps{};
  bool pace_floor_off = false;
  bool game_mode = false;
};
// Never below 50,000 bytes per second, so every wait is finite.
double paced_rate_bytes_per_s(const PacedRateInputs& in);

// Departures counted while a probe window is open.
class ProbeDepartures {
 public:
  // `kind` is "video", "repair", "fec" or "filler"; filler moves the gap
  // statistics only (the filler turn counts its own bytes).
  void depart(rt::Instant now, std::uint64_t bytes, std::string_view kind);

  std::optional<rt::Instant> first_departure, last_departure;
  std::string last_kind, max_gap_before, max_gap_after;
  std::uint64_t max_gap_us = 0;
  std::uint32_t gaps_over_20ms = 0;
  std::uint64_t video_bytes = 0, repair_bytes = 0, fec_bytes = 0;
};

struct ProbeWindow {
  rt::Instant start, end;
  std::uint32_t id = 0;
  std::uint32_t rate_bps = 0;
  friend bool operator==(const ProbeWindow&, const ProbeWindow&) = default;
};
// When the next filler packet of `next` bytes is due after `sent` filler
// bytes: at the probe rate from the window start, or the window's end once
// the capped filler (probe safety on outside game mode) would pass 80 KiB.
rt::Instant probe_filler_due(const ProbeWindow& w, std::uint64_t sent, std::uint64_t next, bool capped);

// `TAVRIC_NATIVE_RTP_TRACE_MS` as its parser reads it: trimmed unsigned
// decimal milliseconds with an optional leading plus; anything else is off.
std::optional<std::uint64_t> parse_rtp_trace_ms(std::string_view text);

}  // namespace tavric_host::lane_pump::native_pacing

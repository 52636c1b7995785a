#include "host/lanes/lane_pump/native_pacing/rtp_pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pacing {

rt::Task<void> RtpPacer::pace(std::uint64_t bytes, double bytes_per_s) {
  const double b = static_cast<double>(bytes);
  const double capacity = std::max(burst_, bytes_per_s * 0.025);
  for (;;) {
    const rt::Instant now = rt::now();
    const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    tokens_ = std::min(tokens_ + elapsed * bytes_per_s, std::max(capacity, b));
    last_ = now;
    if (tokens_ >= b) {
      tokens_ -= b;
      co_return;
    }
    const double wait_s = (b - tokens_) / bytes_per_s;
    const double wait_us = wait_s * 1e6;
    waited_us_ += static_cast<std::uint64_t>(wait_us);
    // Round the sleep up to whole nanoseconds so the refill after it covers b.
    co_await rt::sleep(rt::Duration(static_cast<rt::Duration::rep>(std::ceil(wait_s * 1e9))));
  }
}

double paced_rate_bytes_per_s(const PacedRateInputs& in) {
  double bps = 0;
  if (in.probe_window_bps) {
    bps = std::max<double>(*in.probe_window_bps, 400'000.0);
  } else {
    bps = std::max<double>(in.target_bps, 400'000.0) * 1.25;
    if (!in.pace_floor_off || in.game_mode) bps = std::max(bps, 800'000.0);
  }
  return bps / 8.0;
}

void ProbeDepartures::depart(rt::Instant now, std::uint64_t bytes, std::string_view kind) {
  if (last_departure) {
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_departure).count();
    const auto gap_us = static_cast<std::uint64_t>(std::max<std::int64_t>(gap, 0));
    if (gap_us > max_gap_us) {
      max_gap_us = gap_us;
      max_gap_before = last_kind;
      max_gap_after = std::string(kind);
    }
    if (gap_us >= 20'001) ++gaps_over_20ms;
  }
  last_kind = std::string(kind);
  if (!first_departure) first_departure = now;
  last_departure = now;
  if (kind == "fec") {
    fec_bytes += bytes;
  } else if (kind == "repair") {
    repair_bytes += bytes;
  } else if (kind != "filler") {
    video_bytes += bytes;
  }
}

rt::Instant probe_filler_due(const ProbeWindow& w, std::uint64_t sent, std::uint64_t next, bool capped) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(sent, next, &total)) total = std::numeric_limits<std::uint64_t>::max();
  if (capped && total > kProbeFillerCapBytes) return w.end;
  const double seconds = static_cast<double>(total) * 8.0 / std::max<double>(w.rate_bps, 1.0);
  const double ns = seconds * 1e9;
  if (ns >= static_cast<double>(std::numeric_limits<rt::Duration::rep>::max())) return w.end;
  return rt::checked_add(w.start, rt::Duration(static_cast<rt::Duration::rep>(ns))).value_or(w.end);
}

std::optional<std::uint64_t> parse_rtp_trace_ms(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past 64 bits the threshold is never reached: saturate.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      v = std::numeric_limits<std::uint64_t>::max();
    }
  }
  return v;
}

}  // namespace tavric_host::lane_pump::native_pacing

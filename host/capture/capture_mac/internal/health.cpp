/*
 * Turns a stream's running counters into one log line. Latency windows are drained as they are
 * read, while the damage counts are cumulative and reported as the difference from the previous
 * line.
 */
#include "host/capture/capture_mac/internal/health.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "host/capture/capture_mac/internal/run_parts.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::zc_base_run::internal {
namespace {

// One latency window, taken and zeroed: the count (at least 1), sum and maximum.
struct LatencyWindow {
  std::uint64_t count = 1, sum = 0, max = 0;
};
LatencyWindow take_window(const zc_sink::LatencyTriple& t) {
  // Slot 0 holds the sum, slot 1 the count and slot 2 the maximum. An empty window gets a count of
  // 1, so the average comes out as 0.0 instead of dividing by zero.
  LatencyWindow w;
  w.sum = (*t)[0].exchange(0, std::memory_order_relaxed);
  w.count = std::max<std::uint64_t>((*t)[1].exchange(0, std::memory_order_relaxed), 1);
  w.max = (*t)[2].exchange(0, std::memory_order_relaxed);
  return w;
}
// "avg/max" in milliseconds, one decimal each.
std::string avg_max_ms(const LatencyWindow& w) {
  // Dividing by 1e3 turns microseconds into milliseconds: sum 9000, count 3 and max 5000 print as
  // "3.0/5.0".
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.1f/%.1f", static_cast<double>(w.sum) / static_cast<double>(w.count) / 1e3,
                static_cast<double>(w.max) / 1e3);
  return text.data();
}

}  // namespace

void Health::log(const zc_sink::Producer& producer, std::size_t subs, std::uint64_t stream) {
  const auto sck = take_window(producer.sck_lat);
  const auto enc = take_window(producer.base_enc_lat);
  const auto submit = take_window(producer.base_submit_lat);
  const std::uint64_t checked_now = producer.verify_checked->load(std::memory_order_relaxed);
  const std::uint64_t spurious_now = producer.verify_spurious->load(std::memory_order_relaxed);
  // Spurious over checked since the last line: spurious going from 7 to 10 while checked goes from
  // 100 to 140 gives "3/40".
  const std::string damage = std::to_string(spurious_now - spurious) + "/" + std::to_string(checked_now - checked);
  checked = checked_now;
  spurious = spurious_now;
  const auto snap = producer.diag->snapshot();
  TAVRIC_INFO(kRunTarget, "SCK zero-copy health", {"callbacks_2s", callbacks}, {"encoded_2s", produced},
              {"subscribers", static_cast<std::uint64_t>(subs)}, {"stream", stream}, {"cb_in", snap.entered},
              {"cb_out", snap.exited}, {"op", snap.step}, {"op_age_ms", snap.step_age_ms},
              {"hb_age_ms", snap.heartbeat_age_ms}, {"submits", snap.submits}, {"sck_lat_ms", avg_max_ms(sck)},
              {"enc_lat_ms", avg_max_ms(enc)}, {"submit_lat_ms", avg_max_ms(submit)}, {"damage_skip", damage});
  callbacks = produced = 0;
  ticks = 0;
}

}  // namespace tavric_host::capture_mac::zc_base_run::internal

// Windowed readings of the QUIC path that carries a WebTransport session:
// packets lost and congestion events over a window, the largest round-trip
// time in it and the current minimum. Samples are cumulative counters; a new
// path (other remote address) or a reset connection (a counter going
// backwards) starts the window afresh.
//
//   window.record(sample);                 // periodically, from the carrier
//   auto r = window.reading(3'000'000);    // the link tick's 3 s window
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

namespace tavric_host::quic_path {

struct RemoteAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only
  std::uint32_t scope_id = 0;   // IPv6 only
  bool operator==(const RemoteAddress&) const = default;
};

struct QuicPathSample {
  RemoteAddress remote;
  std::uint64_t at_us = 0;  // wall clock
  std::uint64_t lost_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t rtt_us = 0;
  std::uint64_t min_rtt_us = 0;
};

struct PathReading {
  std::uint64_t lost_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t max_rtt_us = 0;
  std::uint64_t min_rtt_us = 0;
  std::uint64_t span_us = 0;
  bool operator==(const PathReading&) const = default;
};

class PathWindow {
 public:
  static constexpr std::size_t kCap = 16;

  void record(const QuicPathSample& sample);
  // None while the samples do not yet cover `window_us`.
  std::optional<PathReading> reading(std::uint64_t window_us) const;
  std::size_t size() const noexcept { return samples_.size(); }

 private:
  std::deque<QuicPathSample> samples_;
};

}  // namespace tavric_host::quic_path

// One open capacity train: a 300 ms window in which a lane interleaves framed
// probe markers with its media at the plan's target rate. Markers leave in
// bursts of at most two, each burst within 10 ms worth of the target rate,
// bursts 5 ms apart, and never ahead of the target rate plus 5 ms.
//
//   WtCapacityTrain t(probe, trial_id, 8'000'000, now);
//   if (auto len = t.marker_len_with_cap(now, 16 * 1024, 0)) {
//     write_marker(*len);
//     t.note_marker(*len, began, now);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host/lanes/capacity_lane/capacity_feedback.h"
#include "platform/runtime/clock.h"

namespace tavric_host::capacity_lane {

using platform::runtime::Duration;
using platform::runtime::Instant;

inline constexpr Duration kTrainWindow = std::chrono::milliseconds(300);
inline constexpr std::size_t kMaxMarkers = 128;

struct MarkerTiming {
  std::uint64_t due_us = 0;
  std::uint64_t begun_us = 0;
  std::uint64_t ended_us = 0;
};

struct WtCapacityTrain {
  WtCapacityTrain(ProbeIdentity probe, std::uint64_t trial_id, std::uint32_t rate_bps, Instant start);

  // Bytes the target rate allows from the start to 5 ms past `t`, never more
  // than the whole window.
  std::uint64_t allowed_at(Instant t) const noexcept;
  std::uint64_t used() const noexcept;
  std::uint64_t headroom_at(Instant t) const noexcept;
  std::uint64_t burst_room() const noexcept;

  // The framed length of the next marker, or none when no marker may go now.
  std::optional<std::uint64_t> marker_len_with_cap(Instant now, std::uint64_t cap, std::uint64_t overhead) const;
  void note_marker(std::uint64_t bytes, Instant write_began, Instant now);
  // Ends the train at `now` with `reason` (the first reason wins).
  void interrupt(std::string_view reason, Instant now);
  // Media handed during the window counts against its budget and the
  // current burst, and is covered by the next marker. Media that fills the
  // burst ends it as a marker would: the next burst follows a pacing gap.
  void add_media(std::uint64_t bytes, Instant now) noexcept;

  std::vector<MarkerTiming> markers;
  Instant started_at;
  Instant deadline;
  Instant next_marker_at;
  std::uint64_t trial_id = 0;
  std::uint32_t rate_bps = 0;
  std::uint64_t probe_framed_bytes = 0;
  std::uint64_t media_framed_bytes = 0;
  // Media handed since the last marker: the next marker stands for it, so
  // the window's sent and received bytes count each medium byte once.
  std::uint64_t uncovered_media_bytes = 0;
  std::uint64_t burst_bytes = 0;
  std::uint8_t burst_markers = 0;
  std::optional<std::string_view> stop_reason;
  ProbeIdentity probe;
  std::uint16_t marker_count = 0;
  bool stopped = false;
  bool explicit_probe = false;
};

}  // namespace tavric_host::capacity_lane

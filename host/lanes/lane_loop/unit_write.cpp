// The non-generic parts of a unit write.
#include "host/lanes/lane_loop/unit_write.h"

#include <limits>

#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

// Supplies the parts of a unit write that do not depend on the writer's type. write_unit asks for
// the header before it reserves capacity, so a payload too large to frame ends the lane with
// nothing booked. While the write runs, it calls earliest_owed again before each wait and passes
// what its source delivers through received_of. None of these functions keeps state between calls.
std::optional<std::array<std::uint8_t, kUnitHeader>> unit_header(std::uint8_t kind, std::uint32_t fid,
                                                                 std::uint64_t ts_us, std::size_t payload_len) {
  constexpr std::size_t kBody = kUnitHeader - 5;
  // Subtracting on the limit side keeps the check itself from overflowing; the largest payload
  // accepted is 4294967283 bytes, whose body length is exactly 4294967295.
  if (payload_len > std::numeric_limits<std::uint32_t>::max() - kBody) return std::nullopt;
  const auto body = static_cast<std::uint32_t>(payload_len + kBody);
  std::array<std::uint8_t, kUnitHeader> h{};
  h[0] = kind;
  // Most significant byte first: a 50000-byte payload gives body 50012, written as 0, 0, 0xC3,
  // 0x5C.
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<std::uint8_t>(fid >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) h[9 + i] = static_cast<std::uint8_t>(ts_us >> (56 - 8 * i));
  return h;
}

namespace internal {

// write_unit then returns a pending outcome rather than an error, so the writer's text is kept
// only in this line.
void log_retired(std::uint32_t sid, std::uint32_t fid, const std::string& retired) {
  TAVRIC_INFO("tavric_host::stream_supervisor", "DC media admission retired before complete handoff", {"sid", sid},
              {"fid", fid}, {"retired", retired});
}

// Reached only after the flush succeeded, and only if tracing was on when the write began.
void trace_written(std::uint32_t sid, const video_au::BaseAu& au, std::chrono::steady_clock::time_point write_began) {
  // One reading of both clocks puts every stamp on the wall clock, which the
  // unit's own ts_us and the viewer's page share on this machine.
  const auto steady_now = std::chrono::steady_clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  const auto at = [&](std::chrono::steady_clock::time_point t) {
    return frame_trace::wall_us(t, steady_now, wall_now);
  };
  // A stamp the unit does not carry is logged as 0.
  const long long capture_us = au.sample_time ? at(*au.sample_time) : 0;
  const long long submit_us = au.encode_times ? at(au.encode_times->submitted) : 0;
  const long long output_us = au.encode_times ? at(au.encode_times->output) : 0;
  TAVRIC_INFO("tavric_host::frame_trace", "frame written", {"sid", sid}, {"fid", au.fid}, {"kind", au.kind},
              {"bytes", au.data.size()}, {"ts_us", au.ts_us}, {"capture_us", capture_us}, {"submit_us", submit_us},
              {"output_us", output_us}, {"write_us", at(write_began)}, {"written_us", at(steady_now)});
}

std::uint64_t wall_us() { return media_core::frame::wallclock_us(); }

std::optional<platform::runtime::Instant> earliest_owed(const lane_state::LaneState& state) {
  const lane_state::OwedKey* best = nullptr;
  for (const auto& k : state.owed) {
    if (!best || k.track.deadline < best->track.deadline ||
        (k.track.deadline == best->track.deadline && k.track.fid < best->track.fid)) {
      best = &k;
    }
  }
  // With nothing owed, write_unit switches its owed-key wait off.
  if (!best) return std::nullopt;
  return best->track.deadline;
}

lane_state::Received received_of(capacity_lane::SourceResult&& r) {
  if (r) return lane_state::Received(std::move(*r));
  if (r.error().kind == platform::runtime::broadcast::RecvError::Kind::lagged) {
    return lane_state::Received(lane_state::Lagged{r.error().skipped});
  }
  // Every error kind other than lagged counts as the end of the source.
  return lane_state::Received(lane_state::Closed{});
}

}  // namespace internal
}  // namespace tavric_host::lane_loop

// Whether the carrier under a lane keeps up: the bytes the lane handed that
// the viewer has not confirmed, how overdue the oldest of them is, and
// whether the lane must hold its media, let a repair drain, or give up on
// the backlog and start again from a key ("carrier-drain"). Once per pass of
// the lane loop, after the outage sensing.
//
// The backlog leaves out a key still in delivery: a large key must not stop
// the media that follows it. Without feedback the lane is over only when its
// backlog exceeds the byte limit (at least 256 KiB); with feedback, also when
// the oldest unconfirmed unit is more than a second overdue. A backlog that
// stays over for longer than it should take to drain (twice backlog ÷ rate,
// at least 2 s) is cut once per episode: the lane loses sync and the next
// key it hands writes the backlog off.
//
//   BacklogJudgement j = judge_backlog(backlog_input(state, obs));
//   j.add_repair(repair.sync(j.backlog_bytes, j.byte_limit), now);
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "host/lanes/lane_loop/repair_work.h"
#include "host/lanes/lane_queue/key_custody.h"
#include "host/lanes/lane_queue/lane_cx.h"
#include "host/lanes/lane_queue/lane_queue.h"
#include "host/lanes/lane_state/lane_state.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

using platform::runtime::Duration;
using platform::runtime::Instant;

inline constexpr std::uint64_t kMinByteLimit = 262'144;
inline constexpr Duration kBaseGrace = std::chrono::milliseconds(250);
inline constexpr Duration kStaleFeedback = std::chrono::seconds(1);
inline constexpr Duration kOverdueLimit = std::chrono::seconds(1);
inline constexpr Duration kMinDrain = std::chrono::seconds(2);
inline constexpr Duration kStatsEvery = std::chrono::seconds(2);

struct BacklogInput {
  const std::deque<lane_state::HandedUnit>* handed = nullptr;
  std::optional<Instant> last_feedback;
  std::optional<lane_queue::KeyTrack> key;
  double delivery_rate = 0.0;       // bytes per second
  std::uint64_t second_budget = 0;  // bytes; 0 when the lane has none
  Instant now{};
};

struct BacklogJudgement {
  Duration grace{};
  std::optional<Duration> fb_age;
  bool fb_stale = false;
  std::optional<std::uint32_t> key_filter;
  Duration overdue{};
  Duration oldest_age{};
  std::uint64_t unacked_bytes = 0;
  std::uint64_t backlog_bytes = 0;
  std::uint64_t key_bytes = 0;
  std::uint64_t byte_limit = kMinByteLimit;
  double rate = 0.0;
  bool carrier_over = false;

  // Folds the repair path's backlog in and judges carrier-over again.
  void add_repair(const RepairSync& sync, Instant now);
  void decide();
};

BacklogInput backlog_input(const lane_state::LaneState& state, const lane_state::LaneObservation& obs);
BacklogJudgement judge_backlog(const BacklogInput& in);

// How long a backlog may take to drain before it is cut.
Duration drain_deadline(std::uint64_t backlog_bytes, double delivery_rate);

// The carrier-over bookkeeping of the lane state after a judgement: the
// backlog episode's start, and the cut when it outlasts its deadline.
// True when the backlog was cut this pass.
bool settle_backlog(lane_state::LaneState& state, const lane_queue::LaneCx& cx, const BacklogJudgement& j, Instant now,
                    bool allow_cut);

// What the lane stats line needs beyond the judgement.
struct StatsFacts {
  const lane_queue::LaneQueue* queue = nullptr;
  std::uint64_t abandoned_chunks = 0;
  bool hold = false;
};

// Logs "lane stats" at most every 2 s while the lane holds data.
void maybe_log_stats(lane_state::LaneState& state, const lane_queue::LaneCx& cx, const BacklogJudgement& j,
                     const StatsFacts& facts, Instant now);

// Writes the judgement into the pass's observation.
void publish(const BacklogJudgement& j, lane_state::LaneObservation& obs);

}  // namespace tavric_host::lane_loop

// The custody state machine of one forwarder lane. The lane loop calls its
// operations once per pass, in order: drain_carrier_resets, observe_view,
// judge_key (which ends with poll_owed), the outage sensing and carrier
// judgement, trim_queue, request_key, then, when the queue front may be sent,
// begin_unit, the write, and the hand-off bookkeeping.
//
// Three rules hold it together. Nothing the viewer cannot decode is
// forwarded: after any loss the lane drops units until a key can start.
// Every key started is tracked with a decode deadline (15 s, tightened once it
// is handed) until the viewer reports it decoded; a key that misses it, is
// refused by the repair path, or lands in a decoder the viewer then replaced
// fails and the lane loses sync. Key requests go through the lane's `Resync`
// pacing, and a key the viewer can no longer receive is reported as
// undeliverable, never twice in a row for one frame id.
//
//   LaneState st(cx, created_at);
//   LaneObservation obs{.view = ledger->lane_view(now_us), .now = now};
//   st.observe_view(obs);
//   st.judge_key(cx, q, obs);
//   st.trim_queue(cx, q, closed, obs);
//   st.request_key(cx, q, obs);
//   if (obs.front_sendable && !q.empty())
//     if (auto started = st.begin_unit(cx, q, *q.pop_front(), now)) write(*started);
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/capacity_lane/capacity_lane.h"
#include "host/lanes/lane_queue/key_custody.h"
#include "host/lanes/lane_queue/lane_cx.h"
#include "host/lanes/lane_queue/lane_ports.h"
#include "host/lanes/lane_queue/lane_queue.h"
#include "host/lanes/lane_queue/resync.h"
#include "host/lanes/lane_state/ack_window.h"
#include "host/lanes/lane_state/handoff.h"
#include "host/lanes/lane_state/wall_clock.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_state {

using lane_queue::DiscardRange;
using lane_queue::KeyState;
using lane_queue::KeyTrack;
using lane_queue::LaneCx;
using lane_queue::LaneQueue;
using lane_queue::LaneView;
using platform::runtime::Duration;
using platform::runtime::Instant;

inline constexpr Duration kKeyDeadline = std::chrono::seconds(15);
inline constexpr std::size_t kHandedCap = 2048;

// One pass's view of the lane, built by the lane loop.
struct LaneObservation {
  LaneView view;
  Instant now{};
  // Written by the carrier judgement.
  bool fb_stale = false;
  bool carrier_over = false;
  // Written by this state.
  std::uint64_t feedback_mark = 0;
  std::optional<Instant> feedback_mark_at;
  double rate = 0.0;
  bool key_refused = false;
  bool key_outstanding = false;
  bool front_sendable = false;
  bool resync_wait = false;
  bool outage_sensed = false;
};

// A unit begin_unit let through, with what its write needs.
struct StartedUnit {
  video_au::BaseAu au;
  std::uint64_t bytes = 0;
  Duration queue_age{};
  // The framed INIT message to write first, when the decoder configuration
  // changed.
  std::optional<std::vector<std::uint8_t>> init;
  bool began_key = false;
  bool counted_at_ingest = false;
  bool handed = false;
};

struct HandedUnit {
  std::uint32_t fid = 0;
  Instant at{};
  std::uint64_t bytes = 0;
};

struct OwedKey {
  KeyTrack track;
  video_au::BaseAu unit;
};

// The startup key's route watch: off, waiting for a migration, or a
// migration first seen at an instant.
struct RouteSentinel {
  enum class Kind : std::uint8_t { disabled, armed, seen };
  Kind kind = Kind::disabled;
  Instant seen_at{};
};

// The last "lane key custody gate" line, so the same outcome is not repeated.
struct GateLog {
  std::uint64_t src_gen = 0;
  std::uint32_t fid = 0;
  std::uint8_t supersede = 2;  // 2: never logged
  bool carrier_over = false;
  bool fb_stale = false;
  bool key_waits_for_receipt = false;
  bool operator==(const GateLog&) const = default;
};

class LaneState {
 public:
  LaneState(const LaneCx& cx, Instant created_at);

  void drain_carrier_resets(const LaneCx& cx);
  void observe_view(LaneObservation& obs);
  void judge_key(const LaneCx& cx, const LaneQueue& q, LaneObservation& obs);
  void poll_owed(const LaneCx& cx, std::optional<std::uint32_t> dfid, Instant now, std::optional<OwedKey> failed);
  void trim_queue(const LaneCx& cx, LaneQueue& q, bool closed, LaneObservation& obs);
  void request_key(const LaneCx& cx, const LaneQueue& q, LaneObservation& obs);
  std::optional<StartedUnit> begin_unit(const LaneCx& cx, LaneQueue& q, lane_queue::QueueEntry entry, Instant now);
  // Once per pass before the carrier judgement: a carrier outage asks for a
  // recovery key; SCTP holes go to the repair path and the recovery owner.
  void sense_outage(const LaneCx& cx, LaneCarrier& carrier, const LaneQueue& q, LaneObservation& obs);
  // The write's outcome to hand on, nothing when the unit was abandoned
  // cleanly, or the error that ends the lane.
  std::expected<std::optional<WriteOutcome>, std::string> settle_abandoned(const LaneCx& cx,
                                                                           capacity_lane::CapacityLane& cap,
                                                                           LaneCarrier& carrier, const LaneQueue& q,
                                                                           const StartedUnit& unit,
                                                                           WriteOutcome outcome);
  // The bookkeeping of a handed unit.
  void finish_handed(const LaneCx& cx, capacity_lane::CapacityLane& cap, LaneCarrier& carrier, LaneQueue& q,
                     StartedUnit& unit, WriteOutcome outcome, Instant handoff_start, Instant now,
                     RateCeiling ceiling = nullptr);

  // A key finished its hand-off: its deadline tightens to what the
  // delivery rate allows.
  void key_handed_off(std::uint32_t fid, std::uint64_t bytes, Instant now, double rate);

  // The decode allowance of a handed key of `bytes` at `rate` bytes/s.
  static Duration handoff_allowance(std::uint64_t bytes, double rate);

  void lose_sync(const LaneCx& cx, std::string_view path, const DiscardRange& range) {
    resync.lose_sync(synced, init_sent, cx.id, key, path, range);
  }

  std::optional<std::uint64_t> last_cut;
  std::vector<OwedKey> owed;
  std::optional<std::uint32_t> reported;
  std::deque<HandedUnit> handed;
  AckWindow acks;
  // The lane's stamps of wall-clock time (a real read at most once a
  // millisecond).
  WallClock wall_clock;
  std::optional<std::string> init_codec;
  std::uint32_t init_width = 0;
  std::uint32_t init_height = 0;
  std::optional<video_au::BaseAu> key_unit;
  lane_queue::Resync resync;
  Instant stats_at;
  std::optional<KeyTrack> key;
  std::optional<Instant> key_handed_at;
  std::optional<Instant> carrier_over_mark;
  std::optional<Instant> judged_at;
  std::optional<Instant> handoff_log_at;
  std::uint64_t feedback_mark = 0;
  std::optional<Instant> feedback_mark_at;
  lane_queue::RouteIdentity route_start{};
  lane_queue::RouteIdentity route_seen{};
  RouteSentinel route;
  GateLog gate_log;
  std::uint32_t gate_log_budget = 0;
  std::uint32_t handoff_log_left = 0;
  bool synced = false;
  bool init_sent = false;
  bool admission_refused = false;
  bool superseding = false;

 private:
  // The startup route watch; true when the migration was seen for 1 s
  // without any feedback.
  bool route_failed(const LaneCx& cx, const LaneObservation& obs);
  void log_gate(const LaneCx& cx, const LaneQueue& q, const LaneObservation& obs, bool closed, bool supersede,
                bool key_waits);
};

}  // namespace tavric_host::lane_state

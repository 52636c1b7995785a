// What the session's link-signal tick reads of its lanes each tick: offered
// and delivered bytes per second over the visible lanes, received and
// decoded frames of the primary stream, one link signal for the whole
// session, and a snapshot of every lane's accounting with a ledger
// incarnation that tells the tick whether the lanes it measured changed.
// A lane is visible unless the actor's video-permission hook refuses it.
// The module keeps no state; the tick keeps a FrameCarry and an
// AccountingObserver between ticks.
//
//   link_estimate::FrameCarry carry;
//   link_estimate::AccountingObserver observer;
//   auto [signal, freshest] = link_estimate::assemble_session(*hub, carry, {}, now_us, true);
//   auto seen = observer.observe(*hub, now_sec - 3, now_sec);
//
// Each operation takes the live lanes from the hub, then locks one ledger at
// a time; no ledger lock is held while the permission hook runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/viewer_feedback/feedback/byte_ledger.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/link_feedback.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"
#include "media-core/ladder/link_signal.h"

namespace tavric_host::link_estimate {

struct LaneKey {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  auto operator<=>(const LaneKey&) const = default;
  // "LaneKey { sid: 0, epoch: 2 }"
  std::string diagnostic() const;
};

// Handed units carried across lanes and ticks.
struct FrameCarry {
  std::map<LaneKey, std::uint64_t> seen;  // each lane's handed count last tick
  std::uint64_t total = 0;                // saturating
};

// The caller's values every lane's signal and the session's carry unchanged.
struct SessionInput {
  std::uint64_t value = 0;
  std::uint64_t value2 = 0;
  bool flags[3] = {false, false, false};
};

struct LaneAccounting {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint64_t ledger_incarnation = 0;
  std::uint64_t ledger_read_at_us = 0;
  bool visible = false;
  std::optional<feedback::PendingHandoff> pending;
  std::optional<std::uint64_t> accounting_start_sec;
  std::optional<std::uint64_t> first_event_us;
  std::vector<feedback::LedgerAccountingSecond> seconds;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t missing_attribution_events = 0;
  std::uint64_t rate_unit_evictions = 0;
  std::uint64_t uncredited_rate_unit_evictions = 0;
  // The table covers [from, to) entirely and nothing was misattributed.
  bool complete = false;
};

struct MemberTriple {
  LaneKey key;
  std::uint64_t incarnation = 0;
  bool visible = false;
  auto operator<=>(const MemberTriple&) const = default;
};

struct AccountingObservation {
  std::vector<LaneAccounting> lanes;
  std::vector<MemberTriple> previous_members;
  std::string_view membership_continuity;  // "discontinuous" | "unknown_between_observations"
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool endpoint_members_changed = false;
};

// Remembers which ledger objects it saw, so a lane keeps its incarnation
// while the same ledger stays under the same (sid, epoch).
class AccountingObserver {
 public:
  AccountingObservation observe(feedback::SessionFeedback& hub, std::uint64_t from, std::uint64_t to);

 private:
  struct Member {
    MemberTriple triple;
    feedback::SharedLedger ledger;
  };
  std::vector<Member> members_;
  std::uint64_t last_incarnation_ = 0;
  bool observed_ = false;
};

// Per second of [from, to) (empty when to <= from).
std::vector<std::pair<std::uint64_t, std::uint64_t>> rate_seconds(feedback::SessionFeedback& hub, std::uint64_t from,
                                                                  std::uint64_t to);
std::vector<std::pair<std::uint32_t, std::uint64_t>> frame_seconds(feedback::SessionFeedback& hub, std::uint64_t from,
                                                                   std::uint64_t to);
std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>> decoded_frame_seconds(
    feedback::SessionFeedback& hub, std::uint64_t from, std::uint64_t to);

// What the tier selector reads of the viewer's per-second frame counts of a
// window: `received` (frames, the newest one's latency µs) and `decoded`
// (none: the viewer reported nothing that second), as `frame_seconds` and
// `decoded_frame_seconds` give them. The decoded frames are the sum over the
// seconds reported (none when none was); the presentation age is the larger
// of the two latency medians, in ms.
struct ViewerFrames {
  std::optional<std::uint32_t> decoded_frames;
  std::uint64_t age_ms = 0;
  bool operator==(const ViewerFrames&) const = default;
};
ViewerFrames viewer_frames(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& received,
                           const std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>>& decoded);

// The session's signal and the freshest link feedback of a visible lane. A
// hidden lane's feedback-driven ledger items are reset on every call.
std::pair<media_core::ladder::LinkSignal, feedback::LinkFeedback> assemble_session(feedback::SessionFeedback& hub,
                                                                                   FrameCarry& carry,
                                                                                   const SessionInput& input,
                                                                                   std::uint64_t now_us,
                                                                                   bool clear_counter);

}  // namespace tavric_host::link_estimate

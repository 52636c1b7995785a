// The data-channel recovery service of one physical data-channel lane: every
// key unit the lane hands over is noted as a piece of recovery work due 15 s
// after its base instant, and the lane's ledger later shows whether the
// viewer got past it. A work that passes its deadline unsettled, a unit the
// lane reports undeliverable, or a source the link tick declares exhausted
// becomes the service's terminal: the viewer is told ("dc_media_lane" for an
// exhausted source, then "dc_recovery_exhausted" on stream 0) and, 2 s after
// the terminal's cutoff, the lane is closed so that the viewer reconnects
// rather than stay frozen.
//
// Why 15 s and 2 s: a lane without versioned chunk repair (or with
// TAVRIC_RTC_PARTIAL=0) cannot ask for a lost key's chunks again, and its
// key requests name no unit, so nothing else ever ends its wait for a key
// that will not arrive. 15 s covers the slowest whole-key delivery and the
// encoder's own key retries over a congested link; the 2 s after the notice
// let the page's reconnect start before the lane drops under it.
//
// The service is a shared state; the hub keeps a weak `Handle` to the newest
// one, and creating the next service makes the older one non-current (its
// next poll forgets everything). `poll` is the lane task's step: the task
// waits for the next wake-up, `notify()` or the lane's end, and turns the
// lane's success into an error once a poll asked for the stop.
//
//   auto service = Service::create(std::move(setup), next_physical);
//   service->note(fid, source_gen, owner, handed_at, still_wanted);
//   const Service::Poll p = service->poll(now);   // p.stop: the lane is closed
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/byte_ledger.h"
#include "host/viewer_feedback/feedback/dc_recovery_service.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"

namespace tavric_host::feedback::dc_recovery_service {

using Instant = platform::runtime::Instant;
using Check = std::function<bool()>;

inline constexpr platform::runtime::Duration kWorkDeadline = std::chrono::seconds(15);
inline constexpr platform::runtime::Duration kStopAfterCutoff = std::chrono::seconds(2);
inline constexpr platform::runtime::Duration kLongestWake = std::chrono::milliseconds(50);
inline constexpr std::size_t kQueueCap = 2048;

// The lane's closed signal: a flag set once, whose waiters wake when it is.
class LaneClosed {
 public:
  virtual ~LaneClosed() = default;
  virtual bool is_set() const = 0;
  // Sets the flag and wakes every waiter.
  virtual void close() = 0;
};

// Whether the last owner changed while the work waited, and the ledger's
// evidence mark at the switch.
struct NoSwitch {
  bool operator==(const NoSwitch&) const = default;
};
struct SwitchWithMark {
  std::uint64_t mark = 0;
  bool operator==(const SwitchWithMark&) const = default;
};
struct SwitchWithoutMark {
  bool operator==(const SwitchWithoutMark&) const = default;
};
using SwitchMark = std::variant<NoSwitch, SwitchWithMark, SwitchWithoutMark>;

struct Work {
  std::optional<std::uint64_t> owner;
  DeliveryEvidence evidence;  // the ledger's record when noted
  SwitchMark switch_mark;
  Instant noted_at;
  Instant deadline;
  // Whether the unit is still wanted; shared, so that a copy of the work (the
  // latest, the anchor, a terminal) allocates nothing.
  std::shared_ptr<const Check> check;
  std::uint64_t serial = 0;
  std::uint64_t source_gen = 0;
  std::uint32_t fid = 0;
};

struct LaneSetup {
  std::shared_ptr<SessionFeedback> feedback;
  SharedLedger ledger;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::string label;  // the data channel's label and id
  std::uint16_t channel_id = 0;
  std::shared_ptr<LaneClosed> closed;
  // The time `note` and `exhaust_source` read; the runtime's clock when
  // empty.
  std::function<Instant()> clock;
};

class Service final : public Handle, public std::enable_shared_from_this<Service> {
 public:
  struct Poll {
    std::optional<Instant> next;  // the latest instant to poll again
    bool stop = false;            // the lane was closed
  };

  // Takes the next incarnation from `next_physical` (one counter per
  // process, starting at 1) and becomes the hub's current service.
  static std::shared_ptr<Service> create(LaneSetup setup, std::atomic<std::uint64_t>& next_physical);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A key unit the lane handed over: false when `check` refuses it, the
  // queue is full or the serials are spent (the lane carries on without
  // recovery for the unit). A second note of the same unit answers true.
  bool note(std::uint32_t fid, std::uint64_t source_gen, std::optional<std::uint64_t> owner, Instant base, Check check);
  // The lane found the unit undeliverable: its work ends now at the latest.
  void fail(std::uint32_t fid, std::uint64_t source_gen, std::optional<std::uint64_t> owner);
  std::uint8_t exhaust_source(std::uint64_t owner, Instant at, Check check, bool claim) override;

  bool current() const;
  bool settled(const Work& work) const;
  Poll poll(Instant now);
  platform::runtime::Notify& notify() noexcept { return notify_; }

  std::uint64_t incarnation() const noexcept { return incarnation_; }
  std::size_t queued() const;

  std::uint64_t reporter_id() const override;
  bool serves(std::uint32_t sid, std::uint32_t epoch) const override { return sid == sid_ && epoch == epoch_; }
  bool is_current() const override { return current(); }

 private:
  struct Terminal {
    Work work;
    Instant cutoff;
    std::shared_ptr<const Check> second_check;
    bool queued = false;
    bool announced = false;
    bool source_exhausted = false;
  };
  struct Anchor {
    Work work;
    bool announced = false;
  };
  // unset, no owner, or that owner.
  using AnchorOwner = std::variant<std::monostate, std::nullopt_t, std::uint64_t>;

  Service(LaneSetup setup, std::uint64_t incarnation);
  // Whether the ledger's reading `e` shows the work past (its check aside).
  static bool settled_by(const Work& work, const DeliveryEvidence& e);
  Instant clock_now() const;
  void settle_queue(Instant now);
  bool terminal_stands(const Terminal& t) const;
  // Whether the terminal is still the record `t` was read from; with the
  // lock held. Marks apply only then.
  bool is_terminal(const Terminal& t) const;
  void announce_terminal(const Terminal& t);
  Poll stop_lane(const Terminal& t, Instant now);
  void announce_anchor(Instant now);
  Poll next_wake(Instant now) const;
  bool send_media_lane(const Work& work) const;
  bool send_exhausted(const Terminal& t) const;

  const std::shared_ptr<SessionFeedback> feedback_;
  const SharedLedger ledger_;
  const std::shared_ptr<LaneClosed> closed_;
  const std::function<Instant()> clock_;
  const std::string label_;
  const std::uint64_t incarnation_;
  const std::uint32_t sid_;
  const std::uint32_t epoch_;
  const std::uint16_t channel_id_;
  platform::runtime::Notify notify_;

  // Polls run one at a time. Only a poll removes works (a note appends), so
  // the works a poll judges stay where they are until it removes them: it
  // reads them in place, outside `mutex_`, without copying the queue.
  std::mutex poll_mutex_;
  std::vector<const Work*> judged_;  // a poll's scratch, under `poll_mutex_`
  std::vector<std::uint64_t> done_;  // likewise: the serials it found settled

  mutable std::mutex mutex_;
  std::optional<std::uint64_t> last_owner_;
  std::optional<Terminal> terminal_;
  SwitchMark switch_mark_;
  AnchorOwner anchor_owner_;
  std::optional<Anchor> anchor_;
  std::optional<Work> latest_;
  std::deque<Work> queue_;
  std::optional<Instant> earliest_deadline_;  // of the queue's works
  std::optional<Instant> current_since_;
  bool stamp_pending_ = true;
  bool stopped_ = false;  // the lane was closed; it is never closed again
  std::uint64_t serials_ = 0;
};

// The "dc_media_lane" notice: which lane (and which source owner's unit) the
// viewer should take its picture from. Announced only for stream 0, while
// the actor permits its video and `ledger` is still the lane's live ledger.
struct MediaLane {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::string_view label;
  std::uint16_t channel_id = 0;
  std::uint32_t fid = 0;
  std::uint64_t source_gen = 0;
  std::optional<std::uint64_t> source_owner;
  std::uint64_t media_revision = 0;
  std::uint64_t media_incarnation = 0;
};
std::string dc_media_lane_json(std::uint64_t reporter, const MediaLane& lane);
// True only when the outbox accepted the notice.
bool notify_dc_media_lane(SessionFeedback& hub, const SharedLedger& ledger, const MediaLane& lane);

// The "dc_recovery_exhausted" notice's values.
struct Exhausted {
  bool source_exhausted = false;
  std::uint16_t channel_id = 0;
  std::string_view label;
  std::uint32_t epoch = 0;
  std::uint64_t source_gen = 0;
  std::uint32_t fid = 0;
  std::uint64_t media_revision = 0;
  std::uint64_t media_incarnation = 0;
  std::optional<std::uint64_t> source_owner;
  std::optional<std::uint64_t> lane_inc;
};
std::string dc_recovery_exhausted_json(std::uint64_t reporter, const Exhausted& notice);

// Ends a data-channel capacity trial's source through the recovery service
// the trial was opened with: that service's exhaustion (code 0, 1 or 2),
// from the trial's deadline on and for as long as the carrier's route is the
// one the trial was opened on. 1 without a route, after a route change, or
// when the service is gone or is not this hub's for the trial's lane.
std::uint8_t exhaust_dc_source_trial(SessionFeedback& hub, const dc_capacity::DcSourceTrial& trial,
                                     std::uint64_t owner);

// The data-channel source trial running now: the capacity book of stream 0's
// live lane, opened on the carrier's current route, for the planned trial
// that the last probe began; only within its frame window (start included,
// end not) and while its binding holds. The binding holds while the route is
// the same and the plan's revision has not moved.
std::optional<dc_capacity::DcSourceTrial> dc_active_trial(SessionFeedback& hub, Instant now);

// The payload capacity the last data-channel capacity probe measured, while
// it still describes the session: its lane is live at the same epoch, the
// carrier's route is the one it was measured on, and every one of its
// validity checks holds. None otherwise.
std::optional<dc_capacity::NormalizedCapacity> dc_payload_capacity_history(SessionFeedback& hub);

}  // namespace tavric_host::feedback::dc_recovery_service

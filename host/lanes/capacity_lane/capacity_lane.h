// A forwarder lane's share of the session's capacity probing. When the
// session's feedback book publishes a capacity plan (a trial id and a target
// rate), one lane at a time opens a 300 ms train during which its marker
// sender interleaves probe markers with the lane's media at the target rate;
// a second after the window closes the lane asks the book for the window's
// evidence and logs the demonstrated rate. A key, an INIT, a plan change or a
// refused booking ends a train at once, withdrawing the probe.
//
// Three carrier kinds, fixed at construction and logged as `carrier`: "dc"
// (the data-channel probe switch), "wt-frame" (the frame probe switch) and
// "wt-single" (any other lane).
//
//   CapacityLane cap(book, {sid, epoch}, dc_probe, frame_probe);
//   cap.turn_top(now, *stop, ledger.get());                  // every pass
//   if (!cap.begin_train(plan, gate_view, facts, now)) continue;  // begun: rerun the pass
//   auto r = cap.reserve_media(unit, init, framed_len, now);  // each media unit
//   sleep_until(cap.wake_bound(now));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "host/lanes/capacity_lane/capacity_feedback.h"
#include "host/lanes/capacity_lane/capacity_train.h"
#include "host/lanes/lane_queue/lane_ports.h"
#include "host/lanes/lane_queue/resync.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/video_au/base_au.h"
#include "platform/env/env.h"
#include "platform/runtime/task.h"

namespace tavric_host::capacity_lane {

enum class CarrierKind : std::uint8_t { dc, wt_frame, wt_single };

// "TAVRIC_WT_CAPACITY_PROBE": single-stream trains and the diagnostic probe,
// on unless exactly "0"; read once per process.
const platform::env::Switch<bool>& wt_capacity_probe_switch() noexcept;
std::string_view carrier_text(CarrierKind kind) noexcept;

// The lane's view of its carrier and feedback that gates a train.
struct TrainGateView {
  std::uint32_t counters[2] = {0, 0};
  Instant observed_at{};
  Duration carrier_excess{};
  std::optional<Duration> fb_age;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> key;
  std::optional<Instant> last_feedback;
  std::uint64_t carrier_unacked = 0;
  bool key_outstanding = false;
  bool carrier_over = false;
  bool fb_stale = false;
};

// What the lane's `LaneIo` tells a train about the lane.
struct LaneFacts {
  bool synced = false;
  bool init_sent = false;
  bool queue_empty = false;
  bool closed = false;
};

struct MediaReservation {
  std::uint64_t len = 0;
  std::optional<std::pair<ProbeIdentity, std::uint32_t>> booking;
  bool counted = false;
};

struct OutcomeDue {
  Instant at{};
  ProbeIdentity probe;
  bool explicit_probe = false;
};

class CapacityLane {
 public:
  // `game_mode` is the host's (none: off): no train begins, and a running
  // one is interrupted, while it is on.
  CapacityLane(std::shared_ptr<CapacityFeedback> feedback, lane_queue::LaneIdentity lane, bool dc_probe,
               bool frame_probe, std::shared_ptr<const game_mode::GameMode> game_mode = nullptr);

  void turn_top(Instant now, const stream_supervisor::StopSignal& stop, lane_queue::LaneLedger* ledger);
  // Each pass, with the lane view's latest acknowledged frame: an enabled
  // lane hands it to the book, whose capacity block lifts once the viewer's
  // acknowledgements move on (without it one probe that lost receipts would
  // keep every later probe from starting).
  void observe_feedback(std::optional<std::uint32_t> acked_fid);
  // False when a train was begun; true when declined.
  bool begin_train(const std::optional<CapacityPlan>& plan, const TrainGateView& gate, const LaneFacts& facts,
                   Instant now);
  MediaReservation reserve_media(const video_au::BaseAu& unit, bool init, std::uint64_t framed_len, Instant now);
  // The lane loop interrupts a running train when a key is queued or its
  // carrier or feedback view demands one.
  void interrupt_train(std::string_view reason, Instant now);
  bool keeps_awake(bool plan_present) const noexcept;
  Instant wake_bound(Instant now) const noexcept;
  // Completes when the book's plan version moved since the lane last looked.
  platform::runtime::Task<void> plan_changed();

  CarrierKind kind() const noexcept { return kind_; }
  bool enabled() const noexcept { return enabled_; }
  bool mixed() const noexcept { return mixed_; }
  bool single_stream() const noexcept { return single_stream_; }
  // A lane that books its units into a train: "dc", "wt-frame" or mixed.
  bool books_units() const noexcept { return dc_probe_ || frame_probe_ || mixed_; }

  std::optional<WtCapacityTrain> train;
  std::optional<Instant> wt_probe_due;
  std::optional<OutcomeDue> outcome_due;
  std::optional<Instant> last_handoff_at;
  std::optional<Instant> last_key_handoff_at;
  std::optional<std::pair<CapacityPlan, Instant>> plan_seen;
  bool diag_probe_sent = false;
  // A diagnostic probe train is running on the lane.
  bool diag_train_active = false;

  const std::shared_ptr<CapacityFeedback>& feedback() const noexcept { return feedback_; }
  bool frame_probe() const noexcept { return frame_probe_; }
  ProbeIdentity diag_probe() const noexcept { return {lane_.sid, lane_.epoch, 1}; }

 private:
  void end_train(Instant now, bool interrupted);
  bool explicit_kind() const noexcept { return dc_probe_ || frame_probe_ || mixed_; }

  std::shared_ptr<CapacityFeedback> feedback_;
  std::shared_ptr<const game_mode::GameMode> game_mode_;
  std::optional<platform::runtime::watch::Receiver<std::uint64_t>> plan_watch_;
  lane_queue::LaneIdentity lane_;
  CarrierKind kind_;
  bool dc_probe_;
  bool frame_probe_;
  bool single_stream_;
  bool probe_on_;
  bool enabled_;
  bool mixed_ = false;
};

}  // namespace tavric_host::capacity_lane

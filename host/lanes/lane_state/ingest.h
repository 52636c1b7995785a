// What a forwarder lane does with each result of receiving from its chain's
// broadcast (the ingest step), and the two hooks it installs on its
// data-channel repair handle: the key-refusal callback and the repair
// admission hook. The hooks run on the repair path's task and hold the lane's
// objects only weakly, except the repair-unit slot and the key publication.
//
//   IngestStep ingest(cx, ledger, trace_on);
//   if (auto discard = ingest.take(received, queue, closed)) lose_sync(discard->reason, discard->range);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "host/lanes/lane_queue/key_custody.h"
#include "host/lanes/lane_queue/lane_cx.h"
#include "host/lanes/lane_queue/lane_queue.h"
#include "host/lanes/lane_state/lane_state.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/video_au/base_au.h"

namespace tavric_host::lane_state {

// One result of receiving from the broadcast.
struct Lagged {
  std::uint64_t skipped = 0;
};
struct Closed {};
using Received = std::variant<video_au::BaseAu, Lagged, Closed>;

struct Discard {
  std::string_view reason;  // "broadcast-lag" or "queue-limit"
  DiscardRange range;
  std::uint64_t skipped = 0;
};

// Where the lane loop is, for the trace: 0 pass start, 1 carrier drain, 2
// wait, 3 unit write.
enum class TracePhase : std::uint8_t { pass_start = 0, carrier_drain = 1, wait = 2, unit_write = 3 };

class IngestStep {
 public:
  // `source_gen_mark` and `key_in_delivery` belong to the lane loop and
  // outlive the step. In the host's game mode (`game_mode`; none: off) units
  // are neither counted in the ledger nor raise the base-media mark.
  IngestStep(lane_queue::LaneIdentity id, std::uint64_t expected_source_gen, bool& source_gen_mark,
             std::shared_ptr<lane_queue::LaneLedger> ledger,
             std::shared_ptr<lane_queue::LaneFeedback> capacity_feedback, lane_queue::KeyInDelivery& key_in_delivery,
             bool trace_on, std::shared_ptr<const game_mode::GameMode> game_mode = nullptr);

  std::optional<Discard> operator()(Received&& received, LaneQueue& q, bool& closed, platform::runtime::Instant now);

  void set_phase(TracePhase phase) noexcept { phase_ = phase; }
  std::uint32_t trace_budget() const noexcept { return trace_budget_.load(std::memory_order_relaxed); }

 private:
  lane_queue::LaneIdentity id_;
  std::uint64_t expected_source_gen_;
  bool& source_gen_mark_;
  std::shared_ptr<lane_queue::LaneLedger> ledger_;
  std::shared_ptr<lane_queue::LaneFeedback> capacity_feedback_;
  std::shared_ptr<const game_mode::GameMode> game_mode_;
  lane_queue::KeyInDelivery& key_in_delivery_;
  bool trace_on_;
  std::atomic<std::uint32_t> trace_budget_;
  TracePhase phase_ = TracePhase::pass_start;
};

// One receive result through the ingest step; a discard becomes the lane's
// lost sync.
struct LaneIo {
  LaneState& state;
  const LaneCx& cx;
  LaneQueue& queue;
  bool& closed;
  IngestStep& ingest;

  void take(Received&& received, platform::runtime::Instant now);
};

// The repair path refused to repair a key: (ticket, the refused delivery, the
// refusal).
using KeyRefusal =
    std::function<void(const lane_queue::RepairTicket&, const lane_queue::KeyDelivery&, std::string_view)>;
KeyRefusal make_key_refusal(const lane_queue::KeyInDelivery& key_in_delivery,
                            std::shared_ptr<lane_queue::RecoveryOwner> owner);

// Whether the lane's repair unit may be admitted for repair.
using RepairAdmission = std::function<bool()>;
RepairAdmission make_repair_admission(const LaneCx& cx);

}  // namespace tavric_host::lane_state

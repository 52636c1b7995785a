// The production lane body of the secondary forwarder: the stream forwarder
// lane loop on the forwarder's base lane. The lane's ports (its byte-ledger
// view, the feedback book's lane views, the reference-lane registry and the
// capacity feedback) come from the caller's `ports` when it gives them, so
// the same body runs over a test's fakes; without them they are the lane's
// own session book (its ledger, key flags, hand-off marks and, on the lane
// registered for capacity probing, its capacity port), and the
// chain's recovery owner that the start-up wrappers find reports through
// `lane_loop::ChainOwnerPort`. The lane runs inside the start-up wrappers
// (`run_with_startup`): the chain's recovery deadlines are served from the
// lane's task, and the lane keeps its frame-pressure flag.
//
//   LaneLoopBody<Carrier::UniWriter> body;   // the session's book and the chain's owner
//   co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(std::move(in), body, chroma_pump);
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/lanes/lane_loop/book_ports.h"
#include "host/lanes/lane_loop/dc_recovery_port.h"
#include "host/lanes/lane_loop/lane_loop.h"
#include "host/lanes/stream_supervisor/forwarder_startup.h"
#include "host/lanes/stream_supervisor/switches.h"

namespace tavric_host::forwarder {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

struct LanePorts {
  std::shared_ptr<lane_queue::LaneLedger> ledger;
  std::shared_ptr<lane_queue::LaneFeedback> feedback;
  std::shared_ptr<lane_loop::ReferenceLanes> reference_lanes;
  std::shared_ptr<lane_queue::RecoveryOwner> owner;
  // Used only when the forwarder registered the lane for capacity probing.
  std::shared_ptr<capacity_lane::CapacityFeedback> capacity;
  // The ledger's key-delivery flags and pending hand-off marks; fresh flags
  // and no marks when absent.
  lane_queue::KeyInDelivery::Flag key_pending;
  lane_queue::KeyInDelivery::Flag reference_pending;
  std::shared_ptr<lane_loop::HandoffMarks> handoffs;
};

// The ports of a lane over its session book (and the ledger it was given).
// `key_reason` says why each full key the lane hands was made (none: no
// reason is recorded).
inline LanePorts session_book_ports(const std::shared_ptr<feedback::SessionFeedback>& book,
                                    const feedback::SharedLedger& ledger, const wire::StreamIdent& ident,
                                    lane_loop::BookLedger::KeyReason key_reason = {}) {
  lane_loop::BookLanePorts b =
      ledger ? lane_loop::book_lane_ports_on(book, ledger, nullptr, std::move(key_reason))
             : lane_loop::book_lane_ports(book, ident.sid, ident.epoch, nullptr, std::move(key_reason));
  return LanePorts{.ledger = std::move(b.ledger),
                   .feedback = std::move(b.feedback),
                   .reference_lanes = std::move(b.reference_lanes),
                   .owner = nullptr,
                   .capacity = std::move(b.capacity),
                   .key_pending = std::move(b.key_pending),
                   .reference_pending = std::move(b.reference_pending),
                   .handoffs = std::move(b.handoffs)};
}

// A writer that names its data channel (label and SCTP stream id).
template <typename W>
concept NamedChannelWriter = requires(const W& w) {
  {w.channel()->label()};
  {w.channel()->stream_id()};
};

template <lane_loop::ForwarderWriter W>
struct LaneLoopBody {
  std::function<LanePorts(const wire::StreamIdent&)> ports;
  // The recovery service of a data-channel lane of stream 0 (with a book);
  // none: the lane runs without one.
  DcRecoveryFactory make_service;
  // Why the full keys a lane on its session book hands were made (the
  // chains' forced-key ring); none: they are recorded without a reason.
  lane_loop::BookLedger::KeyReason key_reason;

  platform::runtime::Task<Result> operator()(SecondaryLane<W> lane) const {
    const bool on_book = !ports && lane.feedback;
    LanePorts p = ports     ? ports(lane.ident)
                  : on_book ? session_book_ports(lane.feedback, lane.ledger, lane.ident, key_reason)
                            : LanePorts{};
    const std::uint64_t viewer = on_book ? lane.feedback->context().reporter_id : 0;
    lane_loop::LaneInputs<W> in{std::move(lane.base)};
    in.id = {lane.ident.sid, lane.ident.epoch};
    in.source = lane.ident.source;
    in.ledger = std::move(p.ledger);
    in.writer = std::make_shared<W>(std::move(lane.writer));
    in.gate = std::move(lane.gate);
    in.stop = std::move(lane.stop);
    in.feedback = std::move(p.feedback);
    in.reference_lanes = std::move(p.reference_lanes);
    in.owner = std::move(p.owner);
    in.key_pending = std::move(p.key_pending);
    in.reference_pending = std::move(p.reference_pending);
    in.handoffs = std::move(p.handoffs);
    in.recovery_lane_tag = lane.recovery_lane_tag;
    if (lane.capacity_feedback) in.capacity_feedback = std::move(p.capacity);
    if (lane.feedback) in.game_mode = lane.feedback->context().game_mode;
    in.expected_source_gen = lane.expected_source_gen;
    in.enhancement_hold = std::move(lane.hold);
    in.switches = lane.switches;
    // The start-up wrappers serve the chain's recovery deadlines from this
    // lane's task and hand the lane its frame-pressure flag.
    StartupLinksInput startup{.sid = lane.ident.sid,
                              .epoch = lane.ident.epoch,
                              .feedback = std::move(lane.feedback),
                              .frame_pressure_kind = static_cast<std::uint8_t>(lane.switches.frame_key_flag ? 1 : 0)};
    if constexpr (NamedChannelWriter<W>) {
      const auto& channel = in.writer->channel();
      if (make_service && startup.feedback && startup.sid == 0 && channel) {
        feedback::SharedLedger ledger =
            lane.ledger ? lane.ledger : startup.feedback->ledger_for(startup.sid, startup.epoch);
        startup.data_channel =
            DataChannelStartup{channel->label(), channel->stream_id(), std::move(ledger), in.stop, make_service};
      }
    }
    auto held = std::make_shared<lane_loop::LaneInputs<W>>(std::move(in));
    std::shared_ptr<feedback::SessionFeedback> book = startup.feedback;
    return run_with_startup(std::move(startup), [held, on_book, viewer, book](const LaneStartupLinks& links) {
      held->frame_pressure = links.frame_pressure;
      // The data-channel recovery service the wrappers drive hears of every
      // unit the lane begins.
      if (links.recovery_service && !held->recovery_service) {
        const auto hooks = book ? std::shared_ptr<feedback::LaneHooks>(book, &book->lane_hooks()) : nullptr;
        held->recovery_service = std::make_shared<lane_loop::DcRecoveryPort>(links.recovery_service, held->stop, hooks,
                                                                             held->gate, held->id.sid, held->id.epoch);
      }
      if (on_book && !held->owner && links.recovery_owner) {
        held->owner = std::make_shared<lane_loop::ChainOwnerPort>(links.recovery_owner, viewer);
      }
      return lane_loop::run_lane(std::move(*held));
    });
  }
};

}  // namespace tavric_host::forwarder

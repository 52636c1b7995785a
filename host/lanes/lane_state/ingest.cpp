/*
 * Feeds each broadcast receive result into the lane queue and reports a Discard when units were
 * lost, either to a lag or because the queue refused a unit. LaneIo turns that Discard into a lost
 * sync on the lane state. The step writes through references into state the lane loop owns, so the
 * loop sees the mark, the closed flag and the key custody change in place. The two make functions
 * build closures that judge the lane's state when they are called, not when they were built.
 */
#include "host/lanes/lane_state/ingest.h"

#include "host/media/wire/lane_frame.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::lane_state {
namespace {

constexpr std::string_view kIngestTarget = "tavric_host::stream_supervisor";
constexpr std::uint32_t kTraceLines = 32;

// Takes one trace line from the budget; never goes below zero.
bool take_trace_line(std::atomic<std::uint32_t>& budget) {
  // A failed exchange reloads `left`, so a caller that loses the race tests the new value against
  // zero before it subtracts again.
  std::uint32_t left = budget.load(std::memory_order_relaxed);
  while (left > 0) {
    if (budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

IngestStep::IngestStep(lane_queue::LaneIdentity id, std::uint64_t expected_source_gen, bool& source_gen_mark,
                       std::shared_ptr<lane_queue::LaneLedger> ledger,
                       std::shared_ptr<lane_queue::LaneFeedback> capacity_feedback,
                       lane_queue::KeyInDelivery& key_in_delivery, bool trace_on,
                       std::shared_ptr<const game_mode::GameMode> game_mode)
    : id_(id),
      expected_source_gen_(expected_source_gen),
      source_gen_mark_(source_gen_mark),
      ledger_(std::move(ledger)),
      capacity_feedback_(std::move(capacity_feedback)),
      game_mode_(std::move(game_mode)),
      key_in_delivery_(key_in_delivery),
      trace_on_(trace_on),
      trace_budget_(trace_on ? kTraceLines : 0) {}

std::optional<Discard> IngestStep::operator()(Received&& received, LaneQueue& q, bool& closed,
                                              platform::runtime::Instant now) {
  std::optional<Discard> out;
  if (auto* lag = std::get_if<Lagged>(&received)) {
    // The range must be read before discard_all, because the emptied queue no longer knows which
    // fids it held.
    DiscardRange range = q.discarded_range(now);
    // The lost-sync line counts what never reached the queue as well.
    range.unknown_missed_aus = lag->skipped;
    q.discard_all();
    source_gen_mark_ = true;
    out = Discard{"broadcast-lag", range, lag->skipped};
  } else if (std::holds_alternative<Closed>(received)) {
    closed = true;
  } else {
    auto& au = std::get<video_au::BaseAu>(received);
    const bool game_mode = tavric_host::game_mode::on(game_mode_.get());
    if (trace_on_ && au.kind == wire::KIND_KEY && take_trace_line(trace_budget_)) {
      TAVRIC_INFO(kIngestTarget, "lane key custody ingress", {"sid", id_.sid}, {"epoch", id_.epoch}, {"fid", au.fid},
                  {"source_gen", au.src_gen}, {"bytes", static_cast<std::uint64_t>(au.data.size())},
                  {"phase", static_cast<std::uint32_t>(phase_)}, {"queued_aus", static_cast<std::uint64_t>(q.size())},
                  {"closed", closed});
    }
    // An expected generation of 0 accepts a unit of any generation.
    const bool current_gen = expected_source_gen_ == 0 || expected_source_gen_ == au.src_gen;
    // Worked out here because the unit is moved into the queue below and its fields can't be
    // relied on afterwards.
    const bool note = !game_mode && id_.sid == 0 && current_gen && au.kind == wire::KIND_DELTA && !au.idle_refresh;
    // Only a key of the current generation leaves the mark as it was; a delta or a unit of another
    // generation sets it. Nothing in this step clears it.
    if (!(au.kind == wire::KIND_KEY && current_gen)) source_gen_mark_ = true;
    // Taken before the ingest, as a refusal also empties the queue. With key 7 queued and delta 8
    // refused, the range is 7 to 8 with two units.
    DiscardRange prepared = q.discarded_range(now);
    prepared.extend(au.fid);
    // False means the queue overflowed. A unit of another generation is dropped without being
    // queued but still returns true, so it causes neither a congestion signal nor a discard.
    const bool accepted = q.ingest_base_au(std::move(au), expected_source_gen_, !game_mode, ledger_.get(), now);
    if (!accepted) {
      // The queue filled faster than the carrier drained it.
      if (ledger_) ledger_->note_congestion();
      out = Discard{"queue-limit", prepared, 0};
    } else if (note && capacity_feedback_) {
      capacity_feedback_->raise_base_media_mark(media_core::frame::wallclock_us());
    }
  }
  // Runs after each kind of result, so a key that a lag or a refusal threw out of the queue stops
  // counting as pending at once.
  key_in_delivery_.queued(q.has_key(), q.has_reference_key());
  return out;
}

void LaneIo::take(Received&& received, platform::runtime::Instant now) {
  // A Closed result yields no discard, so it sets `closed` and leaves the sync alone.
  if (auto discard = ingest(std::move(received), queue, closed, now)) {
    state.lose_sync(cx, discard->reason, discard->range);
  }
}

KeyRefusal make_key_refusal(const lane_queue::KeyInDelivery& key_in_delivery,
                            std::shared_ptr<lane_queue::RecoveryOwner> owner) {
  // The publication and pending handles are captured by value, so the callback doesn't reach back
  // into the KeyInDelivery object.
  return [publication = key_in_delivery.publication(), key_pending = key_in_delivery.key_pending(),
          owner = std::move(owner)](const lane_queue::RepairTicket& ticket, const lane_queue::KeyDelivery& refused,
                                    std::string_view refusal) {
    // A refusal for a delivery other than the one in custody stops here: the ticket isn't failed
    // and nothing is logged.
    if (!lane_queue::KeyInDelivery::failed(*publication, *key_pending, refused)) return;
    if (owner) owner->repair_failed(ticket);
    TAVRIC_WARN(kIngestTarget, "DC in-delivery Full key repair failed", {"sid", ticket.sid}, {"epoch", ticket.epoch},
                {"fid", ticket.fid}, {"seq", ticket.seq}, {"reason", refusal}, {"phase", "Failed"});
  };
}

RepairAdmission make_repair_admission(const LaneCx& cx) {
  std::weak_ptr<stream_supervisor::StopSignal> stop = cx.stop;
  std::weak_ptr<stream_supervisor::LaneGate> gate = cx.gate;
  // The outer optional separates a lane built without feedback, which skips the book check, from
  // one whose book has since been destroyed, which is refused.
  std::optional<std::weak_ptr<lane_queue::LaneFeedback>> feedback;
  if (cx.feedback) feedback = cx.feedback;
  return [stop, gate, feedback, slot = cx.repair_unit, id = cx.id] {
    auto s = stop.lock();
    if (!s || s->is_set()) return false;
    if (feedback) {
      auto book = feedback->lock();
      if (!book || !book->lane_admitted(id.sid, id.epoch)) return false;
    }
    auto g = gate.lock();
    if (!g || !slot) return false;
    // The gate judges the unit under the slot's lock, so code that takes the same lock can't swap
    // the unit during the check. An empty slot is refused.
    std::lock_guard lock(slot->mu);
    return slot->unit ? g->admits(*slot->unit) : false;
  };
}

}  // namespace tavric_host::lane_state

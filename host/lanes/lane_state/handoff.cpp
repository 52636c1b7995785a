// Outage sensing, write settlement and hand-off bookkeeping of a lane.
#include "host/lanes/lane_state/handoff.h"

#include <algorithm>
#include <string>

#include "host/lanes/lane_state/lane_state.h"
#include "host/media/wire/lane_frame.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::lane_state {
namespace {

constexpr std::string_view kHandoffTarget = "tavric_host::stream_supervisor";
constexpr std::size_t kRepairHeader = 28;
constexpr std::size_t kLaneChunkHeader = 8;
constexpr Duration kBurstGap = std::chrono::milliseconds(300);
constexpr std::uint32_t kBurstLines = 6;
constexpr std::uint64_t kDefaultTimingUs = 3'000'000;
constexpr std::uint32_t kMagicL4r1 = 0x4C345231;  // "L4R1"
constexpr std::uint32_t kMagicL4r2 = 0x4C345232;  // "L4R2"

std::uint64_t be64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | b[at + i];
  return v;
}

std::uint64_t us_of(Duration d) {
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return a + b < a ? UINT64_MAX : a + b; }

void abandon_capacity_unit(capacity_lane::CapacityLane& cap, const WriteOutcome& outcome) {
  if (outcome.capacity_unit && cap.feedback()) {
    cap.feedback()->abandon_dc_capacity_unit(outcome.capacity_unit->first,
                                             capacity_lane::media_unit(outcome.capacity_unit->second));
  }
}

void empty_repair_slot(const LaneCx& cx) {
  if (!cx.repair_unit) return;
  std::lock_guard lock(cx.repair_unit->mu);
  cx.repair_unit->unit.reset();
}

}  // namespace

void LaneState::sense_outage(const LaneCx& cx, LaneCarrier& carrier, const LaneQueue& q, LaneObservation& obs) {
  const Instant now = obs.now;
  obs.outage_sensed = false;
  if (carrier.data_channel()) {
    OutagePoll poll = carrier.poll_outage();
    obs.outage_sensed = poll.kind == OutagePoll::Kind::pending;
    if (poll.kind == OutagePoll::Kind::hole && poll.hole && cx.repair) {
      const lane_queue::OutageHole& hole = *poll.hole;
      TAVRIC_INFO(
          kHandoffTarget, "carrier outage hole", {"sid", cx.id.sid}, {"epoch", cx.id.epoch}, {"stream", hole.stream},
          {"silence_ms",
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(hole.silence).count())},
          {"abandoned", static_cast<std::uint64_t>(hole.abandoned.size())}, {"bytes", hole.abandoned_bytes},
          {"overflowed", hole.overflowed},
          {"sweep_to_observe_us", now > hole.swept_at ? us_of(now - hole.swept_at) : std::uint64_t{0}});
      if (cx.owner) {
        const lane_queue::RepairIdentity rid = cx.repair->identity();
        // A chunks-v2 message carries the repair header behind its chunk header.
        const std::size_t at = cx.chunks_v2 ? kLaneChunkHeader : 0;
        for (const auto& chunk : hole.abandoned) {
          if (chunk.size() < at + kRepairHeader) continue;
          const std::uint32_t magic = be32(chunk, at);
          if (magic != kMagicL4r1 && magic != kMagicL4r2) continue;
          if (be64(chunk, at + 12) != rid.word) continue;
          cx.owner->abandoned(rid, be64(chunk, at + 20), magic);
        }
      }
      cx.repair->observe_outage(hole);
    }
  }
  if (!cx.repair) return;
  const bool due = !(cx.stop && cx.stop->is_set()) && !admission_refused && !obs.key_outstanding && !q.has_key() &&
                   now >= resync.next_request_at(now, lane_queue::KeyframeReason::CarrierOutage);
  if (!resync.outage_next && !due) return;
  if (!cx.repair->outage_needs_key(now)) {
    resync.outage_next.reset();
    resync.outage_back_off = lane_queue::kOutageBackOff;
    return;
  }
  if (!due || !cx.gate) return;
  std::optional<lane_queue::KeyRequestEvidence> evidence;
  if (auto e = cx.repair->outage_key_evidence()) evidence = lane_queue::KeyRequestEvidence{e->first, e->second};
  const bool accepted = resync.request_reason_evidence(*cx.gate, cx.id.sid, "carrier-outage", now,
                                                       lane_queue::KeyframeReason::CarrierOutage, evidence);
  if (accepted) cx.repair->outage_key_accepted(now + resync.back_off);
  TAVRIC_INFO(kHandoffTarget, "carrier outage recovery request", {"sid", cx.id.sid}, {"epoch", cx.id.epoch},
              {"accepted", accepted});
}

std::expected<std::optional<WriteOutcome>, std::string> LaneState::settle_abandoned(
    const LaneCx& cx, capacity_lane::CapacityLane& cap, LaneCarrier& carrier, const LaneQueue& q,
    const StartedUnit& unit, WriteOutcome outcome) {
  const auto& au = unit.au;
  if (outcome.phase == WritePhase::handed) return std::optional<WriteOutcome>(std::move(outcome));
  if (outcome.phase == WritePhase::unstarted) {
    if (!carrier.data_channel())
      return std::unexpected(std::string("unstarted carrier park lost its abandonment receipt"));
    const auto receipt = carrier.abandon_inflight();
    if (!receipt) return std::unexpected(std::string("unstarted carrier park lost its abandonment receipt"));
    // The receipt's first count is the abandoned write's own length; only
    // bytes the carrier took (handed, handed earlier, uncertain) end the lane.
    if (receipt->admitted_bytes != 0 || receipt->admitted_init_bytes != 0 || receipt->uncertain_bytes != 0)
      return std::unexpected(std::string("unstarted carrier park admitted bytes"));
    empty_repair_slot(cx);
    abandon_capacity_unit(cap, outcome);
    TAVRIC_INFO(kHandoffTarget, "lane unstarted delta yielded to queued key", {"sid", cx.id.sid},
                {"epoch", cx.id.epoch}, {"fid", au.fid});
    return std::optional<WriteOutcome>();  // the guard drops with `outcome`
  }
  std::optional<AbandonReceipt> receipt;
  if (carrier.data_channel()) receipt = carrier.abandon_inflight();
  if (!receipt) {
    TAVRIC_WARN(kHandoffTarget, "lane hand-off wedged in unsupported phase — ending the lane", {"sid", cx.id.sid},
                {"fid", au.fid}, {"bytes", outcome.bytes});
    return std::unexpected("sid " + std::to_string(cx.id.sid) + ": lane hand-off wedged");
  }
  if (au.kind == wire::KIND_KEY && cx.id.sid == 0 && !(cx.stop && cx.stop->is_set()) && cx.gate &&
      cx.gate->admits(au)) {
    cx.key_undeliverable(au.fid, au, std::nullopt, true);
  }
  if (key && key->fid == au.fid && key->state == KeyState::Progressing) {
    key->state = KeyState::Failed;
    resync.note_key_failed();
    if (cx.repair) cx.repair->outage_key_result(au.fid, false);
  }
  // A unit whose admission was withdrawn while it was written (its session
  // ending, its viewer hidden) leaves the lane withheld, as a unit refused at
  // its start does: no key is asked for until the gate admits again.
  const bool withdrawn = !(cx.gate && cx.gate->admits(au));
  // A route move (the ICE agent settling on another candidate pair, as it
  // often does in a session's first moments) retires the unit priced for
  // the old route: the carrier's design, not the link's overload nor a fault
  // of the lane. The lane still loses its sync and asks for a key.
  const bool route_moved = receipt->route_moved;
  // Media the carrier abandoned undelivered once the viewer had its key is
  // media the link could not carry: an overload signal for the link tick, as
  // a stale queue is (a lane whose carrier sheds keeps its undelivered age
  // low, so the tick learns of the overload only this way). A unit given up
  // while the key is still in delivery, or retired by the session's end or a
  // withdrawn admission or a route move, says nothing of the link.
  if (cx.ledger && key && key->state == KeyState::Delivered && !withdrawn && !route_moved &&
      !(cx.stop && cx.stop->is_set())) {
    cx.ledger->note_congestion();
  }
  lose_sync(cx, "handoff-abandoned", DiscardRange::one(au.fid));
  if (withdrawn) admission_refused = true;
  if (au.kind == wire::KIND_DELTA && cx.ledger) {
    cx.ledger->note_abandoned_successor(au.src_gen, au.fid, media_core::frame::wallclock_us());
  }
  if (cx.key_in_delivery) cx.key_in_delivery->set(false, q.has_key(), false, q.has_reference_key());
  empty_repair_slot(cx);
  abandon_capacity_unit(cap, outcome);
  const bool key_failed = key && key->fid == au.fid && key->state == KeyState::Failed;
  // A lane being stopped or withheld retires what it was writing: that is
  // the session's doing, not a fault of the lane; so is a route move.
  if (withdrawn || route_moved || (cx.stop && cx.stop->is_set())) {
    TAVRIC_INFO(kHandoffTarget, "lane pending media handoff abandoned", {"sid", cx.id.sid}, {"fid", au.fid},
                {"unit_kind", static_cast<std::uint32_t>(au.kind)}, {"key_failed", key_failed},
                {"framed_bytes", receipt->framed_bytes}, {"admitted_bytes", receipt->admitted_bytes},
                {"admitted_init_bytes", receipt->admitted_init_bytes}, {"uncertain_bytes", receipt->uncertain_bytes});
  } else {
    TAVRIC_WARN(kHandoffTarget, "lane pending media handoff abandoned", {"sid", cx.id.sid}, {"fid", au.fid},
                {"unit_kind", static_cast<std::uint32_t>(au.kind)}, {"key_failed", key_failed},
                {"framed_bytes", receipt->framed_bytes}, {"admitted_bytes", receipt->admitted_bytes},
                {"admitted_init_bytes", receipt->admitted_init_bytes}, {"uncertain_bytes", receipt->uncertain_bytes});
  }
  return std::optional<WriteOutcome>();
}

void LaneState::finish_handed(const LaneCx& cx, capacity_lane::CapacityLane& cap, LaneCarrier& carrier, LaneQueue& q,
                              StartedUnit& unit, WriteOutcome outcome, Instant handoff_start, Instant now,
                              RateCeiling ceiling) {
  const auto& au = unit.au;
  const std::uint64_t wall = wall_clock.at(now);
  // 1. A superseding key writes the carrier backlog off.
  if (unit.began_key && superseding) {
    if (cx.ledger) cx.ledger->write_off(cx.ledger->lane_view(wall).rfid.value_or(0), wall);
    if (au.kind == wire::KIND_KEY && cx.repair) cx.repair->handed_superseding_key(au.fid);
    std::uint64_t superseded = 0;
    for (const auto& h : handed) superseded = add_sat(superseded, h.bytes);
    handed.clear();
    superseding = false;
    carrier_over_mark.reset();
    TAVRIC_INFO(kHandoffTarget, "lane backlog abandoned by a handed key and written off", {"sid", cx.id.sid},
                {"fid", au.fid}, {"superseded_bytes", superseded}, {"why", "drain"});
  }
  // 2. Capacity completion.
  if (outcome.capacity_unit && cap.feedback() && !cap.frame_probe()) {
    if (!cap.feedback()->complete_dc_capacity_unit(outcome.capacity_unit->first,
                                                   capacity_lane::media_unit(outcome.capacity_unit->second), now) &&
        cap.train) {
      cap.train->interrupt("media_completion_failed", now);
    }
  }
  // 3. The ledger.
  if (cx.ledger) {
    if (outcome.pending_token) cx.ledger->close_pending_handoff(*outcome.pending_token);
    cx.ledger->record_handed_after_ingest(au.fid, outcome.bytes, au.ts_us, wall, unit.counted_at_ingest);
    if (au.kind == wire::KIND_KEY) {
      cx.ledger->note_handed_full_key(cx.id.sid, au.fid, unit.bytes, au.src_gen, wall);
    }
  }
  if (au.kind == wire::KIND_KEY) key_handed_at = now;
  unit.handed = true;
  // 4. The recovery publication of a key.
  if (unit.began_key && cx.owner && cx.feedback) {
    lane_queue::KeyPublication p;
    if (cx.repair) p.ticket = cx.repair->recovery_ticket(au.fid);
    p.session_word = cx.feedback->session_word();
    p.sid = cx.id.sid;
    p.epoch = cx.id.epoch;
    p.fid = au.fid;
    p.src_gen = au.src_gen;
    p.bytes = unit.bytes;
    p.wallclock_us = wall;
    p.timing_us[1] = kDefaultTimingUs;
    if (carrier.data_channel()) {
      if (auto timing = carrier.recovery_timing()) {
        p.timing_us[0] = us_of(timing->first);
        p.timing_us[1] = us_of(timing->second);
      }
    }
    p.rate_ceiling = std::max<std::uint32_t>(1, ceiling ? ceiling(cx.id.sid) : 1);
    cx.owner->published(p);
  }
  // 5. The reference identity.
  if (au.kind == wire::KIND_KEY) {
    q.set_reference(lane_queue::ReferenceIdentity::of(au));
    if (cx.feedback) cx.feedback->note_reference_full_key(cx.id.sid, cx.id.epoch, au.fid);
  }
  // 6. The key's deadline, or the running train's media bytes.
  double rate = 0.0;
  if (unit.began_key) {
    if (cx.ledger) rate = cx.ledger->lane_view(wall).delivery_rate;
    cap.last_key_handoff_at = now;
    key_handed_off(au.fid, unit.bytes, now, rate);
  } else if (cap.train && now < cap.train->deadline) {
    cap.train->add_media(outcome.bytes, now);
  }
  // 7. Trace: bursts of hand-offs under 300 ms apart log at most six lines.
  if (cx.trace_on) {
    if (!handoff_log_at || now - *handoff_log_at >= kBurstGap) handoff_log_left = kBurstLines;
    handoff_log_at = now;
    if (handoff_log_left > 0) {
      handoff_log_left -= 1;
      TAVRIC_INFO(kHandoffTarget, "lane unit handed", {"sid", cx.id.sid}, {"fid", au.fid},
                  {"kind", static_cast<std::uint32_t>(au.kind)}, {"bytes", outcome.bytes},
                  {"rate_bytesps", au.kind == wire::KIND_KEY ? static_cast<std::uint64_t>(rate) : std::uint64_t{0}},
                  {"queued_ms", static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(unit.queue_age).count())},
                  {"handoff_ms", now > handoff_start ? us_of(now - handoff_start) / 1000 : std::uint64_t{0}});
    }
  }
  // 8. The repair path learns the delivery of a full key.
  if (au.kind == wire::KIND_KEY && cx.repair && cx.key_in_delivery) {
    cx.key_in_delivery->handed(*cx.repair, 1, au.fid, outcome.bytes);
  }
  // 9. In flight until acknowledged.
  handed.push_back(HandedUnit{au.fid, now, outcome.bytes});
  if (handed.size() > kHandedCap) handed.pop_front();
  cap.last_handoff_at = now;
}

}  // namespace tavric_host::lane_state

/*
 * Queues NACKed packet numbers and writes each one again, over the bound RTX stream when there is
 * one and otherwise on the media stream. Originals enter the history as they are written; retain
 * judges NACKs against that history and fills pending_, parking in expected_ those whose original
 * still awaits its receipt. A serve pass first feeds drained transport feedback to the
 * obligations, then empties pending_ until a budget runs out. Copies go through serve_copy, which
 * yields to anything in pending_. Pacing and writing suspend, so the methods read the clock, round
 * trip, gate and binding again afterwards instead of relying on what they saw before.
 */
#include "host/lanes/lane_pump/native_repair/native_repair_service.h"

#include <algorithm>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_repair_service {

namespace {

namespace rt = platform::runtime;
using native_rtp_feedback::PhysicalClass;
using Ok = std::expected<void, std::string>;

// Going through whole microseconds keeps the fraction for the log: 1500 us gives 1.5, where a cast
// to milliseconds would give 1.
double ms_of(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

// Two absent bindings count as the same, an absent and a present one as different. The has_value
// comparison comes first, so neither optional is dereferenced while empty.
bool same_writer(const std::optional<native_repair_obligation::Binding>& a,
                 const std::optional<native_repair_obligation::Binding>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

NativeRepairService::NativeRepairService(ServicePorts ports, NativeRepairHistory& history, std::uintptr_t writer_key,
                                         std::uint16_t rtx_seed)
    : ports_(std::move(ports)), history_(history), writer_key_(writer_key), rtx_last_(rtx_seed) {
  // The write paths dereference rtx_counter without a check, so it must be non-null from here on.
  // A counter passed in by the caller is kept and may be shared with other holders.
  if (!ports_.rtx_counter) ports_.rtx_counter = std::make_shared<native_rtp_feedback::RtxCounter>();
}

// Returns writer and binding either both set or both empty. Callers depend on this: they test
// b.writer and then dereference b.binding.
NativeRepairService::Bound NativeRepairService::binding() const {
  Bound b;
  if (ports_.rtx) b.writer = ports_.rtx->get();
  if (b.writer && b.writer->writer) {
    b.binding = native_repair_obligation::Binding{.writer = b.writer->writer.get(),
                                                  .rtx_ssrc = b.writer->ssrc,
                                                  .parent_ssrc = b.writer->media_ssrc,
                                                  .payload_type = b.writer->payload_type};
  } else {
    // A slot entry whose writer pointer is null counts as no RTX at all, so the half-filled entry
    // is dropped.
    b.writer.reset();
  }
  return b;
}

// A measured round trip of 80 ms gives 80 ms, 2 ms is raised to 5 ms, and 400 ms is cut to 250 ms.
Duration coalesce_window(const native_fec::RepairRttSnapshot& rtt) {
  if (!rtt.rtt) return kCoalesce;
  return std::clamp(*rtt.rtt, kCoalesceFloor, kCoalesce);
}

// Without a send book the snapshot is empty, which makes coalesce_window fall back to its longest
// value. The lock covers just the snapshot and is released on return.
native_fec::RepairRttSnapshot NativeRepairService::rtt(Instant now) const {
  if (!ports_.send_book) return {};
  auto locked = ports_.send_book->lock();
  return locked.book.repair_rtt.snapshot(now);
}

// An absent game_mode port counts as not being in game mode. The result can change from call to
// call, as both the mode and the RTX binding are read afresh.
bool NativeRepairService::eligible() const {
  const bool game = ports_.game_mode && ports_.game_mode();
  return history_.eligible(game, binding().writer.has_value());
}

void NativeRepairService::record_original(rtp::Packet packet, Instant now, std::uint64_t src_gen, bool released) {
  // Number and timestamp are copied out first because the packet is moved into the history before
  // the obligation needs them.
  const std::uint16_t seq = packet.header.sequence_number;
  const std::uint32_t ts = packet.header.timestamp;
  if (released) {
    history_.insert_released(std::move(packet), now);
  } else {
    history_.insert_written(std::move(packet), now);
  }
  auto& o = history_.obligations;
  // The history insert above happens regardless, so plain NACK repairs work with obligations
  // disabled. The test is enabled() and not obligations_on(), so an obligation is opened even
  // while the history is not eligible.
  if (!native_repair_obligation::RepairObligations::enabled()) return;
  o.commit_original(o.next_token(src_gen), seq, ts, now, rtt(now).route_generation, writer_key_);
}

rt::Task<Ok> NativeRepairService::record_owned(rtp::Packet packet, Instant now, std::uint64_t src_gen,
                                               std::unique_ptr<native_repair_history::OwnedLease> lease) {
  const std::uint16_t seq = packet.header.sequence_number;
  const std::uint32_t ts = packet.header.timestamp;
  // A failed push returns before commit_original, so no obligation is opened for an original that
  // the history did not take.
  if (auto pushed = co_await history_.push_written_owned(std::move(packet), now, std::move(lease)); !pushed) {
    co_return pushed;
  }
  auto& o = history_.obligations;
  if (!native_repair_obligation::RepairObligations::enabled()) co_return Ok{};
  o.commit_original(o.next_token(src_gen), seq, ts, now, rtt(now).route_generation, writer_key_);
  co_return Ok{};
}

void NativeRepairService::retain(const std::vector<native_nack_inbox::TimedNack>& records, bool interleaved,
                                 std::optional<std::uint16_t> floor) {
  // Eligibility, clock and round trip are read once, so the whole batch is judged against the same
  // moment.
  const bool is_eligible = eligible();
  const Instant now = rt::now();
  const auto snap = rtt(now);
  for (const auto& r : records) {
    // A number still in expected_ but already found in the history is not parked; it is judged
    // like any other.
    if (auto on_way = expected_.find(r.seq); on_way != expected_.end() && history_.find(r.seq) == nullptr) {
      // Judged when its receipt is taken; a NACK repeated meanwhile only
      // refreshes when it was last asked for.
      if (!on_way->second) ++counters_.awaited;
      // The newest record replaces the parked one but keeps the earliest first_nacked_at. With
      // first NACKs at 10 ms and then 40 ms, the parked record still says 10 ms.
      const auto first = on_way->second ? on_way->second->first_nacked_at : r.first_nacked_at;
      on_way->second = r;
      on_way->second->first_nacked_at = first;
      TAVRIC_DEBUG(kTarget, "native nack awaits its original's receipt", {"seq", std::uint64_t{r.seq}});
      continue;
    }
    const bool miss = history_.find(r.seq) == nullptr;
    const auto written = history_.written_at(r.seq);
    // The floor rejects a number only when the history is eligible or repair is interleaved;
    // otherwise a number before the floor goes on to the staleness check. A floor rejection skips
    // reject_stale, so it is not counted in counters_.stale.
    const bool floor_stale = floor && native_nack_inbox::before(r.seq, *floor) && (is_eligible || interleaved);
    const bool stale = !floor_stale && history_.reject_stale(r.seq, now, snap, is_eligible);
    // The log uses "miss" both for a number before the floor and for one not retained; an age of
    // -1 means no write time is known.
    const char* decision = floor_stale || miss ? "miss" : stale ? "stale" : "resend";
    TAVRIC_INFO(kTarget, "native nack rx", {"seq", std::uint64_t{r.seq}},
                {"age_ms", written ? ms_of(now - *written) : -1.0}, {"decision", decision});
    if (stale) ++counters_.stale;
    // Without interleaving, a number that is not retained is queued as well, and serve looks it up
    // again later. pending_ is a set, so a NACK repeated for a queued number adds nothing.
    if (stale || floor_stale) continue;
    // Interleaved repair queues only retained numbers, and no more than the inbox holds.
    if (!interleaved || (!miss && pending_.size() < native_nack_inbox::kPendingLimit)) pending_.insert(r.seq);
  }
  if (!native_repair_obligation::RepairObligations::enabled() || !is_eligible) return;
  // A second loop, because demand is recorded just for numbers that are in pending_ once the batch
  // is judged, including ones queued by an earlier batch.
  for (const auto& r : records) {
    if (pending_.contains(r.seq)) history_.obligations.demand(r.seq, r.last_nacked_at);
  }
}

// Expecting the same number again resets its entry, so a NACK parked under the earlier use of that
// 16-bit number is dropped.
void NativeRepairService::expect_original(std::uint16_t seq) { expected_.insert_or_assign(seq, std::nullopt); }

void NativeRepairService::original_settled(std::uint16_t seq, bool interleaved, std::optional<std::uint16_t> floor) {
  // The entry must leave expected_ before retain runs. A discarded original is not in the history,
  // so retain would otherwise find the entry and park the NACK again with no receipt left to
  // release it. A number that was not expected, or that no NACK asked for, does nothing.
  auto settled = expected_.extract(seq);
  if (settled && settled.mapped()) retain({*settled.mapped()}, interleaved, floor);
}

void NativeRepairService::retire_migrated(const native_fec::RepairRttSnapshot& snap, const Bound& b) {
  history_.obligations.retire_migrated(snap.route_generation, writer_key_, b.binding);
}

void NativeRepairService::process_events() {
  // With obligations off this returns before draining, so the repair events stay in the send book.
  if (!obligations_on()) return;
  const Instant now = rt::now();
  native_fec::RepairRttSnapshot snap;
  std::vector<native_rtp_feedback::RepairFeedbackEvent> events;
  // Snapshot and events are taken under one lock so they belong to the same moment. The lock is
  // released before the obligations are worked on.
  if (ports_.send_book) {
    auto locked = ports_.send_book->lock();
    snap = locked.book.repair_rtt.snapshot(now);
    events = locked.book.drain_repair_events(now);
  }
  const Duration bound = native_repair_history::repair_bound(history_.stale_bound_override(), snap);
  const Bound b = binding();
  auto& o = history_.obligations;
  // Runs ahead of observe, permits and next_due, so that they work on obligations already checked
  // against the current route and binding.
  retire_migrated(snap, b);
  for (const auto& e : events) {
    o.observe(e, snap.route_generation, b.binding);
    // Feedback can settle a number that is already queued, so a queued number is tested again
    // after its event and leaves pending_ if its repair is covered or no longer permitted.
    if (!pending_.contains(e.osn)) continue;
    if (o.retract_covered_autoqueue(e.osn)) {
      pending_.erase(e.osn);
      continue;
    }
    const rtp::Packet* original = history_.find(e.osn);
    const std::uint32_t ts = original ? original->header.timestamp : 0;
    if (!o.permits(e.osn, ts, snap.route_generation, writer_key_, b.binding)) pending_.erase(e.osn);
  }
  // Expired obligations go first, so that next_due does not pick one of them for renewal.
  o.retire_expired(now, bound);
  auto due = o.next_due(pending_, snap.route_generation, b.binding, bound, now, resend_times_);
  // A renewal that is not due yet stays where it is; next_wake reports its time to the pump.
  if (!due || due->due > now) return;
  const native_repair_obligation::Attempt* a = o.renew(due->osn);
  // next_due named this obligation just above and nothing has run in between, so a failed renewal
  // means the obligations' own state is broken.
  if (!a) platform::runtime::panic("due obligation exists");
  const native_repair_obligation::Obligation* ob = o.find(due->osn);
  // The renewal is not written here: it joins the NACKed numbers and the serve pass picks it up
  // under the same checks and budgets.
  pending_.insert(due->osn);
  const auto last = resend_times_.find(due->osn);
  TAVRIC_INFO(
      kTarget, "native repair current-missing renewed-demand due queued", {"token", ob->token.seq},
      {"attempt", std::uint64_t{a->attempt}}, {"osn", std::uint64_t{due->osn}},
      {"route_generation", snap.route_generation},
      {"last_resend_ms",
       static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last->second).count())});
}

void NativeRepairService::note_resend(std::uint16_t osn, Instant now) {
  resend_times_.insert_or_assign(osn, now);
  // Bounds the table by emptying it. The 2049th distinct number clears all entries, its own
  // included, and those numbers have no resend guard until they are repaired again.
  if (resend_times_.size() > kResendTimesLimit) resend_times_.clear();
}

rt::Task<std::expected<std::size_t, std::string>> NativeRepairService::write_rtx(
    const native_rtp_feedback::RtxWriter& writer, const rtp::Packet& rtx,
    const std::optional<native_rtp_feedback::RepairIdentity>& tag, bool filler) {
  // Held in a local until the coroutine ends, so the turn spans the registration, the write and
  // the clearing of the flags below. A failure to get the turn returns before the send book is
  // touched.
  WireTurn turn;
  if (ports_.wire_turn) {
    auto taken = co_await ports_.wire_turn();
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    turn = std::move(*taken);
  }
  // Read after the turn was granted, since waiting for it can take time and the repair is
  // registered with this instant.
  const Instant now = rt::now();
  const auto seq = rtx.header.sequence_number;
  if (ports_.send_book) {
    // The send book is locked once before and once after the write, never across the co_await. The
    // flags mark the packet being written as either retransmission or filler, not both.
    auto locked = ports_.send_book->lock();
    if (tag) {
      (void)locked.book.register_repair_packet(now, PhysicalClass::Rtx, seq, rtx.header.ssrc, rtx.header.timestamp,
                                               *tag);
    }
    locked.book.write.retransmission = !filler;
    locked.book.write.filler = filler;
  }
  auto wrote = co_await writer.writer->write(rtx);
  // Runs whether the write succeeded or failed, before its result is looked at, so neither the
  // flags nor the registration carries over to the next packet.
  if (ports_.send_book) {
    auto locked = ports_.send_book->lock();
    locked.book.write.retransmission = false;
    locked.book.write.filler = false;
    if (tag) locked.book.cancel_repair_packet(PhysicalClass::Rtx, seq, rtx.header.ssrc, rtx.header.timestamp, *tag);
  }
  if (!wrote) co_return std::unexpected(wrote.error().message);
  co_return *wrote;
}

rt::Task<std::expected<std::optional<std::size_t>, std::string>> NativeRepairService::write_repair(
    const rtp::Packet& original, const Bound& b, const native_fec::RepairRttSnapshot& snap, bool filler,
    std::optional<native_rtp_feedback::RepairIdentity>& tag) {
  using Out = std::expected<std::optional<std::size_t>, std::string>;
  // With no RTX stream the original itself is sent again on the media stream. The tag stays empty,
  // so serve commits no attempt for it.
  if (!b.writer) {
    auto wrote = co_await ports_.write_media(original);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    co_return Out{*wrote};
  }
  const std::uint16_t seq = native_wire::next_rtx_seq(*ports_.rtx_counter, rtx_last_);
  rtp::Packet rtx =
      native_wire::rtx_repair_packet(original, {.ssrc = b.writer->ssrc, .payload_type = b.writer->payload_type}, seq);
  if (obligations_on()) {
    tag = history_.obligations.attempt_tag(original.header.sequence_number, original.header.timestamp,
                                           snap.route_generation, writer_key_, b.binding);
  }
  auto wrote = co_await write_rtx(*b.writer, rtx, tag, filler);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  co_return Out{*wrote};
}

rt::Task<std::expected<bool, std::string>> NativeRepairService::serve(Duration time_budget, std::size_t count_budget,
                                                                      const KeyGate* gate) {
  using Out = std::expected<bool, std::string>;
  // Feedback is handled before the queue is read: it can remove numbers already covered and add
  // one renewal for this pass. The time budget starts after this work.
  process_events();
  (void)history_.recover_at(pending_, gate, rt::now(), ports_.force_key);
  const Instant start = rt::now();
  std::size_t served = 0;
  auto& o = history_.obligations;
  const auto trace = [this](RepairTrace t) {
    if (ports_.traced) ports_.traced(t);
  };
  while (!pending_.empty()) {
    // The set orders by plain value, so across a wrap 2 is taken before 65534. begin() is read
    // afresh each time round, as steps below can change pending_.
    const std::uint16_t osn = *pending_.begin();
    // Checked before the number is erased, so a deferred number stays queued for the next pass.
    // Skipped numbers do not use up the count budget, and a repair already started may run past
    // the time budget.
    if (served >= count_budget || rt::now() - start >= time_budget) {
      trace({.step = RepairStep::DeferredBudget, .osn = osn, .pending = pending_.size()});
      co_return Out{true};
    }
    // From here each skip drops the number; just the changed-binding case below puts it back. A
    // viewer still missing it has to ask again, or an obligation has to renew it.
    pending_.erase(pending_.begin());
    const Instant now = rt::now();
    auto snap = rtt(now);
    if (history_.reject_stale(osn, now, snap, eligible())) {
      ++counters_.stale;
      (void)history_.recover_at(pending_, gate, now, ports_.force_key);
      continue;
    }
    // With a round trip of 80 ms, a number repaired 60 ms ago is skipped and one repaired 80 ms
    // ago is sent again.
    if (auto last = resend_times_.find(osn);
        last != resend_times_.end() && now - last->second < coalesce_window(snap)) {
      ++counters_.resend_dup;
      trace({.step = RepairStep::Coalesced, .osn = osn});
      continue;
    }
    const rtp::Packet* found = history_.find(osn);
    if (!found) {
      ++counters_.resend_miss;
      trace({.step = RepairStep::HistoryMiss, .osn = osn});
      continue;
    }
    // Copied because found points into the history, which can change while pacing and the write
    // are awaited.
    const rtp::Packet original = *found;
    // A filler is a packet with the padding bit set and no payload.
    const bool filler = original.header.padding && original.payload_view().empty();
    const bool game = ports_.game_mode && ports_.game_mode();
    // Game mode sends media repairs as plain originals, so they get an empty Bound. A filler takes
    // the RTX binding even then, and without one it is dropped below instead of going out on the
    // media stream.
    Bound b = (filler || !game) ? binding() : Bound{};
    if (obligations_on()) {
      retire_migrated(snap, b);
      if (!o.permits(osn, original.header.timestamp, snap.route_generation, writer_key_, b.binding)) continue;
    }
    if (filler && !b.writer) {
      ++counters_.resend_miss;
      trace({.step = RepairStep::DeferredPadUnbound, .osn = osn});
      continue;
    }
    trace({.step = RepairStep::Selected, .osn = osn, .tail_padding = filler, .repair_rtx = b.writer.has_value()});
    // RTX adds the two bytes of the original sequence number. With media 20, rtx 24, third 8 and
    // fourth 4, a 1000-byte payload counts 1038 bytes as RTX and 1032 as media.
    const std::uint64_t wire = b.writer ? ports_.overhead.rtx_wire(original.payload_view().size())
                                        : ports_.overhead.media_wire(original.payload_view().size());
    if (ports_.pace) co_await ports_.pace(wire);
    // The gate may have closed during pacing. pending_ is emptied even if clearing the history
    // fails, and the false result tells the caller why the pass ended.
    if (ports_.gate_admits && !ports_.gate_admits()) {
      auto cleared = co_await history_.clear_for_sender();
      pending_.clear();
      if (!cleared) co_return std::unexpected(std::move(cleared.error()));
      co_return Out{false};
    }
    // Pacing may have lasted long enough to make the number stale, so its age is judged again with
    // a fresh clock and round trip.
    snap = rtt(rt::now());
    if (history_.reject_stale(osn, rt::now(), snap, eligible())) {
      ++counters_.stale;
      (void)history_.recover_at(pending_, gate, rt::now(), ports_.force_key);
      continue;
    }
    if (b.writer) {
      // The RTX stream was rebound while this repair waited: the number
      // goes back and the next pass repairs it on the new binding.
      const Bound now_bound = binding();
      if (!same_writer(now_bound.binding, b.binding)) {
        retire_migrated(snap, now_bound);
        pending_.insert(osn);
        co_return Out{true};
      }
    }
    std::optional<native_rtp_feedback::RepairIdentity> tag;
    auto wrote = co_await write_repair(original, b, snap, filler, tag);
    // A failed write ends the pass. This number has already left the queue; the others remain in
    // it.
    if (!wrote) co_return std::unexpected("native RTP repair write failed: " + wrote.error());
    const Instant written_at = rt::now();
    // An attempt is committed only for a tagged repair that put bytes on the wire, because later
    // feedback is matched to attempts. A filler gets no copy scheduled.
    if (wrote->value_or(0) > 0 && tag && b.binding) {
      o.commit_attempt(*tag, written_at, *b.binding);
      if (!filler) o.schedule_copy(*tag, written_at, original.header.ssrc, b.writer->media_ssrc, b.writer->ssrc);
    }
    if (ports_.departed) ports_.departed(wire, filler);
    if (ports_.nack_served) ports_.nack_served(original, written_at);
    trace({.step = RepairStep::Written,
           .osn = osn,
           .rtx_seq = b.writer ? std::optional(rtx_last_) : std::nullopt,
           .rtx_ssrc = b.writer ? std::optional(b.writer->ssrc) : std::nullopt,
           .rtx_pt = b.writer ? std::optional(b.writer->payload_type) : std::nullopt,
           .wire_bytes = wire});
    ++counters_.resent;
    ++served;
    if (!filler) counters_.repair_bytes += wire;
    // The resend guard counts from the completed write, not from the moment the number was
    // selected.
    note_resend(osn, written_at);
  }
  co_return Out{true};
}

rt::Task<Ok> NativeRepairService::serve_copy(bool ingress_idle, std::optional<std::uint16_t> floor) {
  auto& o = history_.obligations;
  // Nothing below puts the ticket back, so a refusal ends this copy. Refusals return success; the
  // error result is kept for a failed write.
  auto ticket = o.take_due_copy(rt::now());
  if (!ticket) co_return Ok{};
  auto refuse = [&](std::string_view reason) {
    TAVRIC_INFO(kTarget, "native repair obligation copy retired", {"token", ticket->token.seq},
                {"attempt", std::uint64_t{ticket->attempt}}, {"osn", std::uint64_t{ticket->osn}}, {"reason", reason});
  };
  const Instant now = rt::now();
  const auto written = history_.written_at(ticket->osn);
  const auto snap = rtt(now);
  const Duration bound = native_repair_history::repair_bound(history_.stale_bound_override(), snap);
  // The first comparison keeps a write time later than now from passing as a negative age. An age
  // equal to the bound still counts as young.
  const bool young = written && now >= *written && now - *written <= bound;
  // What every copy waits for: no NACK and no unit that it would delay, the
  // gate, and a number the viewer still counts.
  const auto source_or_floor = [&] {
    // The signed 16-bit difference handles the wrap: number 65534 against floor 3 gives -5 and is
    // before the floor.
    return (!ingress_idle && ports_.source_waiting && ports_.source_waiting()) ||
           (floor && static_cast<std::int16_t>(ticket->osn - *floor) < 0);
  };
  // Queued NACK repairs go ahead of copies. Comparing write times catches a number that now
  // belongs to a different original than the one the ticket was made for.
  if (!pending_.empty() || (ports_.gate_admits && !ports_.gate_admits()) || !eligible() || !written ||
      *written != ticket->original_written_at || !young || source_or_floor()) {
    refuse("source-floor-age-or-priority-before-pace");
    co_return Ok{};
  }
  const rtp::Packet* found = history_.find(ticket->osn);
  if (!found || found->header.timestamp != ticket->rtp_ts || found->header.ssrc != ticket->media_ssrc) {
    refuse("canonical-original-missing");
    co_return Ok{};
  }
  const rtp::Packet original = *found;
  const Bound b = binding();
  if (!b.writer) {
    refuse("rtx-unbound");
    co_return Ok{};
  }
  if (!o.copy_current(*ticket, now, snap.route_generation, writer_key_, b.binding)) {
    refuse("obligation-or-writer-changed-before-pace");
    co_return Ok{};
  }
  const std::uint64_t wire = ports_.overhead.rtx_wire(original.payload_view().size());
  // Checked here to avoid pacing a copy that cannot be paid for. Nothing is reserved, so the
  // credit is checked again after pacing.
  if (o.copy_credit() < wire) {
    refuse("copy-credit-insufficient");
    co_return Ok{};
  }
  if (ports_.pace) {
    // A copy is useless past its expiry: its pacing stops there.
    auto paced = co_await rt::timeout_at(ticket->expires_at, ports_.pace(wire));
    if (!paced) {
      refuse("expired-during-pace");
      co_return Ok{};
    }
  }
  // Feedback that came in during pacing may show that the repair arrived, or may queue a renewal;
  // the checks below then refuse the copy.
  process_events();
  const Instant after = rt::now();
  const Bound again = binding();
  const auto written_after = history_.written_at(ticket->osn);
  const Duration bound_after = native_repair_history::repair_bound(history_.stale_bound_override(), rtt(after));
  const bool young_after = written_after && *written_after == ticket->original_written_at && after >= *written_after &&
                           after - *written_after <= bound_after;
  // Repeats the earlier conditions with fresh values. The binding must also be unchanged, since
  // the write below uses the writer taken before pacing.
  if (!pending_.empty() || (ports_.gate_admits && !ports_.gate_admits()) || !eligible() || !young_after ||
      source_or_floor() || !same_writer(again.binding, b.binding)) {
    refuse("source-floor-age-priority-or-writer-after-pace");
    co_return Ok{};
  }
  if (!o.copy_current(*ticket, after, rtt(after).route_generation, writer_key_, again.binding) ||
      o.copy_credit() < wire) {
    refuse("receipt-expiry-or-credit-after-pace");
    co_return Ok{};
  }
  // The RTX number is taken after the last refusal check, so a copy refused by those checks leaves
  // no gap in the RTX sequence.
  const std::uint16_t seq = native_wire::next_rtx_seq(*ports_.rtx_counter, rtx_last_);
  rtp::Packet rtx =
      native_wire::rtx_repair_packet(original, {.ssrc = b.writer->ssrc, .payload_type = b.writer->payload_type}, seq);
  const auto tag = ticket->identity();
  auto wrote = co_await write_rtx(*b.writer, rtx, tag, false);
  if (!wrote) co_return std::unexpected("native RTP obligation copy write failed: " + wrote.error());
  // Nothing reached the wire, so no credit is spent and no copy is committed.
  if (*wrote == 0) {
    refuse("zero-byte-write");
    co_return Ok{};
  }
  // The credit was at least wire just before the write, so being unable to spend it now means
  // something else used it meanwhile.
  if (!o.spend_copy(wire)) platform::runtime::panic("pre-write copy credit was reserved");
  o.commit_copy(*ticket, rt::now(), *b.binding);
  if (ports_.departed) ports_.departed(wire, false);
  ++counters_.resent;
  ++counters_.copies;
  counters_.repair_bytes += wire;
  TAVRIC_INFO(kTarget, "native repair obligation copy written", {"token", ticket->token.seq},
              {"attempt", std::uint64_t{ticket->attempt}}, {"osn", std::uint64_t{ticket->osn}},
              {"physical_seq", std::uint64_t{seq}}, {"wire_bytes", wire}, {"credit_remaining", o.copy_credit()});
  co_return Ok{};
}

std::optional<Instant> NativeRepairService::next_wake(Instant now) const {
  if (!obligations_on()) return std::nullopt;
  const auto& o = history_.obligations;
  // The result is the earlier of the next copy and the next renewal, or none when neither exists.
  // With a copy due in 20 ms and a renewal in 12 ms, it is the renewal's time. Nothing is renewed
  // or retired here; that is left to process_events.
  std::optional<Instant> wake = o.next_copy_due();
  const auto snap = rtt(now);
  const Duration bound = native_repair_history::repair_bound(history_.stale_bound_override(), snap);
  const Bound b = binding();
  if (auto due = o.next_due(pending_, snap.route_generation, b.binding, bound, now, resend_times_)) {
    if (!wake || due->due < *wake) wake = due->due;
  }
  return wake;
}

}  // namespace tavric_host::lane_pump::native_repair_service

/*
 * Implements the lane's ports over the session's feedback book: its byte ledger, its feedback, the
 * recovery chain and the reference lanes. book_lane_ports() claims the lane's ledger cell, and
 * book_lane_ports_on() builds the set around a given cell. The ledger port takes the cell's lock
 * anew for each call and gives out copies, never references into the ledger. The chain port adds
 * the viewer's id to each report and keeps sequence numbers that exceed 32 bits from being cut
 * short. That viewer id, the session word and the recovery tag are all the book's reporter_id.
 */
#include "host/lanes/lane_loop/book_ports.h"

#include <algorithm>
#include <limits>
#include <string>

#include "host/lanes/lane_loop/ledger_handoffs.h"
#include "host/policy/adaptive/decoded.h"
#include "host/viewer_feedback/dc_repair/handle.h"
#include "host/viewer_feedback/feedback/repair_owners.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

constexpr std::uint32_t kPortU32Max = std::numeric_limits<std::uint32_t>::max();

// Saturates where a plain cast would wrap: 2^32 + 5 becomes 4294967295, not 5.
std::uint32_t clamp_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kPortU32Max)); }

}  // namespace

// ---- BookLedger ----

BookLedger::BookLedger(feedback::SharedLedger cell, KeyReason key_reason)
    : cell_(std::move(cell)), key_reason_(std::move(key_reason)) {}

// The temporary from lock() lives to the end of the full expression, so the lock covers the ledger
// call after it. The other one-line methods of this class rely on the same rule.
void BookLedger::count_ingested() { cell_->lock().ledger.count_ingested(); }

void BookLedger::count_discarded(std::uint64_t n) { cell_->lock().ledger.count_discarded(n); }

void BookLedger::note_congestion() { cell_->lock().ledger.note_congestion(); }

lane_queue::LaneView BookLedger::lane_view(std::uint64_t now_us) {
  // Held for the whole method: l and fb refer into the locked ledger, and one hold makes all the
  // fields describe the same moment.
  auto locked = cell_->lock();
  const feedback::ByteLedger& l = locked.ledger;
  const auto& fb = l.feedback();
  const feedback::LaneView book = l.lane_view(now_us);
  lane_queue::LaneView v;
  v.rfid = book.acked_fid;
  // Unless the decoded frame is marked fresh, dfid keeps its default, so a stale one is not shown
  // as current.
  if (fb.decoded_fid_fresh) v.dfid = book.acked_companion_fid;
  v.replaced_fid = l.replaced_fid();
  v.feedback_mark = fb.last_link_fb_us;
  v.delivery_rate = book.delivery_rate;
  // The acknowledged frame is also spread over plain numbers, with a flag in the first slot to
  // tell frame 0 from none. Frame 42 acknowledged with 3 decode snapshots gives window_values {1,
  // 42} and gate_counters {42, 3}; with nothing acknowledged, the flag and both frame slots are 0.
  v.window_values[0] = book.acked_fid ? 1 : 0;
  v.window_values[1] = book.acked_fid.value_or(0);
  v.gate_counters[0] = book.acked_fid.value_or(0);
  // Clamped so that a very large count stays large instead of wrapping to a small one.
  v.gate_counters[1] = clamp_u32(fb.decode_snapshots);
  return v;
}

void BookLedger::begin_key_delivery(std::uint32_t fid) { cell_->lock().ledger.begin_key_delivery(fid); }

void BookLedger::write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& units,
                                 std::uint64_t now_us) {
  cell_->lock().ledger.write_off_units(units, now_us);
}

void BookLedger::write_off(std::uint32_t acked_fid, std::uint64_t now_us) {
  cell_->lock().ledger.write_off(acked_fid, now_us);
}

void BookLedger::close_pending_handoff(std::uint64_t token) { cell_->lock().ledger.close_pending_handoff(token); }

void BookLedger::record_handed_after_ingest(std::uint32_t fid, std::uint64_t bytes, std::uint64_t ts_us,
                                            std::uint64_t now_us, bool counted_at_ingest) {
  // The unit's time stamp is the record's unit reference: link feedback reads
  // it as the frame's source time for its latencies.
  cell_->lock().ledger.record_handed_after_ingest(fid, bytes, ts_us, now_us, counted_at_ingest);
}

void BookLedger::note_handed_full_key(std::uint32_t sid, std::uint32_t fid, std::uint64_t bytes, std::uint64_t src_gen,
                                      std::uint64_t now_us) {
  // The reason is read before the ledger's lock: the ledger lock is only ever
  // held alone.
  const std::uint8_t reason = key_reason_ ? key_reason_(sid) : feedback::kNoKeyReason;
  // sid goes no further than the reason lookup, as the cell already belongs to one lane. now_us
  // fills two of the ledger's parameters, so both carry the same instant.
  cell_->lock().ledger.note_handed_full_key(fid, bytes, src_gen, true, now_us, reason, now_us);
}

void BookLedger::note_abandoned_successor(std::uint64_t src_gen, std::uint32_t fid, std::uint64_t now_us) {
  cell_->lock().ledger.note_abandoned_successor(src_gen, fid, now_us);
}

// ---- BookFeedback ----

std::string dc_key_undeliverable_json(std::uint64_t reporter, std::uint32_t epoch, std::uint32_t fid,
                                      std::uint64_t lane_inc, std::uint64_t source_gen) {
  // The reporter's id serves as both clock and session.
  const std::string session = std::to_string(reporter);
  std::string json;
  json.reserve(192);
  // The 64-bit values are written as strings, because a JSON reader that keeps numbers as doubles
  // loses exactness above 2^53; epoch and fid fit and stay bare. Only digits are inserted, so
  // nothing needs escaping. Reporter 7, epoch 1 and fid 9 begin {"clock":"7","epoch":1,"fid":9.
  // The keys run in alphabetical order.
  json += R"({"clock":")" + session + R"(","epoch":)" + std::to_string(epoch) + R"(,"fid":)" + std::to_string(fid) +
          R"(,"lane_inc":")" + std::to_string(lane_inc) + R"(","reason":"key-undeliverable","session":")" + session +
          R"(","sid":0,"source_gen":")" + std::to_string(source_gen) + R"(","t":"dc_key_undeliverable"})";
  return json;
}

BookFeedback::BookFeedback(std::shared_ptr<feedback::SessionFeedback> book) : book_(std::move(book)) {}

bool BookFeedback::is_closed() const { return book_->lane_hooks().is_closed(); }

// Works as a chain of checks, from the handle's own identity through the book's current owner,
// ledger and permission. The first that fails returns false with nothing queued, and past them the
// result is that of queue_notice().
bool BookFeedback::notify_dc_key_undeliverable(lane_queue::RepairHandle& handle, std::uint32_t fid) {
  const lane_queue::RepairIdentity id = handle.identity();
  const std::uint64_t reporter = book_->context().reporter_id;
  // The notice writes sid 0 and the reporter's id as fixed facts, so a handle of another stream or
  // another feedback incarnation would be misreported.
  if (id.sid != 0 || id.feedback_inc != reporter) return false;
  // The handle the viewer knows by that incarnation must still be the lane's
  // open one, for the same epoch and source: a notice naming a replaced
  // handle would send the viewer after a lane that is gone.
  const std::string session = std::to_string(reporter);
  const auto owner = book_->repair_owners().repair_owner_checked(session, session, std::to_string(id.lane_inc));
  if (!owner) return false;
  const dc_repair::Identity current = (*owner)->identity();
  if (current.feedback_inc != id.feedback_inc || current.lane_inc != id.lane_inc || current.sid != 0 ||
      current.epoch != id.epoch || current.source_gen != id.src_gen) {
    return false;
  }
  // The book's lane at that epoch must still hold an open repair handle: a
  // retired lane or a closed handle has no viewer to tell.
  const feedback::SharedLedger ledger = book_->ledger_for(0, id.epoch);
  // The lock is a temporary of this condition and is released before the permission hook below
  // runs, so the hook is not called under the ledger's lock.
  if (!ledger || !ledger->lock().ledger.repair_handle()) return false;
  // With no hook attached the notice may go out; only an attached hook that says no stops it.
  if (const feedback::VideoPermission permits = book_->video_permission().get(); permits && !permits(0, id.epoch)) {
    return false;
  }
  return book_->carriers().queue_notice(
      dc_key_undeliverable_json(book_->context().reporter_id, id.epoch, fid, id.lane_inc, id.src_gen));
}

std::optional<lane_queue::RouteIdentity> BookFeedback::route_identity() {
  // Tested before the route is read, so a closed session reports none even if the carriers still
  // hold one.
  if (book_->lane_hooks().is_closed()) return std::nullopt;
  const auto route = book_->carriers().dc_route();
  if (!route) return std::nullopt;
  return lane_queue::RouteIdentity{route->a, route->b, route->c};
}

std::vector<std::uint32_t> BookFeedback::take_wt_frame_resets(std::uint32_t sid, std::uint32_t epoch, bool key_flag) {
  return book_->frame_streams().take_wt_frame_resets(sid, epoch, key_flag ? 1 : 0);
}

std::uint8_t BookFeedback::page_hidden() { return book_->lane_reports().page_hidden(); }

std::optional<lane_queue::CutState> BookFeedback::recovery_cut(std::uint32_t sid, std::uint32_t epoch) {
  const auto cut = book_->lane_hooks().recovery_cut(sid, epoch);
  if (!cut) return std::nullopt;
  // Filled by position: the count first, then the bytes in flight, then the congestion window. A
  // swap of the two byte figures could go unnoticed by the compiler.
  return lane_queue::CutState{cut->cut_count, cut->sctp_inflight_bytes, cut->sctp_cwnd_bytes};
}

void BookFeedback::note_reference_full_key(std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid) {
  book_->lane_reports().note_reference_full_key(sid, epoch, fid);
}

bool BookFeedback::lane_admitted(std::uint32_t sid, std::uint32_t epoch) {
  return book_->lane_hooks().lane_admitted(sid, epoch);
}

// The same number that book_lane_ports_on() gives out as recovery_lane_tag and uses as the chain
// port's viewer id.
std::uint64_t BookFeedback::session_word() { return book_->context().reporter_id; }

void BookFeedback::note_chain_generation(std::uint32_t sid, std::uint64_t src_gen, std::uint32_t fid) {
  book_->context().decoded->note_chain_generation(sid, src_gen, fid);
}

void BookFeedback::raise_base_media_mark(std::uint64_t wallclock_us) {
  book_->lane_hooks().raise_base_media_mark(wallclock_us);
}

std::optional<lane_queue::SctpQueueRow> BookFeedback::sctp_queue_row(std::uint32_t sid, std::uint32_t epoch) {
  for (const feedback::SctpDiagnostic& d : book_->local_queues().sctp_diagnostics()) {
    // Both numbers must match, so a row left by another epoch of the same stream is passed over.
    // The first match wins, and no match gives nullopt.
    if (d.sid == sid && d.epoch == epoch)
      return lane_queue::SctpQueueRow{d.sample.buffered_bytes, d.sample.queued_messages};
  }
  return std::nullopt;
}

// ---- ChainOwnerPort ----

ChainOwnerPort::ChainOwnerPort(std::shared_ptr<chain_facts::RecoveryOwner> chain, std::uint64_t viewer)
    : chain_(std::move(chain)), viewer_(viewer) {}

// Finds the publication owner behind the chain, or null when the chain is of another kind. Each
// reporting method tests for null and then drops its report without a sign to the caller. The
// pointer is borrowed from chain_ and must not outlive it.
const recovery_publication::Owner* ChainOwnerPort::reports() const {
  const auto* real = dynamic_cast<const chain_facts::ChainRecovery*>(chain_.get());
  return real ? &real->owner() : nullptr;
}

void ChainOwnerPort::discarded_by(std::uint64_t /*lane_key*/, std::uint32_t epoch, std::uint64_t src_gen,
                                  std::uint32_t fid) {
  // The lane key is ignored; the viewer id given at construction identifies the reporter.
  if (const auto* owner = reports()) owner->discarded_by(viewer_, epoch, src_gen, fid);
}

// Asks the chain through its interface, so it works for any kind of chain, but chain_ must not be
// null. book_lane_ports_on() builds this port only when it was given a chain.
bool ChainOwnerPort::managed() { return chain_->managed(); }

void ChainOwnerPort::repair_failed(const lane_queue::RepairTicket& t) {
  const auto* owner = reports();
  // A sequence over 32 bits is dropped, not cut: 2^32 would become 0 and blame another repair.
  if (!owner || t.seq > kPortU32Max) return;
  recovery_publication::RepairReport r;
  r.viewer = viewer_;
  // lane_a takes feedback_inc and lane_b takes lane_inc, the same pairing as in published(), so
  // both reports name a lane alike.
  r.lane_a = t.feedback_inc;
  r.source = t.src_gen;
  r.epoch = t.epoch;
  r.lane_b = t.lane_inc;
  r.wire_seq = static_cast<std::uint32_t>(t.seq);
  r.fid = t.fid;
  owner->repair_failed(r);
}

void ChainOwnerPort::abandoned(const lane_queue::RepairIdentity& repair, std::uint64_t unit_field,
                               std::uint32_t /*magic*/) {
  const auto* owner = reports();
  // unit_field is narrowed below, so it gets the same range test as a ticket's sequence.
  if (!owner || unit_field > kPortU32Max) return;
  owner->abandoned(repair.src_gen, viewer_, repair.epoch, repair.feedback_inc, repair.lane_inc,
                   static_cast<std::uint32_t>(unit_field));
}

void ChainOwnerPort::published(const lane_queue::KeyPublication& p) {
  const auto* owner = reports();
  if (!owner) return;
  recovery_publication::PublicationReport r;
  // A ticket whose sequence does not fit the wire's 32 bits files nothing
  // under the lane: the key is still published, without a repair record.
  if (p.ticket && p.ticket->seq <= kPortU32Max) {
    r.wire_seq = static_cast<std::uint32_t>(p.ticket->seq);
    r.lane_a = p.ticket->feedback_inc;
    r.lane_b = p.ticket->lane_inc;
  }
  r.viewer = viewer_;
  r.source = p.src_gen;
  r.published_wall_us = p.wallclock_us;
  r.key_bytes = p.bytes;
  r.base_allowance_us = p.timing_us[0];
  // The target is signed, so the value is capped first: 2^63 becomes 2^63 - 1, where a bare cast
  // would turn it negative.
  r.spread_allowance_us =
      static_cast<std::int64_t>(std::min<std::uint64_t>(p.timing_us[1], std::numeric_limits<std::int64_t>::max()));
  // A ceiling of 0 is reported as 1, so the rate in a report is never zero.
  r.rate_bps = std::max<std::uint64_t>(p.rate_ceiling, 1);
  r.epoch = p.epoch;
  r.fid = p.fid;
  owner->published(r);
}

// ---- BookReferenceLanes ----

BookReferenceLanes::BookReferenceLanes(std::shared_ptr<feedback::SessionFeedback> book) : book_(std::move(book)) {}

// The book is given the chain inside the port, not the port itself. The bound owner stays null
// when the lane is no reference, when owner is null, or when it is not a ChainOwnerPort; the
// reference flag is passed on in each case.
void BookReferenceLanes::set_reference_lane_with_owner(std::uint32_t sid, std::uint32_t epoch, bool reference,
                                                       const std::shared_ptr<lane_queue::RecoveryOwner>& owner) {
  std::shared_ptr<recovery_publication::LaneOwner> bound;
  if (reference) {
    if (const auto port = std::dynamic_pointer_cast<ChainOwnerPort>(owner)) bound = port->chain();
  }
  book_->set_reference_lane_with_owner(sid, epoch, reference ? 1 : 0, std::move(bound));
}

// ---- book_lane_ports ----

BookLanePorts book_lane_ports(const std::shared_ptr<feedback::SessionFeedback>& book, std::uint32_t sid,
                              std::uint32_t epoch, std::shared_ptr<chain_facts::RecoveryOwner> chain_owner,
                              BookLedger::KeyReason key_reason) {
  return book_lane_ports_on(book, book->claim_lane(sid, epoch), std::move(chain_owner), std::move(key_reason));
}

// The feedback, reference and capacity ports are built whatever the arguments. The owner port
// needs a chain, and the ledger, the handoffs and the two pending cells need a ledger cell;
// without one they keep their defaults, so a caller must test for them.
BookLanePorts book_lane_ports_on(const std::shared_ptr<feedback::SessionFeedback>& book, feedback::SharedLedger cell,
                                 std::shared_ptr<chain_facts::RecoveryOwner> chain_owner,
                                 BookLedger::KeyReason key_reason) {
  BookLanePorts p;
  p.feedback = std::make_shared<BookFeedback>(book);
  p.reference_lanes = std::make_shared<BookReferenceLanes>(book);
  p.capacity = std::make_shared<BookCapacity>(book);
  p.recovery_lane_tag = book->context().reporter_id;
  if (chain_owner) p.owner = std::make_shared<ChainOwnerPort>(std::move(chain_owner), book->context().reporter_id);
  if (cell) {
    {
      // Both cells are fetched under one hold, and the inner block ends it before
      // ledger_handoffs() is given the same cell.
      auto locked = cell->lock();
      p.key_pending = locked.ledger.cell_one();
      p.reference_pending = locked.ledger.cell_two();
    }
    // Must come before the next statement, which moves the cell away; in the other order the
    // handoffs would get a moved-from cell.
    p.handoffs = ledger_handoffs(cell);
    p.ledger = std::make_shared<BookLedger>(std::move(cell), std::move(key_reason));
  }
  return p;
}

}  // namespace tavric_host::lane_loop

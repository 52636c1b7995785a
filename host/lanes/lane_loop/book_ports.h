// The lane's ports over the session's own objects: its byte ledger and
// feedback book (`feedback::SessionFeedback`), the book's reference-lane
// registry and the chain's key-frame recovery owner. `book_lane_ports` builds
// them all for one lane, so a lane run on them writes straight into the
// session's books:
//
//   BookLanePorts p = book_lane_ports(book, sid, epoch, chain_owner);
//   in.ledger = p.ledger; in.feedback = p.feedback; in.reference_lanes = p.reference_lanes;
//   in.owner = p.owner; in.key_pending = p.key_pending; in.reference_pending = p.reference_pending;
//   in.handoffs = p.handoffs; in.recovery_lane_tag = p.recovery_lane_tag;
//   if (sid == 0) in.capacity_feedback = p.capacity;
//
// Each ledger operation takes and releases the lane's ledger lock by itself;
// no port holds a hub lock while it calls the recovery owner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/lane_loop/book_capacity.h"
#include "host/lanes/lane_loop/lane_loop.h"
#include "host/lanes/lane_queue/lane_ports.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

// The lane's ledger port over the ledger cell the book handed out.
class BookLedger final : public lane_queue::LaneLedger {
 public:
  // The stream's reason for its latest key request, noted with each new
  // full key; the ledger's "no reason" without it.
  using KeyReason = std::function<std::uint8_t(std::uint32_t sid)>;
  explicit BookLedger(feedback::SharedLedger cell, KeyReason key_reason = {});

  void count_ingested() override;
  void count_discarded(std::uint64_t n) override;
  void note_congestion() override;
  // rfid: the viewer's last received frame; dfid: its last decoded frame,
  // only from a decode report of the current decoder; replaced_fid: the key
  // in delivery when the viewer's decoder changed before decoding it;
  // feedback_mark: the last report's wall time; the capacity window's values
  // are (1 when a frame was received, that frame); the train gate's counters
  // are (the received frame, the fresh decode reports), both nonzero once
  // the viewer has received and decoded.
  lane_queue::LaneView lane_view(std::uint64_t now_us) override;
  void begin_key_delivery(std::uint32_t fid) override;
  void write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& units,
                       std::uint64_t now_us) override;
  void write_off(std::uint32_t acked_fid, std::uint64_t now_us) override;
  void close_pending_handoff(std::uint64_t token) override;
  void record_handed_after_ingest(std::uint32_t fid, std::uint64_t bytes, std::uint64_t ts_us, std::uint64_t now_us,
                                  bool counted_at_ingest) override;
  void note_handed_full_key(std::uint32_t sid, std::uint32_t fid, std::uint64_t bytes, std::uint64_t src_gen,
                            std::uint64_t now_us) override;
  void note_abandoned_successor(std::uint64_t src_gen, std::uint32_t fid, std::uint64_t now_us) override;

  const feedback::SharedLedger& cell() const noexcept { return cell_; }

 private:
  feedback::SharedLedger cell_;
  KeyReason key_reason_;
};

// The "dc_key_undeliverable" notice's text (sorted keys), before framing.
std::string dc_key_undeliverable_json(std::uint64_t reporter, std::uint32_t epoch, std::uint32_t fid,
                                      std::uint64_t lane_inc, std::uint64_t source_gen);

// The lane's view of the session's feedback book.
class BookFeedback final : public lane_queue::LaneFeedback {
 public:
  explicit BookFeedback(std::shared_ptr<feedback::SessionFeedback> book);

  bool is_closed() const override;
  // The "dc_key_undeliverable" notice on the book's control outbox. Refused
  // (false) unless the handle serves stream 0 of this session, the lane at
  // the handle's epoch still has an open repair handle in the book, the
  // session's video permission (when installed) admits the lane and the
  // outbox takes the frame; nothing is retried.
  bool notify_dc_key_undeliverable(lane_queue::RepairHandle& handle, std::uint32_t fid) override;
  std::optional<lane_queue::RouteIdentity> route_identity() override;
  std::vector<std::uint32_t> take_wt_frame_resets(std::uint32_t sid, std::uint32_t epoch, bool key_flag) override;
  std::uint8_t page_hidden() override;
  std::optional<lane_queue::CutState> recovery_cut(std::uint32_t sid, std::uint32_t epoch) override;
  void note_reference_full_key(std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid) override;
  bool lane_admitted(std::uint32_t sid, std::uint32_t epoch) override;
  // The session's reporter id: the viewer the recovery owners know.
  std::uint64_t session_word() override;
  void raise_base_media_mark(std::uint64_t wallclock_us) override;
  // Into the host's decoded frames the book was handed.
  void note_chain_generation(std::uint32_t sid, std::uint64_t src_gen, std::uint32_t fid) override;
  // The row of the book's SCTP queue diagnostics for this lane.
  std::optional<lane_queue::SctpQueueRow> sctp_queue_row(std::uint32_t sid, std::uint32_t epoch) override;

 private:
  std::shared_ptr<feedback::SessionFeedback> book_;
};

// The chain's recovery owner as the lane reports to it. Every report names
// the session by its reporter id (the viewer the owner registered through the
// book), whatever lane key the queue was given. Publications, repair failures
// and abandoned repair units reach the chain's real owner; a chain owner of
// another kind hears only `managed`.
class ChainOwnerPort final : public lane_queue::RecoveryOwner {
 public:
  ChainOwnerPort(std::shared_ptr<chain_facts::RecoveryOwner> chain, std::uint64_t viewer);

  void discarded_by(std::uint64_t lane_key, std::uint32_t epoch, std::uint64_t src_gen, std::uint32_t fid) override;
  bool managed() override;
  void repair_failed(const lane_queue::RepairTicket& ticket) override;
  // The unit field is the repair unit's wire sequence; one beyond 32 bits
  // names no unit and is dropped.
  void abandoned(const lane_queue::RepairIdentity& repair, std::uint64_t unit_field, std::uint32_t magic) override;
  void published(const lane_queue::KeyPublication& publication) override;

  const std::shared_ptr<chain_facts::RecoveryOwner>& chain() const noexcept { return chain_; }
  std::uint64_t viewer() const noexcept { return viewer_; }

 private:
  const recovery_publication::Owner* reports() const;

  std::shared_ptr<chain_facts::RecoveryOwner> chain_;
  std::uint64_t viewer_;
};

// The book's reference-lane registry. Registering binds the chain's owner
// behind the lane's `ChainOwnerPort` (the book takes the session on as its
// reporter); withdrawing keeps the bound owner and clears the reference.
class BookReferenceLanes final : public ReferenceLanes {
 public:
  explicit BookReferenceLanes(std::shared_ptr<feedback::SessionFeedback> book);
  void set_reference_lane_with_owner(std::uint32_t sid, std::uint32_t epoch, bool reference,
                                     const std::shared_ptr<lane_queue::RecoveryOwner>& owner) override;

 private:
  std::shared_ptr<feedback::SessionFeedback> book_;
};

struct BookLanePorts {
  std::shared_ptr<BookLedger> ledger;  // none when the lane is not the stream's current one
  std::shared_ptr<BookFeedback> feedback;
  std::shared_ptr<BookReferenceLanes> reference_lanes;
  std::shared_ptr<ChainOwnerPort> owner;  // none without a chain owner
  // The capacity lane's port; only a lane the forwarder registered for
  // capacity probing (stream 0) uses it.
  std::shared_ptr<BookCapacity> capacity;
  lane_queue::KeyInDelivery::Flag key_pending;
  lane_queue::KeyInDelivery::Flag reference_pending;
  std::shared_ptr<HandoffMarks> handoffs;
  std::uint64_t recovery_lane_tag = 0;  // the session's reporter id
};

// The ports of lane (sid, epoch): the ledger the book holds for it (claimed
// when the stream is not yet published), its two key flags and pending
// hand-off marks, the book itself and the chain's owner.
BookLanePorts book_lane_ports(const std::shared_ptr<feedback::SessionFeedback>& book, std::uint32_t sid,
                              std::uint32_t epoch, std::shared_ptr<chain_facts::RecoveryOwner> chain_owner,
                              BookLedger::KeyReason key_reason = {});
// The same over a ledger cell the caller already holds for the lane (none:
// no ledger port, flags or marks).
BookLanePorts book_lane_ports_on(const std::shared_ptr<feedback::SessionFeedback>& book, feedback::SharedLedger cell,
                                 std::shared_ptr<chain_facts::RecoveryOwner> chain_owner,
                                 BookLedger::KeyReason key_reason = {});

}  // namespace tavric_host::lane_loop

// What a forwarder lane asks of the objects it shares with the rest of the
// session: the lane's byte ledger, the chain's recovery owner, the lane's
// data-channel repair handle, the session's feedback book and its
// data-channel recovery service. The lane holds each through these small
// interfaces so that its custody rules can be driven, and tested, without the
// whole session; the session's real objects implement them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/video_au/base_au.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_queue {

// The repair path's record of a key in delivery; two records name the same
// delivery only when every field is equal.
struct KeyDelivery {
  std::uint32_t kind = 0;
  std::uint32_t fid = 0;
  std::uint64_t bytes = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const KeyDelivery&, const KeyDelivery&) = default;
};

// What the viewer reported about the lane, read from the ledger at one
// instant.
struct LaneView {
  std::optional<std::uint32_t> rfid;          // highest fid received
  std::optional<std::uint32_t> dfid;          // highest fid decoded
  std::optional<std::uint32_t> replaced_fid;  // fid received by a decoder then replaced
  std::uint64_t feedback_mark = 0;            // nonzero once feedback exists
  double delivery_rate = 0.0;                 // bytes per second
  std::uint32_t window_values[2] = {0, 0};    // feed a capacity window's finish
  std::uint32_t gate_counters[2] = {0, 0};    // the capacity train gate's feedback counters
};

// The lane's byte ledger. Every call takes and releases the ledger's own
// lock; none is made while the lane holds another lock.
class LaneLedger {
 public:
  virtual ~LaneLedger() = default;
  // Adds one to the ingested-unit counter, saturating.
  virtual void count_ingested() = 0;
  // Adds `n` to the discarded-unit counter, saturating.
  virtual void count_discarded(std::uint64_t n) = 0;
  // The lane shed units it could not hand in time (the carrier held them
  // back): one overload signal for the link tick's next full pass.
  virtual void note_congestion() = 0;
  virtual LaneView lane_view(std::uint64_t now_us) = 0;
  // Records `fid` as the key in delivery and clears the marks that go with it.
  virtual void begin_key_delivery(std::uint32_t fid) = 0;
  // Writes off units whose frame streams the carrier reset.
  virtual void write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& units,
                               std::uint64_t now_us) = 0;
  // Writes off the unacknowledged backlog above `acked_fid` (0: none).
  virtual void write_off(std::uint32_t acked_fid, std::uint64_t now_us) = 0;
  // Closes the pending hand-off when `token` is its token.
  virtual void close_pending_handoff(std::uint64_t token) = 0;
  virtual void record_handed_after_ingest(std::uint32_t fid, std::uint64_t bytes, std::uint64_t ts_us,
                                          std::uint64_t now_us, bool counted_at_ingest) = 0;
  // A full key was handed: the first and last handed keys, the key timing
  // (restarted, with the stream's key reason, when this key differs from the
  // last one).
  virtual void note_handed_full_key(std::uint32_t sid, std::uint32_t fid, std::uint64_t bytes, std::uint64_t src_gen,
                                    std::uint64_t now_us) = 0;
  // A delta after the last handed key was abandoned; recorded once per key.
  virtual void note_abandoned_successor(std::uint64_t src_gen, std::uint32_t fid, std::uint64_t now_us) = 0;
};

// The repair ticket of a key in delivery. The source generation and the
// two incarnations (of the session's feedback book and of the lane) name the
// repair handle that retained the key: the recovery owner files the key's
// publication under them and matches a later failure against it.
struct RepairTicket {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint64_t seq = 0;
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
  std::uint64_t feedback_inc = 0;
  std::uint64_t lane_inc = 0;
  friend bool operator==(const RepairTicket&, const RepairTicket&) = default;
};

// The repair handle's identity; `word` is what its repair-unit headers carry.
struct RepairIdentity {
  std::uint32_t epoch = 0;
  std::uint64_t src_gen = 0;
  std::uint64_t word = 0;
  std::uint32_t sid = 0;
  std::uint64_t feedback_inc = 0;
  std::uint64_t lane_inc = 0;
};

// A handed key, published for the chain's recovery.
struct KeyPublication {
  std::optional<RepairTicket> ticket;
  std::uint64_t session_word = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;  // the key's source generation
  std::uint64_t bytes = 0;
  std::uint64_t wallclock_us = 0;
  std::uint64_t timing_us[2] = {0, 0};
  std::uint32_t rate_ceiling = 1;
};

// The capture chain's recovery owner, as a lane reports to it.
class RecoveryOwner {
 public:
  virtual ~RecoveryOwner() = default;
  virtual void discarded_by(std::uint64_t lane_key, std::uint32_t epoch, std::uint64_t src_gen, std::uint32_t fid) = 0;
  // True while the owner manages an active recovery episode.
  virtual bool managed() = 0;
  // The repair path failed the key in delivery named by `ticket`.
  virtual void repair_failed(const RepairTicket& ticket) = 0;
  // The SCTP layer abandoned a repair unit of this lane.
  virtual void abandoned(const RepairIdentity& repair, std::uint64_t unit_field, std::uint32_t magic) = 0;
  virtual void published(const KeyPublication& publication) = 0;
};

// A hole in an SCTP stream: the chunks abandoned while it was silent.
struct OutageHole {
  std::uint32_t stream = 0;
  platform::runtime::Duration silence{};
  // Of each abandoned message its first bytes, where its headers are.
  std::vector<std::vector<std::uint8_t>> abandoned;
  // The abandoned messages' whole size.
  std::uint64_t abandoned_bytes = 0;
  bool overflowed = false;
  platform::runtime::Instant swept_at{};
};

// The lane's data-channel repair handle.
class RepairHandle {
 public:
  virtual ~RepairHandle() = default;
  virtual RepairIdentity identity() const = 0;
  virtual std::optional<KeyDelivery> key_delivery(std::uint32_t kind, std::uint32_t fid, std::uint64_t bytes) = 0;
  // True when the repair path failed exactly this key.
  virtual bool key_failed(std::uint32_t fid) = 0;
  virtual void outage_key_result(std::uint32_t fid, bool delivered) = 0;
  virtual void outage_key_handing(std::uint32_t fid) = 0;
  // An SCTP outage hole the writer found.
  virtual void observe_outage(const OutageHole& hole) = 0;
  // Whether the carrier outage still needs a recovery key.
  virtual bool outage_needs_key(platform::runtime::Instant now) = 0;
  virtual std::optional<std::pair<std::uint32_t, std::uint64_t>> outage_key_evidence() = 0;
  virtual void outage_key_accepted(platform::runtime::Instant until) = 0;
  virtual void handed_superseding_key(std::uint32_t fid) = 0;
  virtual std::optional<RepairTicket> recovery_ticket(std::uint32_t fid) = 0;
};

// The per-lane state of the session's recovery cut, when the book knows it.
struct CutState {
  std::uint64_t cut_count = 0;
  std::uint64_t sctp_inflight_bytes = 0;
  std::uint64_t sctp_cwnd_bytes = 0;
};

using RouteIdentity = std::array<std::uint64_t, 3>;

// A data-channel lane's SCTP send queue as the book last sampled it.
struct SctpQueueRow {
  std::uint64_t buffered_bytes = 0;
  std::uint64_t queued_messages = 0;
};

// The session's feedback book, as far as one lane reads it.
class LaneFeedback {
 public:
  virtual ~LaneFeedback() = default;
  virtual bool is_closed() const = 0;
  // True when a key-undeliverable notice was queued for the viewer.
  virtual bool notify_dc_key_undeliverable(RepairHandle& handle, std::uint32_t fid) = 0;
  // None when the book has none (or is closed).
  virtual std::optional<RouteIdentity> route_identity() = 0;
  // Frame ids whose per-unit streams were reset since the last call.
  virtual std::vector<std::uint32_t> take_wt_frame_resets(std::uint32_t sid, std::uint32_t epoch, bool key_flag) = 0;
  virtual std::uint8_t page_hidden() = 0;
  virtual std::optional<CutState> recovery_cut(std::uint32_t sid, std::uint32_t epoch) = 0;
  virtual void note_reference_full_key(std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid) = 0;
  // The book's lane admission check for (sid, epoch).
  virtual bool lane_admitted(std::uint32_t sid, std::uint32_t epoch) = 0;
  // The word that names the session in recovery publications.
  virtual std::uint64_t session_word() = 0;
  // Raises the book's base-media mark (wall-clock µs); it never moves back.
  virtual void raise_base_media_mark(std::uint64_t wallclock_us) = 0;
  // A unit of the stream's chain generation `src_gen` starting at `fid` is
  // being written: the host's decoded frames drop what the viewers reported
  // of an older generation.
  virtual void note_chain_generation(std::uint32_t sid, std::uint64_t src_gen, std::uint32_t fid) = 0;
  // The lane's SCTP send-queue sample, for the lane's statistics; none when
  // the book samples no queue for the lane. May run the carrier's sampler.
  virtual std::optional<SctpQueueRow> sctp_queue_row(std::uint32_t /*sid*/, std::uint32_t /*epoch*/) {
    return std::nullopt;
  }
};

// The session's data-channel recovery service.
class RecoveryService {
 public:
  virtual ~RecoveryService() = default;
  virtual void fail(std::uint32_t fid, std::uint64_t src_gen, bool counted, std::uint64_t expected_src_gen) = 0;
  // True when the service accepts the unit for writing.
  virtual bool note(const video_au::BaseAu& unit, std::uint64_t expected_src_gen,
                    platform::runtime::Instant enqueued_at) = 0;
};

}  // namespace tavric_host::lane_queue

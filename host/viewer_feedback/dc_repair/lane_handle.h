// The repair handle of one data-channel lane, as far as outages and the key
// in delivery go: the lane's identity and wire generation, the stamped units
// it retains for a second, the full key handed and the one in delivery, the
// key whose repair was refused, and the lane's outage recovery. The lane pump
// stages each unit before the writer writes it; only a unit written after a
// fresh stage, stamped for this lane and wire generation, is retained. A
// carrier outage report becomes holes of the recovery and replays of their
// abandoned chunks; the viewer's outage reports are checked against all of
// it: a hole report must name the current wire generation of the active
// outage, and a delivered key the viewer gave up on is refused `Expired`
// once, after its deadline, while the ledger still holds it unacknowledged.
//
//   auto handle = LaneHandle::create({.identity = id, .ledger = ledger, .recovery = recovery});
//   handle->set_admission([] { return true; });
//   handle->set_key_refused([](const Ticket& t, Refusal r) { ... });
//   handle->stage(/*fid=*/40, source_gen, staged_at, /*key=*/true);   // the lane pump
//   auto unit = handle->frame_metadata(payload, /*with_deadline=*/true);
//   handle->retain(/*seq=*/7, std::move(unit), /*key=*/true);           // the writer, once written
//   handle->key_delivery(40, 9'000);               // the lane pump: the key is in delivery
//   handle->observe_outage(abandoned_chunks);      // the carrier gave up chunks
//   handle->receiver_expired_key(/*wire_generation=*/0, /*seq=*/7);  // after its deadline: Expired
//   auto receipt = handle->wire_request(/*wire_generation=*/0, /*seq=*/7, /*count=*/3, {0, 2});
//   handle->arm();                                 // the forwarder; the writer's flush then dispatches
//
// The viewer's requests are admitted against a per-lane budget (at most 8
// queued, 128 units in debt or reserved, 262,144 bytes of repair beside the
// delivered key's own allowance, and the ordinary backlog's capacity); each
// unit admits at most 16 chunk indexes in all, so no request, however
// hostile, grows the handle beyond those bounds.
//
// The handle composes its parts: the retained units (`RetainedUnits`,
// retained_units.h) and the repair byte books (`RepairBudget`,
// repair_budget.h), both guarded by the state mutex, and the outage recovery
// behind its own mutex (`LaneOutage`, lane_outage.h), which the lane pump
// reaches as `outage()`.
//
// Lock order: the ledger's lock, then the state mutex, then the recovery
// mutex. The admission owner and the key-refused callback are called with no
// handle mutex held.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host/viewer_feedback/dc_repair/handle.h"
#include "host/viewer_feedback/dc_repair/lane_outage.h"
#include "host/viewer_feedback/dc_repair/outage_recovery.h"
#include "host/viewer_feedback/dc_repair/repair_budget.h"
#include "host/viewer_feedback/dc_repair/repair_request.h"
#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "host/viewer_feedback/dc_repair/retained_units.h"
#include "host/viewer_feedback/dc_repair/unit_format.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"

namespace tavric_host::dc_repair {

// What the handle reads of the lane's byte ledger, under the ledger's lock.
struct LedgerStatus {
  std::optional<std::uint32_t> acked_fid;  // acknowledged through
  std::optional<std::uint32_t> acked_companion_fid;
  std::uint64_t repair_revision = 0;
  bool handed = false;  // a handed record of exactly the asked fid is kept
};

// The lane's byte ledger as the handle sees it; it lives with the session's
// feedback book, which outlives or drops it independently of the handle.
class LedgerView {
 public:
  virtual ~LedgerView() = default;
  // Runs `under_lock` with the ledger's status for `fid` while holding the
  // ledger's lock; false (and nothing run) when the ledger is gone.
  virtual bool with_status(std::uint32_t fid, const std::function<void(const LedgerStatus&)>& under_lock) = 0;
};

// A full key the handle retained or that is in delivery.
struct HandedKey {
  Ticket ticket;
  // Handed: the wire bytes of the key's chunks; in delivery: the allowance.
  std::uint64_t bytes = 0;
  platform::runtime::Instant deadline;  // staged instant + 1 s
  bool operator==(const HandedKey&) const = default;
};

// Asks for a replay of a retained unit's chunks; what it started.
using RepairRequester = std::function<ReplayStart(const Ticket&, std::vector<std::uint16_t> indexes)>;

struct LaneHandleParts {
  Identity identity;
  std::shared_ptr<LedgerView> ledger;        // required
  std::shared_ptr<OutageRecovery> recovery;  // required
  Version version = Version::L4R2;           // as negotiated for the lane
  // The session's repair clock origin; units are stamped with a deadline
  // only when there is one.
  std::optional<platform::runtime::Instant> clock_origin;
  // Where an outage hole's replay is asked for; the handle's own `request`
  // unless given.
  RepairRequester request;
  // The runtime clock unless given (steady time outside a runtime).
  std::function<platform::runtime::Instant()> now;
};

class LaneHandle final : public Handle, public std::enable_shared_from_this<LaneHandle> {
 public:
  static constexpr std::size_t kMaxUnits = 128;
  static constexpr std::uint64_t kMaxRetainedBytes = 0xFFC000;  // 16 MiB - 16 KiB of stamped units

  static std::shared_ptr<LaneHandle> create(LaneHandleParts parts);

  bool is_closed() const noexcept override;
  Identity identity() const override { return identity_; }
  std::uint64_t wire_generation() const;
  Version version() const noexcept { return version_; }
  // Signalled when a refused key's callback has run and when the viewer's
  // report changed the outage recovery.
  platform::runtime::Notify& notifier() noexcept { return notifier_; }

  // ---- Configuration ----
  // Installing a second admission owner is a fatal fault.
  void set_admission(std::function<bool()> owner);
  void set_key_refused(std::function<void(const Ticket&, Refusal)> callback);
  // Set by the carrier when it allows whole-unit repair on an `L4R2` lane.
  void set_whole_enabled(bool enabled);
  bool whole_enabled() const override;
  bool versioned() const override { return version_ == Version::L4R2; }
  // Requests are queued.
  bool pending() const;
  // Permits one dispatch pass; the writer's flush takes the mark.
  void arm();
  bool take_armed();

  // ---- The lane pump ----
  // Frame `fid` is about to be written: the next `retain` takes it. `Owner`
  // when the frame comes from another source generation (nothing staged),
  // `Closed` once closed or without a ledger. A key starts retention afresh.
  std::expected<void, Refusal> stage(std::uint32_t fid, std::uint64_t source_gen, platform::runtime::Instant staged_at,
                                     bool key);
  // The lane's ordinary backlog and its capacity, from the pump's loop;
  // drops what the viewer acknowledged or what is a second old.
  RepairDebt sync(std::uint64_t ordinary_bytes, std::uint64_t backlog_cap);
  // Drops every retained unit.
  void supersede();

  // ---- The writer ----
  // `payload` stamped for this lane and wire generation; with a deadline
  // (staged instant + 1 s, from the clock origin) or none when there is no
  // origin or nothing staged.
  StampedUnit frame_metadata(std::span<const std::uint8_t> payload, bool with_deadline) const;
  // Whether a unit of `length` bytes can be retained at all; makes room for
  // it by evicting older units.
  bool prepare_retention(std::uint64_t length);
  // The writer wrote `unit` as sequence number `seq`. It is retained under
  // the staged frame when it was staged since the last retain, for this
  // ledger revision, and (L4R2) stamped for this lane and wire generation
  // with a deadline; a key also becomes the handed key. Units 1 s or more
  // past staging, or too large, are not kept.
  void retain(std::uint32_t seq, StampedUnit unit, bool key);
  // What is retained now, for diagnostics.
  std::size_t retained_units() const;
  std::uint64_t retained_bytes() const;
  // The key now in delivery (none: no key is); its ticket when there is one.
  std::optional<Ticket> key_delivery(std::optional<std::uint32_t> fid, std::uint64_t handed_bytes);
  bool key_failed(std::uint32_t fid) const;
  std::optional<Ticket> recovery_ticket(std::uint32_t fid) const;
  // A new wire generation: nothing retained so far can be repaired.
  void invalidate_wire();
  // Final; the outage recovery is emptied, the admission owner dropped and
  // every queued request answered `Closed`.
  void close();

  // ---- Repair requests (lane_handle_requests.cpp) ----
  // The ledger's view of frame `fid`; none once the ledger is gone.
  std::optional<LedgerStatus> ledger_status(std::uint32_t fid);
  // Admits chunks `indexes` of the unit `ticket` names: the receipt to
  // wait for, or why not. Every outcome is a "DC repair decision".
  ReplayStart request(const Ticket& ticket, const std::vector<std::uint16_t>& indexes);
  // Before each repair chunk: whether the ticket may still be repaired.
  std::optional<Refusal> validate(const Ticket& ticket);
  // The viewer's request for chunks of unit `seq` of wire generation
  // `generation`, which it saw cut into `count` chunks.
  ReplayStart wire_request(std::uint64_t generation, std::uint32_t seq, std::uint16_t count,
                           const std::vector<std::uint16_t>& indexes) override;
  // Every chunk of unit `seq` again (at most 16); the unit's chunk count
  // with the outcome (0 when refused before it was known).
  std::pair<std::uint16_t, ReplayStart> wire_request_whole(std::uint64_t generation, std::uint32_t seq) override;
  void wire_refusal(std::uint64_t generation, std::uint32_t seq, Refusal refusal);
  // The oldest queued request, now being dispatched; null when none.
  std::unique_ptr<DispatchGuard> begin_dispatch();
  // Chunk `index` of the unit `ticket` names, after its checks at `now`.
  std::expected<DispatchChunk, Refusal> dispatch_chunk(const Ticket& ticket, std::uint16_t index,
                                                       platform::runtime::Instant now);
  RepairBooks books() const;

  // ---- Outages ----
  // The carrier abandoned these chunks in an outage: each retained unit they
  // belong to becomes a hole of the recovery, and its missing chunks are
  // asked for again. Reports with `skip` and lanes stamped `L4R1` are ignored.
  void observe_outage(std::span<const std::vector<std::uint8_t>> abandoned, bool skip = false);
  // The outage recovery and the lane pump's key bookkeeping for it.
  LaneOutage& outage() noexcept { return outage_; }
  const LaneOutage& outage() const noexcept { return outage_; }
  // Whether the lane's outage needs a key now; empties a recovery that no
  // longer belongs to the lane's state.
  bool outage_needs_key(platform::runtime::Instant now);
  // The key in delivery at (wire generation, seq), when it is still the
  // lane's, unacknowledged, not refused, and its lane still admits repair.
  std::optional<HandedKey> current_handed_key(std::uint64_t wire_generation, std::uint32_t seq);
  // A handed key `fid` supersedes the outage: only that key stays retained
  // and the recovery starts empty.
  void handed_superseding_key(std::uint32_t fid);

  std::optional<std::string> outage_generation_refusal(std::uint64_t wire_generation) override;
  HoleCheck outage_application_hole_check(std::uint64_t wire_generation, std::uint32_t seq,
                                          const std::optional<HoleApplication>& record) override;
  std::optional<std::uint32_t> recovery_fid(std::uint64_t wire_generation, std::uint32_t seq) override;
  void receiver_expired_key(std::uint64_t wire_generation, std::uint32_t seq) override;

 private:
  friend class DispatchGuard;

  struct Staged {
    platform::runtime::Instant at;
    std::uint32_t fid = 0;
    std::uint64_t revision = 0;
  };

  explicit LaneHandle(LaneHandleParts parts);
  std::function<bool()> admission() const;
  // Under the state mutex.
  // Whether `ticket` may be repaired at `now`; the first failing check.
  std::optional<Refusal> eligible_locked(const Ticket& ticket, platform::runtime::Instant now,
                                         const LedgerStatus& status) const;
  std::optional<Refusal> admit_locked(const Ticket& ticket, const std::vector<std::uint16_t>& indexes,
                                      const LedgerStatus& status, std::optional<ReceiptReceiver>& admitted,
                                      std::optional<BudgetSnapshot>& snapshot);
  std::optional<ReceiptReceiver> join_replay_locked(const Ticket& ticket, const std::vector<std::uint16_t>& indexes);
  // Takes the state mutex itself; the key-refused callback runs after.
  void repair_decision(const Ticket& ticket, std::optional<Refusal> outcome, const std::vector<std::uint16_t>& indexes,
                       std::string_view stage, std::optional<BudgetSnapshot> snapshot);
  // Settles a request the guard dispatched.
  void settle_dispatch(Request request, std::optional<Refusal> outcome, const Receipt& receipt);
  // Under the state mutex.
  void revision_reset_locked(std::uint64_t revision);
  Ticket ticket_locked(std::uint32_t seq, std::uint32_t fid) const;

  const Identity identity_;
  const std::shared_ptr<LedgerView> ledger_;
  const Version version_;
  const std::optional<platform::runtime::Instant> clock_origin_;
  const RepairRequester request_;
  const std::function<platform::runtime::Instant()> now_;
  platform::runtime::Notify notifier_;

  mutable std::mutex state_mutex_;
  bool closed_ = false;
  std::uint64_t wire_generation_ = 0;
  std::uint64_t repair_revision_ = 0;
  RetainedUnits units_;
  std::optional<Staged> staged_;
  std::optional<HandedKey> handed_key_;
  std::optional<HandedKey> delivered_key_;
  std::optional<Ticket> refused_key_;
  std::function<bool()> admission_;
  std::function<void(const Ticket&, Refusal)> key_refused_;
  std::deque<Request> requests_;
  std::optional<std::pair<Ticket, std::vector<std::uint16_t>>> current_dispatch_;
  RepairBudget budget_;
  bool whole_enabled_ = false;
  bool armed_ = false;

  LaneOutage outage_;
};

}  // namespace tavric_host::dc_repair

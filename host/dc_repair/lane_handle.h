// The repair handle of one data-channel lane, as far as outages and the key
// in delivery go: the lane's identity and wire generation, the units it
// retains (their tickets), the full key handed and the one in delivery, the
// key whose repair was refused, and the lane's outage recovery. The viewer's
// outage reports are checked against all of it: a hole report must name the
// current wire generation of the active outage, and a delivered key the viewer
// gave up on is refused `Expired` once, after its deadline, while the ledger
// still holds it unacknowledged.
//
//   auto handle = LaneHandle::create({.identity = id, .ledger = ledger, .recovery = recovery});
//   handle->set_admission([] { return true; });
//   handle->set_key_refused([](const Ticket& t, Refusal r) { ... });
//   handle->retain(/*seq=*/7, /*fid=*/40, /*key=*/true, staged_at, /*wire_bytes=*/9'000);
//   handle->key_delivery(40, 9'000);               // the lane pump: the key is in delivery
//   handle->receiver_expired_key(/*wire_generation=*/0, /*seq=*/7);  // after its deadline: Expired
//
// Lock order: the ledger's lock, then the state mutex, then the recovery
// mutex. The admission owner and the key-refused callback are called with no
// handle mutex held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/dc_repair/handle.h"
#include "host/dc_repair/outage_recovery.h"
#include "host/dc_repair/repair_values.h"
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

struct LaneHandleParts {
  Identity identity;
  std::shared_ptr<LedgerView> ledger;        // required
  std::shared_ptr<OutageRecovery> recovery;  // required
  // The runtime clock unless given (steady time outside a runtime).
  std::function<platform::runtime::Instant()> now;
};

class LaneHandle final : public Handle, public std::enable_shared_from_this<LaneHandle> {
 public:
  static constexpr std::size_t kMaxUnits = 128;

  static std::shared_ptr<LaneHandle> create(LaneHandleParts parts);

  bool is_closed() const noexcept override;
  Identity identity() const override { return identity_; }
  std::uint64_t wire_generation() const;
  // Signalled when a refused key's callback has run and when the viewer's
  // report changed the outage recovery.
  platform::runtime::Notify& notifier() noexcept { return notifier_; }

  // ---- Configuration ----
  // Installing a second admission owner is a fatal fault.
  void set_admission(std::function<bool()> owner);
  void set_key_refused(std::function<void(const Ticket&, Refusal)> callback);

  // ---- The writer and the lane pump ----
  // The writer wrote unit `seq` of frame `fid`, staged at `staged_at`: it is
  // retained under the current wire generation (a key also becomes the
  // handed key). Nothing is kept once closed, without a ledger, or 1 s or
  // more after staging; a rewritten ledger starts the handle afresh.
  void retain(std::uint32_t seq, std::uint32_t fid, bool key, platform::runtime::Instant staged_at,
              std::uint64_t wire_bytes);
  // The key now in delivery (none: no key is); its ticket when there is one.
  std::optional<Ticket> key_delivery(std::optional<std::uint32_t> fid, std::uint64_t handed_bytes);
  bool key_failed(std::uint32_t fid) const;
  std::optional<Ticket> recovery_ticket(std::uint32_t fid) const;
  // A new wire generation: nothing retained so far can be repaired.
  void invalidate_wire();
  // Final; the outage recovery is emptied and the admission owner dropped.
  void close();

  // ---- Outages ----
  bool outage_pending() const;
  // Whether the lane's outage needs a key now; empties a recovery that no
  // longer belongs to the lane's state.
  bool outage_needs_key(platform::runtime::Instant now);
  // The key in delivery at (wire generation, seq), when it is still the
  // lane's, unacknowledged, not refused, and its lane still admits repair.
  std::optional<HandedKey> current_handed_key(std::uint64_t wire_generation, std::uint32_t seq);

  std::optional<std::string> outage_generation_refusal(std::uint64_t wire_generation) override;
  HoleCheck outage_application_hole_check(std::uint64_t wire_generation, std::uint32_t seq,
                                          const std::optional<HoleApplication>& record) override;
  std::optional<std::uint32_t> recovery_fid(std::uint64_t wire_generation, std::uint32_t seq) override;
  void receiver_expired_key(std::uint64_t wire_generation, std::uint32_t seq) override;

 private:
  struct Unit {
    Ticket ticket;
    platform::runtime::Instant staged_at;
    bool key = false;
  };

  explicit LaneHandle(LaneHandleParts parts);
  std::optional<LedgerStatus> ledger_status(std::uint32_t fid);
  std::function<bool()> admission() const;
  // Under the state mutex.
  void revision_reset_locked(std::uint64_t revision);
  void clear_recovery_locked();
  Ticket ticket_locked(std::uint32_t seq, std::uint32_t fid) const;

  const Identity identity_;
  const std::shared_ptr<LedgerView> ledger_;
  const std::function<platform::runtime::Instant()> now_;
  platform::runtime::Notify notifier_;

  mutable std::mutex state_mutex_;
  bool closed_ = false;
  std::uint64_t wire_generation_ = 0;
  std::uint64_t repair_revision_ = 0;
  std::deque<Unit> units_;
  std::optional<HandedKey> handed_key_;
  std::optional<HandedKey> delivered_key_;
  std::optional<Ticket> refused_key_;
  std::function<bool()> admission_;
  std::function<void(const Ticket&, Refusal)> key_refused_;

  mutable std::mutex recovery_mutex_;
  const std::shared_ptr<OutageRecovery> recovery_;
};

}  // namespace tavric_host::dc_repair

// The outage recovery of one data-channel lane behind its lock: the holes a
// carrier outage left, the replays asked for them and the lane pump's key
// bookkeeping for the outage (the key it started, the request it made, how
// the key settled, and the evidence the request carries).
//
//   handle->outage().outage_key_handing(fid);          // the lane pump started a key
//   if (auto e = handle->outage().outage_key_evidence()) request_key(*e);
//   {
//     auto recovery = outage.lock();                   // the handle's compound steps
//     recovery->add(generation, seq, fid, deadline);
//   }
//
// Held by the lane's `LaneHandle`, which reads its clock to it. Its mutex is
// the last in the handle's lock order (the ledger's lock, the handle's state
// mutex, then this one) and the recovery is only ever reached under it.
// Called by the lane pump and, through the handle, by the carrier's outage
// report and the viewer's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/viewer_feedback/dc_repair/outage_recovery.h"
#include "platform/runtime/clock.h"

namespace tavric_host::dc_repair {

class LaneOutage {
 public:
  // The recovery while the lock is held.
  class Locked {
   public:
    explicit Locked(std::mutex& mu, OutageRecovery& recovery) : lock_(mu), recovery_(recovery) {}
    OutageRecovery* operator->() const noexcept { return &recovery_; }

   private:
    std::lock_guard<std::mutex> lock_;
    OutageRecovery& recovery_;
  };

  // `now` is the handle's clock, which outlives the part.
  LaneOutage(std::shared_ptr<OutageRecovery> recovery, const std::function<platform::runtime::Instant()>& now)
      : recovery_(std::move(recovery)), now_(now) {}
  LaneOutage(const LaneOutage&) = delete;
  LaneOutage& operator=(const LaneOutage&) = delete;

  // Takes the lock for the handle's compound steps.
  Locked lock() const { return Locked(mu_, *recovery_); }
  // Empties the recovery.
  void clear() const;

  bool outage_pending() const;
  // The lane pump's key bookkeeping for the outage: the key it started, the
  // request it made, how the key settled, and what the request carries.
  void outage_key_handing(std::uint32_t fid);
  void outage_key_accepted(platform::runtime::Instant deadline);
  void outage_key_result(std::uint32_t fid, bool delivered);
  std::optional<OutageKeyEvidence> outage_key_evidence() const;

 private:
  mutable std::mutex mu_;
  const std::shared_ptr<OutageRecovery> recovery_;
  const std::function<platform::runtime::Instant()>& now_;
};

}  // namespace tavric_host::dc_repair

// What the presentation side needs of the native recovery watch that follows
// an episode. The watch itself (`native_recovery::Watch`) implements it; the
// protocol and the ledger hold it only through a weak handle, so a session's
// presentation never keeps a pump's watch alive.
//
// Every call names the recovery by its episode (the receipt's serial); a
// call for an episode the watch no longer follows does nothing and returns
// the neutral value. The calls made under the ledger and protocol locks
// (`record_*`, `reconcile`, `contains_timestamp`) take only the watch's own
// lock and merely signal wake-ups, so they never call back into either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/policy/recovery_publication/native_receipt.h"
#include "host/viewer_feedback/native_present/anchor.h"
#include "platform/runtime/watch.h"

namespace tavric_host::native_present {

class PresentationProtocol;

// The watch's verdict on an episode; the numbers are part of the timeline rows.
enum class WatchOutcome : std::uint8_t { Open = 0, Presented = 1, Superseded = 2, Retired = 3, Expired = 4 };

class RecoveryWatch {
 public:
  virtual ~RecoveryWatch() = default;

  virtual WatchOutcome reconcile(std::uint64_t episode, Instant now, bool allow_expiry) = 0;
  virtual std::optional<RecoveryMapping> mapping(std::uint64_t episode) = 0;
  virtual void finish(std::uint64_t episode) = 0;
  virtual void record_fact(std::uint64_t episode, std::uint32_t rtp_ts, Instant at) = 0;
  virtual bool record_evidence(std::uint64_t episode, const IdleAnchor& anchor, Instant at) = 0;
  virtual bool record_fresh_progress(std::uint64_t episode, const RecoveryMapping& progress) = 0;
  virtual bool contains_timestamp(std::uint64_t episode, std::uint32_t rtp_ts) = 0;
  virtual bool observe_write(std::uint64_t episode, const RecoveryMapping& mapping,
                             std::weak_ptr<PresentationProtocol> presentation) = 0;
  // The episode's native output, its current value marked seen; none when
  // the watch does not follow the episode.
  virtual std::optional<platform::runtime::watch::Receiver<recovery_publication::NativeOutput>> subscribe(
      std::uint64_t episode) = 0;
  virtual void tick(Instant now) = 0;
  virtual std::optional<Instant> wake_at() = 0;
};

using WeakWatch = std::weak_ptr<RecoveryWatch>;

}  // namespace tavric_host::native_present

// The pump's hold on the native key recovery it waits for: the viewer's key
// request, the dependency and stale-NACK recoveries start an attempt through
// the session's gate, which arms the recovery key and hands back its receipt;
// the attempt then follows the key from its admission through its complete
// write to the viewer's report that it was presented.
//
//   RecoveryAttempts attempts(watch, arm, ledger.get());
//   attempts.request_observed(KeyReason::NativeClientRequest, rt::now());
//   if (auto seen = attempts.observe_au(unit); !seen) return seen.error();   // each admitted unit
//   attempts.first_written(fid);                                             // a key's first packet
//   auto settled = attempts.full_write(src_gen, fid, rtp_ts, rt::now());      // its last
//   auto polled = attempts.poll(rt::now());                                   // every turn
//
// An attempt belongs to the pump task; it is dropped once it reaches its
// outcome, or when a newer request supersedes it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/lane_pump/native_pump/key_cadence.h"
#include "host/media/video_au/base_au.h"
#include "host/policy/recovery_publication/native_receipt.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "host/viewer_feedback/native_recovery/attempt.h"
#include "host/viewer_feedback/native_recovery/watch.h"

namespace tavric_host::lane_pump::native_pump {

// A recovery key the session's gate armed: the recovery owner's receipt and
// whether the claim it was prepared for still names the live record.
struct ArmedRecovery {
  recovery_publication::NativeReceipt receipt;
  std::function<bool()> is_current;
};

// Prepares and arms a recovery key for the reason; none when the gate could
// not.
using ArmRecovery = std::function<std::optional<ArmedRecovery>(KeyReason)>;

using RecoveryResult = std::expected<void, std::string>;

class RecoveryAttempts {
 public:
  RecoveryAttempts() = default;
  // `ledger`, the session's presentation ledger the pump holds, outlives
  // this.
  RecoveryAttempts(std::optional<native_recovery::Watch> watch, ArmRecovery arm,
                   native_present::NativePresentation* ledger)
      : watch_(std::move(watch)), arm_(std::move(arm)), ledger_(ledger) {}

  // A watch, a way to arm and the ledger: requests start attempts.
  bool enabled() const noexcept { return watch_.has_value() && static_cast<bool>(arm_) && ledger_ != nullptr; }
  bool active() const noexcept { return attempt_ != nullptr; }
  const native_recovery::Attempt* attempt() const noexcept { return attempt_.get(); }

  // True when it started a new attempt. A dependency request never
  // supersedes one, and neither request does while the key the current
  // attempt waits for is not yet published. A request that arms the
  // recovery the current attempt already follows keeps that attempt.
  bool request_observed(KeyReason reason, native_present::Instant now);
  RecoveryResult observe_au(const video_au::BaseAu& unit);
  void first_written(std::uint32_t fid);
  // Every packet of key `fid` of `source` (first RTP timestamp `rtp_ts`)
  // was written: the attempt records it (logged "native recovery key
  // written"), then is polled.
  RecoveryResult full_write(std::uint64_t source, std::uint32_t fid, std::uint32_t rtp_ts, native_present::Instant now);
  // Advances the attempt; drops it once it reached its outcome.
  RecoveryResult poll(native_present::Instant now);
  // The unit carrying the recovery never left whole (the release discarded
  // it): the attempt ends without an outcome of its own.
  void drop() noexcept { attempt_.reset(); }

 private:
  std::optional<native_recovery::Watch> watch_;
  ArmRecovery arm_;
  native_present::NativePresentation* ledger_ = nullptr;
  std::unique_ptr<native_recovery::Attempt> attempt_;
};

}  // namespace tavric_host::lane_pump::native_pump

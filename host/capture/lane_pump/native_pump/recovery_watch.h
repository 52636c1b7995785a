// The native recovery watch as the pump sees it, and the wrapper that runs
// the pump's body under it. The watch follows the session's key-frame
// recovery: the recovery owner of the chain (which may be replaced or
// retire), the claim a recovery key was asked under and that claim's
// presentation output. Whenever one of those moves, the wrapper reads the
// watch again, services the owner and reconciles the claim, while the body
// goes on untouched; when the watch can no longer vouch for the recovery,
// the pump ends with an error (dropping the body) and its owner restarts
// it. Without a watch the body simply runs.
//
//   auto ended = co_await run_under_recovery_watch(session.make_watch(), pump->run());
//
// Everything runs on the pump's task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/capture/lane_pump/native_pump/native_rtp_writer.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::native_pump {

// The watch's state, read under its lock.
struct WatchReading {
  // Set when the watch is ending (its owner was replaced): why.
  std::optional<std::string> ending;
  std::uint64_t serial = 0;
  std::optional<platform::runtime::Instant> claim_deadline;
  // A recovery claim waits for its key to be presented.
  bool claim_pending = false;
};

// The chain's recovery owner, upgraded from the watch's weak reference.
class RecoveryWatchOwner {
 public:
  virtual ~RecoveryWatchOwner() = default;
  // Advances the owner's deadlines at `now`.
  virtual void service(platform::runtime::Instant now) = 0;
  // The owner's next wake-up instant, if any.
  virtual std::optional<platform::runtime::Instant> wake_at() = 0;
};

// `reconcile`'s answer for an observation past the claim's safety deadline.
inline constexpr std::uint8_t kReconcilePastSafetyDeadline = 4;

class RecoveryWatch {
 public:
  virtual ~RecoveryWatch() = default;
  virtual WatchReading read() = 0;
  // The owner, or null when it is gone.
  virtual std::shared_ptr<RecoveryWatchOwner> owner() = 0;
  // Forgets a gone owner, when the watch still holds that one.
  virtual void forget_owner() = 0;
  // Ends the watch (and its pending claim).
  virtual void finish() = 0;
  // Follows the pending claim's presentation output.
  virtual void subscribe_claim() = 0;
  // The pending claim reconciled at `now`; a state code.
  virtual std::uint8_t reconcile(platform::runtime::Instant now) = 0;
  // Completes when the owner's deadlines or the claim's presentation output
  // changed, or at `wake`.
  virtual platform::runtime::Task<void> changed(std::optional<platform::runtime::Instant> wake) = 0;
};

// Runs `body` under `watch` (none: the body alone). The body's result is
// the result; a watch failure ends it first and drops the body. The watch
// is let go after the body.
platform::runtime::Task<std::expected<void, PumpError>> run_under_recovery_watch(
    std::shared_ptr<RecoveryWatch> watch, platform::runtime::Task<std::expected<void, PumpError>> body);

}  // namespace tavric_host::lane_pump::native_pump

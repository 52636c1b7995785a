// Facts about input authority that flow from the input owner back to the
// actor: a quarantine report (the first one wins) and, for a recovery in
// flight, whether the actor accepted it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/poison_mutex.h"

#include "host-control/command/command.h"
#include "host-control/handles/wake.h"
#include "host-control/ids/ids.h"

namespace tavric_host_control::handles {

enum class ReportOutcome : std::uint8_t { Stored = 0, AlreadyReported = 1, Closed = 2 };

class InputAuthorityFactCell {
 public:
  explicit InputAuthorityFactCell(std::shared_ptr<RuntimeWake> wake) : wake_(std::move(wake)) {}

  // The first report wins and wakes the actor; later ones change nothing.
  ReportOutcome report(command::InputQuarantineCause cause);
  bool owns_recovery_epoch(ids::AuthorityEpoch epoch);

  // The actor's side. Records the epoch whose recovery the reporter owns,
  // unless a fact is already reported; a poisoned lock is taken over.
  void own_recovery_epoch_unless_reported(ids::AuthorityEpoch epoch);
  std::optional<command::InputQuarantineCause> take_report();
  // The pending report and the recovery epoch it was reported under, left in place.
  struct Pending {
    command::InputQuarantineCause cause;
    std::optional<ids::AuthorityEpoch> recovery_epoch;
  };
  std::optional<Pending> peek_report();
  // Closes the cell even on a poisoned lock; says whether it was poisoned.
  bool close_recovered();

 private:
  struct State {
    bool closed = false;
    std::optional<ids::AuthorityEpoch> recovery_epoch;
    std::optional<command::InputQuarantineCause> reported;
  };
  platform::runtime::PoisonMutex<State>::Guard lock();

  std::shared_ptr<RuntimeWake> wake_;
  platform::runtime::PoisonMutex<State> state_;
};

// The input owner's handle on the cell.
class InputAuthorityReporter {
 public:
  explicit InputAuthorityReporter(std::shared_ptr<InputAuthorityFactCell> cell) : cell_(std::move(cell)) {}
  ReportOutcome report(command::InputQuarantineCause cause) { return cell_->report(cause); }
  bool owns_recovery_epoch(ids::AuthorityEpoch epoch) { return cell_->owns_recovery_epoch(epoch); }

 private:
  std::shared_ptr<InputAuthorityFactCell> cell_;
};

enum class RecoveryCommitState : std::uint8_t { Pending = 0, Accepted = 1, Stale = 2, Closed = 3 };

// The recovery worker's read-only view of the actor's verdict.
class InputRecoveryCommitCheck {
 public:
  explicit InputRecoveryCommitCheck(std::shared_ptr<std::atomic<std::uint8_t>> byte) : byte_(std::move(byte)) {}
  RecoveryCommitState state() const noexcept {
    const auto value = byte_->load(std::memory_order_acquire);
    return value > 3 ? RecoveryCommitState::Closed : static_cast<RecoveryCommitState>(value);
  }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> byte_;
};

// The actor's side; dropping it while the verdict is still pending closes it.
class InputRecoveryCommitOwner {
 public:
  InputRecoveryCommitOwner() : byte_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}
  InputRecoveryCommitOwner(InputRecoveryCommitOwner&&) noexcept = default;
  InputRecoveryCommitOwner& operator=(InputRecoveryCommitOwner&& other) noexcept {
    if (this != &other) {
      if (byte_) decide(RecoveryCommitState::Closed);
      byte_ = std::move(other.byte_);
    }
    return *this;
  }
  ~InputRecoveryCommitOwner() {
    if (byte_) decide(RecoveryCommitState::Closed);
  }

  std::shared_ptr<InputRecoveryCommitCheck> check() const { return std::make_shared<InputRecoveryCommitCheck>(byte_); }
  RecoveryCommitState state() const noexcept { return InputRecoveryCommitCheck(byte_).state(); }
  // Moves Pending to the verdict; a decided commit stays as it is.
  bool decide(RecoveryCommitState verdict) noexcept {
    auto expected = static_cast<std::uint8_t>(RecoveryCommitState::Pending);
    return byte_->compare_exchange_strong(expected, static_cast<std::uint8_t>(verdict), std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> byte_;
};

}  // namespace tavric_host_control::handles

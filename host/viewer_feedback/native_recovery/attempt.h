// The native pump's handle on one key-recovery output it waits for: from the
// claim it observed, through the admission and the complete write of the key
// frame, to the viewer's confirmation that the frame was presented, or the
// reason that can no longer happen. It installs the recovery as the lease of
// the session's watch, pins it to the presentation protocol, and ends with
// one outcome label ("presented", "written-unconfirmed", ...) that is logged
// and decides how the presentation episode is retired.
//
//   Attempt attempt(receipt, authority, watch, now);
//   attempt.observe_au(unit);                       // each admitted unit
//   attempt.full_write(src, fid, ledger);           // every packet written
//   auto terminal = attempt.poll(ledger, now);      // each pump turn
//
// An attempt belongs to the pump task; it holds none of the locks it meets
// across calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/media/video_au/base_au.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "host/viewer_feedback/native_recovery/watch.h"

namespace tavric_host::native_recovery {

using AttemptResult = std::expected<void, std::string>;

struct CompletedAu {
  std::uint64_t source = 0;
  std::uint32_t fid = 0;
  bool anchored = false;
  IdleAnchor anchor;
};

class Attempt {
 public:
  static constexpr std::size_t kMaxCompleted = 8;

  // Registers the recovery with `watch`; an attempt whose owner hand-over
  // failed is terminal from the start (and the watch then stops the pump).
  Attempt(const NativeReceipt& receipt, Authority authority, Watch watch, Instant now);
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt();

  AttemptResult observe_au(const video_au::BaseAu& unit);
  AttemptResult full_write(std::uint64_t source, std::uint32_t fid, native_present::NativePresentation& presentation);
  // Whether the attempt is terminal, or the error for the pump.
  std::expected<bool, std::string> poll(native_present::NativePresentation& presentation, Instant now);
  void complete(std::string_view label);
  // Ends as "claim-deadline-expired"; the error names `reason`.
  std::string expire(Instant now, std::string_view reason);
  // "serial", "source", "fid", "producer_output", "first_written_fid", "fully_written".
  std::string diagnostic_identity() const;

  // The pump's first-write receipt for `fid`.
  void first_written(std::uint32_t fid) { first_written_fid_ = fid; }
  bool terminal() const noexcept { return terminal_; }
  std::uint64_t key() const noexcept { return key_; }
  const NativeReceipt& receipt() const noexcept { return receipt_; }
  const std::optional<std::string>& outcome() const noexcept { return outcome_; }
  const std::optional<IdleAnchor>& presented_anchor() const noexcept { return presented_anchor_; }

 private:
  bool authority_current() const { return !authority_ || (*authority_)(); }
  const CompletedAu* completed(std::uint64_t source, std::uint32_t fid) const;
  void settle_written(native_present::NativePresentation& presentation, Instant now);

  std::optional<CompletedAu> written_key_;
  std::optional<IdleAnchor> presented_anchor_;
  std::vector<CompletedAu> completed_;
  std::optional<std::uint32_t> fid_;
  std::optional<std::uint32_t> first_written_fid_;
  Instant claim_deadline_{};
  NativeReceipt receipt_;
  Authority authority_;
  Watch watch_;
  std::weak_ptr<native_present::PresentationProtocol> presentation_;
  std::uint64_t key_ = 0;
  std::optional<std::string> outcome_;
  bool fully_written_ = false;
  bool terminal_ = false;
};

}  // namespace tavric_host::native_recovery

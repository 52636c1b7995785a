// The custody of an idle primary source's recovery, run inside every
// controller reply's publication. When the primary chain goes still, its
// source plan opens a native revalidation for the sessions it serves; the
// session that needs it takes custody (adopts the revalidation's receipt, or
// claims a key through its feedback's actor recovery), services it until
// the viewer reports the key presented, and then gives it up, which renews
// the chain's revalidation and opens a 15-second window in which refused
// claims are only counted (`ClaimRetry`). Custody that truly cannot be
// served ends the publication with one of three terminal errors.
//
//   bool required = defer_and_require(recovery, ports, work, now);   // before source service
//   ...
//   if (auto ok = IdleRecovery::service(recovery, ports, work, now); !ok) return ok;
//
// Everything runs on the native root's task. The producer's withholding test
// and the ports are called with no lock of this file held.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/media/native_source_work/work.h"
#include "host/policy/native_googcc_root/claim_retry.h"
#include "host/policy/recovery_publication/native_receipt.h"
#include "platform/runtime/clock.h"

namespace tavric_host::native_googcc_root {

using IdleInstant = platform::runtime::Instant;

// The purpose a claim through the feedback prepares its key for: the
// native lag reason (12) of the host's key-frame reasons.
inline constexpr std::uint8_t kIdleClaimPurpose = 12;

// The primary chain's source plan as idle recovery reads it: a copy.
struct IdlePlan {
  // The plan's service identities: its native revalidation's when it has
  // one, else its recovery limits'.
  std::vector<std::uint64_t> services;
  std::optional<IdleInstant> idle_deadline;
  // The stale-service check: on, whether any service identity is live, and
  // from when a plan without a live one counts as stale.
  bool stale_check = false;
  bool any_service_live = false;
  IdleInstant stale_at{};
  // The native revalidation's receipt, when the plan has a revalidation
  // with a recovery owner.
  std::optional<recovery_publication::NativeReceipt> revalidation;
  // Diagnostics: the plan's marker and grant as text.
  std::string marker;
  std::string grant;

  bool serves(std::uint64_t session_key) const;
};

// A key prepared on chain 0's retained producer, armed at most once.
class IdlePreparedKey {
 public:
  virtual ~IdlePreparedKey() = default;
  // Arms it as a native RTP recovery: the recovery owner's receipt; none
  // when a check of the chain refused it.
  virtual std::optional<recovery_publication::NativeReceipt> arm_native() && = 0;
};

// Chain 0's retained producer as the session feedback's actor recovery gives
// it (the session's adapter wraps the feedback's key producer).
class IdleProducer {
 public:
  virtual ~IdleProducer() = default;
  // The session's withhold check asked now; none while it has none.
  virtual std::optional<bool> withholding() const = 0;
  // A key for `purpose`; a fresh key only when `fresh`. None when the
  // record is gone, retargeting or the checks refuse.
  virtual std::unique_ptr<IdlePreparedKey> prepare_with(std::uint8_t purpose, bool fresh) const = 0;
};

// The session feedback's actor recovery for chain 0.
struct ProducerLookup {
  // The session has a feedback handle.
  bool feedback = false;
  // Its actor recovery's retained producer for chain 0; none without an
  // actor recovery or a producer.
  std::shared_ptr<const IdleProducer> producer;
};

// Texts of the terminal snapshots that come from outside the custody.
struct DiscoveryFacts {
  std::string zero_marker_origin;
  std::uint64_t discovery_owner_count = 0;
  std::string discovery_first_two;
  std::string discovery;  // the session's own source work
  std::string sampling;
};

// What idle recovery reaches outside the session's evidence.
class IdleRecoveryPorts {
 public:
  virtual ~IdleRecoveryPorts() = default;
  // Native source admission is on, the host is not in game mode and the
  // zero-copy codec is not AV1.
  virtual bool admission_applies() = 0;
  // The work is among the installed native policies' primary source works.
  virtual bool primary_source_work(const native_source_work::Work& work) = 0;
  // Chain 0's source plan; none without one.
  virtual std::optional<IdlePlan> primary_plan() = 0;
  virtual ProducerLookup primary_producer() = 0;
  // The chain's revalidation renewed after the presentation of `receipt`'s key.
  virtual void renew_after_presentation(const recovery_publication::NativeReceipt& receipt,
                                        const recovery_publication::NativeReceiptState& snapshot,
                                        IdleInstant presented) = 0;
  // Reopens chain 0's revalidation after withholding; none when it reopened,
  // else the refusal's reason text (`reopen_refusal`).
  virtual std::optional<std::string_view> reopen_after_withholding(IdleInstant now,
                                                                   const native_source_work::Work& work) = 0;
  virtual DiscoveryFacts discovery_facts(const native_source_work::Work& work) = 0;
};

// The reason texts of a refused reopening, by the chain ladder's codes
// (0-9, in that order); "unknown" for any other code.
std::string_view reopen_refusal(std::uint8_t code) noexcept;

// The idle-recovery block of one session's evidence.
struct RecoveryBlock {
  explicit RecoveryBlock(std::uint64_t timeline_root) : retry(timeline_root) {}
  // The retry window, the refusals inside it, the terminal flag and the
  // session's timeline root.
  ClaimRetry retry;
  // The custody held, with the serial of the claim that produced it.
  std::optional<recovery_publication::NativeReceipt> receipt;
  std::uint64_t serial = 0;
  // The primary producer withholds its output.
  bool withheld = false;
  // A revalidation was reopened after withholding and not serviced yet.
  bool reopen_pending = false;

  std::uint64_t timeline_root() const noexcept { return retry.timeline_root(); }
};

// Whether this session must recover the idle primary source at `now`.
bool requires_idle_recovery(IdleRecoveryPorts& ports, const native_source_work::Work& work, std::uint64_t session_key,
                            bool receipt_held, IdleInstant now);

// Gives up custody whose key was presented: the held receipt, else the
// revalidation's receipt when it lists the session. Renews the chain's
// revalidation and opens the retry window at the presentation.
void release_presented_claim(RecoveryBlock& recovery, IdleRecoveryPorts& ports, std::uint64_t session_key);

// Before the reply's source service: the deferral while the primary producer
// withholds, the reopening once it stops, the release of a presented claim.
// True when idle recovery is required.
bool defer_and_require(RecoveryBlock& recovery, IdleRecoveryPorts& ports, const native_source_work::Work& work,
                       IdleInstant now);

// The warning logged after each terminal error: the discovery of the
// session's source work and the plan's sampling.
void log_idle_discovery_snapshot(IdleRecoveryPorts& ports, const native_source_work::Work& work);

class IdleRecovery {
 public:
  // After the reply's source-service allocation: releases a presented
  // claim, adopts or claims custody when required, services held custody,
  // and ends with a terminal error when custody cannot be served.
  static std::expected<void, std::string> service(RecoveryBlock& recovery, IdleRecoveryPorts& ports,
                                                  const native_source_work::Work& work, IdleInstant now);
};

}  // namespace tavric_host::native_googcc_root

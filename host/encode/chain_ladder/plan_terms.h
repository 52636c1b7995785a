// The ladder's working terms for one chain, from which it commits the chain's
// source plan (`source_plan::SourcePlan`), and the key-frame recovery grants
// they carry.
//
// The terms say which capture source generation the chain is bound to, what
// targets are decided, which sessions serve the chain with what network
// headroom, what content and admissions the source has seen, and which
// recovery grants are open: a source recovery for data-channel viewers and a
// native revalidation (with its key-only lease) for the native RTP path.
// What the plan record has no place for stays here: the native lease and its
// counters, the content and admission counters as the ladder keeps them, the
// serving sessions as the allocator reports them, and each grant's per-session
// claim words. The ladder commits `terms.committed(previous)` after each
// change; the revision lives in the committed plan alone and rises by one
// whenever that plan differs from the one before.
//
// The recovery side owns the claims themselves. What the ladder needs of them
// is small and sits behind `ClaimOwner` (a claim token's window) and
// `NativeReceipt` (a native claim's state, read from the same receipt the
// ledger links to); tests script both (testing/fake_recovery.h). A receipt's
// claim snapshot is taken under the ladder table lock, so it must not call
// back into the table; a claim window and a recovery check are asked before
// that lock is taken.
//
//   LadderPlan terms;
//   terms.bound_source = 7;
//   terms.install_native_revalidation(now, now + 250ms, token, receipt, limits);
//   source_plan::SourcePlan plan = terms.committed(previous);
//
// Terms are a value: copies share only the grant entries' claim words, which
// the native path changes by compare-and-exchange, and the limits' committed
// counters.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "host/encode/chain_ladder/targets.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/native_source_work/ports.h"
#include "host/media/native_source_work/recovery_limit.h"
#include "host/policy/source_plan/source_plan.h"
#include "platform/runtime/clock.h"

namespace tavric_host::chain_ladder {

using platform::runtime::Duration;
using platform::runtime::Instant;

// How long a native key-only lease stays open, and how long a zero-bitrate
// marker keeps the previous budget while headroom is unusable.
inline constexpr Duration kLeaseWindow = std::chrono::milliseconds(250);
inline constexpr Duration kZeroMarkerHold = std::chrono::milliseconds(250);

// ---- recovery claims (owned by the recovery side) ----

struct ClaimWindow {
  Instant instant{};
  Instant deadline{};
  std::array<std::uint64_t, 2> values{};
  bool operator==(const ClaimWindow&) const = default;
};

struct Token;

class ClaimOwner {
 public:
  virtual ~ClaimOwner() = default;
  // The token's current source claim window; none when its episode is gone,
  // retired, or of another serial or generation.
  virtual std::optional<ClaimWindow> source_claim_window(const Token& token) = 0;
};

// A recovery claim: two tokens are the same claim when their identity words
// are equal.
struct Token {
  std::shared_ptr<ClaimOwner> owner{};
  std::uint64_t serial = 0;
  std::uint64_t source_generation = 0;
  std::array<std::uint64_t, 2> identity{};

  bool same_claim(const Token& o) const noexcept { return identity == o.identity; }
  std::optional<ClaimWindow> source_claim_window() const {
    return owner ? owner->source_claim_window(*this) : std::nullopt;
  }
};

// A native claim's state as its receipt reports it.
struct ReceiptSnapshot {
  enum class Claim : std::uint8_t { None, Held, Spent };
  Claim claim = Claim::None;
  std::optional<Instant> presented{};
  Instant instant{};
  std::optional<std::uint64_t> serial{};
  std::uint64_t id = 0;
  std::optional<Instant> lease{};  // the lease instant it was granted under

  // Held and not yet presented.
  bool live() const noexcept { return claim == Claim::Held && !presented; }
  bool spent() const noexcept { return claim == Claim::Spent || presented.has_value(); }
};

// A native claim's receipt: the one the native path prices its outputs
// against (the ledger's link, which the committed plan carries as its
// revalidation's receipt), read here for the state of the claim.
class NativeReceipt : public native_source_work::NativeReceiptLink {
 public:
  virtual ReceiptSnapshot claim_snapshot() const = 0;
};
using ReceiptRef = std::shared_ptr<const NativeReceipt>;

// One byte limit of a native recovery request, valid until its `send_until`.
using RecoveryLimit = native_source_work::RecoveryLimit;

// What a native revalidation request asks for: a grant up to `window_end`,
// under the lease instant it saw and, for a renewal, the serial and id of the
// claim it renews.
struct RevalidationRequest {
  Instant window_end{};
  Instant lease{};
  std::optional<std::uint64_t> serial{};
  std::uint64_t id = 0;
};

// ---- grants ----

// One serving session's share of a native grant. The claim word is shared
// with the native path: 0 unclaimed, all ones retired, anything else claimed.
struct GrantEntry {
  static constexpr std::uint64_t kUnclaimed = 0;
  static constexpr std::uint64_t kRetired = std::numeric_limits<std::uint64_t>::max();

  GrantEntry(std::uint64_t root_id, Instant end) : root(root_id), window_end(end) {}
  std::uint64_t root = 0;
  Instant window_end{};
  std::atomic<std::uint64_t> claim{kUnclaimed};
};

struct NativeRevalidation {
  Token token{};
  ReceiptRef receipt{};
  std::vector<RecoveryLimit> limits{};
  Instant window_start{};
  Instant window_end{};
  std::vector<std::shared_ptr<GrantEntry>> entries{};
  // The same receipt, limits, window and entries; the same claim.
  bool operator==(const NativeRevalidation& o) const;
};

using SourceCheck = std::shared_ptr<std::function<bool()>>;

struct SourceRecovery {
  Token token{};
  SourceCheck check{};
  ClaimWindow window{};
  std::array<std::uint64_t, 2> values{};
  std::optional<Instant> pending{};  // stamped by the data-channel service
  bool operator==(const SourceRecovery& o) const;
};

// The native key-only lease. State: 0 closed, 1 ready, 2 open; a ready lease
// with both counters equal may open on content.
struct NativeLease {
  Instant opened_at{};
  std::optional<Instant> expiry{};
  bool key_only = false;
  std::uint8_t state = 1;
  std::array<std::uint64_t, 2> counters{};
  bool operator==(const NativeLease&) const = default;
};

// Why and when the plan's bitrate went to zero while content waited; while
// its hold covers now, unusable headroom keeps the previous budget.
struct ZeroMarker {
  Instant start{};
  Instant end{};
  ladder_alloc::Headroom headroom{};
  std::uint64_t services = 0;
  std::uint32_t budget_bps = 0;
  bool operator==(const ZeroMarker&) const = default;

  bool open_at(Instant now) const noexcept { return start <= now && now < end; }
  // The provenance of a zero bitrate now.
  static ZeroMarker capture(const ladder_alloc::ServiceIdentities& services, const ladder_alloc::Headroom& headroom,
                            std::uint32_t budget_bps, Instant now);
};

// A data-channel content episode as the plan record recorded it: its window,
// the trials it was recorded with (one per keyed service) and the allowance
// it fixed.
struct DcContentEpisode {
  source_plan::Marker window{};
  source_plan::SharedList<source_plan::DcEpisode> trials{};
  std::uint32_t allowance_bps = 0;
  bool operator==(const DcContentEpisode& o) const {
    return window == o.window && allowance_bps == o.allowance_bps && source_plan::same_list(trials, o.trials);
  }
};

struct LadderPlan {
  std::optional<std::uint64_t> bound_source{};
  ChainTargets targets{};
  ladder_alloc::ServiceIdentities services{};
  ladder_alloc::Headroom headroom{};
  std::uint32_t budget_bps = 0;
  std::uint8_t budget_mode = 0;  // 0 none, 1 headroom-bound, 2 targets-bound

  // Content the source has produced and what admission let through.
  std::optional<Instant> last_content{};
  std::uint64_t content_count = 0;
  std::uint64_t admitted_count = 0;
  bool content_pending = false;
  bool native_owner = false;

  NativeLease lease{};
  std::optional<SourceRecovery> source_recovery{};
  std::optional<NativeRevalidation> native_revalidation{};
  std::vector<RecoveryLimit> recovery_limits{};
  std::optional<ZeroMarker> zero_marker{};
  // The recorded data-channel content episode, when it was recorded, and the
  // ceiling the next one's allowance starts from.
  std::optional<DcContentEpisode> dc_episode{};
  std::optional<Instant> dc_content_at{};
  std::uint32_t dc_ceiling_bps = 0;
  // What each serving session admits for this source, by allocator id; a
  // session not listed is open.
  std::vector<std::pair<std::uint64_t, source_plan::AdmissionRestriction>> restrictions{};
  // Why the rate last went to zero (diagnostic only: not compared).
  std::optional<source_plan::ZeroMarkerProvenance> zero_marker_origin{};

  // Field by field; the service lists by content.
  bool operator==(const LadderPlan& o) const;

  // Ends the recorded data-channel episode once its window has passed at
  // `now`, so that the next content may record another.
  void end_dc_episode_at(Instant now);
  // Installs the grant (one entry per serving session).
  void install_native_revalidation(Instant start, Instant end, Token token, ReceiptRef receipt,
                                   std::vector<RecoveryLimit> limits);
  // The restriction of the serving session `allocator_id`.
  source_plan::AdmissionRestriction restriction_of(std::uint64_t allocator_id) const;
  // Any serving session with a data-channel service, any running a
  // data-channel trial, and the highest phase.
  bool any_dc_service() const;
  bool any_dc_trial() const;
  std::uint8_t highest_dc_phase() const;

  // The serving sessions as the plan record lists them: each session's
  // timeline root, its network summary as the envelope, its shares as the
  // projected and trial payloads, its restriction, its data-channel payload
  // capacity and running trial (the allocator's shared records, so an
  // unchanged capacity keeps its identity from one commit to the next), and
  // that trial's identity as the trial key.
  source_plan::SharedList<source_plan::ServiceIdentity> plan_services() const;
  // The plan record these terms commit, with `previous`'s revision: the
  // caller raises it when the result differs from `previous`.
  source_plan::SourcePlan committed(const source_plan::SourcePlan& previous) const;
  // Records data-channel content at `now` the way the plan record does
  // (`source_plan::SourcePlan::note_dc_content`, on the plan these terms
  // commit): when it records an episode, the terms take its window, trials
  // and allowance, their bitrate becomes the allowance and their chroma 0;
  // true then. Otherwise the terms stay as they were.
  bool record_dc_content(const source_plan::SourcePlan& previous, Instant now);
};

}  // namespace tavric_host::chain_ladder

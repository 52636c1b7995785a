// The chain ladder table's source-plan operations: content and admissions of
// the bound source, the native key-only lease, and the key-frame recovery
// grants (a data-channel source recovery, a native revalidation).
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "host/encode/chain_ladder/internal/ladder.h"
#include "host/encode/chain_ladder/table.h"
#include "platform/log/log.h"

namespace tavric_host::chain_ladder {

namespace {

constexpr const char* kPlanLog = "tavric_host::chain_ladder";

// Stays at the maximum instead of wrapping to 0, so a counter never appears to go backwards.
std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// Rounds towards zero and turns a negative span into 0, which keeps the unsigned result from
// becoming huge: 1.9 ms gives 1 and -5 ms gives 0.
std::uint64_t whole_ms(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Some serving session's service expects a key by now.
bool service_due(const LadderPlan& p, Instant now) {
  // A missing service list means nothing is due, and a session without a record or a due time is
  // passed over.
  if (!p.services) return false;
  return std::any_of(p.services->begin(), p.services->end(),
                     [now](const auto& s) { return s.record && s.record->due && *s.record->due <= now; });
}

// Empty when no service states a lifetime, which callers must tell apart from a lifetime of zero.
std::optional<Duration> shortest_lifetime(const LadderPlan& p) {
  std::optional<Duration> out;
  if (!p.services) return out;
  for (const auto& s : *p.services) {
    if (s.record && s.record->lifetime && (!out || *s.record->lifetime < *out)) out = s.record->lifetime;
  }
  return out;
}

// Opens the key-only lease at `opened_at` until `expiry`.
void open_lease(LadderPlan& p, Instant opened_at, Instant expiry) {
  // A set `expiry` is what the other operations read as "there is a lease", even once it has
  // passed. State 2 also fails the readiness test in `note_source_content`, which wants state 1.
  p.lease.opened_at = opened_at;
  p.lease.expiry = expiry;
  p.lease.key_only = true;
  p.lease.state = 2;
  p.lease.counters = {};
  p.budget_mode = 0;
}

// A sum that cannot be represented becomes the latest instant, so a lease near the end of the
// clock's range does not wrap into the past.
Instant later_by(Instant at, Duration d) { return platform::runtime::checked_add(at, d).value_or(Instant::max()); }

}  // namespace

// The caller holds `mutex_` and uses the pointer only under it. A chain that is unknown, unbound
// or bound to another generation gives null, so a late call for a replaced source cannot touch the
// present one's plan.
ChainLadderTable::Ladder* ChainLadderTable::bound_ladder_locked(std::uint32_t sid, std::uint64_t generation) {
  const auto it = ladders_.find(sid);
  if (it == ladders_.end() || it->second.terms.bound_source != generation) return nullptr;
  return &it->second;
}

// Runs the edit under the table lock and, if it returns true, runs the wakes that have become due.
// A false return skips the wakes but undoes nothing: `note_source_content` has already counted the
// content when it declines to open a lease.
template <typename Edit>
bool ChainLadderTable::edit_bound_ladder(std::uint32_t sid, std::uint64_t generation, const Edit& edit) {
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  {
    std::lock_guard lock(mutex_);
    Ladder* l = bound_ladder_locked(sid, generation);
    if (l == nullptr || !edit(l)) return false;
    wakes = collect_wakes_locked();
  }
  // Run after the lock is released, so that a wake can call back into the table without its caller
  // still holding it.
  run_wakes(wakes);
  return true;
}

void ChainLadderTable::dispatch_plan_wakes() {
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  {
    std::lock_guard lock(mutex_);
    wakes = collect_wakes_locked();
  }
  run_wakes(wakes);
}

// The new plan is built on the old one and compared before its revision is bumped; bumping first
// would make every commit look like a change. At revision 7, changed terms give 8, and committing
// the same terms again stays at 8.
bool ChainLadderTable::Ladder::commit() {
  source_plan::SourcePlan next = terms.committed(plan);
  if (next == plan) {
    // Diagnostics ride along without a revision of their own.
    plan.zero_marker_origin = next.zero_marker_origin;
    return false;
  }
  next.bump_revision();
  plan = std::move(next);
  return true;
}

std::optional<LadderPlan> ChainLadderTable::plan_terms(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = ladders_.find(sid);
  if (it == ladders_.end()) return std::nullopt;
  return it->second.terms;
}

// The edit works on a copy while the lock is held, and an edit that changes nothing commits
// nothing and wakes nobody. True means the terms changed, even if the plan committed from them
// came out equal.
bool ChainLadderTable::update_source_plan(std::uint32_t sid, const std::function<void(LadderPlan&)>& edit) {
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  {
    std::lock_guard lock(mutex_);
    const auto it = ladders_.find(sid);
    if (it == ladders_.end()) return false;
    LadderPlan next = it->second.terms;
    edit(next);
    if (next == it->second.terms) return false;
    it->second.terms = std::move(next);
    it->second.commit();
    wakes = collect_wakes_locked();
  }
  run_wakes(wakes);
  return true;
}

// Counts the content first, then either records it in a data-channel episode or tries to open a
// key-only lease. False can therefore mean that the counters and the demand moved but no new plan
// was committed.
bool ChainLadderTable::note_source_content(std::uint32_t sid, std::uint64_t generation, Instant now,
                                           bool native_owner) {
  return edit_bound_ladder(sid, generation, [&](Ladder* l) {
    LadderPlan& p = l->terms;
    p.content_count = saturating_inc(p.content_count);
    p.last_content = now;
    p.content_pending = true;
    p.native_owner = native_owner;
    // The demand moves with the content; it names no new plan of its own.
    l->plan.demand = p.committed(l->plan).demand;
    l->plan.native_work_waiting = native_owner;
    if (p.any_dc_service()) {
      // An episode whose window has passed makes way for this one.
      LadderPlan next = p;
      // Tried on a copy, so if the content is refused the terms keep the old episode as it was.
      next.end_dc_episode_at(now);
      if (!next.record_dc_content(l->plan, now)) return false;
      p = std::move(next);
      l->commit();
    } else {
      const std::uint8_t phase = p.highest_dc_phase();
      const auto lifetime = shortest_lifetime(p);
      Duration window = kLeaseWindow;
      // A lifetime shorter than the usual window shortens the lease to match. A lifetime of zero
      // gives an empty window, which `opens` rejects below.
      if (phase != 3 && lifetime && *lifetime <= kLeaseWindow) window = *lifetime;
      if (phase > 1) return false;
      const bool ready = p.lease.state == 1 && p.lease.counters[0] == p.lease.counters[1];
      // Any lease already recorded blocks a new one here, even an expired one; that is left to
      // `reopen_native_revalidation_after_withholding` or to a renewal. Otherwise it takes a
      // native owner or a stated lifetime, at least one service, and either a ready lease state or
      // a key that is due.
      const bool opens = (native_owner || lifetime) && p.services && !p.services->empty() && !p.lease.expiry &&
                         window != Duration::zero() && (ready || service_due(p, now));
      if (!opens) return false;
      const std::uint32_t h = p.budget_bps;
      if (h != 0) {
        p.zero_marker.reset();
        open_lease(p, now, later_by(now, window));
      } else {
        // Nothing to spend: the lease opens already expired, with the
        // provenance of the zero kept.
        p.zero_marker = ZeroMarker::capture(p.services, p.headroom, h, now);
        // With start and expiry equal, `now < expiry` is false from the outset, so the lease
        // exists but never counts as running.
        open_lease(p, now, now);
      }
      if (h == 0) {
        // Captured before the commit, while `l->plan` is still the plan that the zero budget
        // followed.
        p.zero_marker_origin = source_plan::ZeroMarkerProvenance::capture(
            l->plan, p.plan_services(), p.committed(l->plan).budget, now,
            source_plan::ZeroMarkerOrigin::ContentWithoutHistory, std::nullopt);
      }
      l->commit();
      l->plan.record_timeline(h != 0 ? 24 : 22, h, false);
    }
    if (p.lease.expiry) {
      TAVRIC_INFO(kPlanLog, "native revalidation lease opened", {"sid", sid}, {"generation", generation},
                  {"revision", l->plan.revision}, {"key_only", p.lease.key_only},
                  {"window_ms", whole_ms(*p.lease.expiry - p.lease.opened_at)});
    }
    publish_ladder(sid, *l);
    return true;
  });
}

// One admission clears the pending mark however much content came before it: after three contents
// and one admission the counts are 3 and 1, with nothing pending. Only the demand is refreshed, so
// the revision stays and no wakes run.
void ChainLadderTable::note_source_admitted(std::uint32_t sid, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  Ladder* l = bound_ladder_locked(sid, generation);
  if (l == nullptr) return;
  l->terms.admitted_count = saturating_inc(l->terms.admitted_count);
  l->terms.content_pending = false;
  l->plan.demand = l->terms.committed(l->plan).demand;
}

bool ChainLadderTable::authorize_source_recovery(std::uint32_t sid, std::uint64_t generation, Token token,
                                                 SourceCheck check, std::array<std::uint64_t, 2> values) {
  // The check and the claim window belong to their owners: asked before the
  // table lock is taken.
  if (token.source_generation != generation || !check || !*check || !(*check)()) return false;
  const auto window = token.source_claim_window();
  if (!window) return false;
  return edit_bound_ladder(sid, generation, [&](Ladder* l) {
    // One recovery at a time: a second is refused until the first is gone. The token and check are
    // moved only after this test.
    if (l->terms.source_recovery) return false;
    l->terms.source_recovery = SourceRecovery{std::move(token), std::move(check), *window, values, std::nullopt};
    l->commit();
    return true;
  });
}

bool ChainLadderTable::retire_source_recovery_after_withheld(std::uint32_t sid, std::uint64_t generation,
                                                             const Token& token) {
  return edit_bound_ladder(sid, generation, [&](Ladder* l) {
    // The token must name the same claim, so a late report about an earlier recovery cannot remove
    // the one now in force.
    if (!l->terms.source_recovery || !l->terms.source_recovery->token.same_claim(token)) return false;
    l->terms.source_recovery.reset();
    l->commit();
    return true;
  });
}

// Checks the request against its limits and receipt before locking, then against the lease and
// plan under the lock. The expected revision ties the grant to the plan the caller looked at: a
// decision made at revision 7 is refused once the plan is at 8.
bool ChainLadderTable::authorize_native_revalidation(std::uint32_t sid, std::uint64_t generation,
                                                     std::uint64_t expected_revision, Token token, ReceiptRef receipt,
                                                     std::vector<RecoveryLimit> limits,
                                                     const RevalidationRequest& request, Instant now) {
  const Instant t = request.window_end;
  const Instant lease = request.lease;
  if (limits.empty() || !receipt || !(now < t)) return false;
  // Every limit must end exactly with the requested window, so no session may send under the grant
  // for longer than another.
  if (std::any_of(limits.begin(), limits.end(), [t](const RecoveryLimit& r) { return r.send_until != t; }))
    return false;
  const ReceiptSnapshot snap = receipt->claim_snapshot();
  if (snap.instant < t) return false;
  // A request with a serial must match the receipt's serial, id and lease. Without one it is a
  // first request, and a receipt that already carries a serial for this lease is refused.
  if (request.serial) {
    if (snap.serial != request.serial || snap.id != request.id || snap.lease != lease) return false;
  } else if (snap.serial && snap.lease == lease) {
    return false;
  }

  return edit_bound_ladder(sid, generation, [&](Ladder* l) {
    LadderPlan& p = l->terms;
    // Refuses to replace an existing grant or to act beside a data-channel service, and wants a
    // plan whose base for admission is zero at this moment.
    if (l->plan.revision != expected_revision || p.native_revalidation || (p.lease.expiry && !p.lease.key_only) ||
        p.any_dc_service() || p.highest_dc_phase() > 1 || l->plan.base_for_admission(now) != 0) {
      return false;
    }
    // Take a lease from 0 to 100. A first request at 40 with its window ending at 80 gets 0 to 80;
    // a renewal at 120 gets 0 to 100, the span of the lease that ran out. With no lease recorded,
    // the same first request starts at 40 and ends at 80.
    Instant start{};
    Instant end{};
    if (p.lease.expiry) {
      const Instant expiry = *p.lease.expiry;
      if (expiry != lease || p.lease.opened_at > now) return false;
      if (request.serial) {
        // A renewal: only once the lease it renews has run out.
        if (now < expiry) return false;
        start = p.lease.opened_at;
        end = expiry;
      } else {
        if (!(now < expiry) || expiry < t) return false;
        start = p.lease.opened_at;
        end = t;
      }
    } else {
      if (request.serial || !(now < lease) || lease < t) return false;
      start = now;
      end = t;
    }
    p.install_native_revalidation(start, end, std::move(token), std::move(receipt), std::move(limits));
    // The plan takes the grant itself (one revision); committing the terms
    // then finds nothing further to change.
    auto grant = p.committed(l->plan).native_revalidation;
    l->plan.install_native_revalidation(l->plan.marker, std::move(*grant));
    l->commit();
    return true;
  });
}

void ChainLadderTable::retire_native_grant_of_spent_claim(std::uint32_t sid, std::uint64_t generation) {
  (void)edit_bound_ladder(sid, generation, [&](Ladder* l) {
    if (!l->terms.native_revalidation || !l->terms.native_revalidation->receipt) return false;
    // The snapshot is a copy, so its serial can still be logged after the grant is reset.
    const ReceiptSnapshot snap = l->terms.native_revalidation->receipt->claim_snapshot();
    if (!snap.spent()) return false;
    l->terms.native_revalidation.reset();
    l->commit();
    TAVRIC_INFO(kPlanLog, "native recovery grant retired with its claim", {"sid", sid}, {"generation", generation},
                {"serial", snap.serial.value_or(0)}, {"revision", l->plan.revision});
    return true;
  });
}

// Gives up a grant only if its windows have passed, its receipt has no claim, no entry was taken
// and nothing was charged to its limits. The limits are sealed before the entries are retired, so
// no charge can slip in between; a failure in either step opens the limits again.
bool ChainLadderTable::retire_unused_expired_native_grant(std::uint32_t sid, std::uint64_t generation, Instant now) {
  return edit_bound_ladder(sid, generation, [&](Ladder* l) {
    if (!l->terms.native_revalidation || !l->terms.native_revalidation->receipt) return false;
    const NativeRevalidation& grant = *l->terms.native_revalidation;
    const ReceiptSnapshot snap = grant.receipt->claim_snapshot();
    if (snap.claim != ReceiptSnapshot::Claim::None) return false;
    // An entry retired by an earlier attempt does not count as claimed, so a retirement that
    // stopped half way can be tried again.
    const auto claimed = [](std::uint64_t w) { return w != GrantEntry::kUnclaimed && w != GrantEntry::kRetired; };
    // The grant's own window counts too: a grant without entries is not
    // spent before it ends.
    if (grant.window_end > now) return false;
    for (const auto& e : grant.entries) {
      if (e->window_end > now || claimed(e->claim.load())) return false;
    }
    // Nothing may be committed under the grant's limits any more. The check
    // and the seal are one compare-and-swap per limit: a charge landing
    // first keeps the grant, and the limits sealed so far are opened again.
    std::size_t sealed = 0;
    // `sealed` rises only after a limit was sealed, so it counts exactly those to reopen: if the
    // third of three refuses, it is 2 and limits 0 and 1 are opened.
    const auto unseal = [&grant, &sealed] {
      for (std::size_t i = 0; i < sealed; ++i) grant.limits[i].unseal();
    };
    for (; sealed < grant.limits.size(); ++sealed) {
      if (!grant.limits[sealed].seal_if_uncommitted()) {
        unseal();
        return false;
      }
    }
    // The native path may claim an entry meanwhile: retire in order and stop
    // at the first one it took.
    for (const auto& e : grant.entries) {
      std::uint64_t expected = GrantEntry::kUnclaimed;
      // A failed exchange writes the value it found into `expected`. Finding `kRetired` is fine;
      // anything else means the entry was claimed first, and the grant stays.
      if (!e->claim.compare_exchange_strong(expected, GrantEntry::kRetired) && expected != GrantEntry::kRetired) {
        unseal();
        return false;
      }
    }
    // This destroys what `grant` refers to, so the code after it uses only the copied snapshot.
    l->terms.native_revalidation.reset();
    l->commit();
    TAVRIC_INFO(kPlanLog, "native recovery grant retired unused after its window", {"sid", sid},
                {"generation", generation}, {"serial", snap.serial.value_or(0)}, {"revision", l->plan.revision});
    return true;
  });
}

bool ChainLadderTable::renew_native_revalidation_after_presentation(std::uint32_t sid, std::uint64_t generation,
                                                                    const ReceiptRef& receipt, Instant presented) {
  // Used only to log how long ago the key was presented; the lease itself takes its times from
  // `presented`.
  const Instant now = ports_->monotonic_now();
  return edit_bound_ladder(sid, generation, [&](Ladder* l) {
    LadderPlan& p = l->terms;
    if (!p.lease.expiry || !p.lease.key_only || p.any_dc_service()) return false;
    // Ignores a presentation from before the lease opened and a repeat of one already recorded.
    // For a lease from 10 to 50, a key presented at 30 makes it 30 to 30; a second report of 30,
    // or a late one of 20, changes nothing.
    if (presented < p.lease.opened_at || (p.lease.opened_at == presented && *p.lease.expiry == presented)) {
      return false;
    }
    // Only the grant with this very receipt is dropped; one installed under another receipt
    // survives.
    if (p.native_revalidation && receipt && p.native_revalidation->receipt == receipt) p.native_revalidation.reset();
    // The lease is left present but already expired, which is the state a renewal in
    // `authorize_native_revalidation` requires.
    p.lease.opened_at = presented;
    p.lease.expiry = presented;
    l->commit();
    const auto serial = receipt ? receipt->claim_snapshot().serial : std::nullopt;
    TAVRIC_INFO(kPlanLog, "native recovery key presented, lease renewed", {"sid", sid}, {"generation", generation},
                {"serial", serial.value_or(0)}, {"presented_ms_ago", now > presented ? whole_ms(now - presented) : 0},
                {"revision", l->plan.revision});
    publish_ladder(sid, *l);
    return true;
  });
}

// Returns 255 when the lease was reopened and otherwise a code for the first obstacle met, so the
// order of the tests decides which is reported when several apply. The refusals leave the ladder
// unchanged and run no wakes.
std::uint8_t ChainLadderTable::reopen_native_revalidation_after_withholding(std::uint32_t sid, Instant now,
                                                                            const native_source_work::Work& work) {
  // Asked before the table lock is taken, so the ports are not called under it. Only chain 0 can
  // qualify.
  const bool primary_work = sid == 0 && ports_->native_source_admission() && !ports_->game_mode() &&
                            ports_->active_codec() != kCodecAv1 && ports_->primary_source_work_lists(work);
  std::vector<std::shared_ptr<std::function<void()>>> wakes;
  {
    std::lock_guard lock(mutex_);
    const auto it = ladders_.find(sid);
    if (it == ladders_.end()) return 0;
    Ladder& l = it->second;
    LadderPlan& p = l.terms;
    std::optional<ReceiptSnapshot> snap;
    if (p.native_revalidation && p.native_revalidation->receipt)
      snap = p.native_revalidation->receipt->claim_snapshot();
    const bool live = snap && snap->live();
    bool opening = false;
    if (p.lease.expiry) {
      // A running lease is left alone, and an expired one still waits for a live receipt. After
      // that the owner noted with the latest content decides; with no lease recorded, the primary
      // chain's listed work does.
      if (now < *p.lease.expiry) return 1;
      if (live) return 2;
      opening = p.native_owner;
    } else {
      if (live) return 2;
      opening = primary_work;
    }
    if (p.any_dc_service()) return 3;
    if (!p.bound_source) return 4;
    // Code 7 means that sessions are being served but nothing calls for opening; 6 means that
    // there are no services either.
    if (!opening) return p.services && !p.services->empty() ? 7 : 6;
    if (p.highest_dc_phase() > 1) return 8;
    if (!service_due(p, now)) return 9;

    // Remembered before the reset, because the log line comes after the commit to show the new
    // revision.
    const bool dropped = p.native_revalidation.has_value();
    p.native_revalidation.reset();
    open_lease(p, now, later_by(now, kLeaseWindow));
    l.commit();
    if (dropped) {
      TAVRIC_INFO(kPlanLog, "native recovery grant retired with its claim", {"sid", sid},
                  {"generation", *p.bound_source}, {"serial", snap ? snap->serial.value_or(0) : 0},
                  {"revision", l.plan.revision});
    }
    publish_ladder(sid, l);
    wakes = collect_wakes_locked();
  }
  run_wakes(wakes);
  return 255;
}

}  // namespace tavric_host::chain_ladder

/*
 * Reduces a lane's recovery to one numeric verdict and acts on it, judging the whole walk by one
 * capacity snapshot and one clock reading. Each plan view is a copy taken at the start of its
 * lane's turn, so writes go back through the book and name the source they were decided for.
 * Expiry is handled before a new recovery is considered, and the allocator is told last. The
 * announcing sleeps occur only on the path that ends the walk, so the snapshot is not used again
 * after them.
 */
#include "host/viewer_feedback/link_tick/dc_source_plan.h"

#include <algorithm>
#include <chrono>

#include "host/viewer_feedback/link_tick/steady_delivery.h"
#include "host/viewer_feedback/link_tick/tick_common.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Spent up to twice per announcement, once waiting for the outbox and once for it to drain, so
// with the settle time an ending session can linger a little over 520 ms.
constexpr auto kAnnounceWait = 250ms;
constexpr auto kAnnouncePoll = 5ms;
constexpr auto kAnnounceSettle = 20ms;
constexpr std::uint8_t kExhaustedNowhere = 2;
// Stands in when there is nobody to exhaust through; any value but 2 would do, since only 2 reaps
// the session.
constexpr std::uint8_t kNoOwner = 255;
constexpr std::uint64_t kSteadySeconds = 3;

// A unit of the plan's source (or, for an unbound plan, a unit without a
// source) that is not flagged, seen within [start, end].
bool proves_source(const std::optional<DcPayloadCapacityView>& capacity, std::optional<std::uint64_t> source,
                   rt::Instant start, rt::Instant end) {
  // Both ends are inclusive: evidence stamped exactly at `start` or `end` still counts.
  if (!capacity || capacity->evidence_at < start || capacity->evidence_at > end) return false;
  return std::ranges::any_of(capacity->units,
                             [&](const DcCapacityUnit& u) { return !u.flagged && u.source_gen == source; });
}

// Truncates to whole milliseconds and clamps at 0, because a negative count cast to unsigned would
// be logged as a huge wait.
std::uint64_t whole_ms(rt::Duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

// The source recovery's withheld interval: a failing check is stamped
// pending; once it passes again, a recovery whose token lost its claim window
// meanwhile is retired.
void follow_withheld(DcSourcePlanBook& book, std::uint32_t sid, std::uint64_t source, const DcSourceRecoveryView& r,
                     std::uint8_t verdict, rt::Instant now) {
  if (verdict == 1 && !r.pending) {
    book.stamp_pending(sid, source, r.serial, now);
    return;
  }
  // A check that keeps failing also leaves here, so the first pending instant survives and the
  // logged wait covers the whole interval.
  if (verdict != 2) return;
  const bool window = book.claim_window_present(sid, r.serial);
  // Taking the instant clears it even when the window is still there; that lets the next walk get
  // past verdict 2 and judge proof or expiry again.
  const auto since = book.take_pending(sid, source, r.serial);
  if (!since || window) return;
  if (book.retire_after_withheld(sid, source, r.serial)) {
    TAVRIC_INFO(kLogTarget, "DC source claim retired after withheld interval", {"sid", sid},
                {"waited_ms", whole_ms(now - *since)}, {"serial", r.serial});
  }
}

// The session's payload capacity does not yet prove the plan's bound
// source: no unit counts, a counting unit is of no or another source, or the
// session's own service record names the capacity while one of its validity
// tests fails.
bool leaves_source_unproven(const DcPlanServiceView& service, std::uint64_t source) {
  if (!service.capacity) return false;
  const DcPlanServiceView::Capacity& c = *service.capacity;
  const auto counting = [](const DcCapacityUnit& u) { return !u.flagged; };
  // `none_of` is true for an empty list, so a report with no units counts as unproven, while a
  // missing report (above) does not.
  if (std::ranges::none_of(c.units, counting)) return true;
  // One stray unit outweighs matching ones: for source 7, units of 7 and 6 leave it unproven, as
  // do units of 7 and of no source.
  if (std::ranges::any_of(c.units, [&](const DcCapacityUnit& u) { return counting(u) && u.source_gen != source; })) {
    return true;
  }
  return service.has_dc_service && c.named_by_record && !c.tests_hold;
}

// A new source recovery may be authorised on this plan now.
bool recovery_wanted(const DcSourcePlanView& plan, bool trial_active) {
  if (!plan.bound_source || trial_active || plan.recovery || !plan.trials.empty()) return false;
  if (plan.admission_base_bps != 0) return false;
  const auto& services = plan.services;
  // These tests range over all sessions on the chain: one must have the service, none may be in
  // phase 2, and the unproven one may be a different session from the one served.
  if (std::ranges::none_of(services, [](const DcPlanServiceView& s) { return s.has_dc_service; })) return false;
  if (std::ranges::any_of(services, [](const DcPlanServiceView& s) { return s.dc_phase == 2; })) return false;
  return std::ranges::any_of(services,
                             [&](const DcPlanServiceView& s) { return leaves_source_unproven(s, *plan.bound_source); });
}

// Claims the lane's next key frame and has the chain ladders hold it as the
// stream's source recovery, while the chain still guards the plan's source.
void authorize_recovery(DcSourcePlanBook& book, std::uint32_t sid, std::uint32_t epoch, const DcSourcePlanView& plan,
                        std::uint64_t session) {
  // Needs a bound plan; `recovery_wanted` has already refused unbound ones.
  const std::uint64_t source = *plan.bound_source;
  const bool owner = book.source_terminal_owner(sid, epoch);
  std::optional<DcSourceClaim> claim;
  const bool through_fact_sink = book.attached_to_actor_recovery();
  // An attached session with no content pending makes no claim at all; it does not fall back to
  // the retained producer.
  if (through_fact_sink) {
    if (plan.content_pending) claim = book.fact_sink_claim(sid);
  } else if (book.retained_producer_epoch(sid) == epoch) {
    claim = book.retained_producer_claim(sid, kSourceRecoveryKey, plan.content_pending);
  }
  if (!claim) return;
  DcLiveness guard = book.recovery_source_guard(sid, source);
  if (claim->source != source) {
    drop_foreign_claim(*claim, through_fact_sink);
    return;
  }
  if (!guard || !*guard) return;  // the claim is dropped
  DcLiveness stands = claim->liveness;
  // The test owns both shared pointers, so it can run after this function returns and the claim
  // has been moved. A claim without a liveness test never passes.
  auto liveness = std::make_shared<const std::function<bool()>>([stands = std::move(stands), guard = std::move(guard)] {
    return stands && *stands && (*stands)() && (*guard)();
  });
  (void)book.authorize_source_recovery(sid, source, std::move(*claim), std::move(liveness), {session, owner ? 1U : 0U});
}

bool steady_now(DcSourcePlanBook& book) {
  const std::uint64_t now_us = book.wall_now_us();
  const std::uint64_t now_s = now_us / 1'000'000;
  // Reads the three whole seconds before the current, partial one: at 10.4 s that is [7, 10). The
  // `min` keeps the subtraction from wrapping in the first seconds, so 2 s gives [0, 2).
  const auto rates = book.rate_seconds(now_s - std::min(now_s, kSteadySeconds), now_s);
  const auto inputs = book.lane_inputs_us();
  return steady_delivery(rates, inputs, book.latest_activity_us(), now_us);
}

}  // namespace

void drop_foreign_claim(const DcSourceClaim& claim, bool through_fact_sink) {
  if (through_fact_sink && claim.withdraw) claim.withdraw();
}

std::uint8_t source_claim_verdict(const DcSourceRecoveryView& recovery, std::optional<std::uint64_t> bound_source,
                                  const std::optional<DcPayloadCapacityView>& capacity, std::uint64_t session,
                                  bool admitted, rt::Instant now) {
  // Order matters: another session's recovery is left alone first, and a pending instant hides
  // both proof and expiry for that walk.
  if (recovery.session != session) return 0;
  if (!admitted || !recovery.check) return 1;
  if (recovery.pending) return 2;
  // Proof is tested before expiry, so evidence from inside the window still gives 3 when the walk
  // runs after `window_end`; without it, `now` equal to `window_end` already gives 5.
  if (proves_source(capacity, bound_source, recovery.window_start, recovery.window_end)) return 3;
  return now >= recovery.window_end ? 5 : 4;
}

rt::Task<std::optional<std::string_view>> reap_after_announcing(std::string_view reason, DcSourcePlanBook& book,
                                                                std::uint8_t outcome) {
  if (outcome != kExhaustedNowhere) co_return std::nullopt;
  constexpr std::string_view kNotice = "recovery-exhausted";
  const rt::Instant deadline = rt::now() + kAnnounceWait;
  while (!book.outbox_available() && rt::now() < deadline) co_await rt::sleep(kAnnouncePoll);
  // Asked again because the loop may have ended on its deadline with the outbox still unavailable.
  bool announced = book.outbox_available() && book.announce_session_end(kNotice);
  if (announced) {
    // Give the push its chance to leave before the session goes.
    const rt::Instant drained = rt::now() + kAnnounceWait;
    while (book.outbox_available() && !book.outbox_drained() && rt::now() < drained) {
      co_await rt::sleep(kAnnouncePoll);
    }
    co_await rt::sleep(kAnnounceSettle);
    TAVRIC_INFO(kLogTarget, "DC recovery announced session end before reaping", {"reason", reason});
  } else {
    TAVRIC_WARN(kLogTarget, "DC recovery could not announce session end before reaping", {"reason", reason},
                {"notice", kNotice});
  }
  // The session is reaped whether or not the viewer could be told.
  co_return reason;
}

rt::Task<std::optional<std::string_view>> service_dc_source_plan(DcSourcePlanBook& book, std::uint64_t session) {
  const auto capacity = book.payload_capacity();
  const bool trial_active = book.active_trial();
  const rt::Instant now = rt::now();
  for (const auto& [sid, epoch] : book.live_lanes()) {
    const auto plan = book.source_plan(sid);
    if (!plan) continue;
    const bool admitted = book.lane_admitted(sid, epoch);
    // Runs before the admission test below, since a lane that lost admission must still have its
    // recovery stamped pending.
    if (plan->recovery) {
      const DcSourceRecoveryView& r = *plan->recovery;
      const std::uint8_t verdict = source_claim_verdict(r, plan->bound_source, capacity, session, admitted, now);
      if (plan->bound_source) follow_withheld(book, sid, *plan->bound_source, r, verdict, now);
      if (verdict == 5) {
        const std::uint8_t outcome = r.terminal_owner && plan->bound_source
                                         ? book.exhaust_source_claim(sid, *plan->bound_source, r.window_end)
                                         : kNoOwner;
        if (auto why = co_await reap_after_announcing(kDcSourceExhausted, book, outcome)) co_return why;
      }
    }
    if (!admitted) continue;
    // Judged on the view read at the top of the lane, so a recovery retired in this walk can be
    // replaced in a later one at the earliest.
    if (recovery_wanted(*plan, trial_active)) authorize_recovery(book, sid, epoch, *plan, session);
    for (const DcRevalidationTrialView& trial : plan->trials) {
      if (trial.session != session) continue;
      if (proves_source(capacity, plan->bound_source, trial.window_start, trial.window_end)) continue;
      // A trial is given up at its own `deadline`, not at `window_end`, which only bounds the
      // evidence that can prove it.
      if (now < trial.deadline) continue;
      const std::uint8_t outcome =
          plan->bound_source ? book.exhaust_trial(sid, trial.id, *plan->bound_source) : kNoOwner;
      if (auto why = co_await reap_after_announcing(kDcRevalidationExhausted, book, outcome)) co_return why;
    }
  }
  // Reached only when no lane ended the session; the chains are reconciled only if the allocator
  // reports a change.
  if (book.observe_dc_service(steady_now(book), now)) book.reconcile_published_service(book.wall_now_us());
  co_return std::nullopt;
}

}  // namespace tavric_host::link_tick

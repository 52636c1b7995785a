/*
 * Decides whether a plan whose envelope has run out may have a short, byte-limited grant, and asks
 * the ports to install it. `native_revalidation` goes from cheap to costly: tests on the plan,
 * then the claim and its owner, then the time window, then a byte limit for each work, and a
 * failure at any step ends the attempt. Opening the window may pin a time on the receipt and
 * computing a limit seals the work's discovery epoch, so these come after the tests that change
 * nothing. Denials pass through a `DenialLimiter`, whose atomics are shared by the calling threads
 * and keep repeated denials from filling the log.
 */
#include "host/policy/native_source_admission/revalidation.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/media/native_source_work/discovery/reservation.h"
#include "host/policy/native_source_admission/control_observation.h"
#include "platform/log/log.h"

namespace tavric_host::native_source_admission {

namespace {

constexpr std::string_view kTarget = "tavric_host::native_source_admission";
// Length of a recovery window, counted from the pinned instant, or from now when the plan has no
// marker.
constexpr Duration kWindowLease = std::chrono::milliseconds(250);

using source_plan::AdmissionRestriction;

// Empty when the sum does not fit the clock's representation. Callers then fall back to the
// marker's end or open no window, instead of using a wrapped time.
std::optional<Instant> checked_after(Instant at, Duration d) {
  Instant::rep out = 0;
  if (__builtin_add_overflow(at.time_since_epoch().count(), d.count(), &out)) return std::nullopt;
  return Instant(Duration(out));
}

// Whole milliseconds of a - b, 0 when b is later.
std::uint64_t ms_since(Instant a, Instant b) {
  // Tested before the cast, because a negative difference would become a huge unsigned number in
  // the log.
  if (a <= b) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(a - b).count());
}

// One blocked or retired service restricts the whole plan; a plan without a service list is not
// restricted.
bool plan_restricted(const SourcePlan& plan) {
  if (!plan.services) return false;
  return std::any_of(plan.services->begin(), plan.services->end(), [](const source_plan::ServiceIdentity& s) {
    return s.restriction == AdmissionRestriction::MediaBlocked || s.restriction == AdmissionRestriction::Retired;
  });
}

// One expired envelope is enough, and an envelope whose end equals `now` already counts as
// expired. Services without an envelope are passed over.
bool envelope_expired(const SourcePlan& plan, Instant now) {
  if (!plan.services) return false;
  return std::any_of(plan.services->begin(), plan.services->end(), [&](const source_plan::ServiceIdentity& s) {
    return s.envelope && s.envelope->valid_until <= now;
  });
}

// Needs a single service, not a trial, that sits on the allowance's timeline and whose envelope
// equals its grant. Expiry is not tested here, as the envelope in question may be the expired one.
bool service_matches(const SourcePlan& plan, const ladder_alloc::network::NativeVideoAllowance& allowance) {
  if (!plan.services) return false;
  return std::any_of(plan.services->begin(), plan.services->end(), [&](const source_plan::ServiceIdentity& s) {
    return !s.trial_key && s.envelope && s.timeline == allowance.root && envelope_matches(*s.envelope, allowance);
  });
}

// The tests on the plan alone, in the order their codes are numbered.
std::optional<Denial> plan_denial(const std::vector<Work>& works, std::uint64_t source, const SourcePlan& plan,
                                  Instant now) {
  // The first test that fails gives the logged code, so reordering changes what is reported: an
  // empty work list for a foreign source is `NoWorks`, not `ForeignSource`.
  if (works.empty()) return Denial::NoWorks;
  if (plan.source != source) return Denial::ForeignSource;
  if (has_trial(plan)) return Denial::DataChannelTrial;
  if (plan.native_revalidation) return Denial::AlreadyGranted;
  if (plan.marker && !plan.native_key_only) return Denial::MarkerNotKeyOnly;
  // Any base still offered rules a grant out.
  if (plan.base_for_admission(now) != 0) return Denial::BaseOffered;
  if (!envelope_expired(plan, now)) return Denial::NoExpiredEnvelope;
  if (plan_restricted(plan)) return Denial::Restricted;
  return std::nullopt;
}

// Three results are possible: a denial, a limit, or neither. The caller must look at both fields,
// since an empty denial alone does not mean there is a limit.
struct WorkLimit {
  std::optional<Denial> denial;
  std::optional<native_source_work::RecoveryLimit> limit;  // none without either: a quote refused
};

// Turns a work's allowance and service into the bytes it may spend until the window closes. The
// limit is the smaller of quantum plus ceiling and what the rate yields in the remaining time,
// less what is already sealed, and it must still hold one quantum.
WorkLimit work_limit(const Budget& budget, const Work& work, std::uint32_t sid, std::uint64_t source,
                     const SourcePlan& plan, Instant closes_at, Instant now) {
  auto snapshot = work.snapshot();
  if (!snapshot.video_allowance) return {Denial::NoAllowance, std::nullopt};
  const auto& allowance = snapshot.video_allowance->allowance;
  if (allowance.sid != sid || !allowance.scope_current() || !service_matches(plan, allowance)) {
    return {Denial::AllowanceMismatch, std::nullopt};
  }
  if (!snapshot.source_service) return {Denial::NoService, std::nullopt};
  // The slower of the two governs: an allowance of 3 Mbit/s with a pacer of 2 Mbit/s gives 2
  // Mbit/s.
  const std::uint64_t rate =
      std::min(snapshot.video_allowance->current_video_ip_bps(), snapshot.source_service->pacer_bps);
  // Set before the quote is taken, so the quote, the accrual and the final limit rest on one rate.
  snapshot.source_service->encoder_bps = rate;
  const auto quote = budget.quote_observed_capped(snapshot, now, false, 0, std::nullopt);
  if (!quote) {
    // Not a denial: the work cannot take a frame now; its timeline says why.
    native_recovery_timeline::record(allowance.root, 7, 27,
                                     {static_cast<std::uint64_t>(quote.error()), source, plan.revision});
    return {};
  }
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(quote->quantum, quote->ceiling, &sum)) return {Denial::SumOverflow, std::nullopt};
  // At 2 Mbit/s with 250 ms left this is 62,500 bytes. The test on the times keeps a closed window
  // from giving a negative duration.
  const auto accrual = bytes_over(rate, closes_at > now ? closes_at - now : Duration::zero());
  if (!accrual) return {Denial::AccrualOverflow, std::nullopt};
  // Done after the quote and both overflow tests, so a work turned down by those is not sealed.
  const std::uint64_t sealed = native_source_work::discovery::seal_discovery_epoch(work, allowance);
  std::uint64_t limit = std::min(sum, *accrual);
  // Compared before subtracting because the values are unsigned and would wrap. For example, a sum
  // of 80,000, an accrual of 62,500 and 10,000 sealed leave 52,500, which passes for a quantum of
  // 5,000.
  if (limit < sealed) return {Denial::SealedOverLimit, std::nullopt};
  limit -= sealed;
  if (limit < quote->quantum) return {Denial::BelowQuantum, std::nullopt};
  // Written per work, before the ports are asked to authorize the request.
  TAVRIC_INFO(kTarget, "native revalidation grant adopted", {"source", source}, {"revision", plan.revision},
              {"rate", rate}, {"max_total_bytes", limit});
  namespace tl = native_recovery_timeline;
  const auto timeline = tl::current();
  // Without a current timeline, or when the stamp fails, the row carries the absent marker, so
  // recording has no influence on the grant.
  const std::int64_t closes =
      timeline ? timeline->stamp(allowance.root, closes_at).value_or(tl::Timeline::kAbsent) : tl::Timeline::kAbsent;
  tl::record(allowance.root, 6, 29,
             {source, plan.revision, static_cast<std::uint64_t>(closes), limit, rate, quote->quantum});
  return {std::nullopt, native_source_work::RecoveryLimit::make(allowance, closes_at, rate, limit)};
}

}  // namespace

// Exact equality on all four values: an allowance that was renewed, even for the same window, no
// longer matches once its revision differs.
bool envelope_matches(const source_plan::ServiceEnvelope& envelope,
                      const ladder_alloc::network::NativeVideoAllowance& allowance) {
  // The allowance carries its grant's window, its own revision and the
  // route epoch the grant was measured on.
  return envelope.observed_at == allowance.grant.valid_from && envelope.valid_until == allowance.grant.valid_until &&
         envelope.revision == allowance.revision && envelope.route_generation == allowance.grant.epoch;
}

// Finds when the claim's window closes, no later than the claim's own deadline on any path. With a
// marker the window ends at the marker's end unless a receiver or claim time can be pinned, which
// moves the end to 250 ms after the pin. `closes_at` stays empty just when the lease without a
// marker overflows.
RecoveryWindow RecoveryWindow::open(const std::optional<source_plan::Marker>& marker, const ReceiptLink& receipt,
                                    std::uint64_t source, std::uint64_t revision, Instant now) {
  const ReceiptFacts facts = receipt.facts();
  const Instant deadline = facts.claim_deadline;
  RecoveryWindow out;
  if (!marker) {
    const auto lease = checked_after(now, kWindowLease);
    if (!lease) return out;
    out.lease_end = *lease;
    out.closes_at = std::min(deadline, *lease);
    return out;
  }
  const Instant end = marker->end;
  std::optional<Instant> pinned;
  // A window already pinned for this marker end is reused with its old start, so repeated calls do
  // not push the closing time forward.
  if (facts.receiver_window && facts.receiver_window->second == end) {
    pinned = receipt.pin_receiver_window(facts.receiver_window->first, end);
  } else if (facts.receiver_request_at && *facts.receiver_request_at >= end) {
    // The request came at or after the marker's end, so the window runs from the request. With an
    // end at 1,000 ms and a request at 1,100 ms it closes at 1,350 ms, or at the deadline if that
    // is sooner.
    pinned = receipt.pin_receiver_window(*facts.receiver_request_at, end);
    const Instant window_end = checked_after(*pinned, kWindowLease).value_or(end);
    TAVRIC_INFO(kTarget, "native receiver window pinned", {"source", source}, {"revision", revision},
                {"request_age_ms", ms_since(now, *pinned)}, {"lease_ended_ms_ago", ms_since(now, end)},
                {"window_left_ms", ms_since(std::min(deadline, window_end), now)});
  } else {
    // Just the length of the claim is taken from wall-clock times, which are not compared with
    // `Instant` values. A deadline not after the claim gives 0 instead of wrapping.
    const std::uint64_t lifetime_us =
        facts.deadline_wall_us > facts.claimed_wall_us ? facts.deadline_wall_us - facts.claimed_wall_us : 0;
    // The cap leaves room for the factor of 1,000 between microseconds and nanoseconds, so the
    // conversion cannot overflow.
    const auto lifetime = std::chrono::duration_cast<Duration>(
        std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(lifetime_us, INT64_MAX / 1000))));
    // Counts back from the deadline to place the claim on the same clock as `now` and the marker.
    const Instant claimed = deadline - lifetime;
    // Late help for a claim made while the marker was running, asked for after its end but before
    // the deadline. With a marker from 1,000 to 1,250 ms, a claim at 1,200 and now at 1,300, a pin
    // at now closes the window at 1,550 ms.
    if (now >= end && now < deadline && marker->start <= claimed && claimed <= end) {
      pinned = receipt.pin_receiver_window(now, end);
      // The receipt decides which start is kept; the line is logged just when that is this call's
      // `now`.
      if (*pinned == now) {
        const Instant window_end = checked_after(now, kWindowLease).value_or(end);
        TAVRIC_INFO(kTarget, "native claim window pinned", {"source", source}, {"revision", revision},
                    {"claim_age_ms", ms_since(now, claimed)}, {"lease_ended_ms_ago", ms_since(now, end)},
                    {"window_left_ms", ms_since(std::min(deadline, window_end), now)});
      }
    }
  }
  const Instant window_end = pinned ? checked_after(*pinned, kWindowLease).value_or(end) : end;
  out.closes_at = std::min(deadline, window_end);
  // Stays the marker's own end even when a pin has moved `closes_at` past it.
  out.lease_end = end;
  out.pinned = pinned;
  return out;
}

void DenialLimiter::deny(Denial code, std::uint64_t source, std::uint64_t revision, std::uint64_t wall_us) {
  const auto value = static_cast<std::uint64_t>(code);
  TAVRIC_DEBUG(kTarget, "native revalidation grant denied", {"code", value}, {"source", source},
               {"revision", revision});
  // Swapping in the new code and getting the old one in a single step lets one thread alone see a
  // given change. Codes start at 1, so the initial 0 differs from any of them.
  const std::uint64_t previous = last_code_.exchange(value, std::memory_order_acq_rel);
  if (previous == value) {
    // `fetch_add` returns the count before the addition, hence the + 1 to include this attempt.
    const std::uint64_t attempts = attempts_.fetch_add(1, std::memory_order_acq_rel) + 1;
    const std::uint64_t since = summary_us_.load(std::memory_order_relaxed);
    // A wall clock that was set back gives a gap of 0, which delays the summary instead of
    // wrapping into a huge gap.
    const std::uint64_t gap = wall_us > since ? wall_us - since : 0;
    // True from a full 1,000,000 microseconds on. The time and the count then restart, so each
    // summary covers the attempts since the last one.
    if (gap > 999'999) {
      summary_us_.store(wall_us, std::memory_order_relaxed);
      attempts_.store(0, std::memory_order_relaxed);
      TAVRIC_INFO(kTarget, "native revalidation grant still denied", {"code", value}, {"source", source},
                  {"revision", revision}, {"attempts", attempts}, {"held_ms", gap / 1000});
    }
    return;
  }
  summary_us_.store(wall_us, std::memory_order_relaxed);
  // Collects the repeats of the previous code that no summary has reported. Four denials in a row
  // within a second and then a new code give 3, since the first was logged by itself.
  const std::uint64_t previous_attempts = attempts_.exchange(0, std::memory_order_acq_rel);
  TAVRIC_INFO(kTarget, "native revalidation grant denied", {"code", value}, {"source", source}, {"revision", revision},
              {"attempts", std::uint64_t{1}}, {"previous_code", previous}, {"previous_attempts", previous_attempts});
}

bool native_revalidation(const Budget& budget, AdmissionPorts& ports, const std::vector<Work>& works, std::uint32_t sid,
                         std::uint64_t source, const SourcePlan& plan, const SelectionLink& selection, Instant now,
                         DenialLimiter& limiter) {
  // Returns false so that a test can log, record on the timelines of the plan's services and leave
  // in one statement.
  const auto deny = [&](Denial code) {
    limiter.deny(code, source, plan.revision, ports.wallclock_us());
    if (plan.services) {
      for (const source_plan::ServiceIdentity& s : *plan.services) {
        native_recovery_timeline::record(s.timeline, 6, 26, {static_cast<std::uint64_t>(code), source, plan.revision});
      }
    }
    return false;
  };
  if (const auto code = plan_denial(works, source, plan, now)) return deny(*code);
  auto claim = selection.native_source_claim(source);
  if (!claim || !claim->receipt) return deny(Denial::NoClaim);
  const auto owner = claim->receipt->owner();
  if (!owner) return deny(Denial::NoReceiptOwner);
  const auto stream_owner = ports.recovery_owner(sid);
  // An absent stream owner is refused explicitly, and the claim's owner was tested just above, so
  // two empty owners cannot pass as equal.
  if (!stream_owner || stream_owner != owner) return deny(Denial::NotTheRecoveryOwner);
  // Comes after the ownership tests because it may pin a window on the receipt, which a stream
  // that does not own the recovery must not cause.
  const RecoveryWindow window = RecoveryWindow::open(plan.marker, *claim->receipt, source, plan.revision, now);
  if (!window.closes_at) return deny(Denial::NoWindow);
  // A window closing exactly now is closed; past this test there is a positive time left for the
  // limits.
  if (*window.closes_at <= now) return deny(Denial::WindowClosed);
  auto limits = std::make_shared<std::vector<native_source_work::RecoveryLimit>>();
  limits->reserve(works.size());
  for (const auto& work : works) {
    // All or nothing: the first work that fails ends the attempt, and the limits gathered so far
    // are dropped.
    auto one = work_limit(budget, work, sid, source, plan, *window.closes_at, now);
    if (one.denial) return deny(*one.denial);
    // A refused quote is temporary and already on the work's timeline, so it returns false without
    // counting as a denial.
    if (!one.limit) return false;
    // Clears the remembered code, so a denial that follows, even from a later work in this loop,
    // is logged in full.
    limiter.adopted();
    limits->push_back(std::move(*one.limit));
  }
  RevalidationRequest request;
  request.sid = sid;
  request.source = source;
  request.revision = plan.revision;
  // The claim is moved out here, so its receipt must not be used through `claim` below this line.
  request.claim = std::move(*claim);
  // Holds one limit per work, in the order of `works`.
  request.limits = std::move(limits);
  request.pinned = window.pinned;
  request.lease_end = window.lease_end;
  request.closes_at = *window.closes_at;
  request.now = now;
  // The tests above are not the final word: the result is what the port answers, and false means
  // no grant was installed.
  return ports.authorize_native_revalidation(request);
}

}  // namespace tavric_host::native_source_admission

/*
 * Ties deferred captures to the state that can unblock them, and condenses source plans into
 * receipt observations. The factories pair each work with one revision and may add a plan part;
 * register_wake later checks those revisions again, so a change between deciding and registering
 * is not lost. The stream helpers share one gate, managed_stream, except dc_plan_managed, which
 * looks at the plan alone. record_source_plan is the diagnostic path: it tells the plan's services
 * of the receipt, then hands the receipt the summary built by source_plan_observation.
 */
#include "host/policy/native_source_admission/control_observation.h"

#include <algorithm>
#include <limits>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/native_source_admission/admission_switch.h"

namespace tavric_host::native_source_admission {

namespace {
// Pins an overflowing sum at the maximum instead of wrapping: the maximum minus 1, plus 5, gives
// the maximum and not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
constexpr std::uint8_t kAv1 = 2;

// The plan's services learn of the receipt: each binds it to its timeline and
// gets a row with the receipt's identifiers and its claim deadline's offset
// from the root's start (the smallest i64 without a joined timeline or root).
void note_receipt_on_services(const ReceiptLink& receipt, const SourcePlan& plan) {
  if (!plan.services || plan.services->empty()) return;
  namespace tl = native_recovery_timeline;
  const ReceiptFacts facts = receipt.facts();
  const auto timeline = tl::current();
  for (const source_plan::ServiceIdentity& s : *plan.services) {
    // Only a non-zero timeline may be bound; the row below is written for a zero one too.
    if (s.timeline != 0) receipt.bind_timeline(s.timeline);
    std::int64_t offset = tl::Timeline::kAbsent;
    if (timeline) offset = timeline->stamp(s.timeline, facts.claim_deadline).value_or(tl::Timeline::kAbsent);
    // The row carries unsigned values, so a negative offset travels as its two's complement: -1
    // becomes 2^64 - 1, and a reader must cast it back.
    tl::record(s.timeline, 5, 30, {facts.serial, facts.source, static_cast<std::uint64_t>(offset)});
  }
}
}  // namespace

// Each revision is read under its own work's lock, so the list is no single snapshot across works.
// A work that moves on after its read is found stale by register_wake.
ControlObservation ControlObservation::capture(const std::vector<Work>& works, std::optional<PlanPart> plan,
                                               std::shared_ptr<AdmissionPorts> ports) {
  ControlObservation out;
  out.works_.reserve(works.size());
  for (const auto& w : works) out.works_.push_back({w, control_revision(w)});
  out.plan_ = plan;
  out.ports_ = std::move(ports);
  return out;
}

ControlObservation ControlObservation::primary(const std::shared_ptr<AdmissionPorts>& ports, std::uint32_t sid) {
  const auto works = bounded_primary_owners(*ports, sid);
  const auto plan = ports->source_plan(sid);
  std::optional<PlanPart> part;
  // With neither works nor a trial the plan part is left out, so the observation is empty even
  // though the stream has a plan.
  if (plan && (!works.empty() || has_trial(*plan))) part = PlanPart{sid, plan->revision};
  return capture(works, part, ports);
}

// Pairs by index and stops at the shorter input: three works with two revisions give two entries.
ControlObservation ControlObservation::of(const std::vector<Work>& works, std::span<const std::uint64_t> revisions,
                                          std::optional<PlanPart> plan, std::shared_ptr<AdmissionPorts> ports) {
  ControlObservation out;
  out.works_.reserve(works.size());
  for (std::size_t i = 0; i < works.size() && i < revisions.size(); ++i) out.works_.push_back({works[i], revisions[i]});
  out.plan_ = plan;
  out.ports_ = std::move(ports);
  return out;
}

void ControlObservation::register_wake(const ControlWake& wake) const {
  for (const auto& controller : controllers_) controller->register_wake(wake);
  for (const Observed& observed : works_) {
    const std::uint64_t revision = observed.control_revision;
    // Comparing and installing happen under the same lock, so a bump made under it either shows up
    // here as stale or finds the waiter in place.
    const bool stale = observed.work.with_state([&wake, revision](native_source_work::State& s) {
      // A closed work gets no waiter and does not count as stale, even if its revision moved.
      if (s.closed) return false;
      if (s.control_revision != revision) return true;
      // The waiter is a weak reference: a wake the capture dropped is never called.
      s.allocation_waiter = std::const_pointer_cast<std::function<void()>>(wake);
      s.allocation_waiter_set = true;
      return false;
    });
    // Runs once for each stale work, so two stale works call the wake twice in one registration; a
    // wake must tolerate repeats.
    if (stale && wake && *wake) (*wake)();
  }
  if (plan_ && ports_) ports_->wake_on_source_plan_change(plan_->sid, plan_->revision, wake);
}

std::uint64_t control_revision(const Work& work) {
  return work.with_state([](const native_source_work::State& s) { return s.control_revision; });
}

bool managed_stream(AdmissionPorts& ports, std::uint32_t sid) {
  return sid == 0 && enabled() && !ports.game_mode() && ports.active_codec() != kAv1;
}

// An empty answer means either an unmanaged stream or a managed one without works; callers that
// must tell them apart have to ask managed_stream.
std::vector<Work> bounded_primary_owners(AdmissionPorts& ports, std::uint32_t sid) {
  if (!managed_stream(ports, sid)) return {};
  return ports.primary_source_work();
}

bool has_trial(const SourcePlan& plan) {
  if (!plan.services) return false;
  return std::any_of(plan.services->begin(), plan.services->end(),
                     [](const source_plan::ServiceIdentity& s) { return s.trial_key.has_value(); });
}

// Skips the managed_stream gate, so a trial counts on a non-zero sid, in game mode or with AV1
// active.
bool dc_plan_managed(AdmissionPorts& ports, std::uint32_t sid) {
  const auto plan = ports.source_plan(sid);
  return plan && has_trial(*plan);
}

void note_content_demand(AdmissionPorts& ports, std::uint32_t sid, std::uint64_t source) {
  const bool native = !bounded_primary_owners(ports, sid).empty();
  ports.note_source_content(sid, source, ports.now(), native);
}

NativePlanObservation source_plan_observation(const SourcePlan& plan, const SelectionLink* selection) {
  NativePlanObservation o;
  o.revision = plan.revision;
  o.source = plan.source;
  o.target_base_bps = plan.targets.base_bitrate_bps;
  o.native_key_only = plan.native_key_only;
  o.marker = plan.marker;
  // Only the empty window at the provenance's own instant is reported.
  if (plan.marker && plan.zero_marker_origin && plan.marker->start == plan.zero_marker_origin->at &&
      plan.marker->end == plan.zero_marker_origin->at) {
    o.zero_marker_origin = plan.zero_marker_origin->origin;
  }
  // Without a revalidation grant the grant fields keep their defaults: no match, no deadline and
  // zero bytes.
  if (!plan.native_revalidation) return o;
  const auto& grant = *plan.native_revalidation;
  if (selection != nullptr && plan.source) {
    if (const auto claim = selection->native_source_claim(*plan.source)) {
      // Owner and ids must both agree. Without a selection, a plan source or a claim for it, the
      // match stays false.
      o.grant_matches = claim->token.owner == grant.token.owner && claim->token.ids == grant.token.ids;
    }
  }
  if (grant.limits) {
    // Folds the limits into one figure each: maxima of 1000 and 500 with deadlines at 30 ms and 20
    // ms, and 200 committed on the first alone, give 1500 bytes, 20 ms and 200 committed.
    for (const auto& limit : *grant.limits) {
      o.grant_send_until = o.grant_send_until ? std::min(*o.grant_send_until, limit.send_until) : limit.send_until;
      o.grant_max_bytes = saturating_add(o.grant_max_bytes, limit.original_maximum);
      const std::uint64_t committed = limit.committed ? limit.committed->load(std::memory_order_acquire) : 0;
      o.grant_committed_bytes = saturating_add(o.grant_committed_bytes, committed);
    }
  }
  return o;
}

void record_source_plan(const Receipt& receipt, PlanObservationKind kind, const std::optional<SourcePlan>& plan,
                        const SelectionLink* selection, Instant now) {
  if (!receipt) return;
  SourceObservation o;
  o.kind = kind;
  o.at = now;
  // Without a plan the services and the timeline are left alone, but the receipt still gets the
  // kind and the time.
  if (plan) {
    note_receipt_on_services(*receipt, *plan);
    plan->record_timeline(kind == PlanObservationKind::Refused ? 25 : 82, 0, std::nullopt);
    o.plan = source_plan_observation(*plan, selection);
  }
  receipt->source_observation(o);
}

}  // namespace tavric_host::native_source_admission

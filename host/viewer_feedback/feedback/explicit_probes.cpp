// Explicit capacity probes: begin, units and receipts, finish into
// probe-window evidence, and the conditions and switches around them; the
// audio flags, the video permission hook and the audio writer's topology.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "host/viewer_feedback/dc_capacity/source_geometry.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"
#include "host/viewer_feedback/wt_probe_diag/switches.h"
#include "platform/log/log.h"

namespace tavric_host::feedback {
namespace {

// How long after the budget window's start an unbooked frame unit still spoils the book. The mixed
// trial log writes the same 300 as its own literal, so change both together.
constexpr auto kOfferWindow = std::chrono::milliseconds(300);

std::string unit_counts_text(const dc_capacity::CapacityUnitCounts& c) {
  return fmt::format(
      "CapacityUnitCounts {{ offered_units: {}, offered_bytes: {}, completed_units: {}, completed_bytes: {}, "
      "receipted_units: {}, receipted_bytes: {} }}",
      c.offered_units, c.offered_bytes, c.completed_units, c.completed_bytes, c.receipted_units, c.receipted_bytes);
}

wt_probe_diag::ProbeKey wt_key(const dc_capacity::ProbeKey& k) { return {k.sid, k.epoch, k.probe_id}; }

}  // namespace

// Answers whether a probe may begin beside the audio and, second, the audio allowance in bytes. A
// refusal can still carry a nonzero allowance, so callers must read the first value and not infer
// readiness from the second.
std::pair<bool, std::uint64_t> ExplicitProbes::explicit_audio_ready(Instant now) {
  // A single-lane mixed train carries its audio on the WebTransport lane: its
  // readiness is that lane's, not the data channel's (whose permission rule
  // would hold back a train the single lane may run).
  if (hub_.capabilities_.wt_single_mixed_tracking()) {
    const std::optional<std::uint64_t> allowance = hub_.wt_trains_.wt_single_audio_ready(now);
    // No allowance means not ready, while an allowance of zero is ready with nothing to spend.
    return {allowance.has_value(), allowance.value_or(0)};
  }
  const bool in_flight = hub_.audio_.offer_in_flight();
  // With nothing in flight and a quiet writer there is no audio to budget for, so the allowance is
  // not even asked for.
  if (!in_flight && hub_.audio_writer_.wt_capacity_audio_quiet()) return {true, 0};
  const std::optional<std::uint64_t> allowance = hub_.audio_.with_offers([now](auto& h) { return h.allowance(now); });
  if (!allowance) return {false, 0};
  if (!hub_.capabilities_.mixed_audio_candidate(hub_.context_.game_mode_on())) return {false, 0};
  // An offer in flight refuses outright. Otherwise a nonzero allowance on a data-channel capable
  // session needs a fresh permission: 1,200 bytes with a stale one gives {false, 1200}, while an
  // allowance of 0 passes on to the writer check below.
  if (in_flight || (*allowance != 0 && hub_.capabilities_.dc_probe_capable() && !hub_.audio_.permission_fresh(now))) {
    return {false, *allowance};
  }
  const std::shared_ptr<const AudioCtrlView> ctrl = hub_.audio_.ctrl();
  // A bound control view must show no WebTransport audio writes in progress; without a view there
  // is nothing to wait for.
  if (ctrl) return {ctrl->wt_audio_writes() == 0, *allowance};
  return {true, *allowance};
}

// The live lanes minus those the permission hook refuses; with no hook set, all live lanes count.
// Because the hook is foreign code, call this without holding a hub lock.
std::vector<std::pair<std::uint32_t, std::uint32_t>> SessionFeedback::measured_lanes() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lanes = live_lanes();
  // The hook is the actor's; it runs with no hub lock held.
  if (const VideoPermission hook = video_permission_.get()) {
    std::erase_if(lanes, [&hook](const auto& lane) { return !hook(lane.first, lane.second); });
  }
  return lanes;
}

// Ends what was measured or planned under the old audio topology. The book and probe locks are
// taken one after the other, never nested, so other threads can see the steps half done.
void AudioWriterSteps::invalidate_audio_writer_topology() {
  hub_.audio_.invalidate_topology();
  {
    std::lock_guard lock(hub_.capacity_book_mutex_);
    // Invalidated, not removed: the book keeps its slot, and begin refuses a new probe until the
    // slot is emptied.
    if (hub_.capacity_book_) hub_.capacity_book_->invalidate();
  }
  {
    std::lock_guard lock(hub_.wt_probe_mutex_);
    if (hub_.wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity) hub_.wt_probe_.finish_capacity();
  }
  // Begin demands a matching plan, so with the plan gone no probe starts until a new one is set.
  hub_.plans_.set_plan(std::nullopt);
  hub_.outcomes_.clear();
}

// Opens a trial in two stages. The data-channel source geometry is gathered and checked first;
// then, under the topology and inner locks, the lane, audio, chroma and plan conditions are tested
// and the finished book is installed together with its trial. A refusal at any step returns false
// before the slot, the missing units or the trial has been touched.
bool ExplicitProbes::begin_explicit_capacity_probe(const dc_capacity::ProbeKey& identity, std::uint64_t trial_id,
                                                   std::uint32_t target_bps, Instant start, bool frame_probe,
                                                   bool single_lane_probe) {
  const ProbeCarrier carrier = probe_carrier(frame_probe, single_lane_probe);
  std::weak_ptr<dc_recovery_service::Handle> owner;
  std::shared_ptr<const dc_capacity::DcSourceGeometry> geometry;
  if (carrier == ProbeCarrier::DataChannel) {
    owner = hub_.carriers_->dc_source_terminal_owner(identity.sid, identity.epoch);
    geometry = hub_.carriers_->dc_source_geometry();
    if (geometry) {
      const std::optional<DcRouteIdentity> route = hub_.carriers_->dc_route();
      // A geometry is used only for the probe's own lane and epoch, on the present route and while
      // its own check holds. The null test must stay ahead of the call to `current`.
      bool keep = route && geometry->sid == identity.sid && geometry->epoch == identity.epoch &&
                  geometry->route_a == route->a && geometry->route_b == route->b && geometry->current &&
                  geometry->current();
      if (keep) {
        std::lock_guard lock(hub_.inner_mutex_);
        const auto e = hub_.inner_.epochs.find(identity.sid);
        keep = e != hub_.inner_.epochs.end() && e->second == identity.epoch;
      }
      // A stale geometry does not refuse the probe; the book is simply made without one.
      if (!keep) geometry.reset();
    }
  }

  // Held to the end, so that `set_wt_single_mixed_receipts`, which takes the same lock, cannot
  // switch the receipt mode between the audio answer and the checks. The order is topology, inner,
  // book, as in the finish; keep it, or the two can deadlock.
  std::lock_guard topology(hub_.topology_lock_);
  const auto [ready, allowance] = explicit_audio_ready(start);
  std::lock_guard lock(hub_.inner_mutex_);
  const std::optional<CapacityPlan> plan = hub_.plans_.plan();
  const std::uint64_t revision = hub_.plans_.revision()->load(std::memory_order_acquire);
  const bool mixed = hub_.capabilities_.mixed_receipt_mode();

  if (!hub_.capabilities_.carrier_capable(carrier) || identity.sid != 0) return false;
  const auto primary = hub_.inner_.epochs.find(0);
  if (primary == hub_.inner_.epochs.end() || primary->second != identity.epoch) return false;
  // The probed lane must be the sole live one: with epochs {0: 4, 1: 2} even a probe for stream 0,
  // epoch 4 is refused.
  if (!ready || hub_.inner_.epochs.size() != 1) return false;
  // Idle chroma is established in two ways. With mixed receipts the guard counts must be zero,
  // frame tasks included for the frame carrier; without them the gate's flags decide further down.
  if (mixed && hub_.chroma_.mixed_chroma_writes() != 0) return false;
  if (carrier == ProbeCarrier::WtFrame && mixed && hub_.chroma_.mixed_frame_tasks() != 0) return false;
  if (!hub_.capabilities_.wt_capacity_base_only()) return false;
  if (!mixed && !hub_.chroma_.gate_quiet()) return false;
  // The caller's trial must still be the planned one: under a plan of trial 5 at 8,000,000 bps, a
  // begin for trial 5 at 6,000,000 is refused.
  if (!plan || plan->trial_id != trial_id || plan->target_bps != target_bps) return false;
  std::optional<dc_capacity::DcCapacityBook> book = dc_capacity::DcCapacityBook::create(identity, trial_id, target_bps);
  if (!book) return false;

  if (carrier == ProbeCarrier::DataChannel) {
    if (const std::optional<DcRouteIdentity> route = hub_.carriers_->dc_route()) {
      // The finish compares this binding with the route of that moment. If no route is known now,
      // the book stays unbound and that comparison is skipped.
      book->set_source_binding(dc_capacity::SourceBinding{route->a, route->b, route->c});
    }
    book->set_recovery_service(owner);
    book->set_plan_revision(revision);
    book->set_source_geometry(std::move(geometry));
  }
  if (carrier == ProbeCarrier::WtFrame) book->set_frame_window(start);
  // `invalidate_unbooked_wt_frame_unit` measures its 300 ms from the budget window's start.
  if (mixed) book->set_budget_window_start(start);
  if (hub_.capabilities_.mixed_audio_candidate(hub_.context_.game_mode_on())) book->set_audio_candidate(allowance);

  {
    std::lock_guard book_lock(hub_.capacity_book_mutex_);
    // One book per hub: even an invalidated book still in the slot refuses a new one. Testing and
    // filling the slot under the same lock keeps two probes from both claiming it.
    if (hub_.capacity_book_) return false;
    hub_.budget_.set_missing_units(std::nullopt);
    hub_.capacity_book_ = std::move(book);
    // Set while the book lock is held, so `explicit_capacity_id` cannot find the new book beside
    // an older trial.
    hub_.plans_.set_trial(
        ActiveTrial{trial_id, identity.epoch, target_bps, dc_capacity::TrialWindow::starting_at(start)});
  }
  // The book lock is already released here, so a woken waiter that looks at the slot finds the
  // book installed.
  if (carrier == ProbeCarrier::DataChannel) hub_.outcomes_.ready().notify_one();
  return true;
}

// Names the probe running on a lane, for callers that know just the stream and epoch.
std::optional<dc_capacity::ProbeKey> ExplicitProbes::explicit_capacity_id(std::uint32_t sid, std::uint32_t epoch,
                                                                          Instant now) {
  std::lock_guard book_lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_) return std::nullopt;
  const dc_capacity::ProbeKey key = hub_.capacity_book_->key();
  if (key.sid != sid || key.epoch != epoch) return std::nullopt;
  // The trial is set with the book, under this lock.
  if (const auto trial = hub_.plans_.trial(); trial && now - trial->window.start >= dc_capacity::kWindow)
    return std::nullopt;
  return key;
}

// Turns the running book into evidence. It takes the book out, repeats the topology conditions of
// begin because they may have changed since, reads the counts, closes the book, and queues the
// evidence if the trial is still within its deadline. None means the measurement must not be used.
std::optional<media_core::ladder::ProbeWindowEvidence> ExplicitProbes::finish_explicit_capacity_probe(
    const dc_capacity::ProbeKey& identity, bool acked, std::uint32_t acked_fid, bool frame_probe,
    bool single_lane_probe, Instant now) {
  const ProbeCarrier carrier = probe_carrier(frame_probe, single_lane_probe);
  std::lock_guard topology(hub_.topology_lock_);
  std::lock_guard lock(hub_.inner_mutex_);
  std::lock_guard book_lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || !(hub_.capacity_book_->key() == identity)) return std::nullopt;
  // Emptied before the checks, so a refused finish still ends the probe: the slot is free for the
  // next begin, and a second finish for the same identity gets none.
  dc_capacity::DcCapacityBook book = std::move(*hub_.capacity_book_);
  hub_.capacity_book_.reset();

  const dc_capacity::ProbeKey key = book.key();
  const auto e = hub_.inner_.epochs.find(key.sid);
  const bool mixed = hub_.capabilities_.mixed_receipt_mode();
  const bool audio_candidate = hub_.capabilities_.mixed_audio_candidate(hub_.context_.game_mode_on());
  if (!hub_.capabilities_.carrier_capable(carrier) || e == hub_.inner_.epochs.end() || e->second != key.epoch)
    return std::nullopt;
  if (!(hub_.audio_writer_.wt_capacity_audio_quiet() || audio_candidate) || !hub_.capabilities_.wt_capacity_base_only())
    return std::nullopt;
  if (!(mixed || hub_.chroma_.gate_quiet()) || hub_.inner_.epochs.size() != 1) return std::nullopt;

  if (carrier == ProbeCarrier::DataChannel) {
    // Stale audio permission matters only when the book was given an allowance. It invalidates the
    // book but goes on, so the units are still counted and logged, whereas a changed route below
    // drops the result altogether.
    if (audio_candidate && book.diagnostic_counts().audio_candidate != 0 && !hub_.audio_.permission_fresh(now)) {
      book.invalidate();
    }
    if (const auto& binding = book.source_binding()) {
      const std::optional<DcRouteIdentity> route = hub_.carriers_->dc_route();
      // All three parts must match: a book bound to 11, 12, 13 gives nothing once the route reads
      // 11, 12, 14.
      if (!route || route->a != binding->a || route->b != binding->b || route->c != binding->c) return std::nullopt;
    }
  }

  // Everything needed later is read here, because `finish` consumes the book.
  const std::vector<dc_capacity::UnitId> missing = book.missing_handed_units();
  const dc_capacity::DiagnosticCounts counts = book.diagnostic_counts();
  std::optional<dc_capacity::NormalizedCapacity> normalized;
  if (carrier == ProbeCarrier::DataChannel) normalized = book.normalized_capacity();
  const std::optional<dc_capacity::SourceBinding> binding = book.source_binding();
  const media_core::ladder::ProbeWindowEvidence evidence = std::move(book).finish();

  if (mixed) {
    const std::optional<std::uint32_t> demonstrated = evidence.demonstrated_bps();
    // Logged ahead of the deadline check, so a trial that finishes too late still leaves its
    // counts. The labels rely on the order of `kinds`: base, chroma, marker.
    TAVRIC_INFO("tavric_host::feedback", "explicit mixed capacity trial units",
                {"carrier", probe_carrier_label(carrier)}, {"sid", key.sid}, {"epoch", key.epoch},
                {"probe_id", key.probe_id}, {"trial_id", evidence.trial_id}, {"target_bps", evidence.target_bps},
                {"offer_window_ms", std::uint64_t{300}}, {"base", unit_counts_text(counts.kinds[0])},
                {"chroma", unit_counts_text(counts.kinds[1])}, {"marker", unit_counts_text(counts.kinds[2])},
                {"audio_allowance_bytes", counts.audio_candidate}, {"audio_offered_units", counts.audio_offered_units},
                {"audio_offered_bytes", counts.audio_offered_bytes},
                {"audio_completed_units", counts.audio_completed_units},
                {"audio_completed_bytes", counts.audio_completed_bytes}, {"audio_pending", counts.audio_pending},
                {"locally_invalidated", counts.invalidated}, {"all_receipts", evidence.all_receipts},
                {"feedback_timely", evidence.feedback_timely}, {"send_span_us", evidence.send_span_us},
                {"receive_span_us", evidence.receive_span_us}, {"delay_growth_us", evidence.delay_growth_us},
                {"demonstrated_bps", demonstrated ? fmt::format("Some({})", *demonstrated) : std::string("None")});
  }

  // Also done before the deadline check: a late finish still leaves its missing units with the
  // budget, which is where marker receipts arriving after the book is gone are sent.
  if (!evidence.all_receipts && !missing.empty()) {
    hub_.budget_.set_missing_units(MissingUnits{identity, missing});
    hub_.budget_.block_wt_capacity(wt_key(identity), acked, acked_fid, {});
  }
  // The trial must match in id, target and epoch and be within its deadline; otherwise the
  // evidence is neither queued nor returned.
  if (!hub_.plans_.take_trial_in_deadline(evidence.trial_id, evidence.target_bps, key.epoch, now)) return std::nullopt;
  if (carrier == ProbeCarrier::DataChannel) {
    // The route recorded is the one the book was bound to, so the evidence stays tied to where it
    // was measured; an unbound book records none. A missing normalized capacity is not written.
    hub_.route_evidence_.set_route(binding ? std::optional(DcRouteIdentity{binding->a, binding->b, binding->c})
                                           : std::nullopt);
    if (normalized) hub_.route_evidence_.set_payload_capacity(std::move(normalized));
  }
  hub_.outcomes_.queue(evidence);
  return evidence;
}

// First of two steps for a frame unit: the bytes are booked without a start instant, which
// `start_wt_frame_capacity_unit` supplies later.
bool ExplicitProbes::reserve_wt_frame_capacity_unit(const dc_capacity::ProbeKey& identity, dc_capacity::UnitId unit,
                                                    std::uint64_t bytes, Instant now) {
  if (!hub_.capabilities_.wt_frame_probe_capable()) return false;
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || !(hub_.capacity_book_->key() == identity)) return false;
  return hub_.capacity_book_->reserve_inner(unit, bytes, std::nullopt, now);
}

// Second step, for a unit already reserved. It does not ask for the capability again; the key
// alone decides, so a unit of a replaced or finished probe gets false.
bool ExplicitProbes::start_wt_frame_capacity_unit(const dc_capacity::ProbeKey& identity, dc_capacity::UnitId unit,
                                                  Instant at) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || !(hub_.capacity_book_->key() == identity)) return false;
  return hub_.capacity_book_->start(unit, at);
}

// Reports a frame unit that went out without being booked: its bytes are absent from the counts,
// so the book of that lane can no longer be relied on. It applies to mixed receipts alone.
void ExplicitProbes::invalidate_unbooked_wt_frame_unit(std::uint32_t sid, std::uint32_t epoch, Instant now) {
  if (!hub_.capabilities_.mixed_receipt_mode()) return;
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || hub_.capacity_book_->key().sid != sid || hub_.capacity_book_->key().epoch != epoch)
    return;
  const std::optional<Instant> start = hub_.capacity_book_->budget_window_start();
  // With a start at 10.000 s, an unbooked unit at 10.299 s spoils the book and one at 10.300 s
  // does not. With no start recorded it is spoiled at any time.
  if (!start || now < *start + kOfferWindow) hub_.capacity_book_->invalidate();
}

// The book stays in the slot, so its finish can still collect it, but
// `explicit_capacity_offered_bytes` answers none from here on.
void ExplicitProbes::invalidate_explicit_capacity(const dc_capacity::ProbeKey& identity) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (hub_.capacity_book_ && hub_.capacity_book_->key() == identity) hub_.capacity_book_->invalidate();
}

std::optional<std::uint64_t> ExplicitProbes::explicit_capacity_offered_bytes(const dc_capacity::ProbeKey& identity) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  // A book in the slot is never finished: the finish takes it out first.
  if (!hub_.capacity_book_ || !(hub_.capacity_book_->key() == identity) || hub_.capacity_book_->invalidated())
    return std::nullopt;
  // The total follows normalization: three units reserved at 1,000 bytes give 3,000, and 4,400
  // once one of them is normalized to 2,400 wire bytes.
  return hub_.capacity_book_->reserved_bytes();
}

// Credits a viewer's marker receipt to the running book, or passes it to the budget as late. A
// receipt for another stream, a dead epoch or a carrier that is not capable is dropped and does
// not count as late either.
void ExplicitProbes::receipt_explicit_capacity_marker(const dc_capacity::ProbeKey& identity, std::uint32_t sequence,
                                                      std::uint64_t stamp, bool frame_probe, bool single_lane_probe,
                                                      Instant now) {
  std::lock_guard lock(hub_.inner_mutex_);
  const auto e = hub_.inner_.epochs.find(0);
  if (identity.sid != 0 || !hub_.capabilities_.carrier_capable(probe_carrier(frame_probe, single_lane_probe)) ||
      e == hub_.inner_.epochs.end() || e->second != identity.epoch) {
    return;
  }
  // Markers are booked under 16-bit numbers, so the wider sequence is cut to match: 65,538 becomes
  // marker 2.
  const dc_capacity::UnitId unit = dc_capacity::UnitId::marker(static_cast<std::uint16_t>(sequence & 0xFFFF));
  {
    std::lock_guard book_lock(hub_.capacity_book_mutex_);
    // A receipt the book itself refuses falls through to the late path too, the same as when the
    // book is gone or belongs to another probe.
    if (hub_.capacity_book_ && hub_.capacity_book_->key() == identity && hub_.capacity_book_->receipt(unit, stamp, now))
      return;
  }
  hub_.budget_.observe_dc_late_receipt(0, identity.epoch, true, identity.probe_id, unit);
}

// Asks whether the topology would still suit a probe, without starting one. It counts the lanes
// the permission hook allows, while begin counts live epochs without asking the hook, so a true
// here does not promise that a begin succeeds. Call it with no hub lock held, since the hook runs
// inside.
bool ExplicitProbes::explicit_capacity_topology_current() {
  if (!(hub_.audio_writer_.wt_capacity_audio_quiet() ||
        hub_.capabilities_.mixed_audio_candidate(hub_.context_.game_mode_on())) ||
      !hub_.capabilities_.wt_capacity_base_only())
    return false;
  if (!(hub_.capabilities_.mixed_receipt_mode() || hub_.chroma_.gate_quiet())) return false;
  return hub_.measured_lanes().size() == 1;
}

// Collects the conditions behind a probe decision. Each is read on its own with no common lock, so
// the values may come from slightly different moments and should not serve as a guard for begin.
ExplicitCapacityObservation ExplicitProbes::explicit_capacity_observation(Instant now) {
  ExplicitCapacityObservation o;
  o.audio_allowance = hub_.audio_.with_offers([now](auto& h) { return h.allowance(now); });
  o.permitted_live_lanes = hub_.measured_lanes().size();
  o.dc_probe_capable = hub_.capabilities_.dc_probe_capable();
  o.mixed_chroma_switch = mixed_frame_tracking_enabled();
  o.mixed_chroma_receipts = hub_.capabilities_.mixed_chroma_receipts();
  o.mixed_receipt_mode = hub_.capabilities_.mixed_receipt_mode();
  o.mixed_audio_candidate = hub_.capabilities_.mixed_audio_candidate(hub_.context_.game_mode_on());
  o.audio_quiet = hub_.audio_writer_.wt_capacity_audio_quiet();
  o.wt_capacity_base_only = hub_.capabilities_.wt_capacity_base_only();
  o.chroma_quiet = hub_.chroma_.gate_quiet();
  return o;
}

// Whether a receipt for this trial is still worth waiting for: the trial must be active, the plan
// unchanged since it began, and stream 0 still in the trial's epoch.
bool ExplicitProbes::wt_capacity_receipt_pending(std::optional<std::uint64_t> trial_id, Instant now) {
  if (!trial_id) return false;
  std::lock_guard lock(hub_.inner_mutex_);
  // Copied out first, so the callback below need not call back into the plans while they are
  // handing it the trial.
  const std::optional<CapacityPlan> plan = hub_.plans_.plan();
  return hub_.plans_.with_trial([&](const std::optional<ActiveTrial>& active) {
    const auto e = hub_.inner_.epochs.find(0);
    return active && active->trial_id == *trial_id && plan && plan->trial_id == active->trial_id &&
           plan->target_bps == active->target_bps && e != hub_.inner_.epochs.end() && e->second == active->epoch &&
           now <= active->window.end;
  });
}

// Stores the viewer's setting and, when it really changes, ends what was being measured under the
// old receipt mode.
void ProbeTopology::set_wt_single_mixed_receipts(bool on) {
  std::lock_guard topology(hub_.topology_lock_);
  std::lock_guard lock(hub_.inner_mutex_);
  const bool was = hub_.capabilities_.exchange_wt_single_mixed_receipts(on);
  // The new value is already stored at this point; the return merely skips the clean-up. Repeating
  // the same value therefore leaves a running probe undisturbed.
  if (was == on || !wt_single_mixed_tracking_enabled() || !hub_.capabilities_.wt_probe_capable()) return;
  {
    std::lock_guard probe(hub_.wt_probe_mutex_);
    if (hub_.wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity) hub_.wt_probe_.finish_capacity();
  }
  {
    std::lock_guard book(hub_.capacity_book_mutex_);
    // The book is marked and not removed, so the probe's own finish still finds it under its key.
    if (hub_.capacity_book_) hub_.capacity_book_->invalidate();
  }
  // Withdrawing an absent plan changes nothing.
  hub_.plans_.set_plan(std::nullopt);
}

}  // namespace tavric_host::feedback

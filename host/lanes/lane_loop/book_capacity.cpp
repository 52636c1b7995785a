/*
 * Passes each call of the capacity lane's port to the part of the session's feedback book that
 * keeps the matching state. On the way it turns the port's probe identity and unit keys into the
 * book's key types, and copies the book's answers into the port's own types. The adapter holds
 * nothing but the shared book, so adapters over one book see the same plan, reservations and
 * receipts. A capacity train is reserved, begun, fed units, settled and finished; the diagnostic
 * train is begun, has each unit reserved and completed, and is then finished.
 */
#include "host/lanes/lane_loop/book_capacity.h"

#include <utility>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_loop {
namespace {

// The identity of a lane's diagnostic probe train.
constexpr std::uint32_t kDiagnosticProbe = 1;

// The braces fill the key by position, so sid, epoch and probe_id must stay in this order here and
// in wt_key: two swapped values of one type would still compile and name another probe.
dc_capacity::ProbeKey book_key(const capacity_lane::ProbeIdentity& id) { return {id.sid, id.epoch, id.probe_id}; }
wt_probe_diag::ProbeKey wt_key(const capacity_lane::ProbeIdentity& id) { return {id.sid, id.epoch, id.probe_id}; }

// The flag decides, not the value, so frame 0 can still be told from no frame: (1, 0) gives frame
// 0, while (0, 7) gives nullopt and drops the 7.
std::optional<std::uint32_t> received_fid(std::uint32_t v0, std::uint32_t v1) {
  return v0 != 0 ? std::optional(v1) : std::nullopt;
}

}  // namespace

BookCapacity::BookCapacity(std::shared_ptr<feedback::SessionFeedback> book) : book_(std::move(book)) {}

dc_capacity::UnitId BookCapacity::unit_id(capacity_lane::UnitKey unit) noexcept {
  // Only a marker's payload is cut to 16 bits; a media frame keeps all 32. Media key 3 * 65536 + 2
  // thus stays frame 196610, where the marker's cast would have made it 2.
  const std::uint32_t payload = capacity_lane::unit_payload(unit);
  return capacity_lane::is_marker_unit(unit) ? dc_capacity::UnitId::marker(static_cast<std::uint16_t>(payload))
                                             : dc_capacity::UnitId::media(payload);
}

std::optional<capacity_lane::CapacityPlan> BookCapacity::wt_capacity_plan() {
  // The plan is read afresh from the book on each call, and its absence is an answer of its own,
  // not a plan with zero rate. subscribe_plan() watches this same plan object.
  const auto plan = book_->capacity_plan().plan();
  if (!plan) return std::nullopt;
  return capacity_lane::CapacityPlan{plan->trial_id, plan->target_bps};
}

platform::runtime::watch::Receiver<std::uint64_t> BookCapacity::subscribe_plan() {
  return book_->capacity_plan().subscribe();
}

bool BookCapacity::explicit_capacity_topology_current() {
  return book_->explicit_probes().explicit_capacity_topology_current();
}

bool BookCapacity::wt_single_base_only() { return book_->wt_trains().wt_single_base_only(); }

bool BookCapacity::explicit_audio_ready(Instant now) {
  // The book answers with a pair, and the port carries only its first part, the verdict.
  return book_->explicit_probes().explicit_audio_ready(now).first;
}

bool BookCapacity::wt_single_audio_ready(Instant now) {
  return book_->wt_trains().wt_single_audio_ready(now).has_value();
}

bool BookCapacity::wt_capacity_blocked() { return book_->probe_budget().wt_capacity_blocked(); }

void BookCapacity::observe_wt_capacity_feedback(std::uint32_t epoch, std::optional<std::uint32_t> acked_fid) {
  // The optional is split into a flag and a number. The 0 given when nothing was acknowledged is
  // only a filler; the flag is what keeps it apart from an acknowledged frame 0.
  book_->probe_budget().observe_wt_capacity_feedback(epoch, acked_fid.has_value(), acked_fid.value_or(0));
}

// Gives three answers: nullopt when no hook is attached, otherwise the hook's own yes or no. The
// hook is fetched once into a local, so the one tested is the one called.
std::optional<bool> BookCapacity::video_permission(std::uint32_t sid, std::uint32_t epoch) {
  const feedback::VideoPermission hook = book_->video_permission().get();
  if (!hook) return std::nullopt;
  return hook(sid, epoch);
}

bool BookCapacity::reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t rate_bps) {
  // The reservation names a trial and a rate but no probe, so it can be made before a probe id is
  // drawn. While the budget is blocked it returns false.
  return book_->wt_trains().reserve_wt_capacity(trial_id, rate_bps, platform::runtime::now());
}

std::optional<std::uint32_t> BookCapacity::next_probe_id() { return book_->wt_trains().next_probe_id(); }

bool BookCapacity::begin_explicit_capacity_probe(const ProbeIdentity& id, std::uint64_t trial_id,
                                                 std::uint32_t rate_bps, Instant start, bool frame, bool mixed) {
  // The start instant is the caller's here, whereas begin_wt_capacity_probe() reads the clock
  // itself at the call.
  return book_->explicit_probes().begin_explicit_capacity_probe(book_key(id), trial_id, rate_bps, start, frame, mixed);
}

bool BookCapacity::begin_wt_capacity_probe(const ProbeIdentity& id, std::uint64_t trial_id, std::uint32_t rate_bps) {
  return book_->wt_trains().begin_wt_capacity_probe(wt_key(id), trial_id, rate_bps, platform::runtime::now());
}

void BookCapacity::settle_wt_capacity(std::uint64_t probe_framed_bytes) {
  // No probe is named, so the call bears on whatever reservation the book's shared budget holds at
  // that moment.
  book_->probe_budget().settle_wt_capacity(probe_framed_bytes, platform::runtime::now());
}

void BookCapacity::clear_dc_capacity_probe(const ProbeIdentity& id) {
  book_->capacity_units().clear_dc_capacity_probe(book_key(id));
}

void BookCapacity::clear_wt_probe(const ProbeIdentity& id) { book_->wt_trains().clear_wt_probe(wt_key(id)); }

std::optional<media_core::ladder::ProbeWindowEvidence> BookCapacity::finish_explicit_capacity_probe(
    const ProbeIdentity& id, std::uint32_t v0, std::uint32_t v1, bool frame, bool mixed) {
  // Flag and frame cross as two arguments, so v1 is passed even when v0 is 0, and the flag tells
  // the book whether it counts. finish_wt_capacity_probe() folds the same pair into an optional
  // instead.
  return book_->explicit_probes().finish_explicit_capacity_probe(book_key(id), v0 != 0, v1, frame, mixed,
                                                                 platform::runtime::now());
}

std::optional<media_core::ladder::ProbeWindowEvidence> BookCapacity::finish_wt_capacity_probe(const ProbeIdentity& id,
                                                                                              std::uint32_t v0,
                                                                                              std::uint32_t v1) {
  return book_->wt_trains().finish_wt_capacity_probe(wt_key(id), received_fid(v0, v1), platform::runtime::now());
}

// Takes no identity; the summary names the train it belongs to. With two units of 755 bytes
// completed and only unit 0 receipted, the result is 2 sent and 1 received, 1510 and 755 bytes,
// and unit 1 missing. Without a summary it returns nullopt.
std::optional<capacity_lane::ProbeReceipts> BookCapacity::finish_wt_probe() {
  const auto summary = book_->wt_trains().finish_wt_probe();
  if (!summary) return std::nullopt;
  capacity_lane::ProbeReceipts r;
  r.probe = {summary->sid, summary->epoch, summary->probe_id};
  r.sent_units = summary->completed_units;
  r.received_units = summary->receipted_units;
  r.sent_bytes = summary->completed_payload_bytes;
  r.received_bytes = summary->receipted_payload_bytes;
  // A span of 0 also stands for no span at all, so a rate must not be worked out from it without a
  // test for zero.
  r.receive_span_us = summary->has_span ? summary->receipt_span : 0;
  r.missing_units.assign(summary->missing.begin(), summary->missing.end());
  return r;
}

bool BookCapacity::reserve_wt_frame_capacity_unit(const ProbeIdentity& id, capacity_lane::UnitKey unit,
                                                  std::uint64_t len) {
  return book_->explicit_probes().reserve_wt_frame_capacity_unit(book_key(id), unit_id(unit), len,
                                                                 platform::runtime::now());
}

bool BookCapacity::reserve_dc_capacity_unit(const ProbeIdentity& id, capacity_lane::UnitKey unit, std::uint64_t len,
                                            Instant now) {
  // The book's call takes two instants, and the lane's single reading serves as both, so they
  // cannot differ.
  return book_->capacity_units().reserve_dc_capacity_unit(book_key(id), unit_id(unit), len, now, now);
}

bool BookCapacity::complete_dc_capacity_unit(const ProbeIdentity& id, capacity_lane::UnitKey unit, Instant now) {
  return book_->capacity_units().complete_dc_capacity_unit(book_key(id), unit_id(unit), now);
}

void BookCapacity::abandon_dc_capacity_unit(const ProbeIdentity& id, capacity_lane::UnitKey unit) {
  book_->capacity_units().abandon_dc_capacity_unit(book_key(id), unit_id(unit));
}

bool BookCapacity::lane_admitted(std::uint32_t sid, std::uint32_t epoch) {
  return book_->lane_hooks().lane_admitted(sid, epoch);
}

// Reads the same flag as mixed_chroma_tracking() below, so the two port calls agree.
bool BookCapacity::mixed_chroma_capacity() { return book_->capabilities().mixed_chroma_tracking(); }

std::optional<std::uint64_t> BookCapacity::explicit_capacity_offered_bytes(const ProbeIdentity& id) {
  return book_->explicit_probes().explicit_capacity_offered_bytes(book_key(id));
}

bool BookCapacity::wt_frame_marker_ready(const ProbeIdentity& id) {
  return book_->capacity_units().wt_frame_marker_ready(book_key(id));
}

bool BookCapacity::reserve_wt_capacity_marker(const ProbeIdentity& id, std::uint16_t seq, std::uint64_t framed,
                                              std::uint64_t train_total) {
  return book_->wt_trains().reserve_wt_capacity_marker(wt_key(id), seq, framed, train_total);
}

void BookCapacity::complete_wt_capacity_probe(const ProbeIdentity& id, std::uint16_t seq, Instant sent,
                                              Instant received) {
  // Both instants come from the caller, unlike complete_wt_probe(), which stamps the completion
  // with the clock at the call.
  book_->wt_trains().complete_wt_capacity_probe(wt_key(id), seq, sent, received);
}

void BookCapacity::abandon_wt_probe(const ProbeIdentity& id, std::uint16_t seq) {
  book_->wt_trains().abandon_wt_probe(wt_key(id), seq);
}

bool BookCapacity::begin_wt_probe(std::uint32_t sid, std::uint32_t epoch) {
  // The train is begun through the topology part, but its units go through wt_trains(). All three
  // calls must build the same key: after a begin for (0, 1), a unit reserved at epoch 2 is
  // refused. A second begin in the session returns false.
  return book_->probe_topology().begin_wt_probe({sid, epoch, kDiagnosticProbe});
}

bool BookCapacity::reserve_wt_probe(std::uint32_t sid, std::uint32_t epoch, std::uint16_t seq, std::uint64_t framed) {
  return book_->wt_trains().reserve_wt_probe({sid, epoch, kDiagnosticProbe}, seq, framed);
}

void BookCapacity::complete_wt_probe(std::uint32_t sid, std::uint32_t epoch, std::uint16_t seq) {
  book_->wt_trains().complete_wt_probe({sid, epoch, kDiagnosticProbe}, seq, platform::runtime::now());
}

bool BookCapacity::mixed_chroma_tracking() { return book_->capabilities().mixed_chroma_tracking(); }
bool BookCapacity::wt_single_mixed_tracking() { return book_->capabilities().wt_single_mixed_tracking(); }
// probe_capable() and frame_probe_capable() answer from the book's wt_ flags; the dc_ flag has its
// own call.
bool BookCapacity::probe_capable() { return book_->capabilities().wt_probe_capable(); }
bool BookCapacity::dc_probe_capable() { return book_->capabilities().dc_probe_capable(); }
bool BookCapacity::frame_probe_capable() { return book_->capabilities().wt_frame_probe_capable(); }
bool BookCapacity::mixed_chroma_receipts() { return book_->capabilities().mixed_chroma_receipts(); }
bool BookCapacity::wt_single_mixed_receipts() { return book_->capabilities().wt_single_mixed_receipts(); }

}  // namespace tavric_host::lane_loop

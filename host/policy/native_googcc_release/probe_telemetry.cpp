/*
 * Follows each probe request from its exposure by the controller to its outcome and logs the
 * result in windows. Requests sit in a fixed table while guards, envelopes, templates and quotes
 * are attached by id; an outcome copies the request into a second fixed table of details. Counters
 * are kept twice, once for the window and once for the whole life. Emitting a row clears the
 * window's counters and details but keeps the totals and the requests still tracked. When a table
 * is full or no rows are left, new entries are dropped and counted.
 */
#include "host/policy/native_googcc_release/probe_telemetry.h"

#include <algorithm>

#include "host/policy/native_googcc_release/debug_text.h"
#include "host/policy/native_googcc_release/packet_class.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_release::probe_telemetry {

namespace {

constexpr std::string_view kTarget = "tavric_host::native_googcc_release::probe_telemetry";

// Indexed by the Guard value, so the order here must follow the enum. The lookup uses at(), which
// throws for an index outside the array.
constexpr std::array<std::string_view, kGuards> kGuardNames{
    "NoPolicy",       "SteadyOutstanding", "ActiveProbe",    "DiscoveryOutstanding", "RetryTime",
    "PolicyRetired",  "NoCurrentTemplate", "HeaderGeometry", "CostGeometry",         "EnvelopeError",
    "CutoffOverflow", "TemplateCutoff",    "NoWork",         "WorkReservation"};
constexpr std::array<std::string_view, 7> kDispositionNames{
    "Admitted", "Expired", "Trimmed", "NativeComplete", "NativeAborted", "NativeAwaitingPhysical", "NativeOther"};

void bump(std::uint64_t& counter) { telemetry_window::add(counter, 1); }
// Takes a member pointer so that one call raises the same counter in both the window and the
// total, which keeps the two in step.
void bump(Counts& a, Counts& b, std::uint64_t Counts::*field) {
  bump(a.*field);
  bump(b.*field);
}

template <typename T, std::size_t N>
std::string optional_list(const std::array<std::optional<T>, N>& items) {
  return native_googcc_release::debug_text(items);
}

}  // namespace

Disposition native_disposition(std::string_view status) {
  if (status == "complete") return Disposition::NativeComplete;
  if (status == "aborted") return Disposition::NativeAborted;
  if (status == "awaiting-physical") return Disposition::NativeAwaitingPhysical;
  // An unknown status still counts as a native event, but it does not end the request's tracking.
  return Disposition::NativeOther;
}

std::string debug_text(Guard g) { return std::string(kGuardNames.at(static_cast<std::size_t>(g))); }
std::string debug_text(Disposition d) { return std::string(kDispositionNames.at(static_cast<std::size_t>(d))); }

ProbeRequest ProbeRequest::of(const tavric_googcc::probe::ProbeRequest& r) {
  return {r.id, r.requested_at_us, r.target_bps, r.duration_us, r.min_delta_us, r.count};
}
ProbeEnvelope ProbeEnvelope::of(const tavric_googcc::probe::ProbeEnvelope& e) {
  return {e.min_ip_bytes, e.max_group_ip_bytes, e.max_ip_bytes, e.max_train_us};
}
PaddingTemplate PaddingTemplate::of(const tavric_googcc::probe::PaddingTemplate& t) {
  return {t.template_id,          t.original_id,   t.media_ssrc,        t.original_sequence, t.rtx_ssrc,
          t.stamped_header_bytes, t.payload_bytes, t.max_padding_bytes, t.expires.value()};
}

std::string debug_text(const ProbeRequest& r) {
  return DebugText("ProbeRequest")
      .field("id", r.id)
      .field("requested_at_us", r.requested_at_us)
      .field("target_bps", r.target_bps)
      .field("duration_us", r.duration_us)
      .field("min_delta_us", r.min_delta_us)
      .field("count", r.count)
      .text();
}
std::string debug_text(const ProbeEnvelope& e) {
  return DebugText("ProbeEnvelope")
      .field("min_ip_bytes", e.min_ip_bytes)
      .field("max_group_ip_bytes", e.max_group_ip_bytes)
      .field("max_ip_bytes", e.max_ip_bytes)
      .field("max_train_us", e.max_train_us)
      .text();
}
std::string debug_text(const PaddingTemplate& t) {
  return DebugText("PaddingTemplate")
      .field("template_id", t.template_id)
      .field("original_id", t.original_id)
      .field("media_ssrc", t.media_ssrc)
      .field("original_sequence", t.original_sequence)
      .field("rtx_ssrc", t.rtx_ssrc)
      .field("stamped_header_bytes", t.stamped_header_bytes)
      .field("payload_bytes", t.payload_bytes)
      .field("max_padding_bytes", t.max_padding_bytes)
      .field("expires_us", t.expires_us)
      .text();
}
std::string debug_text(const Quote& q) {
  return DebugText("Quote")
      .field("at_us", q.at_us)
      .field("requested_ip_bytes", q.requested_ip_bytes)
      .field("limit", q.limit)
      .field("bytes", q.bytes)
      .field("ready_bytes", q.ready_bytes)
      .field("pending_bytes", q.pending_bytes)
      .field("service_age_us", q.service_age_us)
      .field("encoder_bps", q.encoder_bps)
      .field("pacer_bps", q.pacer_bps)
      .text();
}
std::string debug_text(const Request& r) {
  return DebugText("Request")
      .field("request", r.request)
      .field("exposed_at_us", r.exposed_at_us)
      .field("envelope", r.envelope)
      .field("cutoff_us", r.cutoff_us)
      .field("template", r.padding_template)
      .field("first_guard", r.first_guard)
      .field("last_guard", r.last_guard)
      .field("guard_counts", r.guard_counts)
      .field("last_reservation_quote", r.last_reservation_quote)
      .field("reservation_at_us", r.reservation_at_us)
      .field("admitted_at_us", r.admitted_at_us)
      .text();
}
std::string debug_text(const Detail& d) {
  return DebugText("Detail")
      .field("id", d.id)
      .field("at_us", d.at_us)
      .field("disposition", d.disposition)
      .field("physical_bytes", d.physical_bytes)
      .field("request", d.request)
      .text();
}
std::string debug_text(const Counts& c) {
  return DebugText("Counts")
      .field("exposed", c.exposed)
      .field("duplicate_exposures", c.duplicate_exposures)
      .field("admitted", c.admitted)
      .field("expired", c.expired)
      .field("trimmed", c.trimmed)
      .field("native_events", c.native_events)
      .field("details_emitted", c.details_emitted)
      .field("details_dropped", c.details_dropped)
      .field("tracking_dropped", c.tracking_dropped)
      .text();
}

Telemetry::Telemetry(std::uint64_t now_us) : max_seen_us_(now_us), windows_(now_us) {}

// Keeps the latest time, so a report that arrives with an older time cannot move it back. The
// final row is stamped with this value.
void Telemetry::seen(std::uint64_t at_us) { max_seen_us_ = std::max(max_seen_us_, at_us); }

// Returns the slot rather than the request, so that a caller can also clear it.
std::optional<Request>* Telemetry::find(std::int32_t id) {
  for (auto& slot : requests_) {
    if (slot && slot->request.id == id) return &slot;
  }
  return nullptr;
}

void Telemetry::observe(const tavric_googcc::Response& output) {
  seen(output.time_us);
  // Searched from the back to find the newest media send. A response without one leaves the
  // earlier SSRC in place.
  for (auto it = output.sends.rbegin(); it != output.sends.rend(); ++it) {
    if (it->type == static_cast<std::int64_t>(emission_type::kMedia)) {
      media_ssrc_ = static_cast<std::uint32_t>(it->ssrc);
      break;
    }
  }
  for (const auto& exposed : output.probe_requests) {
    bump(delta_, total_, &Counts::exposed);
    // A repeated id counts as exposed and as duplicate, and the first row keeps its exposure time
    // and guard history.
    if (find(exposed.id) != nullptr) {
      bump(delta_, total_, &Counts::duplicate_exposures);
      continue;
    }
    const auto free = std::ranges::find_if(requests_, [](const auto& slot) { return !slot.has_value(); });
    // Both conditions matter: a free slot is of no use once no further rows may be written.
    if (rows_left() && free != requests_.end()) {
      free->emplace(Request{.request = ProbeRequest::of(exposed), .exposed_at_us = output.time_us});
    } else {
      bump(delta_, total_, &Counts::tracking_dropped);
    }
  }
  // Handled after the exposures, so an event for a request exposed in this same response finds its
  // row.
  for (const auto& event : output.probe_events) {
    disposition(event.id, event.at_us, native_disposition(event.state), event.physical_bytes);
  }
}

void Telemetry::guard(bool tracking, std::int32_t id, Guard g, std::uint64_t at_us) {
  seen(at_us);
  // The time above is recorded even when the guard itself is not tracked.
  if (!tracking || !rows_left()) return;
  auto* slot = find(id);
  if (slot == nullptr) return;
  Request& r = **slot;
  // The first guard is set once while the last is overwritten. RetryTime at 100, NoWork at 200 and
  // RetryTime at 300 leave first = RetryTime at 100, last = RetryTime at 300, and counts of 2 and
  // 1.
  if (!r.first_guard) r.first_guard = std::pair(g, at_us);
  r.last_guard = std::pair(g, at_us);
  bump(r.guard_counts.at(static_cast<std::size_t>(g)));
}

void Telemetry::envelope(std::int32_t id, const tavric_googcc::probe::ProbeEnvelope& envelope,
                         std::optional<std::uint64_t> cutoff_us) {
  if (auto* slot = find(id)) {
    (*slot)->envelope = ProbeEnvelope::of(envelope);
    (*slot)->cutoff_us = cutoff_us;
  }
}

void Telemetry::padding_template(std::int32_t id, const tavric_googcc::probe::PaddingTemplate& t) {
  if (auto* slot = find(id)) (*slot)->padding_template = PaddingTemplate::of(t);
}

// A later quote replaces the earlier one, so a row shows the most recent attempt.
void Telemetry::reservation(std::int32_t id, std::uint64_t at_us, const Quote& quote) {
  seen(at_us);
  if (auto* slot = find(id)) {
    (*slot)->last_reservation_quote = quote;
    (*slot)->reservation_at_us = at_us;
  }
}

// Counts the outcome, updates the tracked request, then files a detail. An id that is not tracked
// still gets its count and a detail, just without the request's history.
void Telemetry::disposition(std::int32_t id, std::uint64_t at_us, Disposition d,
                            std::optional<std::uint64_t> physical_bytes) {
  seen(at_us);
  switch (d) {
    case Disposition::Admitted: bump(delta_, total_, &Counts::admitted); break;
    case Disposition::Expired: bump(delta_, total_, &Counts::expired); break;
    case Disposition::Trimmed: bump(delta_, total_, &Counts::trimmed); break;
    default: bump(delta_, total_, &Counts::native_events); break;
  }
  std::optional<Request> copy;
  if (auto* slot = find(id)) {
    if (d == Disposition::Admitted) (*slot)->admitted_at_us = at_us;
    // Copied after the admission time is set and before the slot may be cleared, so the detail
    // carries the full history.
    copy = **slot;
    // Admitted, awaiting and other outcomes keep the slot, since a later event may still come for
    // the same id. The four ending outcomes free it for a new request, even if the detail below is
    // dropped.
    const bool ends = d == Disposition::Expired || d == Disposition::Trimmed || d == Disposition::NativeComplete ||
                      d == Disposition::NativeAborted;
    if (ends) slot->reset();
  }
  const auto free = std::ranges::find_if(details_, [](const auto& slot) { return !slot.has_value(); });
  if (rows_left() && free != details_.end()) {
    free->emplace(Detail{
        .id = id, .at_us = at_us, .disposition = d, .physical_bytes = physical_bytes, .request = std::move(copy)});
  } else {
    bump(delta_, total_, &Counts::details_dropped);
  }
}

// Writes the last row before freeing the object, so that outcomes since the previous window are
// not lost. A deleter is given no clock, hence the latest time seen.
void FinalRow::operator()(Telemetry* telemetry) const {
  if (telemetry == nullptr) return;
  (void)telemetry->emit(telemetry->max_seen_us(), true);
  delete telemetry;
}

OwnedTelemetry make_owned(std::uint64_t now_us) { return OwnedTelemetry(new Telemetry(now_us)); }

bool Telemetry::emit(std::uint64_t at_us, bool final_row) {
  seen(at_us);
  // A final row skips the due check, as no later window would pick up what is left.
  if (!final_row && !windows_.due(at_us)) return false;
  const std::uint64_t begin_us = windows_.close(at_us, !final_row);
  std::uint64_t present = 0;
  for (const auto& d : details_) present += d ? 1 : 0;
  // Added before the window's counters are taken, so a row counts the details it carries itself.
  // Three filled slots add 3 to both the delta and the total.
  telemetry_window::add(delta_.details_emitted, present);
  telemetry_window::add(total_.details_emitted, present);
  // Taking the counters and details out also resets them, so the next window starts empty. The
  // request table is not reset, so a request still open appears again in the next row.
  const Counts window = std::exchange(delta_, Counts{});
  const auto details = std::exchange(details_, {});
  TAVRIC_INFO(kTarget, "native probe request disposition window",
              {"media_ssrc", native_googcc_release::debug_text(media_ssrc_)}, {"at_us", at_us}, {"begin_us", begin_us},
              {"row", std::uint64_t{rows()}}, {"final_row", final_row}, {"quota_exhausted", rows() > kMaxRows - 1},
              {"delta", debug_text(window)}, {"total", debug_text(total_)}, {"requests", optional_list(requests_)},
              {"dispositions", optional_list(details)});
  return true;
}

}  // namespace tavric_host::native_googcc_release::probe_telemetry

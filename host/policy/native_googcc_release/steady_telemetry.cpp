/*
 * Follows steady padding from the permit through generated packets to physical sends, and logs the
 * counts once per window. permit_sent sets the active permit, observe matches the controller's
 * responses against it and against a fixed table of pending packets, and emit closes a window when
 * it is due. Counts restart with each window, while the active permit, the pending packets and the
 * latest readings carry over. Once windows_ has no rows left, the recording calls do nothing.
 */
#include "host/policy/native_googcc_release/steady_telemetry.h"

#include <algorithm>

#include "host/policy/native_googcc_release/debug_text.h"
#include "host/policy/native_googcc_release/packet_class.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_release::steady_telemetry {

namespace {

using telemetry_window::add;

constexpr std::string_view kTarget = "tavric_host::native_googcc_release::steady_telemetry";

// Sizes arrive signed; a negative one adds nothing instead of turning into a huge unsigned number.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

std::string debug_text(const Counts& c) {
  return DebugText("Counts")
      .field("opportunities", c.opportunities)
      .field("native_accepted", c.native_accepted)
      .field("native_rejected", c.native_rejected)
      .field("generated_packets", c.generated_packets)
      .field("generated_ip_bytes", c.generated_ip_bytes)
      .field("physical_packets", c.physical_packets)
      .field("physical_ip_bytes", c.physical_ip_bytes)
      .field("physical_charged_bytes", c.physical_charged_bytes)
      .field("complete", c.complete)
      .field("failed", c.failed)
      .field("expired", c.expired)
      .field("withdrawn", c.withdrawn)
      .field("other_terminal", c.other_terminal)
      .field("correlation_conflicts", c.correlation_conflicts)
      .field("returned_generated", c.returned_generated)
      .text();
}

Telemetry::Telemetry(std::uint64_t now_us) : windows_(now_us) {}

void Telemetry::opportunity(std::size_t stage, std::uint64_t at_us) {
  // The stage indexes a fixed array, so one out of range is dropped before it can be used.
  if (!windows_.rows_left() || stage >= kStages) return;
  add(counts_.opportunities[stage], 1);
  latest_opportunity_us_ = at_us;
  latest_stage_ = stage;
}

void Telemetry::permit_sent(std::uint64_t permit, bool accepted) {
  if (!windows_.rows_left()) return;
  add(accepted ? counts_.native_accepted : counts_.native_rejected, 1);
  // A newly accepted permit replaces the one being followed, while a rejected one is counted and
  // leaves it in place.
  if (accepted) active_permit_ = permit;
}

std::size_t Telemetry::pending_generated() const noexcept {
  return static_cast<std::size_t>(std::ranges::count_if(pending_, [](const auto& p) { return p.has_value(); }));
}

// The order of the steps matters: emissions enter the pending table first, so a packet generated
// and sent within one response is matched. Outcomes come after both because they clear the active
// permit, which the emissions are checked against.
void Telemetry::observe(const tavric_googcc::Response& output) {
  if (!windows_.rows_left()) return;
  pacer_bps_ = output.actual_pacer_bps;
  // Any non-negative integer reads, however the reply's parser typed it.
  if (const auto it = output.other.find("paddingBps"); it != output.other.end() && it->second.is_number_integer()) {
    // A negative or missing rate leaves the last reading as it was.
    if (it->second.is_number_unsigned()) {
      requested_padding_bps_ = it->second.get<std::uint64_t>();
    } else if (const auto v = it->second.get<std::int64_t>(); v >= 0) {
      requested_padding_bps_ = static_cast<std::uint64_t>(v);
    }
  }
  for (const auto& e : output.emissions) {
    // Only pacer padding that carries the active permit's id is counted. The sign is checked
    // before the cast, so a negative id cannot match a large permit.
    if (e.type != emission_type::kPacerPadding || !active_permit_ || !e.optional_permit_id ||
        *e.optional_permit_id < 0 || static_cast<std::uint64_t>(*e.optional_permit_id) != *active_permit_) {
      continue;
    }
    add(counts_.generated_packets, 1);
    add(counts_.generated_ip_bytes, non_negative(e.size_ip_bytes));
    const auto free = std::ranges::find_if(pending_, [](const auto& p) { return !p.has_value(); });
    // With the table full the packet still counts as generated, but it is not followed, so its
    // later send will not appear in the physical counts.
    if (free == pending_.end()) {
      add(counts_.correlation_conflicts, 1);
    } else {
      *free = Pending{.packet_id = e.packet_id, .emission_id = e.emission_id};
    }
  }
  for (const auto& sent : output.sends) {
    // Media sends serve only to learn the SSRC that the log line reports.
    if (sent.type == static_cast<std::int64_t>(emission_type::kMedia)) {
      media_ssrc_ = static_cast<std::uint32_t>(sent.ssrc);
      continue;
    }
    if (sent.type != static_cast<std::int64_t>(emission_type::kPacerPadding)) continue;
    const auto slot =
        std::ranges::find_if(pending_, [&](const auto& p) { return p && p->packet_id == sent.packet_id; });
    if (slot == pending_.end()) continue;
    // Freeing the slot at the first match means that a repeated send report for the packet is not
    // counted twice.
    slot->reset();
    add(counts_.physical_packets, 1);
    add(counts_.physical_ip_bytes, non_negative(sent.size_ip_bytes));
    add(counts_.physical_charged_bytes, non_negative(sent.pacer_charged_ip_bytes));
  }
  if (active_permit_) {
    for (const auto& outcome : output.padding_events) {
      // Outcomes of other permits are skipped, and the first one for the active permit ends it. A
      // state outside the four named ones goes to other_terminal, so an ended permit is still
      // counted.
      if (outcome.id < 0 || static_cast<std::uint64_t>(outcome.id) != *active_permit_) continue;
      std::uint64_t& counted = outcome.state == "complete"    ? counts_.complete
                               : outcome.state == "failed"    ? counts_.failed
                               : outcome.state == "expired"   ? counts_.expired
                               : outcome.state == "withdrawn" ? counts_.withdrawn
                                                              : counts_.other_terminal;
      add(counted, 1);
      active_permit_.reset();
      break;
    }
  }
  // Runs after the sends, so a packet reported both sent and returned in one response counts as
  // physical only.
  free_returned(output);
}

// A slot is freed when either its packet id or its emission id was handed back. Each slot counts
// once even if both lists name it.
void Telemetry::free_returned(const tavric_googcc::Response& output) {
  for (auto& slot : pending_) {
    if (!slot) continue;
    const bool by_packet = std::ranges::any_of(output.discarded_packet_ids, [&](std::uint64_t id) {
      return static_cast<std::int64_t>(id) == slot->packet_id;
    });
    const bool by_emission =
        std::ranges::any_of(output.returned_emission_ids, [&](std::uint64_t id) { return id == slot->emission_id; });
    if (!by_packet && !by_emission) continue;
    slot.reset();
    add(counts_.returned_generated, 1);
  }
}

bool Telemetry::emit(std::uint64_t at_us, const QueueFigures& queue) {
  if (!windows_.due(at_us)) return false;
  const std::uint64_t begin_us = windows_.close(at_us);
  // Takes the finished window's counts and leaves zeros for the next one in a single step. Packets
  // still pending are not dropped, so one generated in this window may be counted as physical in a
  // later one, and the two figures need not agree within a row.
  const Counts window = std::exchange(counts_, Counts{});
  // The SSRC, padding rate, permit and latest opportunity may be unset, so they go through
  // debug_text. The row number is read after the close, and quota_exhausted marks the line on
  // which it reaches kMaxRows.
  TAVRIC_INFO(
      kTarget, "native steady padding admission window", {"media_ssrc", native_googcc_release::debug_text(media_ssrc_)},
      {"at_us", at_us}, {"begin_us", begin_us}, {"row", std::uint64_t{rows()}}, {"quota_exhausted", rows() == kMaxRows},
      {"requested_padding_bps", native_googcc_release::debug_text(requested_padding_bps_)}, {"pacer_bps", pacer_bps_},
      {"counts", debug_text(window)}, {"active_steady_permit", native_googcc_release::debug_text(active_permit_)},
      {"pending_generated", std::uint64_t{pending_generated()}},
      {"latest_opportunity_us", native_googcc_release::debug_text(latest_opportunity_us_)},
      {"latest_stage", native_googcc_release::debug_text(latest_stage_)}, {"last_quote", "None"},
      {"quote_matches_latest", false}, {"queued_media", queue.queued_media}, {"ready_emissions", queue.ready_emissions},
      {"recovery_padding_blocked", queue.recovery_padding_blocked});
  return true;
}

}  // namespace tavric_host::native_googcc_release::steady_telemetry

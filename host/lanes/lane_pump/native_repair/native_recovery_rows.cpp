// The repair history's rows for the recovery diagnostics: only reads.
#include <chrono>

#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::lane_pump::native_repair_history {

namespace {
// The cast would turn a negative duration into a huge count, so a caller that subtracts instants
// has to check their order first.
std::uint64_t micros(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
}  // namespace

// A number the history does not hold still gives a row, with the packet fields and the age empty
// and the bound filled in.
recovery_diagnostic::PacketRow NativeRepairHistory::diagnostic_packet(std::uint16_t seq, Instant now,
                                                                      Duration bound) const {
  const rtp::Packet* retained = find(seq);
  std::optional<std::uint64_t> age_us;
  // A write time at or after now reads as age zero instead of wrapping.
  if (const auto at = written_at(seq)) age_us = now > *at ? micros(now - *at) : 0;
  return recovery_diagnostic::packet_row(
      seq, retained ? std::optional(retained->header.ssrc) : std::nullopt,
      retained ? std::optional(retained->header.timestamp) : std::nullopt,
      retained ? std::optional<std::uint64_t>(retained->marshal_size()) : std::nullopt, age_us, micros(bound));
}

// Counts everything pending but lists rows up to the cap: 300 pending numbers under a cap of 256
// give 256 rows and 44 omitted.
recovery_diagnostic::Snapshot NativeRepairHistory::diagnostic_snapshot(const std::set<std::uint16_t>& pending,
                                                                       Instant now, Duration bound) const {
  recovery_diagnostic::Snapshot out{
      .wall_us = media_core::frame::wallclock_us(),
      .attempt = std::nullopt,  // the history runs no recovery attempt of its own
      .sending_key = current_au_is_key,
      .key_in_delivery = recovery_flag_ ? std::optional(recovery_flag_->load(std::memory_order_acquire)) : std::nullopt,
      .producer_pending = stale_key_requested_,
      .pending_count = pending.size(),
      .pending_omitted = pending.size() > recovery_diagnostic::kMaxPendingRows
                             ? pending.size() - recovery_diagnostic::kMaxPendingRows
                             : 0,
      .pending = {}};
  out.pending.reserve(std::min(pending.size(), recovery_diagnostic::kMaxPendingRows));
  for (const std::uint16_t seq : pending) {
    // The set is walked in ascending numeric order, so the lowest numbers get the rows. After the
    // sequence wraps from 65535 to 0 these are not the oldest ones.
    if (out.pending.size() == recovery_diagnostic::kMaxPendingRows) break;
    out.pending.push_back(diagnostic_packet(seq, now, bound));
  }
  return out;
}

}  // namespace tavric_host::lane_pump::native_repair_history

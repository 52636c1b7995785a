// Frame-stream capacity tickets: how the units of a WebTransport frame-stream
// lane find, start, complete and abandon their place in the running frame
// capacity measurement.
#include <mutex>

#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {

std::optional<dc_capacity::ProbeKey> CapacityUnits::wt_frame_capacity_ticket(std::uint32_t sid, std::uint32_t epoch,
                                                                             dc_capacity::UnitId unit) {
  if (!hub_.capabilities_.wt_frame_probe_capable()) return std::nullopt;
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || hub_.capacity_book_->key().sid != sid || hub_.capacity_book_->key().epoch != epoch ||
      !hub_.capacity_book_->contains(unit)) {
    return std::nullopt;
  }
  return hub_.capacity_book_->key();
}

std::optional<WtFrameProbeTicket> CapacityUnits::wt_frame_probe_ticket(std::uint32_t sid, std::uint32_t epoch,
                                                                       std::uint16_t probe_seq) {
  if (!hub_.capabilities_.wt_frame_probe_capable()) return std::nullopt;
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || hub_.capacity_book_->key().sid != sid || hub_.capacity_book_->key().epoch != epoch ||
      !hub_.capacity_book_->contains(dc_capacity::UnitId::marker(probe_seq))) {
    return std::nullopt;
  }
  // The book's frame window began with its trial: a book without a trial of
  // its lane has no closing instant, and its probe units get no ticket.
  return hub_.plans_.with_trial([&](const std::optional<ActiveTrial>& active) -> std::optional<WtFrameProbeTicket> {
    if (!active || active->epoch != epoch) return std::nullopt;
    return WtFrameProbeTicket{hub_.capacity_book_->key(), active->window.frames_end};
  });
}

bool CapacityUnits::complete_dc_capacity_unit(const dc_capacity::ProbeKey& ticket, dc_capacity::UnitId unit,
                                              Instant at) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || !(hub_.capacity_book_->key() == ticket)) return false;
  return hub_.capacity_book_->complete(unit, at);
}

void CapacityUnits::abandon_dc_capacity_unit(const dc_capacity::ProbeKey& ticket, dc_capacity::UnitId unit) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (hub_.capacity_book_ && hub_.capacity_book_->key() == ticket) hub_.capacity_book_->abandon(unit);
}

}  // namespace tavric_host::feedback

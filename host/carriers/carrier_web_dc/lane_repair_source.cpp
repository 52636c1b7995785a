/*
 * Adapts a lane's repair handle to the writer that resends chunks. A dispatch begins when
 * next_request takes a guard from the handle and parks it in current_, under mu_. The request's
 * ticket then ties later calls together: cut fetches bytes from the handle, the byte accounting
 * goes to the parked guard, and finish settles it.
 */
#include "host/carriers/carrier_web_dc/lane_repair_source.h"

#include <utility>

#include "host/carriers/carrier_web_dc/lane_writer.h"

namespace tavric_host::carrier_web_dc {

LaneRepairSource::LaneRepairSource(std::shared_ptr<dc_repair::LaneHandle> handle) : handle_(std::move(handle)) {}

LaneRepairSource::~LaneRepairSource() {
  std::unique_ptr<dc_repair::DispatchGuard> current;
  {
    std::lock_guard lk(mu_);
    current = std::move(current_);
  }
  // Dropping the guard finishes its request `Cancelled`.
}

bool LaneRepairSource::pending() const { return handle_->pending(); }

bool LaneRepairSource::take_dispatch_mark() { return handle_->take_armed(); }

std::optional<RepairRequest> LaneRepairSource::next_request() {
  auto guard = handle_->begin_dispatch();
  // With nothing to dispatch, a guard parked earlier stays in place.
  if (!guard) return std::nullopt;
  // Ticket and indexes are read here because the guard is moved into current_ below.
  RepairRequest request{.ticket = guard->ticket(), .indexes = guard->indexes()};
  // Declared outside the locked block, so an abandoned guard is destroyed only after mu_ is
  // released.
  std::unique_ptr<dc_repair::DispatchGuard> previous;
  {
    std::lock_guard lk(mu_);
    // A dispatch serves one request; one left unsettled was abandoned.
    previous = std::exchange(current_, std::move(guard));
  }
  return request;
}

std::expected<RepairCut, dc_repair::Refusal> LaneRepairSource::cut(const RepairRequest& request, std::uint16_t index,
                                                                   platform::runtime::Instant now) {
  auto chunk = handle_->dispatch_chunk(request.ticket, index, now);
  if (!chunk) return std::unexpected(chunk.error());
  return RepairCut{.chunk = std::move(chunk->bytes), .retained_at = chunk->staged_at};
}

std::optional<dc_repair::Refusal> LaneRepairSource::validate(const dc_repair::Ticket& ticket) {
  return handle_->validate(ticket);
}

// Callers must hold mu_ for as long as they use the pointer. A finished guard or another request's
// ticket gives null, so late accounting for a replaced request is dropped and not booked on its
// successor.
dc_repair::DispatchGuard* LaneRepairSource::guard_for(const dc_repair::Ticket& ticket) {
  if (!current_ || current_->finished() || current_->ticket() != ticket) return nullptr;
  return current_.get();
}

void LaneRepairSource::sending(const dc_repair::Ticket& ticket, std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  if (auto* g = guard_for(ticket)) g->set_pending(bytes);
}

void LaneRepairSource::unsent(const dc_repair::Ticket& ticket) {
  std::lock_guard lk(mu_);
  if (auto* g = guard_for(ticket)) g->clear_pending();
}

void LaneRepairSource::charge(const dc_repair::Ticket& ticket, std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  if (auto* g = guard_for(ticket)) g->written(bytes);
}

void LaneRepairSource::finish(const dc_repair::Ticket& ticket, std::optional<dc_repair::Refusal> outcome) {
  std::unique_ptr<dc_repair::DispatchGuard> done;
  {
    std::lock_guard lk(mu_);
    // A repeated finish for one ticket stops here, since the first emptied current_.
    if (!guard_for(ticket)) return;
    done = std::move(current_);
  }
  // Settled with no source lock held: finishing may close the handle.
  done->finish(outcome);
}

void bind_lane_repair(DcWriter& writer, const std::shared_ptr<dc_repair::LaneHandle>& handle) {
  writer.set_repair(handle);
  // A null handle clears the source too, so the writer never keeps one for an earlier handle.
  writer.set_repair_source(handle ? std::make_shared<LaneRepairSource>(handle) : nullptr);
}

}  // namespace tavric_host::carrier_web_dc

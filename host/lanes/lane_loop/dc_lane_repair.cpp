#include "host/lanes/lane_loop/dc_lane_repair.h"

#include <utility>

namespace tavric_host::lane_loop {

DcLaneRepair::DcLaneRepair(std::shared_ptr<dc_repair::LaneHandle> handle) : handle_(std::move(handle)) {}

lane_queue::RepairIdentity DcLaneRepair::identity() const {
  const dc_repair::Identity id = handle_->identity();
  // A repair unit's header names the lane by its incarnation.
  return lane_queue::RepairIdentity{.epoch = id.epoch,
                                    .src_gen = id.source_gen,
                                    .word = id.lane_inc,
                                    .sid = id.sid,
                                    .feedback_inc = id.feedback_inc,
                                    .lane_inc = id.lane_inc};
}

lane_queue::RepairTicket DcLaneRepair::ticket_of(const dc_repair::Ticket& t) const {
  return lane_queue::RepairTicket{.sid = t.sid,
                                  .epoch = t.epoch,
                                  .seq = t.seq,
                                  .fid = t.fid,
                                  .src_gen = t.source_gen,
                                  .feedback_inc = t.feedback_inc,
                                  .lane_inc = t.lane_inc};
}

std::optional<lane_queue::KeyDelivery> DcLaneRepair::key_delivery(std::uint32_t kind, std::uint32_t fid,
                                                                  std::uint64_t bytes) {
  const auto ticket = handle_->key_delivery(fid, bytes);
  std::optional<lane_queue::KeyDelivery> record;
  if (ticket) record = lane_queue::KeyDelivery{.kind = kind, .fid = fid, .bytes = bytes, .seq = ticket->seq};
  std::lock_guard lk(delivery_->mu);
  delivery_->record = record;
  return record;
}

bool DcLaneRepair::key_failed(std::uint32_t fid) { return handle_->key_failed(fid); }
void DcLaneRepair::outage_key_result(std::uint32_t fid, bool delivered) {
  handle_->outage().outage_key_result(fid, delivered);
}
void DcLaneRepair::outage_key_handing(std::uint32_t fid) { handle_->outage().outage_key_handing(fid); }

void DcLaneRepair::observe_outage(const lane_queue::OutageHole& hole) { handle_->observe_outage(hole.abandoned); }

bool DcLaneRepair::outage_needs_key(platform::runtime::Instant now) { return handle_->outage_needs_key(now); }
void DcLaneRepair::outage_key_accepted(platform::runtime::Instant until) {
  handle_->outage().outage_key_accepted(until);
}
void DcLaneRepair::handed_superseding_key(std::uint32_t fid) { handle_->handed_superseding_key(fid); }

std::optional<lane_queue::RepairTicket> DcLaneRepair::recovery_ticket(std::uint32_t fid) {
  const auto t = handle_->recovery_ticket(fid);
  if (!t) return std::nullopt;
  return ticket_of(*t);
}

std::expected<void, std::string> DcLaneRepair::stage(std::uint32_t fid, std::uint64_t src_gen,
                                                     platform::runtime::Instant enqueued_at, bool is_key) {
  auto staged = handle_->stage(fid, src_gen, enqueued_at, is_key);
  if (!staged) return std::unexpected(std::string(dc_repair::refusal_name(staged.error())));
  return {};
}

RepairSync DcLaneRepair::sync(std::uint64_t backlog_bytes, std::uint64_t byte_limit) {
  const dc_repair::RepairDebt debt = handle_->sync(backlog_bytes, byte_limit);
  return RepairSync{.extra_bytes = debt.bytes, .oldest = debt.oldest};
}

void DcLaneRepair::supersede() { handle_->supersede(); }
bool DcLaneRepair::pending() { return handle_->pending(); }
void DcLaneRepair::arm() { handle_->arm(); }
bool DcLaneRepair::outage_pending() { return handle_->outage().outage_pending(); }

platform::runtime::Task<void> DcLaneRepair::notified() {
  // Holds the handle: the wait may outlive the lane's own reference.
  auto handle = handle_;
  // Named: g++ 12 may destroy a temporary of an await expression twice.
  auto woken = handle->notifier().notified();
  co_await std::move(woken);
}

void DcLaneRepair::set_admission(lane_state::RepairAdmission admission) {
  handle_->set_admission(std::move(admission));
}

void DcLaneRepair::set_key_refused(lane_state::KeyRefusal refused) {
  const std::weak_ptr<Delivery> weak = delivery_;
  handle_->set_key_refused([weak, refused = std::move(refused)](const dc_repair::Ticket& t, dc_repair::Refusal r) {
    const auto delivery = weak.lock();
    if (!delivery) return;
    std::optional<lane_queue::KeyDelivery> record;
    {
      std::lock_guard lk(delivery->mu);
      record = delivery->record;
    }
    // Only the key the lane holds in delivery can fail it.
    if (!record || record->fid != t.fid || record->seq != t.seq) return;
    refused(lane_queue::RepairTicket{.sid = t.sid,
                                     .epoch = t.epoch,
                                     .seq = t.seq,
                                     .fid = t.fid,
                                     .src_gen = t.source_gen,
                                     .feedback_inc = t.feedback_inc,
                                     .lane_inc = t.lane_inc},
            *record, dc_repair::refusal_name(r));
  });
}

LaneRepair dc_lane_repair(std::shared_ptr<dc_repair::LaneHandle> handle) {
  if (!handle) return {};
  auto both = std::make_shared<DcLaneRepair>(std::move(handle));
  return LaneRepair{.handle = both, .work = both};
}

}  // namespace tavric_host::lane_loop

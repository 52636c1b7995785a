// The lane loop's repair path over a data-channel lane's repair handle
// (`dc_repair::LaneHandle`): the custody side the lane state reads (the key
// in delivery, the outage bookkeeping, the handle's identity) and the work
// side the loop drives (staging each unit before it is written, keeping the
// repair debt in step with the carrier backlog, arming the writer's flush
// when the viewer's requests are queued, and waking the lane when one
// arrives). The lane installs the admission owner through it: until then the
// handle's `validate` refuses every request.
//
// A lane whose writer carries a repair handle (the data-channel writer once
// its chunk repair is bound) takes this path by itself:
//
//   LaneRepair repair = lane_repair_of(writer);   // empty without a handle
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "host/lanes/lane_loop/repair_work.h"
#include "host/lanes/lane_queue/lane_ports.h"
#include "host/viewer_feedback/dc_repair/lane_handle.h"

namespace tavric_host::lane_loop {

class DcLaneRepair final : public lane_queue::RepairHandle, public RepairWork {
 public:
  explicit DcLaneRepair(std::shared_ptr<dc_repair::LaneHandle> handle);

  // ---- lane_queue::RepairHandle ----
  lane_queue::RepairIdentity identity() const override;
  std::optional<lane_queue::KeyDelivery> key_delivery(std::uint32_t kind, std::uint32_t fid,
                                                      std::uint64_t bytes) override;
  bool key_failed(std::uint32_t fid) override;
  void outage_key_result(std::uint32_t fid, bool delivered) override;
  void outage_key_handing(std::uint32_t fid) override;
  void observe_outage(const lane_queue::OutageHole& hole) override;
  bool outage_needs_key(platform::runtime::Instant now) override;
  // The handle's evidence is the viewer's applied hole, which names no
  // (frame, source generation) pair: the request carries none.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> outage_key_evidence() override { return std::nullopt; }
  void outage_key_accepted(platform::runtime::Instant until) override;
  void handed_superseding_key(std::uint32_t fid) override;
  std::optional<lane_queue::RepairTicket> recovery_ticket(std::uint32_t fid) override;

  // ---- RepairWork ----
  std::expected<void, std::string> stage(std::uint32_t fid, std::uint64_t src_gen,
                                         platform::runtime::Instant enqueued_at, bool is_key) override;
  RepairSync sync(std::uint64_t backlog_bytes, std::uint64_t byte_limit) override;
  void supersede() override;
  bool pending() override;
  void arm() override;
  bool outage_pending() override;
  platform::runtime::Task<void> notified() override;
  void set_admission(lane_state::RepairAdmission admission) override;
  // The handle's refusal of the key in delivery reaches `refused` with the
  // delivery record the lane holds for that key.
  void set_key_refused(lane_state::KeyRefusal refused) override;

  const std::shared_ptr<dc_repair::LaneHandle>& handle() const noexcept { return handle_; }

 private:
  lane_queue::RepairTicket ticket_of(const dc_repair::Ticket& t) const;

  const std::shared_ptr<dc_repair::LaneHandle> handle_;
  // The record `key_delivery` last answered, shared with the key-refused
  // callback (which the handle calls with none of its locks held).
  struct Delivery {
    std::mutex mu;
    std::optional<lane_queue::KeyDelivery> record;
  };
  const std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
};

// Both sides over `handle`; empty for none.
LaneRepair dc_lane_repair(std::shared_ptr<dc_repair::LaneHandle> handle);

// A writer that carries a data-channel repair handle.
template <typename W>
concept CarriesDcRepair = requires(const W& w) {
  { w.repair_handle() } -> std::convertible_to<std::shared_ptr<dc_repair::LaneHandle>>;
};

// The repair path of `writer`'s lane: its handle's, or none.
template <typename W>
LaneRepair lane_repair_of(const W& writer) {
  if constexpr (CarriesDcRepair<W>) {
    return dc_lane_repair(writer.repair_handle());
  } else {
    return {};
  }
}

}  // namespace tavric_host::lane_loop

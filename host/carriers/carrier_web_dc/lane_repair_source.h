// The lane's repair handle as the writer's flush reads it: the handle's
// request queue and dispatch mark, its checks before each chunk, and the
// dispatch guard of the request being served, which settles the request's
// receipt once however the dispatch ends.
//
//   bind_lane_repair(writer, handle);   // configure_dc_chunk_repair, once the ledger took the handle
//   handle->arm();                      // the forwarder, woken for repair
//   co_await writer.flush();            // serves the oldest queued request
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "host/carriers/carrier_web_dc/lane_repair.h"
#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/dc_repair/repair_request.h"

namespace tavric_host::carrier_web_dc {

class DcWriter;

class LaneRepairSource final : public RepairSource {
 public:
  explicit LaneRepairSource(std::shared_ptr<dc_repair::LaneHandle> handle);
  // A request still being served when the source goes is `Cancelled`.
  ~LaneRepairSource() override;
  LaneRepairSource(const LaneRepairSource&) = delete;
  LaneRepairSource& operator=(const LaneRepairSource&) = delete;

  bool pending() const override;
  bool take_dispatch_mark() override;
  std::optional<RepairRequest> next_request() override;
  std::expected<RepairCut, dc_repair::Refusal> cut(const RepairRequest& request, std::uint16_t index,
                                                   platform::runtime::Instant now) override;
  std::optional<dc_repair::Refusal> validate(const dc_repair::Ticket& ticket) override;
  void sending(const dc_repair::Ticket& ticket, std::uint64_t bytes) override;
  void unsent(const dc_repair::Ticket& ticket) override;
  void charge(const dc_repair::Ticket& ticket, std::uint64_t bytes) override;
  void finish(const dc_repair::Ticket& ticket, std::optional<dc_repair::Refusal> outcome) override;

  const std::shared_ptr<dc_repair::LaneHandle>& handle() const noexcept { return handle_; }

 private:
  // The guard of `ticket`'s request, under `mu_`; null for any other.
  dc_repair::DispatchGuard* guard_for(const dc_repair::Ticket& ticket);

  const std::shared_ptr<dc_repair::LaneHandle> handle_;
  std::mutex mu_;
  std::unique_ptr<dc_repair::DispatchGuard> current_;
};

// Gives the writer the lane's repair handle (stamping, retention, close) and
// the source its flush serves requests from; a null handle takes both away.
void bind_lane_repair(DcWriter& writer, const std::shared_ptr<dc_repair::LaneHandle>& handle);

}  // namespace tavric_host::carrier_web_dc

// The capacity lane's port over the session's feedback book: the plan and
// its watch, the train's reservation, begin, units, markers and finish, the
// diagnostic probe train, and the book's capability flags, each passed to
// the book's own operation for the lane's probe identity.
//
//   auto capacity = std::make_shared<BookCapacity>(book);
//   in.capacity_feedback = capacity;   // stream 0's lane only
//
// Units keep their kind across the port (`capacity_lane::media_unit`,
// `capacity_lane::marker_unit`), so a media frame and a marker never name the
// same unit of the book. Instants the port does not carry are the lane's
// runtime clock at the call, so the book and the lane read one clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/lanes/capacity_lane/capacity_feedback.h"
#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"

namespace tavric_host::lane_loop {

class BookCapacity final : public capacity_lane::CapacityFeedback {
 public:
  using ProbeIdentity = capacity_lane::ProbeIdentity;
  using Instant = platform::runtime::Instant;

  explicit BookCapacity(std::shared_ptr<feedback::SessionFeedback> book);

  // The book's unit for a port key.
  static dc_capacity::UnitId unit_id(capacity_lane::UnitKey unit) noexcept;

  std::optional<capacity_lane::CapacityPlan> wt_capacity_plan() override;
  platform::runtime::watch::Receiver<std::uint64_t> subscribe_plan() override;
  bool explicit_capacity_topology_current() override;
  bool wt_single_base_only() override;
  bool explicit_audio_ready(Instant now) override;
  bool wt_single_audio_ready(Instant now) override;
  bool wt_capacity_blocked() override;
  void observe_wt_capacity_feedback(std::uint32_t epoch, std::optional<std::uint32_t> acked_fid) override;
  std::optional<bool> video_permission(std::uint32_t sid, std::uint32_t epoch) override;
  bool reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t rate_bps) override;
  std::optional<std::uint32_t> next_probe_id() override;
  bool begin_explicit_capacity_probe(const ProbeIdentity& id, std::uint64_t trial_id, std::uint32_t rate_bps,
                                     Instant start, bool frame, bool mixed) override;
  bool begin_wt_capacity_probe(const ProbeIdentity& id, std::uint64_t trial_id, std::uint32_t rate_bps) override;
  void settle_wt_capacity(std::uint64_t probe_framed_bytes) override;
  void clear_dc_capacity_probe(const ProbeIdentity& id) override;
  void clear_wt_probe(const ProbeIdentity& id) override;
  // v0 is 1 when the lane's viewer received a frame, v1 that frame.
  std::optional<media_core::ladder::ProbeWindowEvidence> finish_explicit_capacity_probe(const ProbeIdentity& id,
                                                                                        std::uint32_t v0,
                                                                                        std::uint32_t v1, bool frame,
                                                                                        bool mixed) override;
  std::optional<media_core::ladder::ProbeWindowEvidence> finish_wt_capacity_probe(const ProbeIdentity& id,
                                                                                  std::uint32_t v0,
                                                                                  std::uint32_t v1) override;
  std::optional<capacity_lane::ProbeReceipts> finish_wt_probe() override;
  bool reserve_wt_frame_capacity_unit(const ProbeIdentity& id, capacity_lane::UnitKey unit, std::uint64_t len) override;
  bool reserve_dc_capacity_unit(const ProbeIdentity& id, capacity_lane::UnitKey unit, std::uint64_t len,
                                Instant now) override;
  bool complete_dc_capacity_unit(const ProbeIdentity& id, capacity_lane::UnitKey unit, Instant now) override;
  void abandon_dc_capacity_unit(const ProbeIdentity& id, capacity_lane::UnitKey unit) override;
  bool lane_admitted(std::uint32_t sid, std::uint32_t epoch) override;
  bool mixed_chroma_capacity() override;
  std::optional<std::uint64_t> explicit_capacity_offered_bytes(const ProbeIdentity& id) override;
  bool wt_frame_marker_ready(const ProbeIdentity& id) override;
  bool reserve_wt_capacity_marker(const ProbeIdentity& id, std::uint16_t seq, std::uint64_t framed,
                                  std::uint64_t train_total) override;
  void complete_wt_capacity_probe(const ProbeIdentity& id, std::uint16_t seq, Instant sent, Instant received) override;
  void abandon_wt_probe(const ProbeIdentity& id, std::uint16_t seq) override;
  // The diagnostic train runs under the lane's diagnostic identity (probe 1),
  // the identity its probe units carry on the wire.
  bool begin_wt_probe(std::uint32_t sid, std::uint32_t epoch) override;
  bool reserve_wt_probe(std::uint32_t sid, std::uint32_t epoch, std::uint16_t seq, std::uint64_t framed) override;
  void complete_wt_probe(std::uint32_t sid, std::uint32_t epoch, std::uint16_t seq) override;
  bool mixed_chroma_tracking() override;
  bool wt_single_mixed_tracking() override;
  bool probe_capable() override;
  bool dc_probe_capable() override;
  bool frame_probe_capable() override;
  bool mixed_chroma_receipts() override;
  bool wt_single_mixed_receipts() override;

  const std::shared_ptr<feedback::SessionFeedback>& book() const noexcept { return book_; }

 private:
  std::shared_ptr<feedback::SessionFeedback> book_;
};

}  // namespace tavric_host::lane_loop

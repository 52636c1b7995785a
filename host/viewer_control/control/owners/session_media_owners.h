// The session's media owners as the viewer's capability and preference
// handlers reach them: the carrier's repair wires and probe lanes, the
// process-wide adaptive registries (HEVC votes, chroma HEVC offers), the
// chains' hints (the viewport), the session's feedback book and its allocator, and the chain
// ladders' eco cap. Audio, camera and reduced motion belong to the desktop
// side and come in through `LocalMediaSwitches`.
//
//   auto carrier = std::make_shared<CarrierAbilitiesOf<WebWtCarrier>>(shared_carrier);
//   SessionMediaOwners owners({.book = book, .carrier = carrier, .chroma_control = chroma_flag});
//   SessionViewerHandlers handlers({..., .owners = &owners, ...});
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/carrier/media_carrier.h"
#include "host/media/carrier/wire_negotiation.h"
#include "host/viewer_control/control/caps.h"
#include "host/viewer_control/control/media_owners.h"

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::chain_api {
struct ChainHints;
}  // namespace tavric_host::chain_api

namespace tavric_host::control::owners {

// What the handlers ask of the session's carrier.
class CarrierMediaAbilities {
 public:
  virtual ~CarrierMediaAbilities() = default;
  virtual void advertise_repair_wire(RepairWire wire, bool on) = 0;
  virtual bool dc_partial_probe_lane() = 0;
  virtual bool wt_single_stream_probe_lane() = 0;
  virtual bool wt_frame_probe_lane() = 0;
};

// A data-channel carrier's four repair wires, in `RepairWire` order; a
// carrier without them (WebTransport) leaves them null.
using RepairWires = std::array<std::shared_ptr<carrier::WireNegotiation>, 4>;

template <carrier::MediaCarrier C>
class CarrierAbilitiesOf final : public CarrierMediaAbilities {
 public:
  explicit CarrierAbilitiesOf(carrier::SharedCarrier<C> carrier, RepairWires wires = {})
      : carrier_(std::move(carrier)), wires_(std::move(wires)) {}

  void advertise_repair_wire(RepairWire wire, bool on) override {
    if (const auto& w = wires_[static_cast<std::size_t>(wire)]) w->advertise(on);
  }
  bool dc_partial_probe_lane() override { return carrier_.dc_partial_probe_lane(); }
  bool wt_single_stream_probe_lane() override { return carrier_.wt_single_stream_probe_lane(); }
  bool wt_frame_probe_lane() override { return carrier_.wt_frame_probe_lane(); }

 private:
  carrier::SharedCarrier<C> carrier_;
  RepairWires wires_;
};

// The desktop side's switches the viewer turns: the session's system-audio
// lane, the virtual camera and the reduced-motion request.
class LocalMediaSwitches {
 public:
  virtual ~LocalMediaSwitches() = default;
  virtual void apply_audio(bool on, std::uint32_t kbps) = 0;
  virtual void enable_camera() = 0;
  virtual void end_camera() = 0;
  virtual void set_reduce_motion(bool on) = 0;
};

struct SessionMediaParts {
  std::shared_ptr<feedback::SessionFeedback> book;
  // None: every probe lane is absent and no repair wire is advertised.
  std::shared_ptr<CarrierMediaAbilities> carrier;
  // The session's chroma-control flag, shared with the chroma lane.
  std::shared_ptr<std::atomic<bool>> chroma_control;
  // Actor mode: the owner generation of the session's native output (none
  // without one: the book takes the controller generation). Reference mode
  // issues quality instructions under no generation.
  bool reference_mode = false;
  std::function<std::optional<std::uint64_t>()> owner_generation;
  // None: the switches are taken and ignored.
  std::shared_ptr<LocalMediaSwitches> switches;
  // The hints of the chains the viewer's viewport sizes. None: the viewport
  // is taken and ignored.
  std::shared_ptr<chain_api::ChainHints> hints;
};

class SessionMediaOwners final : public ViewerMediaOwners {
 public:
  // `parts.book` is required.
  explicit SessionMediaOwners(SessionMediaParts parts);

  void advertise_repair_wire(RepairWire wire, bool on) override;
  bool dc_partial_probe_lane() override;
  bool wt_single_stream_probe_lane() override;
  bool wt_frame_probe_lane() override;

  std::uint64_t register_hevc_viewer(bool hevc) override;
  void deregister_hevc_viewer(std::uint64_t id) override;
  std::optional<std::uint64_t> chroma_hevc_offer(std::uint32_t sid, std::uint32_t w, std::uint32_t h) override;
  void set_viewport_mode(std::uint32_t w, std::uint32_t h, bool adaptive, bool fit) override;

  void set_viewer_hevc(bool hevc) override;
  void set_viewer_av1(bool av1) override;
  void set_wt_probe_capable(bool on) override;
  void set_wt_single_mixed_receipts(bool on) override;
  void set_dc_probe_capable(bool on) override;
  void set_wt_frame_probe_capable(bool on) override;
  void set_mixed_chroma_receipts(bool on) override;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() override;
  bool set_chroma_vote(std::uint32_t sid, std::uint32_t epoch, std::uint64_t rev, std::uint32_t w, std::uint32_t h,
                       std::uint64_t token, bool hevc) override;
  bool request_eco_fps_cap(std::uint32_t fps) override;
  void set_focused_eco_fps_cap(std::uint32_t fps) override;
  void set_chroma_control(bool on) override;
  std::uint64_t note_quality_issued() override;
  bool actor_linked() override;
  void wake_allocation_policy() override;

  void apply_audio(bool on, std::uint32_t kbps) override;
  void enable_camera() override;
  void end_camera() override;
  void set_reduce_motion(bool on) override;

 private:
  SessionMediaParts parts_;
};

// What a latched multistream wire tells the session's book (and, in
// reference mode, the registry of multistream-capable sessions).
WireLatchHooks book_latch_hooks(std::shared_ptr<feedback::SessionFeedback> book,
                                std::function<void(std::uint64_t session)> note_capable = {});

}  // namespace tavric_host::control::owners

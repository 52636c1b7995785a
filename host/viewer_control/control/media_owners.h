// What the capability and media-preference handlers ask of the session's
// other owners: the carrier's data-channel wires and probe lanes, the
// adaptive registries, the session's feedback book and allocator, the
// audio lane, the camera and the reduced-motion switch. The handlers
// (caps_handlers.h) decide when and with what; an owner only carries the
// call out. The control library takes none of these modules as a
// dependency: the session wires an implementation in, tests a fake
// (testing/fake_media_owners.h).
//
//   owners.advertise_repair_wire(RepairWire::chunk_v2, caps.dc_chunk_repair_v2 && may_receive_video);
//   const std::uint64_t id = owners.register_hevc_viewer(caps.hevc);
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tavric_host::control {

// The carrier a session's media travel on.
enum class CarrierKind : std::uint8_t { webrtc, webtransport };

// The data-channel repair wires a WebRTC carrier negotiates, in the order
// "caps" advertises them.
enum class RepairWire : std::uint8_t { chunk_v1, chunk_v2, whole_chunk, outage_holes };

class ViewerMediaOwners {
 public:
  virtual ~ViewerMediaOwners() = default;

  // ---- The carrier ----
  // WebRTC only: advertises one repair wire.
  virtual void advertise_repair_wire(RepairWire wire, bool on) = 0;
  // Probe lanes the carrier can open: the data channel's partial-probe lane
  // (WebRTC), the single-stream and frame-stream probe lanes (WebTransport).
  virtual bool dc_partial_probe_lane() = 0;
  virtual bool wt_single_stream_probe_lane() = 0;
  virtual bool wt_frame_probe_lane() = 0;

  // ---- The adaptive registries ----
  // The process-wide HEVC vote of this viewer; the id deregisters it.
  virtual std::uint64_t register_hevc_viewer(bool hevc) = 0;
  virtual void deregister_hevc_viewer(std::uint64_t id) = 0;
  // The token of the current chroma HEVC offer for the stream at that size.
  virtual std::optional<std::uint64_t> chroma_hevc_offer(std::uint32_t sid, std::uint32_t w, std::uint32_t h) = 0;
  virtual void set_viewport_mode(std::uint32_t w, std::uint32_t h, bool adaptive, bool fit) = 0;

  // ---- The session's feedback book and allocator ----
  virtual void set_viewer_hevc(bool hevc) = 0;
  // The viewer decodes AV1: the AV1 tier is open to its session.
  virtual void set_viewer_av1(bool av1) = 0;
  virtual void set_wt_probe_capable(bool on) = 0;
  virtual void set_wt_single_mixed_receipts(bool on) = 0;
  virtual void set_dc_probe_capable(bool on) = 0;
  virtual void set_wt_frame_probe_capable(bool on) = 0;
  virtual void set_mixed_chroma_receipts(bool on) = 0;
  // (stream id, epoch) of every live lane.
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() = 0;
  // The viewer's vote for the chroma stream's codec; true when it counted.
  virtual bool set_chroma_vote(std::uint32_t sid, std::uint32_t epoch, std::uint64_t rev, std::uint32_t w,
                               std::uint32_t h, std::uint64_t token, bool hevc) = 0;
  // Whether the book took the viewer's eco frame-rate cap.
  virtual bool request_eco_fps_cap(std::uint32_t fps) = 0;
  // The cap for the stream the session effectively favours (0 when none),
  // from the book's requested focus and its live lanes.
  virtual void set_focused_eco_fps_cap(std::uint32_t fps) = 0;
  virtual void set_chroma_control(bool on) = 0;
  // Records that a quality ceiling was issued; answers the owner generation
  // it was issued under (0 without one).
  virtual std::uint64_t note_quality_issued() = 0;
  // Whether the book is linked to a host-control actor, which then owns the
  // allocation policy; otherwise the policy's waiter is woken here.
  virtual bool actor_linked() = 0;
  virtual void wake_allocation_policy() = 0;

  // ---- Audio, camera, reduced motion ----
  virtual void apply_audio(bool on, std::uint32_t kbps) = 0;
  // Marks the camera enabled process-wide and makes sure the camera
  // extension is active.
  virtual void enable_camera() = 0;
  virtual void end_camera() = 0;
  virtual void set_reduce_motion(bool on) = 0;
};

}  // namespace tavric_host::control

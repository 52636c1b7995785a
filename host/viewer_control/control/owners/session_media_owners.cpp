#include "host/viewer_control/control/owners/session_media_owners.h"

#include <cassert>
#include <span>

#include "host/media/ladder_alloc/allocation.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/ladder_alloc/split.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/frame_pace.h"
#include "host/policy/adaptive/hevc.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::control::owners {

SessionMediaOwners::SessionMediaOwners(SessionMediaParts parts) : parts_(std::move(parts)) {
  assert(parts_.book != nullptr);
  if (!parts_.chroma_control) parts_.chroma_control = std::make_shared<std::atomic<bool>>(false);
}

void SessionMediaOwners::advertise_repair_wire(RepairWire wire, bool on) {
  if (parts_.carrier) parts_.carrier->advertise_repair_wire(wire, on);
}
bool SessionMediaOwners::dc_partial_probe_lane() { return parts_.carrier && parts_.carrier->dc_partial_probe_lane(); }
bool SessionMediaOwners::wt_single_stream_probe_lane() {
  return parts_.carrier && parts_.carrier->wt_single_stream_probe_lane();
}
bool SessionMediaOwners::wt_frame_probe_lane() { return parts_.carrier && parts_.carrier->wt_frame_probe_lane(); }

std::uint64_t SessionMediaOwners::register_hevc_viewer(bool hevc) {
  return parts_.book->context().hevc->register_viewer(hevc);
}
void SessionMediaOwners::deregister_hevc_viewer(std::uint64_t id) {
  parts_.book->context().hevc->deregister_viewer(id);
}
std::optional<std::uint64_t> SessionMediaOwners::chroma_hevc_offer(std::uint32_t sid, std::uint32_t w,
                                                                   std::uint32_t h) {
  // The host's offers, which its chains' chroma workers make.
  const auto offer = parts_.book->context().chroma_offers->offer(sid, w, h);
  if (!offer) return std::nullopt;
  return offer->token;
}
void SessionMediaOwners::set_viewport_mode(std::uint32_t w, std::uint32_t h, bool adaptive, bool fit) {
  if (parts_.hints) adaptive::set_viewport_mode(*parts_.hints, w, h, adaptive, fit);
}

void SessionMediaOwners::set_viewer_hevc(bool hevc) {
  parts_.book->hevc_capable.store(hevc, std::memory_order_release);
}
void SessionMediaOwners::set_viewer_av1(bool av1) { parts_.book->av1_capable.store(av1, std::memory_order_release); }
void SessionMediaOwners::set_wt_probe_capable(bool on) { parts_.book->probe_topology().set_wt_probe_capable(on); }
void SessionMediaOwners::set_wt_single_mixed_receipts(bool on) {
  parts_.book->probe_topology().set_wt_single_mixed_receipts(on);
}
void SessionMediaOwners::set_dc_probe_capable(bool on) { parts_.book->probe_topology().set_dc_probe_capable(on); }
void SessionMediaOwners::set_wt_frame_probe_capable(bool on) {
  parts_.book->probe_topology().set_wt_frame_probe_capable(on);
}
void SessionMediaOwners::set_mixed_chroma_receipts(bool on) {
  parts_.book->probe_topology().set_mixed_chroma_receipts(on);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> SessionMediaOwners::live_lanes() {
  return parts_.book->live_lanes();
}

bool SessionMediaOwners::set_chroma_vote(std::uint32_t sid, std::uint32_t epoch, std::uint64_t rev, std::uint32_t w,
                                         std::uint32_t h, std::uint64_t token, bool hevc) {
  return parts_.book->quality_requests().allocator()->set_chroma_vote(sid, epoch, rev, w, h, token, hevc);
}

bool SessionMediaOwners::request_eco_fps_cap(std::uint32_t fps) {
  return parts_.book->quality_requests().request_eco_fps_cap(fps);
}

void SessionMediaOwners::set_focused_eco_fps_cap(std::uint32_t fps) {
  std::vector<ladder_alloc::SubSlot> lanes;
  for (const auto& [sid, epoch] : parts_.book->live_lanes()) lanes.push_back({sid, epoch});
  const auto focus = ladder_alloc::effective_focus(parts_.book->quality_requests().requested_focus(), std::span(lanes));
  parts_.book->quality_requests().ladders().set_eco_fps_cap(focus.value_or(0), fps);
}

void SessionMediaOwners::set_chroma_control(bool on) {
  parts_.book->probe_topology().set_chroma_control(*parts_.chroma_control, on);
}

std::uint64_t SessionMediaOwners::note_quality_issued() {
  if (parts_.reference_mode) {
    return parts_.book->quality_requests().note_issued_with([] { return std::optional<std::uint64_t>(0); }).value_or(0);
  }
  return parts_.book->quality_requests().note_issued_with(parts_.owner_generation).value_or(0);
}

bool SessionMediaOwners::actor_linked() { return parts_.book->quality_requests().policy_bound(); }
void SessionMediaOwners::wake_allocation_policy() { parts_.book->quality_requests().policy_changed().notify_one(); }

void SessionMediaOwners::apply_audio(bool on, std::uint32_t kbps) {
  if (parts_.switches) parts_.switches->apply_audio(on, kbps);
}
void SessionMediaOwners::enable_camera() {
  if (parts_.switches) parts_.switches->enable_camera();
}
void SessionMediaOwners::end_camera() {
  if (parts_.switches) parts_.switches->end_camera();
}
void SessionMediaOwners::set_reduce_motion(bool on) {
  if (parts_.switches) parts_.switches->set_reduce_motion(on);
}

WireLatchHooks book_latch_hooks(std::shared_ptr<feedback::SessionFeedback> book,
                                std::function<void(std::uint64_t session)> note_capable) {
  return WireLatchHooks{
      .negotiated_multistream = [book = std::move(book)] { book->lane_reports().negotiated_multistream(); },
      .note_capable = std::move(note_capable)};
}

}  // namespace tavric_host::control::owners

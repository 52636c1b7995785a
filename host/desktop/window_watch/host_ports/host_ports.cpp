/*
 * Connects the window watch to the host's real services: the stream manager, the window query, the
 * chains, the aims and the workspace. Most methods pass the call straight on and translate types
 * at the border. `chains_`, `aims_` and `workspace_` may each be null, and the methods using them
 * then give a neutral answer or do nothing.
 */
#include "host/desktop/window_watch/host_ports/host_ports.h"

#include <limits>

#include "host/capture/window_query/window_query.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/control/actor_adapters/registry_targets.h"
#include "host/viewer_control/control/input_classify.h"
#include "media-core/frame/wallclock.h"
#include "platform/runtime/clock.h"

namespace tavric_host::window_watch {

std::vector<stream_mgr::StreamDesc> HostPorts::snapshot() { return stream_mgr::snapshot(); }

// Keeps a window that is gone apart from one that could not be read, so a failed query is not
// reported as a closed window.
WindowObservation HostPorts::observe(std::uint64_t window) {
  using Seen = window_query::WindowObservation::Kind;
  // Narrowing a larger number would observe some other window.
  if (window > std::numeric_limits<std::uint32_t>::max()) return Unreadable{};
  const auto seen = window_query::window_observe_direct(static_cast<std::uint32_t>(window));
  switch (seen.kind) {
    case Seen::Present: return Visible{{seen.rect.x, seen.rect.y, seen.rect.w, seen.rect.h}};
    case Seen::PausedNotVisible: return Hidden{PauseReason::NotVisible};
    case Seen::Gone: return Missing{};
    // Unknown shares the final return with values outside the listed kinds.
    case Seen::Unknown: break;
  }
  return Unreadable{};
}

// The reason crosses as its bare number, so the values of PauseReason must agree with what the
// stream manager expects.
bool HostPorts::pause_if_gen(std::uint32_t stream, std::uint32_t gen, PauseReason reason) {
  return stream_mgr::pause_if_gen(stream_mgr::StreamId(stream), gen, static_cast<std::uint8_t>(reason));
}

bool HostPorts::resume_to_starting_if_gen(std::uint32_t stream, std::uint32_t gen) {
  return stream_mgr::resume_to_starting_if_gen(stream_mgr::StreamId(stream), gen);
}

bool HostPorts::resume_active_if_gen(std::uint32_t stream, std::uint32_t gen) {
  return stream_mgr::resume_active_if_gen(stream_mgr::StreamId(stream), gen);
}

bool HostPorts::mark_failed_inner(std::uint32_t stream, const std::string& reason, std::uint32_t gen) {
  return stream_mgr::mark_failed_inner(stream_mgr::StreamId(stream), reason, gen);
}

// Answers 0 when there are no chains or none for this stream, so a caller cannot tell those cases
// apart.
std::uint64_t HostPorts::last_base_au_us(std::uint32_t stream) {
  const auto chain = chains_ ? chains_->find(stream) : nullptr;
  return chain ? chain->last_base_au_us() : 0;
}

std::uint64_t HostPorts::wallclock_us() { return media_core::frame::wallclock_us(); }

AimRefresh HostPorts::refresh_aim_bounds(std::uint32_t stream, std::uint32_t gen, std::uint64_t window,
                                         const ObservedRect& rect) {
  control::actor_adapters::RegistryTargets targets;
  const control::GlobalRect bounds{rect.x, rect.y, rect.w, rect.h};
  if (!aims_) return AimRefresh::NotApplicable;
  switch (aims_->refresh_aim_bounds(targets, stream, gen, window, bounds, platform::runtime::now())) {
    case control::AimRefresh::changed: return AimRefresh::Changed;
    case control::AimRefresh::unchanged: return AimRefresh::Unchanged;
    // Ends in the same answer as having no aims at all.
    case control::AimRefresh::not_applicable: break;
  }
  return AimRefresh::NotApplicable;
}

void HostPorts::advance_workspace() {
  if (workspace_) workspace_->publish();
}

}  // namespace tavric_host::window_watch

#include "host/control/actor_adapters/registry_targets.h"

#include <limits>
#include <vector>

#include "host/capture_mac/display.h"
#include "host/stream_mgr/stream_mgr.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::control::actor_adapters {

namespace {

namespace cg = platform::mac::coregraphics;

AimStream::State aim_state(stream_mgr::StreamState::Kind kind) {
  using K = stream_mgr::StreamState::Kind;
  switch (kind) {
    case K::Starting: return AimStream::State::starting;
    case K::Active: return AimStream::State::active;
    case K::Failed: return AimStream::State::failed;
    case K::Paused: return AimStream::State::paused;
    case K::Stopping: return AimStream::State::stopping;
  }
  return AimStream::State::failed;
}

std::optional<std::uint32_t> window_id(std::uint64_t window) {
  if (window > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(window);
}

bool inside(const GlobalRect& r, const cg::Rect& d) {
  return r.w > 0 && r.h > 0 && r.x >= d.x && r.y >= d.y && r.x + r.w <= d.x + d.width && r.y + r.h <= d.y + d.height;
}

}  // namespace

std::optional<AimStream> RegistryTargets::get(std::uint32_t sid) {
  const std::optional<stream_mgr::StreamDesc> row = stream_mgr::get(stream_mgr::StreamId(sid));
  if (!row) return std::nullopt;
  return AimStream{.window = row->source.kind == stream_mgr::SourceSel::Kind::Window,
                   .source = row->source.id,
                   .state = aim_state(row->state.kind),
                   .input_version = row->confirm_gen};
}

std::optional<std::uint32_t> RegistryTargets::input_version_of(std::uint32_t sid) {
  return stream_mgr::input_version_of(stream_mgr::StreamId(sid));
}

std::optional<WindowTarget> RegistryTargets::window_target(std::uint64_t window) {
  const std::optional<std::uint32_t> id = window_id(window);
  if (!id) return std::nullopt;
  const auto found = capture_mac::display::window_target_direct(*id);
  if (!found) return std::nullopt;
  return WindowTarget{.owner_pid = found->pid, .bounds = GlobalRect{found->x, found->y, found->w, found->h}};
}

std::optional<GlobalRect> ScreenReach::bring_on_screen(std::int32_t owner_pid, std::uint64_t window) {
  const std::optional<std::uint32_t> id = window_id(window);
  if (!id) return std::nullopt;
  const auto owner = capture_mac::display::window_target_direct(*id);
  if (!owner || owner->pid != owner_pid) return std::nullopt;
  const auto seen = capture_mac::display::window_observe_direct(*id);
  if (seen.kind != capture_mac::display::WindowObservation::Kind::Present) return std::nullopt;
  const GlobalRect rect{seen.rect.x, seen.rect.y, seen.rect.w, seen.rect.h};
  const std::optional<std::vector<cg::DirectDisplayId>> displays = cg::active_display_list();
  if (!displays) return std::nullopt;
  for (const cg::DirectDisplayId d : *displays) {
    if (cg::display_is_online(d) && inside(rect, cg::display_bounds(d))) return rect;
  }
  return std::nullopt;
}

}  // namespace tavric_host::control::actor_adapters

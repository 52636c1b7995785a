#include "host/viewer_control/control/actor_adapters/registry_targets.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "host/capture/window_query/window_query.h"
#include "host/policy/stream_mgr/stream_mgr.h"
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

double overlap(const GlobalRect& r, const cg::Rect& d) {
  const double w = std::min(r.x + r.w, d.x + d.width) - std::max(r.x, d.x);
  const double h = std::min(r.y + r.h, d.y + d.height) - std::max(r.y, d.y);
  return w > 0 && h > 0 ? w * h : 0.0;
}

std::vector<cg::Rect> online_displays() {
  std::vector<cg::Rect> out;
  const std::optional<std::vector<cg::DirectDisplayId>> displays = cg::active_display_list();
  if (!displays) return out;
  for (const cg::DirectDisplayId d : *displays) {
    if (cg::display_is_online(d)) out.push_back(cg::display_bounds(d));
  }
  return out;
}

bool wholly_on_screen(const GlobalRect& r, const std::vector<cg::Rect>& displays) {
  return std::ranges::any_of(displays, [&r](const cg::Rect& d) { return inside(r, d); });
}

// The window's rectangle while it shows and still belongs to `owner_pid`.
std::optional<GlobalRect> shown_rect(std::int32_t owner_pid, std::uint32_t id) {
  const auto owner = window_query::window_target_direct(id);
  if (!owner || owner->pid != owner_pid) return std::nullopt;
  const auto seen = window_query::window_observe_direct(id);
  if (seen.kind != window_query::WindowObservation::Kind::Present) return std::nullopt;
  return GlobalRect{seen.rect.x, seen.rect.y, seen.rect.w, seen.rect.h};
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
  const auto found = window_query::window_target_direct(*id);
  if (!found) return std::nullopt;
  return WindowTarget{.owner_pid = found->pid, .bounds = GlobalRect{found->x, found->y, found->w, found->h}};
}

void RegistryTargets::raise_window(std::int32_t owner_pid, std::uint64_t window) {
  if (const std::optional<std::uint32_t> id = window_id(window)) {
    (void)window_query::raise_window(owner_pid, *id);
  }
}

std::optional<GlobalRect> ScreenReach::bring_on_screen(std::int32_t owner_pid, std::uint64_t window) {
  const std::optional<std::uint32_t> id = window_id(window);
  if (!id) return std::nullopt;
  const std::optional<GlobalRect> rect = shown_rect(owner_pid, *id);
  if (!rect || rect->w <= 0 || rect->h <= 0) return std::nullopt;
  const std::vector<cg::Rect> displays = online_displays();
  if (wholly_on_screen(*rect, displays)) return rect;

  // The display it overlaps most (the first listed on a tie, or when it
  // overlaps none).
  const cg::Rect* best = nullptr;
  double best_area = -1.0;
  for (const cg::Rect& d : displays) {
    const double area = overlap(*rect, d);
    if (area > best_area) {
      best = &d;
      best_area = area;
    }
  }
  if (best == nullptr || rect->w > best->width || rect->h > best->height) return std::nullopt;
  const double x = std::clamp(rect->x, best->x, best->x + best->width - rect->w);
  const double y = std::clamp(rect->y, best->y, best->y + best->height - rect->h);
  if (cg::ax_set_window_position(owner_pid, *id, x, y) != cg::AxError::Success) return std::nullopt;

  // Only what the window list now shows counts: the application may have
  // refused the move or put the window elsewhere.
  const std::optional<GlobalRect> moved = shown_rect(owner_pid, *id);
  if (!moved || !wholly_on_screen(*moved, online_displays())) return std::nullopt;
  return moved;
}

}  // namespace tavric_host::control::actor_adapters

/*
 * Brings another process's window wholly onto the desktop and waits until it is seen there. `mac`
 * looks the window up, tests it with `covers`, picks an origin with `placement` and only then asks
 * Accessibility for the move. The final loop goes back to the window query, because an accepted
 * Accessibility call does not prove that the window moved. The displays are read once, and that
 * list serves the test, the placement and the confirmation.
 */
#include "host/desktop/window_reach/window_reach.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "host/capture/window_query/window_query.h"
#include "host/desktop/window_resize/window_resize.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::window_reach {
namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;
namespace wr = window_resize;

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

bool rect_valid(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && positive_finite(r.width) && positive_finite(r.height);
}

bool displays_valid(std::span<const Rect> displays) {
  return !displays.empty() && std::all_of(displays.begin(), displays.end(), rect_valid);
}

// Cuts lo..hi at the display edges along one axis. An edge outside the span is clamped onto lo or
// hi and dropped as a duplicate. std::clamp needs lo <= hi, which `covers` ensures by checking the
// rectangle first.
std::vector<double> breakpoints(double lo, double hi, std::span<const Rect> displays, bool horizontal) {
  std::vector<double> out{lo, hi};
  for (const auto& d : displays) {
    const double a = horizontal ? d.x : d.y;
    const double b = a + (horizontal ? d.width : d.height);
    out.push_back(std::clamp(a, lo, hi));
    out.push_back(std::clamp(b, lo, hi));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The window's rectangle when it is still `pid`'s.
std::optional<Rect> look_up(std::int32_t pid, std::uint64_t window) {
  // The query takes 32 bits; a larger value would be cut down to some other window's number.
  if (window > UINT32_MAX) return std::nullopt;
  const auto t = window_query::window_target_direct(static_cast<std::uint32_t>(window));
  if (!t || t->pid != pid) return std::nullopt;
  return Rect{t->x, t->y, t->w, t->h};
}

}  // namespace

void SteadyClock::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool covers(const Rect& rect, std::span<const Rect> displays) {
  if (!rect_valid(rect) || !displays_valid(displays)) return false;
  const auto xs = breakpoints(rect.x, rect.x + rect.width, displays, true);
  const auto ys = breakpoints(rect.y, rect.y + rect.height, displays, false);
  // No display edge runs through a cell between neighbouring cuts, so its midpoint answers for the
  // whole cell. A window from x 1500 to 2300 over displays meeting at 1920 is probed at 1710 and
  // 2110.
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const double cx = (xs[i] + xs[i + 1]) / 2;
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      const double cy = (ys[j] + ys[j + 1]) / 2;
      const bool inside = std::any_of(displays.begin(), displays.end(), [&](const Rect& d) {
        return d.x <= cx && cx <= d.x + d.width && d.y <= cy && cy <= d.y + d.height;
      });
      if (!inside) return false;
    }
  }
  return true;
}

std::expected<std::pair<double, double>, std::string_view> placement(const Rect& window,
                                                                     std::span<const Rect> displays) {
  std::optional<std::pair<double, double>> best;
  double best_distance = 0;
  for (const auto& d : displays) {
    if (d.width < window.width || d.height < window.height) continue;
    // The size check above keeps the upper limit from falling before the display's own origin. A
    // 400 wide window at x 950 would go to 600 on a display spanning 0 to 1000, or to 1200 on one
    // spanning 1200 to 2200; the moves are 350 and 250, so the second wins.
    const double x = std::min(std::max(window.x, d.x), d.x + d.width - window.width);
    const double y = std::min(std::max(window.y, d.y), d.y + d.height - window.height);
    const double distance = (x - window.x) * (x - window.x) + (y - window.y) * (y - window.y);
    if (!best || distance < best_distance) {
      best = std::pair{x, y};
      best_distance = distance;
    }
  }
  if (!best) return std::unexpected(kWindowLargerThanDesktop);
  return *best;
}

std::expected<Rect, std::string_view> mac(std::int32_t pid, std::uint64_t window, ConfirmClock& clock) {
  const auto before = look_up(pid, window);
  if (!before) return std::unexpected(wr::kWindowGone);

  const auto ids = cg::active_display_list();
  if (!ids) return std::unexpected(wr::kDisplayUnavailable);
  std::vector<Rect> displays;
  displays.reserve(ids->size());
  for (const auto id : *ids) {
    const cg::Rect b = cg::display_bounds(id);
    displays.push_back({b.x, b.y, b.width, b.height});
  }
  if (covers(*before, displays)) return *before;
  // `covers` is also false for unusable geometry, so that case is told apart here from a window
  // that merely sticks out.
  if (!rect_valid(*before) || !displays_valid(displays)) return std::unexpected(wr::kDisplayUnavailable);

  const auto target = placement(*before, displays);
  if (!target) return std::unexpected(target.error());
  if (target->first == before->x && target->second == before->y) return *before;

  const auto found = wr::find_window(pid, window);
  if (!found) return std::unexpected(found.error());
  const ax::Element element = found->window;
  const auto moved =
      wr::without_resize_animation<bool>(found->application, ax::kEnhancedUserInterface, [&]() -> wr::Outcome<bool> {
        const auto point = ax::value_create_point({target->first, target->second});
        if (!point) return std::unexpected(wr::kPositionUnavailable);
        if (ax::set_attribute_value(element, ax::kPosition, *point) != ax::AxError::Success) {
          return std::unexpected(wr::kRepositionRefused);
        }
        return true;
      });
  // The error may also come from switching the animation back on, after the move itself was
  // accepted.
  if (!moved) return std::unexpected(moved.error());

  const auto deadline = clock.now() + kConfirmDeadline;
  for (;;) {
    const auto now_rect = look_up(pid, window);
    if (!now_rect) return std::unexpected(wr::kWindowGone);
    // The target was worked out for the old size, so a resize in the meantime ends the wait.
    if (now_rect->width != before->width || now_rect->height != before->height) {
      return std::unexpected(kWindowSizeChanged);
    }
    // Any covered place is accepted, not just the target. Testing before the deadline check leaves
    // a last look once the time is up.
    if (covers(*now_rect, displays)) return *now_rect;
    if (clock.now() >= deadline) return std::unexpected(kPositionNotApplied);
    clock.sleep(kConfirmStep);
  }
}

}  // namespace tavric_host::window_reach

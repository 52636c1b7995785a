/*
 * Resizes another process's window through Accessibility and reports the size it ends up with.
 * `mac` finds the window element, then runs `resize_operation` inside `without_resize_animation`,
 * which relies on `read_flag`, `switch_off` and `Restore` to turn the application's switch off and
 * on again. Writes are checked by reading the attribute back where the result matters, since an
 * application may accept a call and apply something else.
 */
#include "host/desktop/window_resize/window_resize.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::window_resize {
namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;

constexpr std::size_t kMaxDisplays = 32;

// Turns a size read back into whole units without an out-of-range conversion, which would be
// undefined. NaN and negative values fail the first test and give 0; large ones stop at the 32 bit
// maximum.
std::uint32_t rounded(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The flags, the position, the size and the displays are read before the first write, so a failure
// there leaves the window as it was. A resize refused after the move leaves it at its new origin.
Outcome<std::pair<std::uint32_t, std::uint32_t>> resize_operation(const ax::Element& w, std::uint32_t width,
                                                                  std::uint32_t height) {
  // An unreadable flag is an empty optional, which does not equal true, so it does not block the
  // resize.
  if (internal::read_flag(w, ax::kFullScreen) == true || internal::read_flag(w, ax::kMinimized) == true) {
    return std::unexpected(kRestoreWindowFirst);
  }
  if (auto settable = ax::is_attribute_settable(w, ax::kSize); !settable || !*settable) {
    return std::unexpected(kNotResizable);
  }
  const auto pos_value = ax::copy_attribute_value(w, ax::kPosition);
  // `pos` points into `pos_value`, which must stay alive as long as it is used.
  const auto* pos = pos_value ? std::get_if<ax::Point>(&*pos_value) : nullptr;
  if (pos == nullptr) return std::unexpected(kPositionUnavailable);
  const auto size_value = ax::copy_attribute_value(w, ax::kSize);
  const auto* size = size_value ? std::get_if<ax::Size>(&*size_value) : nullptr;
  if (size == nullptr) return std::unexpected(kSizeUnavailable);

  auto ids = cg::active_display_list();
  if (!ids || ids->empty()) return std::unexpected(kDisplayUnavailable);
  if (ids->size() > kMaxDisplays) ids->resize(kMaxDisplays);
  // The display the window mostly covers; a later one wins only when larger.
  std::optional<cg::Rect> best;
  double best_area = 0;
  for (const auto id : *ids) {
    const cg::Rect d = cg::display_bounds(id);
    // Without the floor at 0, a display apart from the window on both axes would give two negative
    // overlaps and thus a positive area.
    const double ox = std::max(0.0, std::min(pos->x + size->width, d.x + d.width) - std::max(pos->x, d.x));
    const double oy = std::max(0.0, std::min(pos->y + size->height, d.y + d.height) - std::max(pos->y, d.y));
    const double area = ox * oy;
    if (area > best_area) {
      best_area = area;
      best = d;
    }
  }
  // A window that overlaps none of the displays never beats the starting area of 0.
  if (!best) return std::unexpected(kDisplayUnavailable);

  const double w_req = width;
  const double h_req = height;
  // On a display from 0 to 1920, a window at 1500 asked to be 800 wide moves to 1120. Asked to be
  // 2500 wide, the limit of -580 is raised to 0, so it starts at the left edge.
  const double nx = std::max(std::min(pos->x, std::max(best->x + best->width - w_req, best->x)), best->x);
  const double ny = std::max(std::min(pos->y, std::max(best->y + best->height - h_req, best->y)), best->y);
  if (nx != pos->x || ny != pos->y) {
    const auto point = ax::value_create_point({nx, ny});
    if (!point) return std::unexpected(kPositionUnavailable);
    if (ax::set_attribute_value(w, ax::kPosition, *point) != ax::AxError::Success) {
      return std::unexpected(kRepositionRefused);
    }
  }
  const auto new_size = ax::value_create_size({w_req, h_req});
  if (!new_size || ax::set_attribute_value(w, ax::kSize, *new_size) != ax::AxError::Success) {
    return std::unexpected(kResizeRefused);
  }
  // The application may have limited the size, so the answer is read back and not taken from the
  // request.
  const auto back_value = ax::copy_attribute_value(w, ax::kSize);
  const auto* back = back_value ? std::get_if<ax::Size>(&*back_value) : nullptr;
  if (back == nullptr) return std::unexpected(kSizeUnavailable);
  return std::pair{rounded(back->width), rounded(back->height)};
}

}  // namespace

namespace internal {

std::optional<bool> read_flag(const ax::Element& element, std::string_view attribute) {
  const auto v = ax::copy_attribute_value(element, attribute);
  if (!v) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&*v)) return *b;
  return std::nullopt;
}

// The outcome of the write is ignored and the read decides. An unreadable flag counts as not
// switched off.
bool switch_off(const ax::Element& application, std::string_view attribute) {
  (void)ax::set_attribute_value(application, attribute, ax::Value{false});
  return read_flag(application, attribute) == false;
}

}  // namespace internal

// Only the first answer tells whether the restore worked; later calls answer true without looking.
// Marking it done before the write keeps the destructor from repeating an attempt that failed.
bool Restore::finish() {
  if (done_) return true;
  done_ = true;
  (void)ax::set_attribute_value(application_, attribute_, ax::Value{true});
  return internal::read_flag(application_, attribute_) == true;
}

Outcome<WindowElements> find_window(std::int32_t pid, std::uint64_t window) {
  const auto app = ax::create_application(pid);
  if (!app) return std::unexpected(kWindowGone);
  (void)ax::set_messaging_timeout(*app, kMessagingTimeoutSeconds);
  const auto windows = ax::copy_attribute_value(*app, ax::kWindows);
  const auto* list = windows ? std::get_if<std::vector<ax::Element>>(&*windows) : nullptr;
  if (list == nullptr) return std::unexpected(kAccessibilityUnavailable);
  for (const auto& w : *list) {
    // A window whose number cannot be read is passed over and does not end the search.
    const auto number = ax::get_window(w);
    if (number && *number == window) return WindowElements{*app, w};
  }
  return std::unexpected(kWindowGone);
}

Outcome<std::pair<std::uint32_t, std::uint32_t>> mac(std::int32_t pid, std::uint64_t window, std::uint32_t width,
                                                     std::uint32_t height) {
  const auto found = find_window(pid, window);
  if (!found) return std::unexpected(found.error());
  const ax::Element w = found->window;
  return without_resize_animation<std::pair<std::uint32_t, std::uint32_t>>(
      found->application, ax::kEnhancedUserInterface, [&] { return resize_operation(w, width, height); });
}

}  // namespace tavric_host::window_resize

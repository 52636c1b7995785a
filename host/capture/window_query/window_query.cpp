// The window server's answers about one window (window_query.h).
#include "host/capture/window_query/window_query.h"

#include <cmath>
#include <variant>

#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::window_query {
namespace {

namespace cg = platform::mac::coregraphics;

std::optional<std::int64_t> number_i64(const cg::Dictionary& d, const char* key) {
  const auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (const auto* f = std::get_if<double>(&it->second)) {
    if (std::isfinite(*f) && *f >= -9.2e18 && *f <= 9.2e18) return static_cast<std::int64_t>(*f);
  }
  return std::nullopt;
}

std::optional<double> number_f64(const cg::Dictionary& d, const char* key) {
  const auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&it->second)) return *f;
  return std::nullopt;
}

std::optional<cg::Rect> bounds_of(const cg::Dictionary& d) {
  const auto it = d.find(cg::kWindowBounds);
  if (it == d.end()) return std::nullopt;
  const auto* dict = std::get_if<cg::BoundsDict>(&it->second);
  if (!dict) return std::nullopt;
  return cg::rect_from_dictionary(*dict);
}

bool is_true(const cg::Dictionary& d, const char* key) {
  const auto it = d.find(key);
  if (it == d.end()) return false;
  const auto* b = std::get_if<bool>(&it->second);
  return b && *b;
}

}  // namespace

std::optional<WindowTarget> window_target_direct(std::uint32_t window_id) {
  const auto rows = cg::window_list_create_description_from_array({window_id});
  if (!rows || rows->empty()) return std::nullopt;
  const auto& d = rows->front();
  const auto pid = number_i64(d, cg::kWindowOwnerPid);
  const auto bounds = bounds_of(d);
  if (!pid || !bounds) return std::nullopt;
  return WindowTarget{static_cast<std::int32_t>(*pid), bounds->x, bounds->y, bounds->width, bounds->height};
}

WindowObservation window_observe_direct(std::uint32_t window_id) {
  using Kind = WindowObservation::Kind;
  const auto rows = cg::window_list_create_description_from_array({window_id});
  if (!rows) return {Kind::Unknown, {}};
  if (rows->empty()) return {Kind::Gone, {}};
  const auto& d = rows->front();
  if (!is_true(d, cg::kWindowIsOnscreen)) return {Kind::PausedNotVisible, {}};
  const auto bounds = bounds_of(d);
  if (!bounds) return {Kind::Unknown, {}};
  return {Kind::Present, {bounds->x, bounds->y, bounds->width, bounds->height}};
}

bool window_uncovered_at(std::uint32_t window_id, double x, double y) {
  const auto rows =
      cg::window_list_copy_window_info(cg::kWindowListOptionOnScreenAboveWindow | cg::kWindowListOptionIncludingWindow |
                                           cg::kWindowListExcludeDesktopElements,
                                       window_id);
  if (!rows) return false;
  for (const auto& row : *rows) {
    const auto layer = number_f64(row, cg::kWindowLayer);
    if (!layer || *layer != 0) continue;
    const auto number = number_i64(row, cg::kWindowNumber);
    if (!number) return false;
    if (const auto alpha = number_f64(row, cg::kWindowAlpha); alpha && *alpha == 0.0) continue;
    const auto b = bounds_of(row);
    if (!b) return false;
    const bool contains = b->x <= x && x < b->x + b->width && b->y <= y && y < b->y + b->height;
    const bool itself = *number == static_cast<std::int64_t>(window_id);
    if (contains || itself) return contains && itself && is_true(row, cg::kWindowIsOnscreen);
  }
  return false;
}

}  // namespace tavric_host::window_query

/*
 * Translates X cursor names into NSCursor class selectors through a fixed table in which several X
 * names can share one selector.
 */
#include "platform/mac/appkit/x_cursor.h"

#include <utility>

namespace platform::mac::appkit::x_cursor {
namespace {

// The core cursor font's names (what Xcursor themes name their files after)
// and the CSS names newer toolkits ask themes for.
constexpr std::pair<std::string_view, std::string_view> kNames[] = {
    {"left_ptr", "arrowCursor"},
    {"default", "arrowCursor"},
    {"arrow", "arrowCursor"},
    {"top_left_arrow", "arrowCursor"},
    {"xterm", "IBeamCursor"},
    {"text", "IBeamCursor"},
    {"ibeam", "IBeamCursor"},
    {"vertical-text", "IBeamCursorForVerticalLayout"},
    {"hand2", "pointingHandCursor"},
    {"pointer", "pointingHandCursor"},
    {"pointing_hand", "pointingHandCursor"},
    {"hand1", "openHandCursor"},
    {"grab", "openHandCursor"},
    {"openhand", "openHandCursor"},
    {"grabbing", "closedHandCursor"},
    {"closedhand", "closedHandCursor"},
    {"crosshair", "crosshairCursor"},
    {"cross", "crosshairCursor"},
    {"tcross", "crosshairCursor"},
    {"sb_h_double_arrow", "resizeLeftRightCursor"},
    {"h_double_arrow", "resizeLeftRightCursor"},
    {"ew-resize", "resizeLeftRightCursor"},
    {"col-resize", "resizeLeftRightCursor"},
    {"sb_v_double_arrow", "resizeUpDownCursor"},
    {"v_double_arrow", "resizeUpDownCursor"},
    {"ns-resize", "resizeUpDownCursor"},
    {"row-resize", "resizeUpDownCursor"},
    {"left_side", "resizeLeftCursor"},
    {"w-resize", "resizeLeftCursor"},
    {"right_side", "resizeRightCursor"},
    {"e-resize", "resizeRightCursor"},
    {"top_side", "resizeUpCursor"},
    {"n-resize", "resizeUpCursor"},
    {"bottom_side", "resizeDownCursor"},
    {"s-resize", "resizeDownCursor"},
    {"not-allowed", "operationNotAllowedCursor"},
    {"crossed_circle", "operationNotAllowedCursor"},
    {"no-drop", "operationNotAllowedCursor"},
    {"alias", "dragLinkCursor"},
    {"dnd-link", "dragLinkCursor"},
    {"copy", "dragCopyCursor"},
    {"dnd-copy", "dragCopyCursor"},
    {"context-menu", "contextualMenuCursor"},
};

}  // namespace

// The match is exact and case-sensitive, so "xterm" gives "IBeamCursor" while "XTERM" and the
// empty name give nothing. The returned view points into a string literal of the table, not into
// `name`, so it stays valid after the caller's string is gone.
std::optional<std::string_view> selector_for(std::string_view name) noexcept {
  // A linear scan where the first match wins: a name entered twice would take its earlier row, so
  // a new row for an existing name has no effect below it.
  for (const auto& [x_name, selector] : kNames)
    if (x_name == name) return selector;
  // No match is an ordinary result rather than an error: "watch" ends here, and is reported
  // elsewhere as "x11:watch".
  return std::nullopt;
}

}  // namespace platform::mac::appkit::x_cursor

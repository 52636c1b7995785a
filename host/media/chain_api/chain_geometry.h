// The plain values a capture chain and its readers trade about what is on the
// screen: which source a chain shows (`SourceSel`), the coded and logical
// size of what it built (`DesktopGeometry`), and where a window is and
// whether it shows (`WindowRect`, `WindowTarget`, `WindowObservation`), with
// the sources a viewer may pick (`SourceInfo`). Values only: no platform
// query and no chain lives here, so window code, input aiming and the lanes
// can hold them without the capture side.
//
//   const auto sel = chain_api::SourceSel::window(42);
//   sel.debug();                                    // "Window(42)"
//   geometry.matches(gen, chain.source(), {1920, 1080});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavric_host::chain_api {

// What a capture build captures: a display or a window (32-bit ids).
struct SourceSel {
  enum class Kind : std::uint8_t { Display, Window };
  Kind kind = Kind::Display;
  std::uint32_t id = 0;
  static SourceSel display(std::uint32_t id) { return {Kind::Display, id}; }
  static SourceSel window(std::uint32_t id) { return {Kind::Window, id}; }
  friend bool operator==(const SourceSel&, const SourceSel&) = default;
  // "Display(7)"
  std::string debug() const { return (kind == Kind::Display ? "Display(" : "Window(") + std::to_string(id) + ")"; }
};

// (width, height).
using Dims = std::pair<std::uint32_t, std::uint32_t>;

// The display points of one built source.
struct DesktopGeometry {
  std::uint64_t generation = 0;
  SourceSel source;
  Dims coded{0, 0};
  Dims logical{0, 0};
  std::uint32_t scale_milli = 1000;
  bool matches(std::uint64_t gen, const std::optional<SourceSel>& src, Dims cap) const {
    return generation == gen && src && source == *src && coded == cap;
  }
  friend bool operator==(const DesktopGeometry&, const DesktopGeometry&) = default;
};

// One capturable source offered to the viewer's source picker.
struct SourceInfo {
  std::string_view kind;  // "display" or "window"
  std::uint32_t id = 0;
  std::string label;
  std::string sub;
  // Displays: physical pixels; windows: points of the frame, truncated.
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// A window's owner and frame, in global points.
struct WindowTarget {
  std::int32_t pid = 0;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

struct WindowRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// What a single-window query says about a window.
struct WindowObservation {
  enum class Kind : std::uint8_t { Unknown, Gone, PausedNotVisible, Present };
  Kind kind = Kind::Unknown;
  WindowRect rect;  // Present only
  friend bool operator==(const WindowObservation&, const WindowObservation&) = default;
};

}  // namespace tavric_host::chain_api

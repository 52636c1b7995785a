// Pointer targeting over the host's real owners: the stream registry
// answers what a stream captures, its state and its input version; the
// screen's window list answers where a window is and who owns it.
//
//   RegistryTargets targets;
//   ForwardContext ctx{.sink = &sink, .targets = &targets};
//
// `raise_window` raises the window and its application through
// Accessibility (its result is never consulted).
//
// `ScreenReach` brings a window wholly onto one online display before a
// click: a window already wholly on one stays where it is; one partly off
// screen is moved (never resized) onto the display it overlaps most, and its
// rectangle is answered once the window list shows it there. It acts only for
// the application that owns the window (a window id the system reused for
// another application is not reached); a window larger than that display,
// hidden, or one the system refuses to move is not reachable.
#pragma once

#include <cstdint>
#include <optional>

#include "host/viewer_control/control/input_classify.h"

namespace tavric_host::control::actor_adapters {

class RegistryTargets final : public PointerTargets {
 public:
  std::optional<AimStream> get(std::uint32_t sid) override;
  std::optional<std::uint32_t> input_version_of(std::uint32_t sid) override;
  // None for an id past 32 bits: the window list has no such window.
  std::optional<WindowTarget> window_target(std::uint64_t window) override;
  void raise_window(std::int32_t owner_pid, std::uint64_t window) override;
};

class ScreenReach final : public WindowReach {
 public:
  std::optional<GlobalRect> bring_on_screen(std::int32_t owner_pid, std::uint64_t window) override;
};

}  // namespace tavric_host::control::actor_adapters

// Pointer targeting over the host's real owners: the stream registry
// answers what a stream captures, its state and its input version; the
// screen's window list answers where a window is and who owns it.
//
//   RegistryTargets targets;
//   ForwardContext ctx{.sink = &sink, .targets = &targets};
//
// Raising a window needs the platform's application-activation service,
// which the host does not reach yet: `raise_window` leaves the window where
// it is (its result is never consulted).
//
// `ScreenReach` answers a window's rectangle only while the window shows and
// lies wholly on an online display, and only for the application that owns
// it (a window id the system reused for another application is not
// reached). It never moves a window: one partly off screen is not reachable.
#pragma once

#include <cstdint>
#include <optional>

#include "host/control/input_classify.h"

namespace tavric_host::control::actor_adapters {

class RegistryTargets final : public PointerTargets {
 public:
  std::optional<AimStream> get(std::uint32_t sid) override;
  std::optional<std::uint32_t> input_version_of(std::uint32_t sid) override;
  // None for an id past 32 bits: the window list has no such window.
  std::optional<WindowTarget> window_target(std::uint64_t window) override;
  void raise_window(std::int32_t /*owner_pid*/, std::uint64_t /*window*/) override {}
};

class ScreenReach final : public WindowReach {
 public:
  std::optional<GlobalRect> bring_on_screen(std::int32_t owner_pid, std::uint64_t window) override;
};

}  // namespace tavric_host::control::actor_adapters

// The controlling viewer's host commands ("hostcmd"): open Mission Control,
// show the desktop, and move to the Space on the left or on the right. Show
// desktop and Space switching use private system functions found by name
// once per process; a release that lacks them makes the command a no-op
// after one warning. Every failure is logged; none is returned.
//
//   mac_nav::run("space_right");   // on the caller's task, synchronously
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/mac/skylight/skylight.h"

namespace tavric_host::mac_nav {

// Carries out one command (exact, case-sensitive match); anything else is
// logged at debug level and ignored.
void run(std::string_view cmd);

// Starts "/usr/bin/open -a 'Mission Control'" without waiting for it.
void mission_control();

namespace priv {

// The three window-server functions; present only when all three were found.
struct Cgs {
  platform::mac::skylight::DefaultConnectionFn default_connection = nullptr;
  platform::mac::skylight::CopyManagedDisplaySpacesFn copy_managed_display_spaces = nullptr;
  platform::mac::skylight::ManagedDisplaySetCurrentSpaceFn set_current_space = nullptr;
};

// The private functions, each looked up on first use and never again. The
// process has one (`Private::process()`); tests make their own.
class Private {
 public:
  static Private& process();

  const std::optional<Cgs>& cgs();
  platform::mac::skylight::CoreDockSendNotificationFn core_dock_send();

  void show_desktop();
  // `step` is -1 or +1; there is no wrap-around at either end.
  void switch_space(std::int32_t step);

 private:
  std::once_flag cgs_once_;
  std::optional<Cgs> cgs_;
  std::once_flag dock_once_;
  platform::mac::skylight::CoreDockSendNotificationFn dock_ = nullptr;
};

// The Space's id: "id64", else "ManagedSpaceID", each only as a 64-bit
// integer; none for no dictionary or neither key.
std::optional<std::int64_t> dict_id64(const platform::mac::skylight::SpaceDict* dict);

// The process's lookups.
void show_desktop();
void switch_space(std::int32_t step);

}  // namespace priv

// `run` over the given lookups.
void run(priv::Private& lookups, std::string_view cmd);

}  // namespace tavric_host::mac_nav

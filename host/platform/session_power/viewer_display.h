// The display-wake hold of viewer sessions: while at least one viewer
// session is active the main display is woken, kept awake and the user
// declared active. Every session takes one handle when it becomes active and
// drops it when it ends; all live handles taken from one `ViewerDisplays`
// (the host makes one for its sessions) share one power assertion (one run
// of the power tool), which ends with the last handle.
//
//   ViewerDisplays displays;                                        // the host's
//   std::optional<ViewerDisplay> held = displays.acquire();         // none: no hold, the session goes on
//   ...
//   held.reset();                                                   // the last one ends the hold
//
// The tool watches the host's own process, so a hold never outlives the host.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::mac::caffeinate {
class Run;
}  // namespace platform::mac::caffeinate

namespace tavric_host::session_power {

// One power assertion: one run of the power tool. Destroying it ends the hold.
class Assertion {
 public:
  // Starts the tool with `args`, then "-w" and this process's id. None (and
  // the warning "Could not start power assertion helper") when it cannot be
  // started.
  static std::optional<Assertion> acquire(std::vector<std::string> args);

  Assertion(Assertion&&) noexcept;
  Assertion& operator=(Assertion&&) noexcept;
  ~Assertion();

 private:
  explicit Assertion(std::unique_ptr<platform::mac::caffeinate::Run> run);
  std::unique_ptr<platform::mac::caffeinate::Run> run_;
};

// Wakes the main display and keeps it awake ("-d", "-u"); logs "Tavric
// display wake requested" with what the display was and whether the hold
// started.
std::optional<Assertion> hold_display();

class ViewerDisplay {
 private:
  friend class ViewerDisplays;
  explicit ViewerDisplay(std::shared_ptr<const Assertion> held) : held_(std::move(held)) {}
  std::shared_ptr<const Assertion> held_;
};

// The hold the live handles share; it never keeps the hold alive itself.
class ViewerDisplays {
 public:
  // A handle on the shared hold, starting it when none is live; none when
  // it cannot be started (the next acquisition tries again).
  std::optional<ViewerDisplay> acquire();

 private:
  std::mutex mu_;
  std::weak_ptr<const Assertion> live_;
};

}  // namespace tavric_host::session_power

// The display-wake hold of viewer sessions: while at least one viewer
// session is active the main display is woken, kept awake and the user
// declared active. Every session takes one handle when it becomes active and
// drops it when it ends; all live handles share one power assertion (one run
// of the power tool), which ends with the last handle.
//
//   std::optional<ViewerDisplay> held = ViewerDisplay::acquire();  // none: no hold, the session goes on
//   ...
//   held.reset();                                                  // the last one ends the hold
//
// The tool watches the host's own process, so a hold never outlives the host.
#pragma once

#include <memory>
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
 public:
  // A handle on the shared hold, starting it when none is live; none when
  // it cannot be started (the next acquisition tries again).
  static std::optional<ViewerDisplay> acquire();

 private:
  explicit ViewerDisplay(std::shared_ptr<const Assertion> held) : held_(std::move(held)) {}
  std::shared_ptr<const Assertion> held_;
};

}  // namespace tavric_host::session_power

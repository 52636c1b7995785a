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
// Starting the tool is a process spawn. A session start that must not wait
// for it takes `acquire_in_background`: the handle comes back at once and the
// tool starts on the blocking pool. A handle dropped before the tool started
// means it never starts; one dropped while it starts ends it as soon as it
// has started.
//
// The tool watches the host's own process, so a hold never outlives the host.
#pragma once

#include <atomic>
#include <functional>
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

// The one hold the live handles share: its assertion once the tool started.
class SharedHold {
 public:
  enum class State { starting, held, failed };
  State state() const { return state_.load(std::memory_order_acquire); }

 private:
  friend class ViewerDisplays;
  // Set once, by the start, while it holds a reference; read by nobody else
  // (destroying the last reference ends the run).
  std::optional<Assertion> held_;
  std::atomic<State> state_{State::starting};
};

class ViewerDisplay {
 public:
  // Whether the tool is still starting, runs, or could not be started.
  SharedHold::State state() const { return held_->state(); }

 private:
  friend class ViewerDisplays;
  explicit ViewerDisplay(std::shared_ptr<SharedHold> held) : held_(std::move(held)) {}
  std::shared_ptr<SharedHold> held_;
};

// The hold the live handles share; it never keeps the hold alive itself.
class ViewerDisplays {
 public:
  // Takes the hold (the host's: `hold_display`).
  using Start = std::function<std::optional<Assertion>()>;
  // Runs a start off the caller's path (the host's: the blocking pool).
  using RunAside = std::function<void(std::move_only_function<void()>)>;

  // The host's: `hold_display`, run aside on the blocking pool.
  ViewerDisplays();
  ViewerDisplays(Start start, RunAside aside);

  // Runs a job on the current runtime's blocking pool without waiting for
  // it; off a runtime, runs it in the caller.
  static RunAside on_blocking_pool();

  // A handle on the shared hold, starting it (and waiting for the tool) when
  // none is live; none when it cannot be started (the next acquisition tries
  // again).
  std::optional<ViewerDisplay> acquire();
  // A handle on the shared hold at once; when none is live (or the last one
  // could not start) the tool is started aside. A start that fails leaves the
  // handle without a hold; the next acquisition tries again.
  ViewerDisplay acquire_in_background();

 private:
  // The live hold to share, if there is one that has not failed; under `mu_`.
  std::shared_ptr<SharedHold> live_hold();
  static void start_into(const std::weak_ptr<SharedHold>& hold, const Start& start);

  Start start_;
  RunAside aside_;
  std::mutex mu_;
  std::weak_ptr<SharedHold> live_;
};

}  // namespace tavric_host::session_power

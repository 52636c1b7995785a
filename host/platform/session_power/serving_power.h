// Unattended serving: with TAVRIC_UNATTENDED exactly "1", the Mac is kept
// from idle and system sleep for as long as the host's remote access is on.
// A follower task watches the host-running flag and holds one power
// assertion ("-i -s -w <host pid>") while it is true; pausing access ends the
// tool (killed and reaped), switching access on again starts a new one.
//
//   auto power = ServingPower::start(flag->subscribe());   // on the runtime, once the control mode is chosen
//   ...                                   // the serving loop runs
//   co_await std::move(power).shutdown(); // waits for the follower to end
//
// The holds never outlive the host: every tool watches the host's process.
#pragma once

#include <functional>
#include <optional>

#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::session_power {

// The unattended hold: starts the tool with "-i" and "-s" and never
// completes; the assertion (or nothing, when the start failed) lives as long
// as the task does.
platform::runtime::Task<void> hold_unattended();

// Holds `hold` while the flag is true; a change ends the hold, and a flag
// still true afterwards starts a fresh one. Ends when the flag's sender is
// gone.
platform::runtime::Task<void> follow_serving(platform::runtime::watch::Receiver<bool> running,
                                             std::function<platform::runtime::Task<void>()> hold);

class ServingPower {
 public:
  // Reads TAVRIC_UNATTENDED once; only "1" spawns the follower over the
  // host-running flag `running` (the program's). Call on the runtime.
  static ServingPower start(platform::runtime::watch::Receiver<bool> running);

  ServingPower(ServingPower&&) noexcept = default;
  ServingPower& operator=(ServingPower&&) noexcept;
  ServingPower(const ServingPower&) = delete;
  ServingPower& operator=(const ServingPower&) = delete;
  // Requests the follower's cancellation without waiting.
  ~ServingPower();

  bool following() const noexcept { return task_.has_value(); }
  // Takes the handle out and requests the cancellation; none without a task.
  std::optional<platform::runtime::JoinHandle<void>> abort();
  // Aborts and waits for the follower to end (its outcome is ignored).
  platform::runtime::Task<void> shutdown() &&;

 private:
  ServingPower() = default;
  explicit ServingPower(platform::runtime::JoinHandle<void> task) : task_(std::move(task)) {}
  std::optional<platform::runtime::JoinHandle<void>> task_;
};

}  // namespace tavric_host::session_power

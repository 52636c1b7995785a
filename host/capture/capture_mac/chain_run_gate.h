// Whether the capture run of one chain may go on: its stop and idle flags,
// the threads waiting out an idle spell, and whether a viewer is subscribed
// to the chain's base as the run's watch last saw it.
//
//   chain->run_gate().set_idle(true);              // the last viewer left
//   chain->run_gate().wait_while_idle(500ms);      // the capture run, until a viewer returns
//   if (chain->run_gate().should_stop()) return;
//
// Held by the stream's `CaptureChain`, whose `request_stop` stops the gate
// and then cancels the chain's chroma request. The flags are sequentially
// consistent atomics; stop and idle change under the gate's own lock, which
// the idle waiters wait on, so a resume or a stop wakes them at once. The
// lock is taken alone. Written by the session owners and the run's watch,
// read by the capture, encode and chroma threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavric_host::capture_mac::chain {

class RunGate {
 public:
  RunGate() = default;
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  // Sets the stop flag and wakes every idle waiter.
  void request_stop() noexcept;
  void clear_stop() noexcept { stop_.store(false); }
  bool should_stop() const noexcept { return stop_.load(); }
  // A resume wakes the run waiting in `wait_while_idle`, so the next viewer
  // does not wait out the idle poll.
  void set_idle(bool idle) noexcept;
  bool should_idle() const noexcept { return idle_.load(); }
  // Waits while the chain is idle and not stopped, at most `bound`; true when
  // it is no longer idle (or is stopped).
  bool wait_while_idle(std::chrono::milliseconds bound);
  // Threads inside `wait_while_idle` (a test sees a waiter blocked on it).
  std::size_t idle_waiters() const;
  // Whether a viewer is subscribed to the chain's base, as its run's watch
  // last saw. The chain ladder's idle is not applied while one is: its
  // allocation registry may not count that viewer yet.
  void set_viewer_subscribed(bool subscribed) noexcept { viewer_subscribed_.store(subscribed); }
  bool viewer_subscribed() const noexcept { return viewer_subscribed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> idle_{false};
  std::atomic<bool> viewer_subscribed_{false};
  mutable std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::size_t idle_waiters_ = 0;
};

}  // namespace tavric_host::capture_mac::chain

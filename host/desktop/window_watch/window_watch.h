// The captured-window watch: once a second it looks at every window stream
// and turns what it sees into stream-state changes (a hidden window pauses
// its stream, a visible one resumes it, a closed one fails it) and into fresh
// pointer-aim bounds. Frames that arrived within the last 2 s outweigh a
// report that the window is not on screen.
//
// Every transition is conditional on the stream still having the generation
// the sweep's snapshot saw, so a stream retargeted or reopened meanwhile is
// left alone. The sweep runs on the blocking pool; dropping the `WindowWatch`
// closes its permit under the permit's mutex, so once the drop returns no
// observation touches a stream again.
//
//   auto watch = window_watch::WindowWatch::start(ports);   // kept for the host's life
//
// `WatchPorts` is what the watch asks of the stream manager, the capture
// layer, the control channel's aim cache and the server push.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/desktop/window_watch/observation.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::window_watch {

inline constexpr std::uint64_t kRecentFramesUs = 2'000'000;
inline constexpr const char* kWindowClosed = "the captured window was closed";

enum class AimRefresh : std::uint8_t { Unchanged, Changed, NotApplicable };

class WatchPorts {
 public:
  virtual ~WatchPorts() = default;
  virtual std::vector<stream_mgr::StreamDesc> snapshot() = 0;
  virtual WindowObservation observe(std::uint64_t window) = 0;
  // Conditional transitions: true when the stream had `gen` and the state
  // the transition starts from.
  virtual bool pause_if_gen(std::uint32_t stream, std::uint32_t gen, PauseReason reason) = 0;
  virtual bool resume_to_starting_if_gen(std::uint32_t stream, std::uint32_t gen) = 0;
  virtual bool resume_active_if_gen(std::uint32_t stream, std::uint32_t gen) = 0;
  virtual bool mark_failed_inner(std::uint32_t stream, const std::string& reason, std::uint32_t gen) = 0;
  // The wall-clock µs of the stream's chain's last base unit; 0 for none.
  virtual std::uint64_t last_base_au_us(std::uint32_t stream) = 0;
  virtual std::uint64_t wallclock_us() = 0;
  virtual AimRefresh refresh_aim_bounds(std::uint32_t stream, std::uint32_t gen, std::uint64_t window,
                                        const ObservedRect& rect) = 0;
  // Advances the workspace generation and wakes its receivers.
  virtual void advance_workspace() = 0;
};

// Window streams in starting, active or paused state, in snapshot order.
std::vector<WatchRoute> routes(const std::vector<stream_mgr::StreamDesc>& streams);

// One sweep's observations; blocking.
std::vector<std::pair<WatchRoute, WindowObservation>> poll_observe(WatchPorts& ports);

Applied apply_observation(WatchPorts& ports, const WatchRoute& route, const WindowObservation& observation);

class Permit {
 public:
  // None when the permit is closed; else the outcomes in list order.
  std::optional<std::vector<std::pair<WatchRoute, Applied>>> apply(
      WatchPorts& ports, const std::vector<std::pair<WatchRoute, WindowObservation>>& observations);
  // Waits for an apply in progress.
  void close();
  bool is_open();

 private:
  std::mutex mutex_;
  bool open_ = true;
};

class WindowWatch {
 public:
  // Spawns the watch task on the ambient runtime.
  static WindowWatch start(std::shared_ptr<WatchPorts> ports);
  WindowWatch(WindowWatch&&) noexcept = default;
  WindowWatch& operator=(WindowWatch&&) = delete;
  ~WindowWatch();

  // Ends the task through its wake notification.
  void wake();

 private:
  WindowWatch() = default;
  std::shared_ptr<Permit> permit_;
  std::shared_ptr<platform::runtime::Notify> wake_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<platform::runtime::JoinHandle<void>> task_;
};

}  // namespace tavric_host::window_watch

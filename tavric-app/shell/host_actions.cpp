/*
 * Runs the owner's actions on remote access, extra screens, files and the access link, and lets a
 * caller wait until a fresh host status has been published. Host effects go through one
 * process-wide HostControls, installed at start, while dialogs and the clipboard go through
 * platform. The refresh channel is a second process-wide slot: refresh_status queues a promise,
 * and the one RefreshRequests owner takes it, publishes a tick and fulfils it. With no such owner,
 * refresh_status warns and returns, so callers go on without a poller.
 */
#include "tavric-app/shell/host_actions.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/platform.h"
#include "tavric-app/shell/share_out.h"

namespace tavric_app::host_ui {

// Shared by the request slot and the RefreshRequests object; mu guards the other fields.
// receiver_alive is checked and cleared under the same lock as the queue, so no promise is queued
// once the receiver has cleared it.
struct RefreshRequests::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::promise<void>> queue;
  bool receiver_alive = true;
  bool interrupted = false;
};

namespace {

constexpr std::chrono::seconds kRefreshWait{5};

HostControls defaults() {
  return HostControls{
      .active_sessions = [] { return std::uint64_t{0}; },
      // Until the program hands its host-running flag over: running, and a
      // change is refused.
      .set_running = [](bool) -> std::expected<void, std::string> { return std::unexpected(std::string("NoHost")); },
      .is_running = [] { return true; },
      .stop_extra_streams = [] { return ExtraStop{}; },
      .share_file = [](const std::string& path) { shell::host_share_out()->share_file(path); },
  };
}

struct ControlsSlot {
  std::mutex mu;
  HostControls controls = defaults();
};

ControlsSlot& controls_slot() {
  static ControlsSlot s;
  return s;
}

struct RequestSlot {
  std::mutex mu;
  std::shared_ptr<RefreshRequests::Shared> shared;
  bool made = false;
};

RequestSlot& request_slot() {
  static RequestSlot s;
  return s;
}

// An empty std::function tests false, so only members the caller left unset are replaced.
template <typename F>
void keep_default(F& field, const F& fallback) {
  if (!field) field = fallback;
}

}  // namespace

void set_host_controls(HostControls controls) {
  const HostControls fallback = defaults();
  keep_default(controls.active_sessions, fallback.active_sessions);
  keep_default(controls.set_running, fallback.set_running);
  keep_default(controls.is_running, fallback.is_running);
  keep_default(controls.stop_extra_streams, fallback.stop_extra_streams);
  keep_default(controls.share_file, fallback.share_file);
  ControlsSlot& s = controls_slot();
  std::lock_guard lock(s.mu);
  s.controls = std::move(controls);
}

const HostControls& host_controls() {
  // Wired once at start, before any action runs; read without the lock after.
  return controls_slot().controls;
}

std::string pause_question(std::uint64_t sessions) {
  const bool one = sessions == 1;
  return (one ? std::string("1 viewer is connected") : std::to_string(sessions) + " viewers are connected") +
         ". Pausing will disconnect " + (one ? "it" : "them") + ". Pause anyway?";
}

std::expected<void, std::string> set_access(bool running) {
  const HostControls& host = host_controls();
  if (!running) {
    // The count is read once, so the question and the log line show the same number even if a
    // viewer joins meanwhile.
    const std::uint64_t sessions = host.active_sessions();
    if (sessions != 0) {
      const std::string question = pause_question(sessions);
      TAVRIC_INFO("tavric_app::host_ui", "pause asks the owner", {"question", question});
      if (!platform::confirm("Tavric Desktop", question, "Pause")) {
        TAVRIC_INFO("tavric_app::host_ui", "pause declined", {"sessions", sessions});
        return {};
      }
    }
  }
  // With the default controls this fails with "Could not change remote access: NoHost".
  if (auto changed = host.set_running(running); !changed) {
    return std::unexpected("Could not change remote access: " + changed.error());
  }
  // Acceptance alone is not enough: the flag is read back, since a host can return success and
  // leave its state as it was.
  if (host.is_running() != running)
    return std::unexpected(std::string("The host did not apply the requested access state."));
  return {};
}

std::expected<void, std::string> stop_extra() {
  const ExtraStop outcome = host_controls().stop_extra_streams();
  std::string remaining;
  // Labels are joined for the log only: "Display 2" and "Display 3" become "Display 2, Display 3".
  for (const auto& label : outcome.remaining) remaining += (remaining.empty() ? "" : ", ") + label;
  TAVRIC_INFO("tavric_app::host_ui", "tray: stop extra screens", {"ok", outcome.ok}, {"stopped", outcome.stopped},
              {"remaining", remaining});
  // A partial stop counts as a failure and leaves before the activity entry, even when some
  // screens did stop.
  if (!outcome.ok)
    return std::unexpected(std::string("Some extra screens could not be stopped. Check the sharing list."));
  activity("Extra screens stopped", std::to_string(outcome.stopped) + " stopped");
  return {};
}

void send_file() {
  const auto path = platform::choose_file("Send a file to the connected viewer(s)");
  if (path) host_controls().share_file(*path);
}

std::optional<std::string> access_link() {
  const auto tick = status();
  if (!tick || !tick->running || tick->error || !tick->access) return std::nullopt;
  // Order is the preference: edge is tried before lan, and a route must have an address, be
  // enabled and be ready to be taken.
  for (const auto* route : {&tick->access->edge, &tick->access->lan}) {
    if (route->url && route->enabled && route->ready) return route->url;
  }
  return std::nullopt;
}

void copy_access_link() {
  // With no link the clipboard keeps what it held.
  if (const auto link = access_link()) platform::copy_to_clipboard(*link);
}

RefreshRequests::~RefreshRequests() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->receiver_alive = false;
  // Waiters learn at once that no tick is coming.
  shared_->queue.clear();
}

std::optional<std::promise<void>> RefreshRequests::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

std::optional<std::promise<void>> RefreshRequests::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->interrupted; });
  // Only the queue decides the result, so a request already waiting is still handed out after an
  // interrupt.
  if (shared_->queue.empty()) return std::nullopt;
  std::promise<void> reply = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return reply;
}

void RefreshRequests::interrupt() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->interrupted = true;
  }
  shared_->cv.notify_all();
}

bool RefreshRequests::interrupted() const {
  std::lock_guard lock(shared_->mu);
  return shared_->interrupted;
}

RefreshRequests status_refresh_requests() {
  RequestSlot& s = request_slot();
  std::lock_guard lock(s.mu);
  if (s.made) ::platform::runtime::panic("one tray status poller");
  // The mark outlives the returned object: destroying the RefreshRequests does not allow a second
  // one, only reset_actions does.
  s.made = true;
  s.shared = std::make_shared<RefreshRequests::Shared>();
  return RefreshRequests(s.shared);
}

void refresh_status() {
  std::shared_ptr<RefreshRequests::Shared> shared;
  {
    RequestSlot& s = request_slot();
    std::lock_guard lock(s.mu);
    // Copying the pointer keeps the state alive and frees the slot's lock before the wait, which
    // can last five seconds.
    shared = s.shared;
  }
  const auto waiting = [] {
    TAVRIC_WARN("tavric_app::host_ui", "The accepted change is waiting for the next host status poll");
  };
  if (!shared) return waiting();
  std::promise<void> reply;
  std::future<void> done = reply.get_future();
  {
    std::lock_guard lock(shared->mu);
    if (!shared->receiver_alive) return waiting();
    shared->queue.push_back(std::move(reply));
  }
  shared->cv.notify_one();
  if (done.wait_for(kRefreshWait) != std::future_status::ready) return waiting();
  try {
    // A promise destroyed unfulfilled also makes the future ready, so the wait above cannot tell
    // it from a published tick; get() can, by throwing.
    done.get();
  } catch (const std::future_error&) {
    // The refresh thread went without publishing.
    waiting();
  }
}

namespace testing {

// A RefreshRequests still alive keeps its own reference to the old state, but refresh_status no
// longer finds it.
void reset_actions() {
  {
    RequestSlot& s = request_slot();
    std::lock_guard lock(s.mu);
    s.shared.reset();
    s.made = false;
  }
  ControlsSlot& c = controls_slot();
  std::lock_guard lock(c.mu);
  c.controls = defaults();
}

}  // namespace testing

}  // namespace tavric_app::host_ui

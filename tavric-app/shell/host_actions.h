// The host actions the tray and the host window share: pausing or resuming
// remote access (asking first when viewers would be cut off), stopping the
// extra shared screens, sending a file, copying the access link, and the
// hand-shake by which a page command waits for the tray's refresh thread to
// publish the tick that shows its change. They block (dialogs, the host's
// own locks): call them from worker threads, never the shell's main thread.
//
//   if (auto r = host_ui::set_access(false); r) host_ui::refresh_status();
//   auto requests = host_ui::status_refresh_requests();   // once, for the refresh thread
//   if (auto reply = requests.try_recv()) { publish(tick()); reply->set_value(); }
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavric_app::host_ui {

// What stopping the extra screens did.
struct ExtraStop {
  bool ok = true;
  std::uint64_t stopped = 0;
  std::vector<std::string> remaining;
};

// The host engine's side of the actions; the program wires the real ones
// at start, tests wire fakes. Unset members keep the defaults: access through
// the host's running flag, no viewers, no extra screens, files to the
// program's share-out.
struct HostControls {
  std::function<std::uint64_t()> active_sessions;
  // The error is the host's transition error's name ("WorkerUnavailable").
  std::function<std::expected<void, std::string>(bool)> set_running;
  std::function<bool()> is_running;
  std::function<ExtraStop()> stop_extra_streams;
  std::function<void(const std::string& path)> share_file;
};
void set_host_controls(HostControls controls);
const HostControls& host_controls();

// "2 viewers are connected. Pausing will disconnect them. Pause anyway?"
std::string pause_question(std::uint64_t sessions);

// Pausing with viewers asks first; a declined question is a success that
// changes nothing. Resuming never asks.
std::expected<void, std::string> set_access(bool running);
// Success records "Extra screens stopped" ("2 stopped").
std::expected<void, std::string> stop_extra();
// Asks for one file and hands it to the viewers; a cancel sends nothing.
void send_file();
// The ready edge address, else the ready local one, on the clipboard; nothing
// while access is paused, failing or unknown.
void copy_access_link();
// The address `copy_access_link` would copy.
std::optional<std::string> access_link();

// The refresh thread's end of the request channel: each request is a reply
// the thread fulfils once it has published the next tick.
class RefreshRequests {
 public:
  struct Shared;
  explicit RefreshRequests(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  RefreshRequests(RefreshRequests&&) noexcept = default;
  RefreshRequests& operator=(RefreshRequests&&) noexcept = default;
  RefreshRequests(const RefreshRequests&) = delete;
  RefreshRequests& operator=(const RefreshRequests&) = delete;
  ~RefreshRequests();

  std::optional<std::promise<void>> try_recv();
  // Waits up to `timeout` for a request (the refresh thread's tick wait);
  // at once after `interrupt`.
  std::optional<std::promise<void>> recv_for(std::chrono::milliseconds timeout);
  // Ends every wait, now and later: the refresh thread is to stop.
  void interrupt();
  bool interrupted() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Made once, by the tray; a second call is a fatal assertion ("one tray
// status poller").
RefreshRequests status_refresh_requests();
// Asks the refresh thread for a fresh tick and waits up to 5 seconds for it;
// without one in time it warns and returns.
void refresh_status();

namespace testing {
// Forgets the request channel and the wired controls.
void reset_actions();
}  // namespace testing

}  // namespace tavric_app::host_ui

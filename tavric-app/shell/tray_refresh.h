// The thread that keeps the menu-bar item truthful: every 3 seconds, or
// sooner when a page command asks, it samples the host into a tick,
// publishes it, sets the tray's labels, enabled flags, help item, icon and
// tooltip, tells of viewers coming and going and of the host failing, and
// answers the refresh request that was waiting for that tick. It runs until
// the program stops it, after the shell's loop has ended.
//
//   TrayRefresh refresh(app, host_ui::status_refresh_requests(), tick_sources(controls));
//   refresh.iterate();                     // one tick (tests drive these)
//   spawn_thread("tray-refresh", [r = std::move(refresh)]() mutable { r.run(); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/web/local_control/routes.h"
#include "platform/shell/app.h"
#include "tavric-app/shell/host_actions.h"
#include "tavric-app/shell/host_status.h"

namespace tavric_app::shell {

// Where a tick's facts come from; the program's are `tick_sources(controls)`.
struct TickSources {
  std::function<std::optional<tavric_tray_ipc::AccessStatus>()> access;
  std::function<std::uint64_t()> active_sessions;
  std::function<std::vector<std::string>()> extra_stream_labels;
  std::function<std::optional<std::string>()> serve_error;
  std::function<bool()> is_running;
  std::function<std::optional<std::string>()> host_public_key;
  std::function<std::optional<std::string>()> linked_owner_email;
};
// The program's, its access read from `controls` (the program's local controls).
// The LAN address and the device link are kept between ticks and looked up
// again only when the network or the link's file changed.
TickSources tick_sources(const std::shared_ptr<const tavric_host::local_control::LocalControl>& controls);

Tick in_process_tick(const TickSources& sources);

// The machine's LAN address, probed again only when `changed` says the
// network may have moved (always true where that cannot be told).
class LanAddress {
 public:
  LanAddress(std::function<std::optional<std::string>()> probe, std::function<bool()> changed)
      : probe_(std::move(probe)), changed_(std::move(changed)) {}
  std::optional<std::string> get();

 private:
  std::function<std::optional<std::string>()> probe_;
  std::function<bool()> changed_;
  std::mutex mu_;
  bool probed_ = false;
  std::optional<std::string> address_;
};

// Whether anything in one folder was created, written, renamed or removed:
// `changed(seen)` is true on a caller's first call (`seen` 0) and then
// whenever the folder changed since that caller's previous call, each caller
// keeping its own `seen`. Where the kernel cannot watch the folder (it is
// not there yet, or watching is not to be had) every call is true.
class FolderChanges {
 public:
  explicit FolderChanges(std::filesystem::path dir);
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;
  ~FolderChanges();
  bool changed(std::uint64_t& seen);

 private:
  bool drain();

  std::filesystem::path dir_;
  std::mutex mu_;
  int fd_ = -1;
  int wd_ = -1;
  std::uint64_t generation_ = 1;
};

// A check that answers true on its first call and then whenever a link,
// address or route of the machine changed since the previous call; where
// the kernel's notices cannot be had, always true.
std::function<bool()> network_change_check();

// The tray image of a state: 0 on, 1 viewers, 2 paused, 3 cannot serve.
std::span<const unsigned char> tray_icon(int state);
int icon_state(const Tick& tick);
// "Remote access is on · 1 viewer connected", or the tick's text alone.
std::string tooltip(const Tick& tick);

// Shows a system notification; a failure to show it is ignored.
void notify(const ::platform::shell::App& app, const std::string& title, const std::string& body);

class TrayRefresh {
 public:
  TrayRefresh(::platform::shell::App app, host_ui::RefreshRequests requests, TickSources sources)
      : app_(std::move(app)), requests_(std::move(requests)), sources_(std::move(sources)) {}

  // Steps 1-12 of one period: publish, tray, notifications, pending reply.
  void iterate();
  // Waits up to `period` for a refresh request, which the next iteration answers.
  void wait(std::chrono::milliseconds period);
  // Iterates every period until `stop` (once at least).
  void run();
  void stop() { requests_.interrupt(); }

 private:
  void apply_menu(const Tick& tick);
  void apply_help(const Tick& tick);
  void apply_tray(const Tick& tick);
  void notify_changes(const Tick& tick);

  // The menu as last applied whole: an iteration that would set the same
  // again sends nothing to the UI thread.
  struct MenuState {
    bool can_toggle = false;
    bool running = false;
    bool linkable = false;
    bool can_send = false;
    bool can_stop = false;
    bool operator==(const MenuState&) const = default;
  };

  ::platform::shell::App app_;
  host_ui::RefreshRequests requests_;
  TickSources sources_;
  std::optional<MenuState> applied_menu_;
  std::optional<std::string> applied_title_;
  bool help_shown_ = false;
  std::optional<int> last_icon_;
  std::string last_title_;
  bool last_error_ = false;
  bool baseline_ = false;
  std::uint64_t last_count_ = 0;
  std::optional<std::promise<void>> pending_reply_;
};

// Starts the refresh thread for the tray `build_tray` made (once).
void start_tray_refresh(const ::platform::shell::App& app, TickSources sources);
// Stops that thread and waits for it; nothing when none was started.
void stop_tray_refresh();

}  // namespace tavric_app::shell

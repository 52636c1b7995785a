// The access routes the owner switches on and off, the viewer sessions
// admitted on each, and the state the web gates and the settings read.
//
// The program makes one `LocalControl` (from `process_options()`) and hands
// it to its settings and to serving; tests make their own. The owner's preferences live on a watch channel: a change
// is saved first and published only once it is on disk. One lock orders route
// changes, passkey changes and session tracking, so no session is admitted on
// a route between the moment its sessions are counted and the moment it goes
// off.
//
//   auto lc = std::make_shared<LocalControl>(local_control::process_options());
//   lc->initialize_routes();                                 // before serving: the gates now decide
//   auto held = lc.track_session(Route::lan, [token] { token.cancel(); });   // none: stopped at once
//   auto change = lc.set_route(Route::edge, false, false);   // confirm_required while edge sessions live
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/web/authz/authz_cell.h"
#include "host/web/local_control/preferences.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "tray-ipc/route.h"

namespace tavric_host::local_control {

using Route = tavric_tray_ipc::Route;

// Serialised as {"status":"applied","disconnected":N} or
// {"status":"confirm_required","sessions":N}.
struct RouteChange {
  enum class Status { applied, confirm_required };
  Status status = Status::applied;
  std::uint64_t count = 0;  // sessions disconnected, or sessions that would be
  friend bool operator==(const RouteChange&, const RouteChange&) = default;
};
std::string route_change_json(const RouteChange& change);

// Fires one session's stop handle (its roots' stop signal or its token).
using StopFn = std::function<void()>;

namespace internal {
struct SessionTable;
}

// One tracked session; dropping it forgets the session without stopping it.
class RouteSession {
 public:
  RouteSession(std::shared_ptr<internal::SessionTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  RouteSession(RouteSession&& o) noexcept : table_(std::move(o.table_)), id_(o.id_) {}
  RouteSession& operator=(RouteSession&&) = delete;
  RouteSession(const RouteSession&) = delete;
  ~RouteSession();
  std::uint64_t id() const noexcept { return id_; }

 private:
  std::shared_ptr<internal::SessionTable> table_;
  std::uint64_t id_;
};

struct LocalControlOptions {
  // Where the preferences are saved; nothing: kept in memory, saves fail.
  std::optional<std::filesystem::path> path;
  // TAVRIC_VELID is set and is not "0": a host without saved preferences
  // starts with the edge route on.
  bool velid_requested = false;
  // TAVRIC_VELID is "0": the launch configuration forbids access from anywhere.
  bool edge_locked = false;
};

class LocalControl {
 public:
  explicit LocalControl(LocalControlOptions options);
  ~LocalControl();
  LocalControl(const LocalControl&) = delete;
  LocalControl& operator=(const LocalControl&) = delete;

  // From now on the routes are managed: the gates and session tracking
  // follow the preferences. Call before serving; idempotent.
  void initialize_routes();
  bool routes_managed() const noexcept { return managed_.load(std::memory_order_acquire); }
  bool edge_locked() const noexcept { return options_.edge_locked; }

  Preferences preferences() const;
  platform::runtime::watch::Receiver<Preferences> subscribe() const;

  // Saves, then publishes. A save error leaves the published value as it was.
  std::expected<void, std::string> save_preferences(const Preferences& prefs);
  // Switches a route. Switching one off while sessions use it needs
  // `confirmed`; confirmed, those sessions are stopped once the change is saved.
  std::expected<RouteChange, std::string> set_route(Route route, bool on, bool confirmed);
  std::expected<void, std::string> set_passkey_minutes(std::uint16_t minutes);

  bool edge_enabled(const Preferences& prefs) const noexcept { return prefs.edge && !options_.edge_locked; }
  // Routes not managed yet, or the edge route is on and not locked.
  bool edge_ingress_open() const;
  // Routes not managed yet, or the LAN route is on.
  bool lan_open() const;
  // Completes once `edge_enabled` of the published preferences equals `wanted`.
  platform::runtime::Task<void> wait_for_edge(bool wanted);

  // Tracks a session started on `route`. Nothing is tracked without a route
  // or while routes are unmanaged. A route that is off stops the session at
  // once (its stop handle fires) and nothing is returned.
  std::optional<RouteSession> track_session(std::optional<Route> route, StopFn stop);
  // Sessions tracked on a route now.
  std::size_t sessions_on(Route route) const;

  void edge_ready(bool ready) noexcept { edge_ready_.store(ready, std::memory_order_release); }
  void edge_policy_ready(bool ready) noexcept { edge_policy_ready_.store(ready, std::memory_order_release); }
  bool is_edge_ready() const noexcept { return edge_ready_.load(std::memory_order_acquire); }
  bool is_edge_policy_ready() const noexcept { return edge_policy_ready_.load(std::memory_order_acquire); }
  void local_port_bound(std::uint16_t port) noexcept { port_.store(port, std::memory_order_release); }
  std::uint16_t local_port() const noexcept { return port_.load(std::memory_order_acquire); }

  // Registers the serving loop's authorisation cell, through which the
  // settings and the remote-access side reach the live authorisation state.
  // The first registration stays; later ones are ignored (false).
  bool actor_authz(std::shared_ptr<authz::AuthzCell> cell);
  // The registered cell; none before the first registration.
  std::shared_ptr<authz::AuthzCell> authz_cell() const;

 private:
  std::expected<void, std::string> save_locked(const Preferences& prefs);

  LocalControlOptions options_;
  platform::runtime::watch::Sender<Preferences> prefs_;
  std::shared_ptr<internal::SessionTable> sessions_;
  std::atomic<bool> managed_{false};
  std::atomic<bool> edge_ready_{false};
  std::atomic<bool> edge_policy_ready_{false};
  std::atomic<std::uint16_t> port_{0};
  mutable std::mutex authz_mutex_;
  std::shared_ptr<authz::AuthzCell> authz_;
};

// The options of this process: the state folder's file and TAVRIC_VELID.
LocalControlOptions process_options();
// The options for a TAVRIC_VELID as read (its bytes; none when unset) and a
// preferences file: "0" locks the edge route off, any other value asks for
// it on when nothing is saved.
LocalControlOptions launch_options(std::optional<std::string_view> velid, std::optional<std::filesystem::path> path);

}  // namespace tavric_host::local_control

/*
 * Holds the live route preferences and the table of viewer sessions, and keeps the two in step. A
 * change is checked, written to disk and then published on the watch channel, where the gates and
 * waiting tasks read it. Admission and route changes take the same table lock, so a session is
 * either counted by a switch-off or sees the route already off. Stop handles run after that lock
 * is released. Before routes are marked as managed, the gates report open and no session is
 * tracked.
 */
#include "host/web/local_control/routes.h"

#include <limits>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/runtime/panic.h"
#include "strict-json/write.h"

namespace tavric_host::local_control {

namespace internal {

// Shared by the controls and each tracked session's handle, so a handle that outlives the controls
// still has a valid mutex and map to clean up. Identifiers only grow, which makes the map's order
// the order of admission.
struct SessionTable {
  struct Entry {
    Route route;
    StopFn stop;
  };
  std::mutex mu;  // orders route changes, passkey changes and tracking
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t next = 0;
};

}  // namespace internal

namespace {

constexpr const char* kEdgeLockedMessage = "From-anywhere access was disabled by this host's launch configuration.";

platform::env::Value velid_value(const platform::env::Value& v) { return v; }
constinit platform::env::Switch<platform::env::Value> kVelid("TAVRIC_VELID", velid_value);

}  // namespace

std::string route_change_json(const RouteChange& change) {
  strict_json::write::Writer out;
  out.begin_object();
  if (change.status == RouteChange::Status::applied) {
    out.key("status").string("applied").key("disconnected").number(change.count);
  } else {
    out.key("status").string("confirm_required").key("sessions").number(change.count);
  }
  out.end_object();
  return std::string(out.text());
}

// A moved-from handle has no table and must do nothing. If a switch-off has already removed the
// entry, the erase finds no such identifier and changes nothing. The lock is released before the
// table pointer is destroyed, so the mutex outlives its own unlocking even when this is the last
// owner.
RouteSession::~RouteSession() {
  if (!table_) return;
  std::lock_guard lock(table_->mu);
  // Dropped without calling: the session is ending on its own.
  table_->entries.erase(id_);
}

LocalControl::LocalControl(LocalControlOptions options)
    : options_(std::move(options)),
      prefs_(platform::runtime::watch::channel<Preferences>(load_preferences(options_.path, options_.velid_requested))
                 .first),
      sessions_(std::make_shared<internal::SessionTable>()) {}

LocalControl::~LocalControl() = default;

void LocalControl::initialize_routes() { managed_.store(true, std::memory_order_release); }

bool LocalControl::actor_authz(std::shared_ptr<authz::AuthzCell> cell) {
  std::lock_guard lock(authz_mutex_);
  // A null cell is refused without taking up the one registration, so a real cell can still be
  // registered afterwards.
  if (authz_ || !cell) return false;
  authz_ = std::move(cell);
  return true;
}

std::shared_ptr<authz::AuthzCell> LocalControl::authz_cell() const {
  std::lock_guard lock(authz_mutex_);
  return authz_;
}

Preferences LocalControl::preferences() const { return *prefs_.borrow(); }

platform::runtime::watch::Receiver<Preferences> LocalControl::subscribe() const { return prefs_.subscribe(); }

// The caller must hold the table lock, since callers read the current value, alter it and save it
// as one step. Publishing comes second so that a failed write leaves readers on the value that is
// still in force.
std::expected<void, std::string> LocalControl::save_locked(const Preferences& prefs) {
  if (auto saved = write_preferences(options_.path, prefs); !saved) return saved;
  prefs_.send_replace(prefs);
  return {};
}

std::expected<void, std::string> LocalControl::save_preferences(const Preferences& prefs) {
  if (prefs.passkey_minutes == 0) return std::unexpected(std::string("Passkey minutes must be from 1 to 65535."));
  std::lock_guard lock(sessions_->mu);
  return save_locked(prefs);
}

std::expected<RouteChange, std::string> LocalControl::set_route(Route route, bool on, bool confirmed) {
  // Only switching on is barred by the lock; a locked edge can still be switched off, which also
  // clears a saved "on".
  if (route == Route::edge && on && options_.edge_locked) return std::unexpected(std::string(kEdgeLockedMessage));
  std::vector<StopFn> to_stop;
  RouteChange change;
  {
    std::lock_guard lock(sessions_->mu);
    std::uint64_t count = 0;
    if (!on) {
      for (const auto& [id, e] : sessions_->entries) count += e.route == route ? 1 : 0;
      // Returns before anything is written or removed, so an unconfirmed request has no effect.
      // With no sessions on the route no confirmation is needed.
      if (count != 0 && !confirmed) return RouteChange{RouteChange::Status::confirm_required, count};
    }
    // Starting from the published value carries the other route and the passkey minutes over
    // unchanged.
    Preferences next = *prefs_.borrow();
    (route == Route::lan ? next.lan : next.edge) = on;
    if (auto saved = save_locked(next); !saved) return std::unexpected(saved.error());
    if (!on) {
      for (auto it = sessions_->entries.begin(); it != sessions_->entries.end();) {
        if (it->second.route == route) {
          // The handle is moved out before its entry is erased, so it can still be called once the
          // lock is gone. This runs after the save, so a failed save stops nobody.
          to_stop.push_back(std::move(it->second.stop));
          it = sessions_->entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    change = RouteChange{RouteChange::Status::applied, count};
  }
  // Fired outside the lock: a stop handle may end its session at once, and
  // the session then drops its RouteSession, which takes the lock. Nothing can
  // be admitted on the route meanwhile: it is already off.
  for (auto& stop : to_stop) {
    if (stop) stop();
  }
  return change;
}

std::expected<void, std::string> LocalControl::set_passkey_minutes(std::uint16_t minutes) {
  if (minutes == 0) return std::unexpected(std::string("Passkey minutes must be from 1 to 65535."));
  std::lock_guard lock(sessions_->mu);
  Preferences next = *prefs_.borrow();
  next.passkey_minutes = minutes;
  return save_locked(next);
}

bool LocalControl::edge_ingress_open() const { return !routes_managed() || edge_enabled(preferences()); }

bool LocalControl::lan_open() const { return !routes_managed() || preferences().lan; }

platform::runtime::Task<void> LocalControl::wait_for_edge(bool wanted) {
  auto rx = prefs_.subscribe();
  for (;;) {
    // Marking the value as seen while checking it means a change published after this check still
    // wakes the wait below. An unrelated change, such as new passkey minutes, wakes it too and
    // simply goes round again.
    if (edge_enabled(*rx.borrow_and_update()) == wanted) co_return;
    // No further change can arrive once the channel has closed, so the task parks instead of
    // returning, which would tell the caller that the wanted state was reached.
    if (!(co_await rx.changed())) co_await platform::runtime::pending();
  }
}

// Without a route or before routes are managed, the handle is neither kept nor called and the
// session runs on untracked. Otherwise the route is checked and the entry added under one lock, so
// no switch-off can fall between them.
std::optional<RouteSession> LocalControl::track_session(std::optional<Route> route, StopFn stop) {
  if (!route || !routes_managed()) return std::nullopt;
  {
    std::lock_guard lock(sessions_->mu);
    const Preferences prefs = *prefs_.borrow();
    const bool allowed = *route == Route::lan ? prefs.lan : edge_enabled(prefs);
    if (allowed) {
      // Wrapping round would reuse identifiers, and an old handle could then erase a newer
      // session's entry.
      if (sessions_->next == std::numeric_limits<std::uint64_t>::max()) {
        platform::runtime::panic("session identifiers exhausted");
      }
      const std::uint64_t id = sessions_->next++;
      sessions_->entries.emplace(id, internal::SessionTable::Entry{*route, std::move(stop)});
      return RouteSession(sessions_, id);
    }
  }
  if (stop) stop();  // outside the lock, as in set_route
  return std::nullopt;
}

std::size_t LocalControl::sessions_on(Route route) const {
  std::lock_guard lock(sessions_->mu);
  std::size_t n = 0;
  for (const auto& [id, e] : sessions_->entries) n += e.route == route ? 1 : 0;
  return n;
}

LocalControlOptions launch_options(std::optional<std::string_view> velid, std::optional<std::filesystem::path> path) {
  LocalControlOptions o;
  o.path = std::move(path);
  // An unset variable never equals "0", so it gives neither lock nor request. "0" locks without
  // requesting, and "", "00" or "1" request without locking.
  o.edge_locked = velid == std::optional<std::string_view>("0");
  o.velid_requested = velid.has_value() && !o.edge_locked;
  return o;
}

LocalControlOptions process_options() { return launch_options(kVelid.get().bytes(), preferences_path()); }

}  // namespace tavric_host::local_control

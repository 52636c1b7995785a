// The shell's one picture of the host: the latest status tick the tray's
// refresh thread computed, and a bounded log of notable events (the
// "activity" the host window shows). Every call takes one process-wide lock
// briefly and is safe from any thread; a poisoned lock reads as no state.
//
//   host_ui::update_status(tick);                   // the refresh thread, each tick
//   host_ui::activity("Account preauthorized", "a@example.com");
//   std::string body = to_json(host_ui::snapshot()); // the host window's poll
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray-ipc/status.h"

namespace tavric_app {

// One status sample. `access` is never written out: the tray and the access
// summary read it.
struct Tick {
  std::string text;
  std::optional<std::string> local_url;
  std::optional<std::uint64_t> sessions;
  bool running = false;
  bool error = false;
  std::vector<std::string> streams;
  std::optional<tavric_tray_ipc::DisplayStatus> display;
  std::optional<std::string> host_public_key;
  std::optional<std::string> linked_owner_email;
  std::optional<tavric_tray_ipc::AccessStatus> access;
  bool operator==(const Tick&) const = default;
};

// How viewers reach this computer, as the pages show it.
struct AccessInfo {
  std::optional<std::string> name;
  std::optional<std::string> remote_url;
  std::string local_url;
  std::string os = "macos";
  std::optional<tavric_tray_ipc::AccessStatus> routes;
};

// Without a status: the empty form (no name, no addresses, no routes).
AccessInfo access_info(const std::optional<tavric_tray_ipc::AccessStatus>& status);

// "No viewers connected", "1 viewer connected", "3 viewers connected".
std::string viewers_label(std::uint64_t sessions);

std::string to_json(const Tick& tick);
std::string to_json(const AccessInfo& info);

namespace host_ui {

inline constexpr std::size_t kActivityLimit = 100;

struct Activity {
  std::uint32_t id = 0;
  std::string title;
  std::string detail;
  std::uint64_t unix_seconds = 0;
};

// Everything the host window shows, in one answer.
struct Snapshot {
  AccessInfo access;
  std::optional<Tick> status;
  std::vector<Activity> activity;
  std::string version;
  bool service = false;
  std::optional<bool> prevent_sleep;
  bool can_update = true;
};

std::string to_json(const Activity& entry);
std::string to_json(const Snapshot& snapshot);

// A copy of the latest tick; nothing before the first one.
std::optional<Tick> status();
// Records one entry; the 101st evicts the oldest, ids keep counting.
void activity(std::string_view title, std::string detail);
// Derives the entries the change from the previous tick calls for (viewers
// coming and going, pause and resume, the host failing), then keeps `tick`.
void update_status(const Tick& tick);
// The lock is held for the copy only; version and sleep state are read after.
Snapshot snapshot();

// The process-wide service-mode flag; the set-up hook sets it to false here.
void set_service_mode(bool on);
// True only once the flag has been set, and set to true.
bool service_mode_on();

namespace testing {
// Forgets the tick, the log and the counter, and clears a poisoned lock.
void reset();
// Marks the lock poisoned, as a holder that failed would.
void poison();
}  // namespace testing

}  // namespace host_ui
}  // namespace tavric_app

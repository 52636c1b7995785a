/*
 * Keeps the admitted sessions and pause hooks, and runs their callbacks when access is switched
 * off. The flag and its entries share one table through a shared_ptr, so an entry may outlive the
 * flag. The table's mutex is held only for short updates, while `lifecycle_` covers a whole
 * switch, callbacks included. A callback may therefore drop an entry or call admitted(), but must
 * not call set_running, which would lock `lifecycle_` again.
 */
#include "host/platform/lifecycle/lifecycle.h"

#include <map>
#include <utility>
#include <vector>

namespace tavric_host::lifecycle {

namespace rt = platform::runtime;

namespace internal {

// One counter numbers both maps, so an id occurs in at most one of them and an entry need not know
// its kind.
struct AccessTable {
  mutable std::mutex mu;
  bool paused = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> sessions;
  std::map<std::uint64_t, std::function<void()>> hooks;
};

}  // namespace internal

AccessEntry::~AccessEntry() {
  // A moved-from entry has no table, so only the final holder removes the registration.
  if (!table_) return;
  // Declared before the lock, so it is destroyed after the unlock. Otherwise a captured object
  // that drops another entry would lock `mu` twice.
  std::function<void()> gone;  // destroyed outside the lock
  const std::scoped_lock lock(table_->mu);
  if (auto it = table_->sessions.find(id_); it != table_->sessions.end()) {
    gone = std::move(it->second);
    table_->sessions.erase(it);
  }
  if (auto it = table_->hooks.find(id_); it != table_->hooks.end()) {
    gone = std::move(it->second);
    table_->hooks.erase(it);
  }
}

RunningFlag::RunningFlag()
    : table_(std::make_shared<internal::AccessTable>()), sender_(rt::watch::channel<bool>(true).first) {}

rt::watch::Receiver<bool> RunningFlag::subscribe() const { return sender_.subscribe(); }

void RunningFlag::set_running(bool on) {
  const std::scoped_lock lifecycle(lifecycle_);
  std::vector<std::function<void()>> hooks;
  std::map<std::uint64_t, std::function<void()>> stopping;
  {
    // The pause mark and the swap share one lock: a concurrent admit either lands in `stopping` or
    // is refused.
    const std::scoped_lock lock(table_->mu);
    table_->paused = !on;
    if (!on) {
      // Copied, not moved, because hooks stay registered for the next pause.
      for (const auto& [id, hook] : table_->hooks) hooks.push_back(hook);
      // The stopped sessions leave the table now; their entries, dropped
      // later, find nothing.
      stopping.swap(table_->sessions);
    }
  }
  // The sign-ins are revoked before any session learns of the pause, so a
  // stopped viewer cannot sign straight back in.
  for (const auto& hook : hooks) hook();
  // The map is ordered by id, so sessions stop in the order of their admission.
  for (const auto& [id, stop] : stopping) stop();
  // Published last, so is_running() still gives the old value inside the callbacks.
  sender_.send_replace(on);
}

bool RunningFlag::is_running() const { return *sender_.borrow(); }

std::optional<AccessEntry> RunningFlag::admit(std::function<void()> stop) {
  const std::scoped_lock lock(table_->mu);
  if (table_->paused) return std::nullopt;
  const std::uint64_t id = table_->next++;
  table_->sessions.emplace(id, std::move(stop));
  return AccessEntry(table_, id);
}

std::size_t RunningFlag::admitted() const {
  const std::scoped_lock lock(table_->mu);
  return table_->sessions.size();
}

AccessEntry RunningFlag::on_pause(std::function<void()> hook) {
  const std::scoped_lock lock(table_->mu);
  const std::uint64_t id = table_->next++;
  table_->hooks.emplace(id, std::move(hook));
  return AccessEntry(table_, id);
}

}  // namespace tavric_host::lifecycle

// The host-running flag: true while the host's remote access is on, false
// while the owner has paused it. It starts true. Followers take a receiver
// and learn of every change. The program makes one and hands it to the host
// window's pause switch and to the serving loop's followers.
//
// Pausing also ends what access let in: every viewer session admitted
// through the flag is stopped, and every pause hook (the serving loop's
// revocation of the sign-ins) runs first. While paused nothing is admitted.
//
//   auto flag = std::make_shared<lifecycle::RunningFlag>();
//   auto running = flag->subscribe();
//   auto revoke = flag->on_pause([auth] { auth->revoke_all(); });
//   auto held = flag->admit([stop] { stop->trigger(); });   // none: paused
//   co_await running.changed();        // access paused or switched on again
//   flag->set_running(false);          // the owner paused access
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/watch.h"

namespace tavric_host::lifecycle {

namespace internal {
struct AccessTable;
}

// One entry of the flag's table (an admitted session's stop, or a pause
// hook); dropping it removes the entry without running it.
class AccessEntry {
 public:
  AccessEntry(std::shared_ptr<internal::AccessTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  AccessEntry(AccessEntry&& o) noexcept : table_(std::move(o.table_)), id_(o.id_) {}
  AccessEntry& operator=(AccessEntry&&) = delete;
  AccessEntry(const AccessEntry&) = delete;
  ~AccessEntry();

 private:
  std::shared_ptr<internal::AccessTable> table_;
  std::uint64_t id_;
};

class RunningFlag {
 public:
  RunningFlag();
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

  // A receiver that has seen the current value; it sees the flag's end
  // once the flag is gone.
  platform::runtime::watch::Receiver<bool> subscribe() const;
  // Publishes a change (also a repeat of the same value, which followers see).
  // Switching off first runs the pause hooks and stops every admitted
  // session; a session admitted before the change never outlives it.
  void set_running(bool on);
  bool is_running() const;

  // Admits a session whose `stop` ends it when access is paused; none while
  // paused (`stop` is not called then: the caller refuses the session).
  std::optional<AccessEntry> admit(std::function<void()> stop);
  // Sessions admitted and not yet dropped.
  std::size_t admitted() const;
  // Runs `hook` each time access is switched off, before the sessions stop.
  AccessEntry on_pause(std::function<void()> hook);

 private:
  std::mutex lifecycle_;
  std::shared_ptr<internal::AccessTable> table_;
  platform::runtime::watch::Sender<bool> sender_;
};

}  // namespace tavric_host::lifecycle

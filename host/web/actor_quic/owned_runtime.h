// The tasks that drive the actor-mode QUIC endpoint, recorded so the
// listener can join every one of them at shutdown and learn whether any
// failed (a panic inside it, or cancellation).
//
//   auto runtime = std::make_shared<actor_quic::OwnedRuntime>();
//   runtime->spawn(server->serve());            // reaps finished drivers first
//   bool clean = co_await runtime->join_all();  // waits for every driver, even late ones
#pragma once

#include <atomic>
#include <mutex>

#include <vector>
#include "platform/runtime/task.h"

namespace tavric_host::actor_quic {

class OwnedRuntime {
 public:
  OwnedRuntime() = default;
  // Drivers still recorded are aborted.
  ~OwnedRuntime();
  OwnedRuntime(const OwnedRuntime&) = delete;
  OwnedRuntime& operator=(const OwnedRuntime&) = delete;

  // Reaps the drivers that already ended (a failed one sets `failed` and
  // logs "Actor QUIC driver failed"), then spawns `task` on the ambient
  // runtime and records it. Any thread of the runtime may call it.
  void spawn(platform::runtime::Task<void> task);

  // Waits for every recorded driver, including those spawned meanwhile;
  // true when none failed, at any time since this runtime was made.
  platform::runtime::Task<bool> join_all();

  // A driver was found to have failed; never goes back to false.
  bool failed() const noexcept { return failed_.load(); }
  std::size_t recorded() const;

 private:
  void reap_locked();

  mutable std::mutex mu_;
  std::vector<platform::runtime::JoinHandle<void>> tasks_;
  std::atomic<bool> failed_{false};
};

}  // namespace tavric_host::actor_quic

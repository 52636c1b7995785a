// Taking Core::mu from a public handle: the handle holds only weak links to
// its connection and listener, which may be gone.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/quic/internal/state.h"

namespace platform::quic::internal {

struct Locked {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Core> core;
  std::unique_lock<std::mutex> lk;
};

inline std::optional<Locked> lock_stream(const std::shared_ptr<StreamState>& s) {
  if (!s) return std::nullopt;
  auto conn = s->conn.lock();
  auto core = core_of(conn);
  if (!core) return std::nullopt;
  std::unique_lock lk(core->mu);
  return Locked{std::move(conn), std::move(core), std::move(lk)};
}

inline std::optional<Locked> lock_conn(const std::shared_ptr<Conn>& c) {
  auto core = core_of(c);
  if (!core) return std::nullopt;
  std::unique_lock lk(core->mu);
  return Locked{c, std::move(core), std::move(lk)};
}

inline Error connection_gone() { return Error{"The QUIC connection is closed."}; }

// Wakes the driver, wherever it runs: a task on the runtime through its
// Notify (a permit is kept if it is busy), a thread through its eventfd.
inline void notify_driver(Core& core) {
  if (const int fd = core.wake_fd.load(std::memory_order_acquire); fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  } else {
    core.wake.notify_one();
  }
}

// Asks the driver for a pass over what this handle just queued, and lets go
// of the lock. A request stands for every change made before the driver's
// next pass, so a burst of writes (a unit's header, body and FIN) wakes the
// driver once; the driver clears it, under the lock, as its pass begins.
inline void wake_driver(Core& core, std::unique_lock<std::mutex>& lk) {
  const bool first = !core.pass_requested;
  core.pass_requested = true;
  lk.unlock();
  if (first) notify_driver(core);
}

inline void wake_driver(Locked& l) {
  auto core = l.core;  // the handle's link may be the last one
  wake_driver(*core, l.lk);
}

}  // namespace platform::quic::internal

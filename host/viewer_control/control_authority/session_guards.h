// What a viewer session holds from its authority's `initialize` to the end of
// its control, and gives back when it is dropped: its place in the host's
// count of visible viewers (`VisGuard`) and its gamepad connection
// (`GpadConnGuard`). Both have no operations; their effect is on drop.
//
//   viewers->raise();                              // initialize, before anything can fail
//   VisGuard vis(record, viewers);                 // drop: uncount unless recorded hidden
//   GpadConnGuard pad(next_connection_number(), gamepads);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavric_host::control::authority {

// The session's visibility as the visible-viewer count sees it: `hidden`
// while the page is hidden and the session therefore not counted. The
// visibility message keeps it in step with the count.
struct VisibilityRecord {
  std::mutex mutex;
  bool hidden = false;
};

// The count of viewer sessions whose page is visible: the host keeps one and
// hands it to every session's authority.
class VisibleViewers {
 public:
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  void raise() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Never below zero: a lowering with nothing counted is ignored instead of
  // wrapping the count to its maximum.
  void lower() noexcept {
    std::uint64_t n = count_.load(std::memory_order_relaxed);
    while (n != 0 && !count_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Counts the session out of `viewers` when dropped, unless it is recorded
// hidden.
class VisGuard {
 public:
  VisGuard(std::shared_ptr<VisibilityRecord> record, std::shared_ptr<VisibleViewers> viewers)
      : record_(std::move(record)), viewers_(std::move(viewers)) {}
  VisGuard(VisGuard&&) noexcept = default;
  VisGuard& operator=(VisGuard&& other) noexcept;
  VisGuard(const VisGuard&) = delete;
  VisGuard& operator=(const VisGuard&) = delete;
  ~VisGuard() { release(); }

 private:
  void release();
  std::shared_ptr<VisibilityRecord> record_;
  std::shared_ptr<VisibleViewers> viewers_;
};

// The gamepad manager as a session's connection leaves it.
class GamepadConnections {
 public:
  virtual ~GamepadConnections() = default;
  // Queues the connection-gone command for `connection`.
  virtual void conn_gone(std::uint64_t connection) = 0;
};

// Tells the gamepad manager (when there is one) that the connection is gone.
class GpadConnGuard {
 public:
  GpadConnGuard(std::uint64_t connection, std::shared_ptr<GamepadConnections> gamepads)
      : connection_(connection), gamepads_(std::move(gamepads)) {}
  GpadConnGuard(GpadConnGuard&&) noexcept = default;
  GpadConnGuard& operator=(GpadConnGuard&& other) noexcept;
  GpadConnGuard(const GpadConnGuard&) = delete;
  GpadConnGuard& operator=(const GpadConnGuard&) = delete;
  ~GpadConnGuard() { release(); }

  std::uint64_t connection() const noexcept { return connection_; }

 private:
  void release();
  std::uint64_t connection_;
  std::shared_ptr<GamepadConnections> gamepads_;
};

// The next connection number of the process (the first is 1): a session's
// gamepad connection and rumble subscription.
std::uint64_t next_connection_number();

}  // namespace tavric_host::control::authority

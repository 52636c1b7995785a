// Serial dispatch queues in the shape the capture path expects of libdispatch.
//
// A queue runs its blocks one at a time in submission order (FIFO), never two
// at once, on its own worker thread. `async` queues a block now; `after`
// queues it once the delay has passed. Timers are never cancelled: callers make
// a superseded timer inert themselves (tickets), as they would on macOS.
//
// Destroying the last reference stops the worker after the block it is running;
// blocks still queued are destroyed without running.
//
// Tests block a queue with `testing::block`, which runs a block that waits
// until its guard is released: exactly what a stuck callback looks like.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::mac::dispatch {

using Block = std::move_only_function<void()>;

enum class Qos : std::uint8_t { Default, UserInteractive };

class Queue {
 public:
  // The worker thread takes the label (cut to what the system keeps).
  static std::shared_ptr<Queue> create(std::string_view label, Qos qos = Qos::Default);

  virtual ~Queue() = default;
  virtual void async(Block block) = 0;
  virtual void after(std::chrono::nanoseconds delay, Block block) = 0;
  virtual const std::string& label() const noexcept = 0;
  // True on the queue's own worker thread.
  virtual bool is_current() const noexcept = 0;
};

namespace testing {

// Holds a queue inside one of its blocks until released or destroyed.
class BlockGuard {
 public:
  BlockGuard() = default;
  BlockGuard(BlockGuard&&) noexcept = default;
  BlockGuard& operator=(BlockGuard&&) noexcept = default;
  ~BlockGuard() { release(); }
  // Waits until the blocking block has started on the queue.
  void wait_entered() const;
  void release();

  struct State;
  explicit BlockGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Queues a block that waits for the guard; everything queued after it waits too.
BlockGuard block(Queue& queue);

// Returns once every block queued before the call has run (never call it on
// the queue itself).
void drain(Queue& queue);

}  // namespace testing

}  // namespace platform::mac::dispatch

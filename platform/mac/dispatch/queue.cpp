#include "platform/mac/dispatch/queue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/runtime/thread.h"

namespace platform::mac::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    // A fault in a block ends the process, as it would on a plain thread. The
    // worker shares the state, so it may outlive this object (see below).
    worker_ = runtime::spawn_thread(label_, [state = state_]() noexcept { run(*state); });
    worker_id_ = worker_.get_id();
  }

  ~SerialQueue() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    // When the last reference went away inside one of our own blocks, the
    // worker is this thread: dropping the handle detaches it, and it finds
    // `stopping` once the block returns.
    if (worker_.get_id() != std::this_thread::get_id()) (void)worker_.join();
  }

  void async(Block block) override {
    {
      std::lock_guard lock(state_->mu);
      state_->ready.push_back(std::move(block));
    }
    state_->cv.notify_one();
  }

  void after(std::chrono::nanoseconds delay, Block block) override {
    if (delay <= std::chrono::nanoseconds::zero()) {
      async(std::move(block));
      return;
    }
    {
      std::lock_guard lock(state_->mu);
      state_->timers.push(Timer{Clock::now() + delay, state_->next_seq++, std::make_shared<Block>(std::move(block))});
    }
    state_->cv.notify_one();
  }

  const std::string& label() const noexcept override { return label_; }
  bool is_current() const noexcept override { return std::this_thread::get_id() == worker_id_; }

 private:
  struct Timer {
    Clock::time_point due;
    std::uint64_t seq;
    std::shared_ptr<Block> block;
    // Earliest first, then in submission order.
    bool operator<(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Block> ready;
    std::priority_queue<Timer> timers;
    std::uint64_t next_seq = 0;
    bool stopping = false;
  };

  static void run(State& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.stopping) break;
      auto now = Clock::now();
      while (!s.timers.empty() && s.timers.top().due <= now) {
        s.ready.push_back(std::move(*s.timers.top().block));
        s.timers.pop();
      }
      if (!s.ready.empty()) {
        Block block = std::move(s.ready.front());
        s.ready.pop_front();
        lock.unlock();
        block();
        block = nullptr;  // may drop the queue's last reference
        lock.lock();
        continue;
      }
      if (s.timers.empty()) {
        s.cv.wait(lock);
      } else {
        // A copy: wait_until reads the time again after waking, and a timer
        // added meanwhile may have moved the queue's storage.
        const auto due = s.timers.top().due;
        s.cv.wait_until(lock, due);
      }
    }
    // Dropping queued blocks may release references held by their contexts.
    std::deque<Block> dropped;
    dropped.swap(s.ready);
    std::priority_queue<Timer> dropped_timers;
    dropped_timers.swap(s.timers);
    lock.unlock();
  }

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread::id worker_id_;
  runtime::Thread<void> worker_;
};

}  // namespace

std::shared_ptr<Queue> Queue::create(std::string_view label, Qos) {
  // Scheduling classes have no meaning on this stand-in; the label is kept.
  return std::make_shared<SerialQueue>(std::string(label));
}

namespace testing {

struct BlockGuard::State {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};

void BlockGuard::wait_entered() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->entered; });
}

void BlockGuard::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

BlockGuard block(Queue& queue) {
  auto state = std::make_shared<BlockGuard::State>();
  queue.async([state] {
    std::unique_lock lock(state->mu);
    state->entered = true;
    state->cv.notify_all();
    state->cv.wait(lock, [&] { return state->released; });
  });
  return BlockGuard(state);
}

void drain(Queue& queue) {
  std::promise<void> done;
  auto f = done.get_future();
  queue.async([&done] { done.set_value(); });
  f.wait();
}

}  // namespace testing
}  // namespace platform::mac::dispatch

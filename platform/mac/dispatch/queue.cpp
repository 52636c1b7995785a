#include "platform/mac/dispatch/queue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include <pthread.h>

namespace platform::mac::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
    worker_id_ = worker_.get_id();
  }

  ~SerialQueue() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.get_id() == std::this_thread::get_id()) {
      // The last reference went away inside one of our own blocks.
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  void async(Block block) override {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(block));
    }
    cv_.notify_one();
  }

  void after(std::chrono::nanoseconds delay, Block block) override {
    if (delay <= std::chrono::nanoseconds::zero()) {
      async(std::move(block));
      return;
    }
    {
      std::lock_guard lock(mu_);
      timers_.push(Timer{Clock::now() + delay, next_seq_++, std::make_shared<Block>(std::move(block))});
    }
    cv_.notify_one();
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

  void run() {
    // Linux keeps 15 bytes of a thread name.
    ::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) break;
      auto now = Clock::now();
      while (!timers_.empty() && timers_.top().due <= now) {
        ready_.push_back(std::move(*timers_.top().block));
        timers_.pop();
      }
      if (!ready_.empty()) {
        Block block = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        block();
        block = nullptr;
        lock.lock();
        continue;
      }
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, timers_.top().due);
      }
    }
    // Dropping queued blocks may release references held by their contexts.
    std::deque<Block> dropped;
    dropped.swap(ready_);
    std::priority_queue<Timer> dropped_timers;
    dropped_timers.swap(timers_);
    lock.unlock();
  }

  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> ready_;
  std::priority_queue<Timer> timers_;
  std::uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::thread::id worker_id_;
  std::thread worker_;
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

#include "platform/mac/dispatch/timer.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::mac::dispatch {
namespace {

std::atomic<bool> g_scripted{false};
std::atomic<std::uint64_t> g_scripted_ns{0};

class Timer;

// The scripted clock's timers, in creation order.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Timer>> timers;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: timers may outlive static destruction
  return *r;
}

std::uint64_t real_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U) + static_cast<std::uint64_t>(ts.tv_nsec);
}

class Timer final : public TimerSource, public std::enable_shared_from_this<Timer> {
 public:
  explicit Timer(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

  ~Timer() override {
    std::unique_lock lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    lock.unlock();
    if (worker_.joinable()) {
      if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
      } else {
        worker_.join();
      }
    }
  }

  void set_event_handler(std::function<void()> handler) override {
    const std::lock_guard lock(mutex_);
    event_ = std::make_shared<std::function<void()>>(std::move(handler));
  }
  void set_cancel_handler(std::function<void()> handler) override {
    const std::lock_guard lock(mutex_);
    cancel_handler_ = std::move(handler);
  }
  void set_timer(std::uint64_t start_ns, std::uint64_t interval_ns, std::uint64_t /*leeway_ns*/) override {
    const std::lock_guard lock(mutex_);
    next_ = now_ns() + start_ns;
    interval_ = interval_ns;
    wake_.notify_all();
  }

  void activate() override {
    {
      const std::lock_guard lock(mutex_);
      if (active_ || cancelled_) return;
      active_ = true;
    }
    // Outside the timer's lock: the scripted clock takes the registry's lock
    // first, then each timer's.
    if (g_scripted.load()) {
      auto& r = registry();
      const std::lock_guard rl(r.mutex);
      r.timers.push_back(weak_from_this());
    } else {
      const std::lock_guard lock(mutex_);
      worker_ = std::thread([self = shared_from_this()] { self->run_real(); });
    }
  }

  void cancel() override {
    std::function<void()> handler;
    {
      const std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      handler = std::move(cancel_handler_);
      wake_.notify_all();
    }
    // After every event already queued: the queue is serial.
    if (handler) queue_->async(std::move(handler));
  }

  bool cancelled() const noexcept override {
    const std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // The next due time at or before `until`, if any (scripted clock).
  bool due_by(std::uint64_t until, std::uint64_t& at) const {
    const std::lock_guard lock(mutex_);
    if (!active_ || cancelled_ || next_ > until) return false;
    at = next_;
    return true;
  }

  // Queues one event and moves the due time on.
  std::shared_ptr<Queue> fire() {
    std::shared_ptr<std::function<void()>> event;
    {
      const std::lock_guard lock(mutex_);
      if (cancelled_) return nullptr;
      event = event_;
      next_ = interval_ == 0 ? UINT64_MAX : next_ + interval_;
    }
    std::weak_ptr<Timer> weak = weak_from_this();
    queue_->async([weak, event] {
      auto self = weak.lock();
      if (self && !self->cancelled() && event && *event) (*event)();
    });
    return queue_;
  }

 private:
  void run_real() {
    std::unique_lock lock(mutex_);
    while (!stop_ && !cancelled_) {
      const std::uint64_t now = now_ns();
      if (next_ > now) {
        wake_.wait_for(lock, std::chrono::nanoseconds(std::min<std::uint64_t>(next_ - now, 1'000'000'000U)));
        continue;
      }
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::shared_ptr<Queue> queue_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<std::function<void()>> event_;
  std::function<void()> cancel_handler_;
  std::uint64_t next_ = 0;
  std::uint64_t interval_ = 0;
  bool active_ = false;
  bool cancelled_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

std::uint64_t now_ns() noexcept { return g_scripted.load() ? g_scripted_ns.load() : real_now(); }

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<Queue> queue) {
  if (!queue) return nullptr;
  return std::make_shared<Timer>(std::move(queue));
}

namespace testing {

void script_clock(std::uint64_t ns) {
  g_scripted_ns.store(ns);
  g_scripted.store(true);
}

void advance(std::uint64_t ns) {
  const std::uint64_t until = g_scripted_ns.load() + ns;
  for (;;) {
    std::shared_ptr<Timer> earliest;
    std::uint64_t earliest_at = UINT64_MAX;
    {
      auto& r = registry();
      const std::lock_guard lock(r.mutex);
      std::erase_if(r.timers, [](const std::weak_ptr<Timer>& w) { return w.expired(); });
      for (const auto& w : r.timers) {
        auto t = w.lock();
        std::uint64_t at = 0;
        if (t && t->due_by(until, at) && at < earliest_at) {
          earliest_at = at;
          earliest = std::move(t);
        }
      }
    }
    if (!earliest) break;
    g_scripted_ns.store(std::max(g_scripted_ns.load(), earliest_at));
    auto queue = earliest->fire();
    earliest.reset();
    if (queue) drain(*queue);
  }
  g_scripted_ns.store(until);
}

}  // namespace testing

}  // namespace platform::mac::dispatch

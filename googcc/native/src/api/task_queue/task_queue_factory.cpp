#include "googcc/native/src/api/task_queue/task_queue_factory.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "googcc/native/src/rtc_base/time_utils.h"

namespace webrtc {
namespace {

// One worker thread serving tasks in order; delayed tasks wait in a map
// keyed by due time (then posting order) until they are due.
class ThreadTaskQueue final : public TaskQueueBase {
 public:
  explicit ThreadTaskQueue(std::string_view name) : name_(name.substr(0, 15)) {
    thread_ = std::thread([this] { Run(); });
  }

  void Delete() override {
    // Dropped tasks are destroyed outside the lock: their destructors may
    // post (to a stopped queue, which ignores it).
    std::deque<Task> dropped_ready;
    std::map<std::pair<std::int64_t, std::uint64_t>, Task> dropped_delayed;
    {
      std::lock_guard lock(mutex_);
      active_ = false;
      dropped_ready.swap(ready_);
      dropped_delayed.swap(delayed_);
      wake_.notify_all();
    }
    dropped_ready.clear();
    dropped_delayed.clear();
    if (IsCurrent()) {
      // Called from one of our own tasks: the worker releases us when the
      // task returns.
      release_on_exit_ = true;
      return;
    }
    thread_.join();
    delete this;
  }

  // Notifying under the lock: a task may delete the queue as soon as the
  // lock is free, so nothing may touch the queue after releasing it.
  void PostTask(Task task) override {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    ready_.push_back(std::move(task));
    wake_.notify_one();
  }

  void PostDelayedTask(Task task, std::int64_t delay_us) override {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    const std::int64_t due = SystemTimeNanos() / 1000 + (delay_us > 0 ? delay_us : 0);
    delayed_.emplace(std::make_pair(due, next_sequence_++), std::move(task));
    wake_.notify_one();
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), name_.c_str());
    CurrentTaskQueueSetter setter(this);
    std::unique_lock lock(mutex_);
    while (active_) {
      const std::int64_t now = SystemTimeNanos() / 1000;
      while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
        ready_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
      }
      if (!ready_.empty()) {
        Task task = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        task();
        lock.lock();
        continue;
      }
      if (delayed_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_for(lock, std::chrono::microseconds(delayed_.begin()->first.first - now));
      }
    }
    const bool release = release_on_exit_;
    lock.unlock();
    if (release) {
      thread_.detach();
      delete this;
    }
  }

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool active_ = true;
  bool release_on_exit_ = false;
  std::deque<Task> ready_;
  std::map<std::pair<std::int64_t, std::uint64_t>, Task> delayed_;
  std::uint64_t next_sequence_ = 0;
  std::thread thread_;
};

class ThreadTaskQueueFactory final : public TaskQueueFactory {
 public:
  std::unique_ptr<TaskQueueBase, TaskQueueDeleter> CreateTaskQueue(std::string_view name,
                                                                   Priority /*priority*/) const override {
    return std::unique_ptr<TaskQueueBase, TaskQueueDeleter>(new ThreadTaskQueue(name));
  }
};

}  // namespace

std::unique_ptr<TaskQueueFactory> CreateDefaultTaskQueueFactory(const FieldTrialsView* /*field_trials*/) {
  return std::make_unique<ThreadTaskQueueFactory>();
}

std::unique_ptr<TaskQueueFactory> CreateTaskQueueGcdFactory() { return CreateDefaultTaskQueueFactory(); }

}  // namespace webrtc

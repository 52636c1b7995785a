// Test doubles for the custody: a pause the test releases one wake-up at a
// time, and a thread starter that keeps its threads for the test to join.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavric_host::multistream_sessions::testing {

class StepSleep {
 public:
  void sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    pauses_.push_back(d);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= entered_; });
  }
  // Waits (up to a generous bound, so a fault fails rather than hangs) until
  // the custodian has entered its n-th pause.
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  // Lets the pause in progress end: the custodian wakes up.
  void wake() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t entered_ = 0;
  std::size_t released_ = 0;
  std::vector<std::chrono::milliseconds> pauses_;
};

class KeptThreads {
 public:
  ~KeptThreads() { join_all(); }
  bool start(std::string_view name, std::function<void()> body) {
    names.emplace_back(name);
    if (refuse) return false;
    threads_.emplace_back(std::move(body));
    return true;
  }
  void join_all() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<std::string> names;
  bool refuse = false;

 private:
  std::vector<std::thread> threads_;
};

}  // namespace tavric_host::multistream_sessions::testing

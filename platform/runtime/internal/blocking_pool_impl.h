// The runtime's pool of threads for blocking work. Grows on demand up to a
// bound; jobs beyond it queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform::runtime::internal {

class RuntimeCore;

class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::string name, RuntimeCore* core);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(void (*fn)(void*), void* arg);
  // Runs what is queued, then joins every thread.
  void shutdown();

 private:
  void worker();

  unsigned max_threads_;
  std::string name_;
  RuntimeCore* core_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<void (*)(void*), void*>> jobs_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  bool stop_ = false;
};

}  // namespace platform::runtime::internal

#include "tavric-app/shell/menu_workers.h"

#include <algorithm>
#include <utility>

namespace tavric_app::shell {

void MenuWorkers::start(std::string_view name, std::function<void()> body) {
  std::vector<::platform::runtime::Thread<void>> finished;
  {
    std::lock_guard lock(mutex_);
    const auto done = std::stable_partition(threads_.begin(), threads_.end(),
                                            [](const auto& thread) { return !thread.is_finished(); });
    finished.insert(finished.end(), std::make_move_iterator(done), std::make_move_iterator(threads_.end()));
    threads_.erase(done, threads_.end());
    threads_.push_back(::platform::runtime::spawn_thread(name, std::move(body)));
  }
  // A body that panicked was logged by its thread; nothing more to report.
  for (auto& thread : finished) (void)thread.join();
}

void MenuWorkers::join_all() {
  std::vector<::platform::runtime::Thread<void>> threads;
  {
    std::lock_guard lock(mutex_);
    threads = std::exchange(threads_, {});
  }
  for (auto& thread : threads) {
    if (thread.joinable()) (void)thread.join();
  }
}

std::size_t MenuWorkers::running() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace tavric_app::shell

// The main queue in virtual time, for tests of the cursor watch and of what
// it feeds: blocks run when the test moves the clock past their time, in
// time order, then submission order, on the test's thread.
//
//   auto main = std::make_shared<cursor_watch::testing::VirtualMain>();
//   auto watch = CursorWatch::create(main, cursor_watch::testing::inline_start());
//   main->advance(60ms);   // one active tick
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "host/desktop/cursor_watch/cursor_watch.h"

namespace tavric_host::cursor_watch::testing {

class VirtualMain final : public MainQueue {
 public:
  void async(std::function<void()> block) override { after(std::chrono::nanoseconds{0}, std::move(block)); }
  void after(std::chrono::nanoseconds delay, std::function<void()> block) override {
    delays.push_back(delay);
    pending_.emplace(std::pair{now_ + delay, seq_++}, std::move(block));
  }
  // Runs every block due by now + d.
  void advance(std::chrono::nanoseconds d) {
    const auto until = now_ + d;
    while (!pending_.empty() && pending_.begin()->first.first <= until) {
      auto node = pending_.extract(pending_.begin());
      now_ = node.key().first;
      node.mapped()();
    }
    now_ = until;
  }
  std::size_t pending() const { return pending_.size(); }
  // The delay of the block scheduled last.
  std::chrono::nanoseconds last_delay() const { return delays.empty() ? std::chrono::nanoseconds{-1} : delays.back(); }

  // Every delay asked for, in order.
  std::vector<std::chrono::nanoseconds> delays;

 private:
  std::chrono::nanoseconds now_{0};
  std::uint64_t seq_ = 0;
  std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, std::function<void()>> pending_;
};

// The "cursor-watch" thread's body run at once on the caller's thread.
inline ThreadStart inline_start() {
  return [](const std::function<void()>& body) {
    body();
    return true;
  };
}

}  // namespace tavric_host::cursor_watch::testing

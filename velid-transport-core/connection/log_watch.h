// A log receiver for the connection tests that a task can wait on: it keeps
// every line and wakes waiters as lines arrive, so a test waits for an event
// to be logged rather than for time to pass.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace velid_transport_core::testing {

class LogWatch final : public platform::log::Receiver {
 public:
  void on_event(const platform::log::Event& event) noexcept override {
    std::string line;
    platform::log::append_payload(line, event.message, event.fields);
    {
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(line));
    }
    notify_.notify_waiters();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t count(const std::string& part) const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  // Completes once `n` lines holding `part` were logged.
  platform::runtime::Task<void> wait_for(std::string part, std::size_t n = 1) {
    for (;;) {
      auto woken = notify_.notified();
      woken.enable();
      if (count(part) >= n) co_return;
      co_await woken;
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  platform::runtime::Notify notify_;
};

}  // namespace velid_transport_core::testing

// A child whose handle shrugs off aborts, as a task stuck in a region that
// cannot be cancelled (a blocking job in flight) does. The test decides when
// it finishes, or lets the n-th abort end it as cancelled.
//
//   auto child = std::make_shared<StubbornChild<int>>(/*honoured_abort=*/2);
//   ChildHandle<int> h(child);                 // first abort ignored
//   child->finish(7);                          // or: the second abort ends it
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "host/lanes/stream_supervisor/child.h"

namespace tavric_host::stream_supervisor::testing {

template <typename T>
class StubbornChild final : public ChildHandle<T>::Source {
 public:
  // 0: no abort is ever honoured.
  explicit StubbornChild(int honoured_abort = 0) : honoured_abort_(honoured_abort) {}

  void finish(T value) { complete(platform::runtime::JoinResult<T>(std::move(value))); }
  void crash(std::string text) { complete(std::unexpected(platform::runtime::JoinError::panicked(std::move(text)))); }
  int aborts() const {
    std::lock_guard lock(mu_);
    return aborts_;
  }

  bool is_finished() override {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  void abort() override {
    bool cancel = false;
    {
      std::lock_guard lock(mu_);
      ++aborts_;
      cancel = aborts_ == honoured_abort_;
    }
    if (cancel) complete(std::unexpected(platform::runtime::JoinError::cancelled()));
  }
  bool poll(const platform::runtime::Waker& w) override {
    std::lock_guard lock(mu_);
    if (result_) return true;
    waker_ = w;
    return false;
  }
  platform::runtime::JoinResult<T> take() override {
    std::lock_guard lock(mu_);
    return std::move(*result_);
  }

 private:
  void complete(platform::runtime::JoinResult<T> r) {
    platform::runtime::Waker w;
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_.emplace(std::move(r));
      w = std::move(waker_);
    }
    w.wake();
  }

  mutable std::mutex mu_;
  std::optional<platform::runtime::JoinResult<T>> result_;
  platform::runtime::Waker waker_;
  int aborts_ = 0;
  int honoured_abort_;
};

}  // namespace tavric_host::stream_supervisor::testing

// The actor's side of the chain port for tests: real notification sinks bound
// to a chain, a way to wait for a task's answer without sleeping, and a
// blocking runner that holds its jobs until the test runs them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host-control/handles/mailbox.h"
#include "host-control/handles/sinks.h"
#include "host-control/handles/wake.h"
#include "host-control/ports/dispatch/task.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "platform/runtime/waker.h"

namespace tavric_host::chain_adapter::testing {

namespace handles = tavric_host_control::handles;

struct ActorSide {
  std::shared_ptr<handles::IngressGates> gates = handles::IngressGates::open();
  std::shared_ptr<handles::EpisodeAllocator> episodes = std::make_shared<handles::EpisodeAllocator>();
  std::uint64_t next_source = 1;

  std::shared_ptr<NotificationSink> sink(std::uint32_t sid, std::uint32_t generation, std::uint64_t lease) {
    auto mailbox = std::make_shared<handles::SourceMailbox>(ids::NotificationSourceId{next_source++},
                                                            std::make_shared<handles::RuntimeWake>());
    mailbox->bind_chain(ids::StreamId{sid}, ids::Generation{generation}, ids::ChainLease{lease});
    return std::make_shared<NotificationSink>(gates, mailbox, episodes);
  }
};

// Waits for a task's answer (or its loss) on a waker, not a clock.
template <typename T>
pd::Joined<T> await_task(pd::TaskHandle<T>& handle) {
  class Wake final : public platform::runtime::Wakeable {
   public:
    Wake() : Wakeable(1) {}
    void wake() noexcept override {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;

   protected:
    ~Wake() override = default;
  };
  // Counted: the sender may still hold a waker on it after we returned.
  auto* wake = new Wake();
  for (;;) {
    {
      std::lock_guard lock(wake->mu);
      wake->woken = false;
    }
    if (handle.poll_ready(platform::runtime::Waker(wake))) break;
    std::unique_lock lock(wake->mu);
    // Our own reference keeps it alive until the release below.
    wake->cv.wait(lock, [&] { return wake->woken; });  // NOLINT(clang-analyzer-cplusplus.NewDelete)
  }
  wake->release();  // NOLINT(clang-analyzer-cplusplus.NewDelete): our own reference, see above
  return handle.join();
}

// Joins every released producer the coordinator still holds, so a teardown
// that follows finds them joined however slowly their threads end.
inline void join_released_producers(Coordinator& coordinator) {
  std::vector<std::shared_ptr<chain_core::OwnedChain>> chains;
  {
    auto lock = coordinator.lock_records();
    for (const auto& r : coordinator.records()) {
      if (r.chain) chains.push_back(r.chain);
    }
  }
  for (const auto& chain : chains) (void)chain->join_within(std::chrono::hours(1));
}

// Blocking jobs wait here until the test runs them.
class HeldJobs {
 public:
  BlockingRunner runner() {
    return [this](std::move_only_function<void()> job) {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    };
  }
  // Runs the held jobs (and any they add) on the calling thread.
  void run_all() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  // Runs only the job queued last.
  void run_newest() {
    std::move_only_function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.back());
      jobs_.pop_back();
    }
    job();
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::move_only_function<void()>> jobs_;
};

}  // namespace tavric_host::chain_adapter::testing

// Running blocking work (file I/O, compression, waits on other systems) off
// the runtime's worker threads.
//
//   JoinHandle<Page> h = spawn_blocking([bytes] { return compress(bytes); });
//   JoinResult<Page> r = co_await h;            // value, or panicked(text)
//
// A panic in the job is captured and reported on the handle. Aborting a job
// that has not started cancels it; one that runs goes on to its end (its
// result is then dropped if nobody waits). On a virtual-time runtime a job
// in flight holds the clock still until it returns.
//
// Make the handle on its own line, as above, when the job captures by value:
// g++ 12 destroys a capturing lambda written inside a co_await operand,
// `co_await spawn_blocking([path] {...})`, twice (a double free on the pool
// thread); scripts/check_coawait.py finds that form.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "platform/runtime/internal/runtime_core.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

namespace internal {

template <typename R>
class BlockingJob final : public JoinStateBase, public ResultSlot<R> {
 public:
  template <typename F>
  BlockingJob(RuntimeCore* rt, F&& f) : rt_(rt), fn_(std::forward<F>(f)) {}

  static void run_thunk(void* p) noexcept { static_cast<BlockingJob*>(p)->run(); }

  void abort() noexcept override {
    int expected = 0;
    state_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel);
  }

 private:
  void run() noexcept {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      PanicCatchScope catching;
      try {
        if constexpr (std::is_void_v<R>) {
          fn_();
          this->result.emplace();
        } else {
          this->result.emplace(fn_());
        }
      } catch (...) {
        std::string text = panic_text(std::current_exception());
        log_task_panic(text);
        this->result.emplace(std::unexpected(JoinError::panicked(std::move(text))));
      }
    } else {
      this->result.emplace(std::unexpected(JoinError::cancelled()));
    }
    fn_ = nullptr;
    RuntimeCore* rt = rt_;
    finish();
    rt->release_clock();
    release();  // the pool's reference
  }

  RuntimeCore* rt_;
  std::move_only_function<R()> fn_;
  std::atomic<int> state_{0};  // 0 queued, 1 running, 2 aborted
};

}  // namespace internal

template <typename F>
auto spawn_blocking(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  internal::RuntimeCore& rt = internal::require_core();
  auto* job = new internal::BlockingJob<R>(&rt, std::forward<F>(f));
  rt.hold_clock();
  rt.run_blocking(&internal::BlockingJob<R>::run_thunk, job);
  return JoinHandle<R>(job, job);
}

}  // namespace platform::runtime

// A capture-run timing for tests: every wait of the run parks until the test
// releases it, so the test decides what happens between two watchdog ticks
// without sleeping. A start is answered as soon as the screen-capture
// stand-in either completes it or records it as hung. Real-time bounds here
// only trip when the run is broken.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "host/capture/capture_mac/zero_copy_base_run.h"
#include "platform/mac/screencapturekit/stream.h"

namespace tavric_host::capture_mac::testing {

using namespace std::chrono_literals;
namespace sck = platform::mac::screencapturekit;
using zc_base_run::StartWait;

class StepTiming final : public zc_base_run::RunTiming {
 public:
  void sleep(std::chrono::milliseconds d) override { park(d); }
  std::optional<std::pair<std::uint32_t, chain::Dims>> wait_window_resize(chain::CaptureChain& c,
                                                                          std::chrono::milliseconds d) override {
    park(d);
    return c.resize().wait_for_window_resize(0ms);
  }
  std::optional<StartWait::Outcome> wait_start(StartWait& wait, std::chrono::milliseconds) override {
    // The stand-in either completes the start at once or records it as hung.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto o = wait.wait_for(2ms)) return o;
      if (sck::testing::hung_starts() > hung_seen_) {
        hung_seen_ = sck::testing::hung_starts();
        return std::nullopt;
      }
    }
    ADD_FAILURE() << "a start neither completed nor hung";
    return std::nullopt;
  }
  void wait_first_caps(adaptive::HevcRegistry&) override {}

  // Waits until the run parks in its next wait (or has returned); returns
  // that wait's length (0 when the run returned).
  std::chrono::milliseconds parked() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return entered_ > released_ || done_; })) << "the run never parked";
    return entered_ > released_ ? waits_.back() : 0ms;
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    cv_.notify_all();
  }
  // Releases waits until the run parks in a wait of length `d`.
  void release_until(std::chrono::milliseconds d) {
    for (int i = 0; i < 64; ++i) {
      release();
      if (parked() == d) return;
    }
    ADD_FAILURE() << "no wait of " << d.count() << " ms";
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  void park(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    const std::uint64_t me = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= me; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> waits_;
  std::uint64_t entered_ = 0;
  std::uint64_t released_ = 0;
  std::uint64_t hung_seen_ = 0;
  bool done_ = false;
};

// Forwards to a StepTiming and marks it finished when the run lets go of it
// (the run's thread has ended).
class FinishOnDrop final : public zc_base_run::RunTiming {
 public:
  explicit FinishOnDrop(std::shared_ptr<StepTiming> inner) : inner_(std::move(inner)) {}
  ~FinishOnDrop() override { inner_->finish(); }
  void sleep(std::chrono::milliseconds d) override { inner_->sleep(d); }
  std::optional<std::pair<std::uint32_t, chain::Dims>> wait_window_resize(chain::CaptureChain& c,
                                                                          std::chrono::milliseconds d) override {
    return inner_->wait_window_resize(c, d);
  }
  std::optional<StartWait::Outcome> wait_start(StartWait& wait, std::chrono::milliseconds d) override {
    return inner_->wait_start(wait, d);
  }
  void wait_first_caps(adaptive::HevcRegistry&) override {}

 private:
  std::shared_ptr<StepTiming> inner_;
};

}  // namespace tavric_host::capture_mac::testing

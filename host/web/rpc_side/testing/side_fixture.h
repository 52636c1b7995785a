// A fixture for the start core and the reference side on virtual time: the
// test spawns the side, lets time pass, flips the scripted access switch and
// waits for the side to end, with the global log recorded.
//
//   class StartCoreTest : public testing::SideFixture {};
//   spawn(run_start_core(world_.ports(), stop_));
//   settle(1h);
//   EXPECT_EQ(log_->count("From-anywhere access is unavailable"), 0U);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::rpc_side::testing {

// Ends once the access switch reads `wanted`, or when the switch is dropped.
inline platform::runtime::Task<void> access_reads(platform::runtime::watch::Receiver<bool> rx, bool wanted) {
  for (;;) {
    if (*rx.borrow() == wanted) co_return;
    auto changing = rx.changed();
    if (!co_await std::move(changing)) co_return;
  }
}

class SideFixture : public ::testing::Test {
 protected:
  void SetUp() override { record_log(); }
  void TearDown() override { platform::log::testing::reset_global(); }

  // A fresh receiver takes the global log, so what follows counts its own lines.
  void record_log() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }

  void spawn(platform::runtime::Task<void> side) { running_.emplace(runtime_.spawn(std::move(side))); }

  // Lets `d` of virtual time pass.
  void settle(platform::runtime::Duration d = std::chrono::seconds(1)) {
    runtime_.block_on([](platform::runtime::Duration pause) -> platform::runtime::Task<void> {
      auto waiting = platform::runtime::sleep(pause);
      co_await std::move(waiting);
    }(d));
  }

  // Sets the access switch and lets a second pass.
  void switch_access(platform::runtime::watch::Sender<bool>& access, bool on) {
    access.send_replace(on);
    settle();
  }

  bool ended() const { return running_->is_finished(); }

  // Waits for the side to end.
  void join() {
    runtime_.block_on([](platform::runtime::JoinHandle<void> handle) -> platform::runtime::Task<void> {
      auto joined = co_await handle;
      (void)joined;
    }(std::move(*running_)));
    running_.reset();
  }

  platform::runtime::Runtime runtime_ = platform::runtime::Runtime::virtual_time();
  platform::runtime::CancellationToken stop_;
  std::optional<platform::runtime::JoinHandle<void>> running_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

}  // namespace tavric_host::rpc_side::testing

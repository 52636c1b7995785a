// A recovery watch and owner for tests: the test sets what the watch reads
// and reconciles, and rings `inputs` for a recovery input that moved.
//
//   auto watch = std::make_shared<FakeRecoveryWatch>();
//   watch->held = std::make_shared<FakeRecoveryWatchOwner>();
//   auto ended = co_await run_under_recovery_watch(watch, body());
//   watch->inputs.notify_one();   // the next round runs; the body goes on
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/capture/lane_pump/native_pump/recovery_watch.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {

struct FakeRecoveryWatchOwner final : RecoveryWatchOwner {
  std::vector<platform::runtime::Instant> serviced;
  std::optional<platform::runtime::Instant> wake;
  void service(platform::runtime::Instant now) override { serviced.push_back(now); }
  std::optional<platform::runtime::Instant> wake_at() override { return wake; }
};

struct FakeRecoveryWatch final : RecoveryWatch {
  WatchReading reading;
  std::shared_ptr<FakeRecoveryWatchOwner> held;
  std::uint8_t reconcile_code = 0;
  platform::runtime::Notify inputs;
  int reads = 0, forgotten = 0, finished = 0, subscribed = 0, reconciled = 0;

  WatchReading read() override {
    ++reads;
    return reading;
  }
  std::shared_ptr<RecoveryWatchOwner> owner() override { return held; }
  void forget_owner() override { ++forgotten; }
  void finish() override { ++finished; }
  void subscribe_claim() override { ++subscribed; }
  std::uint8_t reconcile(platform::runtime::Instant) override {
    ++reconciled;
    return reconcile_code;
  }
  platform::runtime::Task<void> changed(std::optional<platform::runtime::Instant> wake) override {
    auto rung = inputs.notified();
    if (!wake) {
      co_await std::move(rung);
      co_return;
    }
    auto either = co_await platform::runtime::select_biased(std::move(rung), platform::runtime::sleep_until(*wake));
    (void)either;
  }
};

}  // namespace tavric_host::lane_pump::native_pump

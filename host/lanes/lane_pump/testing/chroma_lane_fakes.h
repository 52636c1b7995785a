// Test doubles of what the chroma lane reads: a lane gate whose answers the
// test sets, and a stop signal the test triggers.
#pragma once

#include <atomic>
#include <memory>

#include "platform/runtime/notify.h"

namespace tavric_host::lane_pump::chroma_lane::testing {

struct FakeGate {
  bool admits_chroma() const { return admits; }
  bool chroma_fence() const { return fence; }
  bool enhancement_held() const { return held; }
  std::shared_ptr<platform::runtime::Notify> enhancement_release() const { return release; }
  bool admits = true, fence = true, held = false;
  std::shared_ptr<platform::runtime::Notify> release = std::make_shared<platform::runtime::Notify>();
};

struct FakeStop {
  bool is_set() const { return set.load(); }
  platform::runtime::Notified notified() const { return notify->notified(); }
  void trigger() {
    set.store(true);
    notify->notify_waiters();
  }
  std::atomic<bool> set{false};
  std::shared_ptr<platform::runtime::Notify> notify = std::make_shared<platform::runtime::Notify>();
};

}  // namespace tavric_host::lane_pump::chroma_lane::testing

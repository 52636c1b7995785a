#include "host/platform/session_power/serving_power.h"

#include <utility>

#include "host/platform/session_power/viewer_display.h"
#include "platform/env/env.h"
#include "platform/runtime/select.h"

namespace tavric_host::session_power {

namespace rt = platform::runtime;

rt::Task<void> hold_unattended() {
  // Destroying the task's frame (the follower's select moving on, or a
  // cancellation) destroys the assertion, which ends the tool.
  const std::optional<Assertion> held = Assertion::acquire({"-i", "-s"});
  co_await rt::pending();
}

rt::Task<void> follow_serving(rt::watch::Receiver<bool> running, std::function<rt::Task<void>()> hold) {
  for (;;) {
    const bool on = *running.borrow_and_update();
    if (!on) {
      if (!co_await running.changed()) co_return;
      continue;
    }
    auto woke = co_await rt::select_biased(running.changed(), hold());
    // The hold never completes: only a change (or the sender's end) gets here.
    if (woke.index() == 0 && !std::get<0>(woke)) co_return;
  }
}

ServingPower ServingPower::start(rt::watch::Receiver<bool> running) {
  if (platform::env::read("TAVRIC_UNATTENDED").text() != "1") return ServingPower();
  return ServingPower(rt::spawn(follow_serving(std::move(running), hold_unattended)));
}

ServingPower& ServingPower::operator=(ServingPower&& other) noexcept {
  if (this != &other) {
    (void)abort();
    task_ = std::move(other.task_);
    other.task_.reset();
  }
  return *this;
}

ServingPower::~ServingPower() { (void)abort(); }

std::optional<rt::JoinHandle<void>> ServingPower::abort() {
  if (!task_) return std::nullopt;
  rt::JoinHandle<void> handle = std::move(*task_);
  task_.reset();
  handle.abort();
  return handle;
}

rt::Task<void> ServingPower::shutdown() && {
  std::optional<rt::JoinHandle<void>> handle = abort();
  if (handle) (void)co_await std::move(*handle);
}

}  // namespace tavric_host::session_power

// Keeping the display awake while viewers watch: one assertion shared by all
// active sessions, made by the first holder and ended when the last drops it.
//
//   SharedDisplayWake wake([] { return make_power_assertion(); });
//   auto held = wake.acquire();     // none when the assertion cannot be made
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace tavric_host::actor_session {

// The platform's assertion; destroying it ends it.
class DisplayAssertion {
 public:
  virtual ~DisplayAssertion() = default;
};

class DisplayWake {
 public:
  virtual ~DisplayWake() = default;
  // A shared handle to the live assertion, created when none is live; none
  // when it cannot be created.
  virtual std::shared_ptr<DisplayAssertion> acquire() = 0;
};

class SharedDisplayWake final : public DisplayWake {
 public:
  // `create` answers null when the platform refuses.
  explicit SharedDisplayWake(std::function<std::unique_ptr<DisplayAssertion>()> create) : create_(std::move(create)) {}

  std::shared_ptr<DisplayAssertion> acquire() override;

 private:
  std::function<std::unique_ptr<DisplayAssertion>()> create_;
  std::mutex mutex_;
  std::weak_ptr<DisplayAssertion> live_;
};

}  // namespace tavric_host::actor_session

// A display wake whose assertions count themselves, for tests.
#pragma once

#include <atomic>
#include <memory>

#include "host/sessions/actor_session/display_wake.h"

namespace tavric_host::actor_session::testing {

struct DisplayCounts {
  std::atomic<int> made{0};
  std::atomic<int> ended{0};
  int live() const { return made.load() - ended.load(); }
};

class CountedAssertion final : public DisplayAssertion {
 public:
  explicit CountedAssertion(std::shared_ptr<DisplayCounts> counts) : counts_(std::move(counts)) { ++counts_->made; }
  ~CountedAssertion() override { ++counts_->ended; }

 private:
  std::shared_ptr<DisplayCounts> counts_;
};

// `refuse`: the platform cannot make the assertion.
inline std::shared_ptr<SharedDisplayWake> recording_display(const std::shared_ptr<DisplayCounts>& counts,
                                                            bool refuse = false) {
  return std::make_shared<SharedDisplayWake>([counts, refuse]() -> std::unique_ptr<DisplayAssertion> {
    if (refuse) return nullptr;
    return std::make_unique<CountedAssertion>(counts);
  });
}

}  // namespace tavric_host::actor_session::testing

/*
 * Hands a sample's scope from the task that installs it to the code that claims it, through one
 * pointer guarded by the slot's mutex. A claim swaps the pointer for null, so it takes the scope
 * at most once per install.
 */
#include "host/policy/native_audio/sample_scope.h"

#include <utility>

namespace tavric_host::native_audio {

std::expected<std::shared_ptr<SampleScope>, std::string> SampleScope::claim(SampleSlot& slot) {
  std::shared_ptr<SampleScope> scope;
  {
    std::lock_guard lock(slot.mutex_);
    scope = std::exchange(slot.scope_, nullptr);
  }
  if (!scope) return std::unexpected(std::string("selected audio lacks sample permission scope"));
  if (!scope->selected_) return std::unexpected(std::string("selected audio received an unselected sample"));
  scope->claims_.fetch_add(1, std::memory_order_relaxed);
  return scope;
}

SampleSlot::Installed::Installed(SampleSlot& slot, std::shared_ptr<SampleScope> scope)
    : slot_(slot), scope_(std::move(scope)) {
  std::lock_guard lock(slot_.mutex_);
  slot_.scope_ = scope_;
}

SampleSlot::Installed::~Installed() {
  std::shared_ptr<SampleScope> left;  // dropped after the lock
  std::lock_guard lock(slot_.mutex_);
  // The pointers differ once the scope was claimed or another was installed over it; the slot is
  // then left alone.
  if (slot_.scope_ == scope_) left = std::exchange(slot_.scope_, nullptr);
}

}  // namespace tavric_host::native_audio

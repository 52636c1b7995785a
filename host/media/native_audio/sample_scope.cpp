/*
 * Passes a sample's scope from the code that starts a write to the code that sends it, through one
 * slot per thread that a guard fills and a claim empties.
 */
#include "host/media/native_audio/sample_scope.h"

#include <utility>

namespace tavric_host::native_audio {

namespace {
thread_local std::shared_ptr<SampleScope> installed_scope;
}  // namespace

std::expected<std::shared_ptr<SampleScope>, std::string> SampleScope::claim() {
  auto scope = std::exchange(installed_scope, nullptr);
  if (!scope) return std::unexpected(std::string("selected audio lacks sample permission scope"));
  if (!scope->selected_) return std::unexpected(std::string("selected audio received an unselected sample"));
  scope->claims_.fetch_add(1, std::memory_order_relaxed);
  return scope;
}

// scope_ is declared before previous_, so it is already set when the exchange copies it into the
// slot.
SampleScope::Installed::Installed(std::shared_ptr<SampleScope> scope)
    : scope_(std::move(scope)), previous_(std::exchange(installed_scope, scope_)) {}

SampleScope::Installed::~Installed() {
  if (installed_scope == scope_) installed_scope = std::move(previous_);
}

}  // namespace tavric_host::native_audio

#include "host/policy/chroma_resume/request.h"

#include <utility>

namespace tavric_host::chroma_resume {

void Request::arm(const Scope& scope) {
  std::lock_guard lock(mu_);
  armed_ = scope;
}

bool Request::take(const Scope& scope) {
  std::lock_guard lock(mu_);
  return std::exchange(armed_, std::nullopt) == scope;
}

bool Request::pending(const Scope& scope) const {
  std::lock_guard lock(mu_);
  return armed_ == scope;
}

void Request::cancel() {
  std::lock_guard lock(mu_);
  armed_.reset();
}

}  // namespace tavric_host::chroma_resume

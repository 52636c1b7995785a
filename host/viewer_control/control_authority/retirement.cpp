/*
 * Runs a stored action at most once; spent_ is set before the action runs, so spent() can return
 * true while it is still running.
 */
#include "host/viewer_control/control_authority/retirement.h"

#include <utility>

namespace tavric_host::control_liveness {

void Retirement::retire() {
  Action taken;
  {
    const std::lock_guard lock(mutex_);
    if (spent_) return;
    spent_ = true;
    taken = std::move(action_);
  }
  if (taken) taken();
}

bool Retirement::spent() const {
  const std::lock_guard lock(mutex_);
  return spent_;
}

}  // namespace tavric_host::control_liveness

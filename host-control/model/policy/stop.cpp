#include "host-control/model/policy/stop.h"

#include <utility>

namespace tavric_host_control::model::policy {

bool StopWaiters::join(ids::ReplyTarget target) {
  if (targets_.size() >= kCapacity) return true;
  targets_.push_back(target);
  return false;
}

std::vector<ids::ReplyTarget> StopWaiters::take() noexcept { return std::exchange(targets_, {}); }

std::optional<Stopping> StopPolicy::finish() noexcept {
  auto done = std::exchange(stopping, std::nullopt);
  if (done) epoch = done->stop_epoch;
  return done;
}

}  // namespace tavric_host_control::model::policy

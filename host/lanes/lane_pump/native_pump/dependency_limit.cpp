#include "host/lanes/lane_pump/native_pump/dependency_limit.h"

#include <mutex>

namespace tavric_host::lane_pump::native_pump {

std::expected<DependencyLimit, PumpError> DependencyLimit::enable(native_source_work::Work work) {
  if (!work.enable_dependency_limit()) return std::unexpected(PumpError("native dependency owner unavailable"));
  return DependencyLimit(std::move(work));
}

std::expected<std::optional<std::uint64_t>, PumpError> DependencyLimit::turn(rt::Instant now) {
  using Out = std::expected<std::optional<std::uint64_t>, PumpError>;
  const auto snap = work_.snapshot();
  if (snap.closed && work_.close_reason() == "loss-tail-identity-unknown") {
    return std::unexpected(PumpError("native dependency identity retired"));
  }
  // Kind 2: a pending loss tail, counted.
  if (snap.closed || !snap.dependency_limit || snap.loss_tail_kind != 2) return Out{};
  const std::uint64_t dependent = std::uint64_t{snap.loss_tail_count} + snap.unsent_frames;
  if (dependent < kDependencyHorizonFrames || !requests_.allow(now)) return Out{};
  return Out{dependent};
}

platform::runtime::Notified DependencyLimit::woken() {
  auto notified = notify_->notified();
  if (!armed_) {
    auto& n = work_.notify();
    const std::lock_guard lock(n.mutex);
    // The work outlives no pump it wakes: a waiter left behind finds nothing.
    n.waiters.emplace_back([weak = std::weak_ptr<platform::runtime::Notify>(notify_)] {
      if (auto live = weak.lock()) live->notify_one();
    });
    armed_ = true;
  }
  return notified;
}

}  // namespace tavric_host::lane_pump::native_pump

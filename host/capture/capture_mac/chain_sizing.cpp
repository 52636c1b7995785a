/*
 * Keeps two independent records tied to a source generation: the geometry is checked against it
 * when stored, the target when read.
 */
#include "host/capture/capture_mac/chain_sizing.h"

#include <utility>

namespace tavric_host::capture_mac::chain {

void TargetSizing::publish(std::optional<chain_api::DesktopGeometry> geometry,
                           const std::optional<chain_api::SourceSel>& source) {
  std::lock_guard lock(geometry_mu_);
  if (geometry && geometry->matches(generation_.load(std::memory_order_relaxed), source, geometry->coded))
    geometry_ = std::move(geometry);
  else
    geometry_.reset();
}

void TargetSizing::forget_geometry() {
  std::lock_guard lock(geometry_mu_);
  geometry_.reset();
}

std::optional<chain_api::DesktopGeometry> TargetSizing::geometry() const {
  std::lock_guard lock(geometry_mu_);
  return geometry_;
}

std::optional<chain_api::Dims> TargetSizing::logical_if(
    const std::function<bool(const chain_api::DesktopGeometry&)>& matches) const {
  std::lock_guard lock(geometry_mu_);
  // The callback runs with `geometry_mu_` held and the mutex is not recursive, so it must not call
  // this object's geometry methods.
  if (geometry_ && matches(*geometry_)) return geometry_->logical;
  return std::nullopt;
}

void TargetSizing::set_target(std::uint64_t gen, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(target_mu_);
  target_ = Target{gen, width, height};
}

std::optional<chain_api::Dims> TargetSizing::target_for(std::uint64_t gen) const {
  std::lock_guard lock(target_mu_);
  // A target set for generation 4 yields nothing for 5, so a source switch need not clear it.
  if (target_ && target_->gen == gen) return chain_api::Dims{target_->width, target_->height};
  return std::nullopt;
}

}  // namespace tavric_host::capture_mac::chain

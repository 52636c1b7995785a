// The sizes a capture chain encodes at: the desktop geometry resolved for
// its source (stored only for the generation and source it was resolved
// for) and a target size set for one generation. Each under its own lock;
// the geometry's lock is taken before the chain's source lock when a match
// is judged (`logical_if`).
//
//   sizing.publish(geometry, source);
//   if (auto target = sizing.target_for(gen)) return *target;
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "host/media/chain_api/chain_geometry.h"

namespace tavric_host::capture_mac::chain {

class TargetSizing {
 public:
  // Reads the chain's source generation, which outlives it.
  explicit TargetSizing(const std::atomic<std::uint64_t>& generation) : generation_(generation) {}

  // Stored only when it matches the current generation, `source` and its
  // own coded size.
  void publish(std::optional<chain_api::DesktopGeometry> geometry, const std::optional<chain_api::SourceSel>& source);
  void forget_geometry();
  std::optional<chain_api::DesktopGeometry> geometry() const;
  // The stored geometry's logical size when `matches` says it still holds,
  // judged under the geometry's lock.
  std::optional<chain_api::Dims> logical_if(
      const std::function<bool(const chain_api::DesktopGeometry&)>& matches) const;

  void set_target(std::uint64_t gen, std::uint32_t width, std::uint32_t height);
  // The target set for exactly `gen`.
  std::optional<chain_api::Dims> target_for(std::uint64_t gen) const;

 private:
  struct Target {
    std::uint64_t gen = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  const std::atomic<std::uint64_t>& generation_;
  mutable std::mutex geometry_mu_;
  std::optional<chain_api::DesktopGeometry> geometry_;
  mutable std::mutex target_mu_;
  std::optional<Target> target_;
};

}  // namespace tavric_host::capture_mac::chain

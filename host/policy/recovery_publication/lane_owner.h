// What a viewer session's feedback hub asks of a lane's recovery owner: to
// take the session on as a reporter, to hear the lane's decode facts, and to
// let the session go when it ends. The chain's real owner
// (`recovery_publication::Owner`) is reached through this interface by
// modules that must not know how recovery decides.
#pragma once

#include <cstdint>
#include <optional>

namespace tavric_host::recovery_publication {

// The lane's feedback values reported with a decode fact.
struct LaneFacts {
  std::uint64_t values[4] = {0, 0, 0, 0};
  std::uint32_t last = 0xFFFFFFFF;    // the decoded frame id; none
  std::optional<std::uint64_t> dgen;  // the viewer's decoder generation of a fresh report
};

class LaneOwner {
 public:
  virtual ~LaneOwner() = default;
  virtual void register_reporter(std::uint64_t reporter_id, std::uint32_t epoch) = 0;
  virtual void viewer_fact_observed(std::uint64_t reporter_id, std::uint32_t epoch,
                                    std::optional<std::uint64_t> decoded_source_generation, const LaneFacts& facts,
                                    bool reference, std::uint64_t wallclock_us) = 0;
  virtual void detach(std::uint64_t reporter_id, std::uint32_t epoch) = 0;
};

}  // namespace tavric_host::recovery_publication

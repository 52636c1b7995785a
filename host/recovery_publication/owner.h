// What a viewer session's feedback hub asks of a lane's recovery-publication
// owner: to take the session on as a reporter, to hear the lane's reference
// fact, and to let the session go when it ends.
#pragma once

#include <cstdint>
#include <optional>

namespace tavric_host::recovery_publication {

// The lane's feedback values reported with a reference fact.
struct LaneFacts {
  std::uint64_t values[4] = {0, 0, 0, 0};
  std::uint32_t last = 0xFFFFFFFF;  // none
};

class Owner {
 public:
  virtual ~Owner() = default;
  virtual void register_reporter(std::uint64_t reporter_id, std::uint32_t epoch) = 0;
  virtual void viewer_fact_observed(std::uint64_t reporter_id, std::uint32_t epoch,
                                    std::optional<std::uint64_t> decoded_source_generation, const LaneFacts& facts,
                                    bool reference, std::uint64_t wallclock_us) = 0;
  virtual void detach(std::uint64_t reporter_id, std::uint32_t epoch) = 0;
};

}  // namespace tavric_host::recovery_publication

// What the session feedback hub and the capacity probes ask of a session's
// data-channel key-frame recovery service: whose it is, which lane it serves,
// and whether it is still the current one. The service itself (its polling,
// notes and source claims) is built by the data-channel lane pump.
#pragma once

#include <cstdint>

namespace tavric_host::feedback::dc_recovery_service {

class Handle {
 public:
  virtual ~Handle() = default;
  // The reporter id of the hub the service was made for.
  virtual std::uint64_t reporter_id() const = 0;
  virtual bool serves(std::uint32_t sid, std::uint32_t epoch) const = 0;
  virtual bool is_current() const = 0;
};

}  // namespace tavric_host::feedback::dc_recovery_service

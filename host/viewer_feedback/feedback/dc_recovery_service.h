// What the session feedback hub, the capacity probes and the link tick ask of
// a session's data-channel key-frame recovery service: whose it is, which
// lane it serves, whether it is still the current one, and that it take over
// the exhaustion of the lane's source. The service itself is
// `dc_recovery_service::Service` (recovery_service.h); the hub and the trials
// hold it only weakly, so it lives as long as its lane's task.
//
//   std::uint8_t code = exhaust_source_claim(hub->carriers().dc_recovery(), owner, at, check);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace tavric_host::feedback::dc_recovery_service {

// The answer to an exhaustion: 0 taken over (the service will announce it and
// close the lane), 1 not now (refused, or no such service), 2 the service
// holds nothing the exhaustion could end.
inline constexpr std::uint8_t kExhaustTaken = 0;
inline constexpr std::uint8_t kExhaustRefused = 1;
inline constexpr std::uint8_t kExhaustNothing = 2;

class Handle {
 public:
  virtual ~Handle() = default;
  // The reporter id of the hub the service was made for.
  virtual std::uint64_t reporter_id() const = 0;
  virtual bool serves(std::uint32_t sid, std::uint32_t epoch) const = 0;
  virtual bool is_current() const = 0;
  // Ends the recovery of the lane's latest unit when it is `owner`'s: from
  // `at` on, for as long as `check` holds. `claim`: the link tick's own claim
  // (an owner mismatch then answers 2, not 1). A service that takes no
  // exhaustion answers 1.
  // By value: the service keeps the check with its terminal.
  // NOLINTBEGIN(performance-unnecessary-value-param): this default keeps nothing, an override does
  virtual std::uint8_t exhaust_source(std::uint64_t owner, std::chrono::steady_clock::time_point at,
                                      std::function<bool()> check, bool claim) {
    (void)owner;
    (void)at;
    (void)check;
    (void)claim;
    return kExhaustRefused;
  }
  // NOLINTEND(performance-unnecessary-value-param)
};

// The link tick's claim through a handle it kept: 1 when the service is gone.
inline std::uint8_t exhaust_source_claim(const std::weak_ptr<Handle>& handle, std::uint64_t owner,
                                         std::chrono::steady_clock::time_point at, std::function<bool()> check) {
  const std::shared_ptr<Handle> service = handle.lock();
  return service ? service->exhaust_source(owner, at, std::move(check), true) : kExhaustRefused;
}

}  // namespace tavric_host::feedback::dc_recovery_service

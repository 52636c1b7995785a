// Idles a capture chain nobody watches: looked at regularly with the number
// of viewers subscribed to the chain's base, it idles the chain (nothing is
// captured or encoded) once no viewer has been subscribed for IDLE_LINGER,
// and resumes it at the first look that sees one. It tells the chain whether
// a viewer is subscribed, which the chain ladder's idle respects, and gives
// back an idle it finds set while one is. Dropping it gives back an idle it
// set.
//
//   IdleFollower idle(chain, sid, clock);
//   for (;;) {
//     idle.follow(viewers());
//     clock->sleep(idle.idled() ? IDLE_WATCH_POLL : WATCH_POLL);
//   }
//
// A subscription that ends an idle should also resume the chain itself
// (`run_gate().set_idle(false)`), so its viewer does not wait for the next
// look. Used by one thread; the chain's gate is what it shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "host/chains/chain_core/watch_clock.h"

namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::chain_core {

// How long a capture chain keeps capturing once its last viewer's
// subscription is gone (one chain-ladder heartbeat): a lane that restarts
// does not tear the stream down, a chain nobody watches stops capturing and
// encoding.
inline constexpr std::chrono::seconds IDLE_LINGER{5};
// The look's poll while its chain is idled: no unit flows, and a viewer that
// subscribes resumes the chain within this.
inline constexpr std::chrono::milliseconds IDLE_WATCH_POLL{100};

class IdleFollower {
 public:
  IdleFollower(std::shared_ptr<capture_mac::chain::CaptureChain> capture, std::uint32_t sid,
               std::shared_ptr<WatchClock> clock);
  IdleFollower(const IdleFollower&) = delete;
  IdleFollower& operator=(const IdleFollower&) = delete;
  ~IdleFollower();

  bool idled() const { return idled_; }
  // One look: `viewers` is how many viewers are subscribed now.
  void follow(std::size_t viewers);

 private:
  std::shared_ptr<capture_mac::chain::CaptureChain> capture_;
  std::uint32_t sid_;
  std::shared_ptr<WatchClock> clock_;
  std::optional<std::chrono::steady_clock::time_point> quiet_since_;
  bool idled_ = false;
};

}  // namespace tavric_host::chain_core

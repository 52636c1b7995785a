#include "host/chains/chain_core/idle_follower.h"

#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "platform/log/log.h"

namespace tavric_host::chain_core {

// While a viewer is subscribed the chain captures: the chain ladder idles a
// chain whose sessions have all left its allocation registry, and a viewer
// that joined beside one that has since left may not be in that registry yet
// (its publication waits on its quality claim). So the follower gives back,
// at its next look, an idle it finds set while a viewer is subscribed (a
// ladder pass that read the flag before a subscription).
IdleFollower::IdleFollower(std::shared_ptr<capture_mac::chain::CaptureChain> capture, std::uint32_t sid,
                           std::shared_ptr<WatchClock> clock)
    : capture_(std::move(capture)), sid_(sid), clock_(std::move(clock)) {}

IdleFollower::~IdleFollower() {
  capture_->run_gate().set_viewer_subscribed(false);
  if (idled_) capture_->run_gate().set_idle(false);
}

void IdleFollower::follow(std::size_t viewers) {
  auto& gate = capture_->run_gate();
  const bool subscribed = viewers > 0;
  gate.set_viewer_subscribed(subscribed);
  if (subscribed) {
    quiet_since_.reset();
    if (idled_) {
      idled_ = false;
      gate.set_idle(false);
      TAVRIC_INFO("tavric_host::chain_core", "capture chain resumed — a viewer subscribed", {"sid", sid_});
    } else if (gate.should_idle()) {
      gate.set_idle(false);
      TAVRIC_INFO("tavric_host::chain_core", "capture chain resumed — idled while a viewer is subscribed",
                  {"sid", sid_});
    }
    return;
  }
  const auto now = clock_->now();
  if (idled_ && !gate.should_idle()) {
    // A subscription resumed the chain and was gone again before this look
    // (a viewer that left within one idle poll): the chain captures again,
    // so the linger starts over from here rather than the follower
    // believing it still idle and never idling it again.
    idled_ = false;
    quiet_since_ = now;
    TAVRIC_INFO("tavric_host::chain_core", "capture chain resumed — a viewer subscribed", {"sid", sid_});
    return;
  }
  if (!quiet_since_) quiet_since_ = now;
  if (idled_ || now - *quiet_since_ < IDLE_LINGER) return;
  idled_ = true;
  gate.set_idle(true);
  TAVRIC_INFO("tavric_host::chain_core", "capture chain idled — no viewer left", {"sid", sid_},
              {"linger_s", static_cast<std::uint64_t>(IDLE_LINGER.count())});
}

}  // namespace tavric_host::chain_core

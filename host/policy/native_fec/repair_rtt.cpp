/*
 * Keeps a sliding-window minimum of send-to-report delays for one route, in a deque whose delays
 * rise from front to back. Choosing a different route empties the window and moves the generation
 * on, and packets written at or before that choice no longer count. A snapshot copies the result
 * out, and the bound is worked out from that copy alone.
 */
#include "host/policy/native_fec/repair_rtt.h"

#include <algorithm>
#include <limits>

#include "platform/runtime/panic.h"

namespace tavric_host::native_fec {

using platform::runtime::Duration;
using platform::runtime::Instant;

Duration RepairRttSnapshot::bound() const {
  using std::chrono::seconds;
  if (!rtt) return seconds(1);
  // Tests against a quarter of the maximum first, so a huge round trip saturates instead of
  // overflowing.
  const Duration four = *rtt > Duration(std::numeric_limits<Duration::rep>::max() / 4) ? Duration::max() : *rtt * 4;
  return std::clamp<Duration>(four, seconds(1), seconds(2));
}

void RepairRtt::selected_route(std::string identity, Instant now) {
  if (route_ == identity) return;
  platform::runtime::assert_that(route_generation_ != std::numeric_limits<std::uint64_t>::max(),
                                 "native route generation exhausted");
  route_ = std::move(identity);
  route_selected_at_ = now;
  route_generation_ += 1;
  samples_.clear();
  rtt_.reset();
  sampled_at_.reset();
}

void RepairRtt::sample(Instant at, Instant sent_at) {
  if (route_selected_at_ && *route_selected_at_ >= sent_at) return;
  if (sent_at > at) return;
  if (sampled_at_ && at < *sampled_at_) return;
  const Duration delay = at - sent_at;
  while (!samples_.empty() && at - samples_.front().first >= kSampleWindow) samples_.pop_front();
  while (!samples_.empty() && samples_.back().second >= delay) samples_.pop_back();
  samples_.emplace_back(at, delay);
  // Delays of 100, 50 and 80 ms leave 50, 80.
  rtt_ = samples_.front().second;
  sampled_at_ = at;
}

RepairRttSnapshot RepairRtt::snapshot(Instant now) const {
  RepairRttSnapshot s{.route_generation = route_generation_, .rtt = rtt_};
  if (sampled_at_) s.age = now > *sampled_at_ ? now - *sampled_at_ : Duration::zero();
  return s;
}

}  // namespace tavric_host::native_fec

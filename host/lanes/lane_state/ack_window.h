// The lane's delivery-rate window: the bytes the viewer acknowledged over the
// last second, each sample with the earliest hand-off it covers. The rate is
// the window's bytes over the time since that earliest hand-off.
//
// The newest sample older than a second stays as the window's left edge: its
// bytes no longer count, but its instant still bounds how far back the span
// reaches. The lane reads the rate every pass, so the window keeps its byte
// total and the minimum hand-off instant as it goes (a running sum and a
// monotonic queue): a read costs the same whatever the window holds.
//
//   AckWindow w;
//   w.push(AckSample{now, bytes, earliest_handoff});
//   w.expire(now);
//   double rate = w.rate(now);   // bytes per second, 0 without samples
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/runtime/clock.h"

namespace tavric_host::lane_state {

struct AckSample {
  platform::runtime::Instant at{};
  std::uint64_t bytes = 0;
  platform::runtime::Instant earliest_handoff{};
};

class AckWindow {
 public:
  void push(const AckSample& sample);
  // Drops the samples that no longer take part at `now`.
  void expire(platform::runtime::Instant now);
  // Bytes per second at `now` over the samples kept; 0 when none counts.
  double rate(platform::runtime::Instant now) const;

  bool empty() const noexcept { return samples_.empty(); }
  std::size_t size() const noexcept { return samples_.size(); }

 private:
  struct Least {
    std::uint64_t seq = 0;
    platform::runtime::Instant earliest{};
  };
  void pop_front();

  std::deque<AckSample> samples_;
  // Hand-off instants increasing from the front: the front is the least of
  // the window, each next the least of the samples after the one before.
  std::deque<Least> least_;
  // The exact byte total as two words: samples may each hold a saturated
  // count, and the reported sum saturates only at the end.
  std::uint64_t total_lo_ = 0;
  std::uint64_t total_hi_ = 0;
  std::uint64_t front_seq_ = 0;
  std::uint64_t next_seq_ = 0;
};

}  // namespace tavric_host::lane_state

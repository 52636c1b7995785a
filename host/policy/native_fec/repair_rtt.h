// The repair round trip of a native session's selected network route: the
// smallest delay between writing a packet and its arrival report among the
// last 10 s of samples, and the bound it sets on how long the repair of a
// loss may still be tried (four round trips, within 1 s to 2 s).
//
//   rtt.selected_route(route_identity, now);   // a new route starts afresh
//   rtt.sample(reported_at, sent_at);          // from the send ledger
//   auto bound = rtt.snapshot(now).bound();
//
// Lives in the session's send ledger and is only touched under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/clock.h"

namespace tavric_host::native_fec {

struct RepairRttSnapshot {
  std::uint64_t route_generation = 0;
  std::optional<platform::runtime::Duration> rtt;
  std::optional<platform::runtime::Duration> age;  // since the last sample
  // 1 s without a round trip; else 4 × rtt within [1 s, 2 s].
  platform::runtime::Duration bound() const;
  friend bool operator==(const RepairRttSnapshot&, const RepairRttSnapshot&) = default;
};

class RepairRtt {
 public:
  static constexpr platform::runtime::Duration kSampleWindow = std::chrono::seconds(10);

  // A route other than the current one: forget every sample. The same route
  // again changes nothing.
  void selected_route(std::string identity, platform::runtime::Instant now);
  // The sample (at, at − sent_at), kept when it was written on this route
  // and is not older than the last one.
  void sample(platform::runtime::Instant at, platform::runtime::Instant sent_at);
  RepairRttSnapshot snapshot(platform::runtime::Instant now) const;

  const std::optional<std::string>& route() const noexcept { return route_; }
  std::optional<platform::runtime::Instant> route_selected_at() const noexcept { return route_selected_at_; }
  std::optional<platform::runtime::Duration> rtt() const noexcept { return rtt_; }
  std::optional<platform::runtime::Instant> sampled_at() const noexcept { return sampled_at_; }
  std::size_t samples() const noexcept { return samples_.size(); }

 private:
  std::optional<std::string> route_;
  std::optional<platform::runtime::Instant> route_selected_at_;
  std::uint64_t route_generation_ = 0;
  std::optional<platform::runtime::Duration> rtt_;
  std::optional<platform::runtime::Instant> sampled_at_;
  // Increasing delays: the front is the minimum of the window.
  std::deque<std::pair<platform::runtime::Instant, platform::runtime::Duration>> samples_;
};

}  // namespace tavric_host::native_fec

// A data-channel session's service as its source-plan service reports it:
// the lane's measured payload capacity, the active source trial and the
// source plan. The registry keeps them in the session's entry, derives the
// session's network summary from the capacity, and runs a small phase machine
// that says whether the plan's evidence window has been reached:
// 0 idle, 1 threshold reached, 2 hold elapsed, 3 no matching plan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/clock.h"

namespace tavric_host::ladder_alloc {

using platform::runtime::Duration;

struct DcServiceIds {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;  // also the capacity's epoch
  bool operator==(const DcServiceIds&) const = default;
};

struct DcServiceRecord {
  bool present = false;
  DcServiceIds ids{};
  // When the service next expects a key, and how long its delivery history
  // is kept; a native lease opens for at most that long.
  std::optional<platform::runtime::Instant> due{};
  std::optional<Duration> lifetime{};
  bool operator==(const DcServiceRecord&) const = default;
};

// A share N / M of a trial's rate, as its owner vouches for it now; none when
// the owner's own validity checks fail.
struct RateRatio {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 0;
};
using RateSource = std::function<std::optional<RateRatio>()>;

struct PayloadCapacity {
  platform::runtime::Instant window_start{};
  platform::runtime::Instant window_end{};
  DcServiceIds ids{};
  std::uint64_t generation = 0;
  std::uint32_t payload_bps = 0;
  RateSource rate_source{};  // may be empty
};

struct SourceTrial {
  DcServiceIds ids{};
  std::uint32_t rate_bps = 0;
  RateSource rate_source{};  // the trial's own; empty: the capacity's
};

struct DcSourcePlan {
  std::uint8_t kind = 0;  // 1: a plan for a service
  DcServiceIds ids{};
  std::uint64_t counters[3] = {0, 0, 0};
  std::uint64_t limit = 0;
  Duration hold{};
  std::optional<platform::runtime::Instant> first_start{};  // used only with first_start_used
  std::optional<platform::runtime::Instant> second_start{};
  std::uint8_t first_start_used = 0;
};

struct DcServiceState {
  DcServiceRecord record{};
  std::optional<Duration> hold{};
  std::optional<platform::runtime::Instant> trial_instant{};
  std::shared_ptr<const PayloadCapacity> capacity{};
  std::shared_ptr<const SourceTrial> trial{};
  std::uint8_t phase = 0;
};

}  // namespace tavric_host::ladder_alloc

// A data-channel session's service as its source-plan service reports it:
// the lane's measured payload capacity, the active source trial and the
// source plan. The registry keeps them in the session's entry, derives the
// session's network summary from the capacity, and runs a small phase machine
// that says whether the plan's evidence window has been reached:
// 0 idle, 1 threshold reached, 2 hold elapsed, 3 no matching plan.
//
// The capacity and trial records are the ones a chain's source plan carries
// for the session's service (`source_plan::ServiceIdentity`), handed on as
// the same shared objects: besides what the allocator reads (identifiers,
// windows, rates) they hold what the plan checks a source against (guards,
// the capacity's owner entries, the trial's live flag and geometry).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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

// A shared yes/no check; may be called from any thread that reads a plan.
using Guard = std::shared_ptr<const std::function<bool()>>;

// One unit received as capacity evidence: the source generation it carried
// (none when unknown) and whether it is excluded from proofs.
struct CapacityOwner {
  std::optional<std::uint64_t> owner{};
  bool retired = false;
};

struct PayloadCapacity {
  platform::runtime::Instant window_start{};
  platform::runtime::Instant window_end{};
  DcServiceIds ids{};
  std::uint64_t generation = 0;
  std::uint32_t payload_bps = 0;
  RateSource rate_source{};  // may be empty
  // The capacity's validity tests, and the units that prove it.
  std::vector<Guard> guards{};
  std::vector<CapacityOwner> owners{};
};

// The geometry of the source a trial measures, as its writer describes it.
struct SourceGeometry {
  std::optional<std::uint64_t> owner{};  // the source generation sent
  bool marked = false;
  Guard guard{};
  std::array<std::uint64_t, 2> counts{};
  std::array<std::uint32_t, 2> ids{};
};

struct SourceTrial {
  DcServiceIds ids{};  // the first three identity values: the trial key
  std::uint32_t rate_bps = 0;
  RateSource rate_source{};  // the trial's own; empty: the capacity's
  std::uint64_t fourth_identity = 0;
  platform::runtime::Instant start{};
  platform::runtime::Instant end{};
  platform::runtime::Instant third{};
  // Unreachable once the trial's owner is gone; read with acquire ordering.
  std::weak_ptr<const std::atomic<bool>> live{};
  Guard guard{};
  std::shared_ptr<const SourceGeometry> geometry{};
  std::shared_ptr<const void> recovery{};  // the data-channel recovery service
  std::array<std::uint32_t, 4> values{};   // the first two name the geometry's ids

  std::array<std::uint64_t, 4> identity() const { return {ids.a, ids.b, ids.c, fourth_identity}; }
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

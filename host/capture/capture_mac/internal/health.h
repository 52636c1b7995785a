// The run's health line: what the last few serving ticks of a stream saw.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/capture/capture_mac/zero_copy_sink.h"

namespace tavric_host::capture_mac::zc_base_run::internal {

// Serving ticks a health line covers.
inline constexpr std::uint32_t kHealthEvery = 4;

// The health line of the last few serving ticks.
struct Health {
  std::uint64_t callbacks = 0, produced = 0;
  std::uint32_t ticks = 0;
  // Damage verification counts at the last line.
  std::uint64_t checked = 0, spurious = 0;

  // Logs the line, taking (and zeroing) the producer's latency windows, and
  // starts the next one.
  void log(const zc_sink::Producer& producer, std::size_t subs, std::uint64_t stream);
};

}  // namespace tavric_host::capture_mac::zc_base_run::internal

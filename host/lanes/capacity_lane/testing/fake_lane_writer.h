// A scripted lane writer for capacity-lane tests. Each write waits for `gate`
// to be notified while one is set, then takes `delay` of the runtime's (in
// tests, virtual) time, then fails when `fail` is set (with `fail_kind`), else takes at most
// `chunk` bytes. Flushes are counted and timed, and fail when `fail_flush`
// is set.
//
//   auto writer = std::make_shared<FakeLaneWriter>();
//   writer->delay = milliseconds(10);
//   co_await send_probe(cap, writer, ...);   // writer->flushes: probes sent
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "host/lanes/capacity_lane/capacity_waits.h"
#include "host/media/carrier/lane_io.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::capacity_lane::testing {

struct FakeLaneWriter {
  platform::runtime::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    if (gate) co_await gate->notified();
    if (delay > platform::runtime::Duration::zero()) co_await platform::runtime::sleep(delay);
    if (fail) co_return std::unexpected(LaneIoError{"connection lost", false, fail_kind});
    ++writes;
    const std::size_t taken = std::min(bytes.size(), chunk);
    written += taken;
    co_return taken;
  }
  platform::runtime::Task<std::expected<void, LaneIoError>> flush() {
    ++flushes;
    flushed_at.push_back(platform::runtime::now());
    if (fail_flush) co_return std::unexpected(LaneIoError{"stream reset"});
    co_return std::expected<void, LaneIoError>{};
  }

  std::shared_ptr<platform::runtime::Notify> gate;
  platform::runtime::Duration delay{};
  std::size_t chunk = std::numeric_limits<std::size_t>::max();
  bool fail = false;
  carrier::IoErrorKind fail_kind = carrier::IoErrorKind::other;
  bool fail_flush = false;

  std::size_t writes = 0;   // writes that took bytes
  std::size_t written = 0;  // bytes taken
  std::size_t flushes = 0;
  std::vector<platform::runtime::Instant> flushed_at;
};

}  // namespace tavric_host::capacity_lane::testing

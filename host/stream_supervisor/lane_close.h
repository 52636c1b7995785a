// The bounded close of a secondary lane's writer: shut down (flush and close
// the stream) within 2 s, so a wedged transport cannot hold the forwarder.
#pragma once

#include <chrono>
#include <concepts>
#include <expected>

#include "host/pump_b3/dc_pump.h"
#include "host/pump_b3/deadline.h"
#include "host/stream_supervisor/error.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {

template <typename W>
concept LaneShutdown = requires(W& w) {
  { w.shutdown() } -> std::same_as<platform::runtime::Task<std::expected<void, pump_b3::dc_pump::LaneIoError>>>;
};

inline constexpr platform::runtime::Duration kLaneCloseBound = std::chrono::seconds(2);

template <LaneShutdown W>
platform::runtime::Task<Result> close_secondary_lane(W& writer) {
  namespace rt = platform::runtime;
  auto closed = co_await rt::timeout_at(pump_b3::bounded_deadline(rt::now(), kLaneCloseBound), writer.shutdown());
  if (!closed) co_return fail("secondary lane close did not complete within its bound (wedged transport)");
  if (!*closed) co_return fail("secondary lane close failed: " + closed->error().text);
  co_return Result{};
}

}  // namespace tavric_host::stream_supervisor

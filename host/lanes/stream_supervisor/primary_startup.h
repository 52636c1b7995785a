// The primary lane's start-up raced against its stop signal: whenever the
// stop is set, the start-up is abandoned wherever it waits (the capabilities,
// the codec alignment, a seed write) and nothing more is written or asked.
// A start-up that succeeds asks the capture side for a fresh key of the
// primary stream ("pump-start-resume"), so live video continues from a key;
// a failed one returns its error and asks nothing.
//
//   auto raced = co_await race_primary_startup(*stop, dc_primary::seed_primary(writer, in), force_key);
//   if (!raced) co_return close_after_retired_startup();   // the stop won
//   if (!*raced) co_return fail(raced->error());           // the start-up failed
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/lanes/lane_pump/dc_primary.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

using KeyForcer = std::function<void(std::string_view reason)>;

namespace internal {
template <typename T>
platform::runtime::Task<std::expected<T, std::string>> startup_then_resume(
    platform::runtime::Task<std::expected<T, std::string>> startup, KeyForcer force_key) {
  std::expected<T, std::string> r = co_await std::move(startup);
  if (r && force_key) force_key(lane_pump::dc_primary::kStartResumeReason);
  co_return r;
}
}  // namespace internal

// None when the stop won (the start-up is dropped unfinished, or never
// polled when the stop was already set); otherwise the start-up's result.
template <typename T>
platform::runtime::Task<std::optional<std::expected<T, std::string>>> race_primary_startup(
    const StopSignal& stop, platform::runtime::Task<std::expected<T, std::string>> startup, KeyForcer force_key) {
  return until_stopped(stop, internal::startup_then_resume(std::move(startup), std::move(force_key)));
}

}  // namespace tavric_host::stream_supervisor

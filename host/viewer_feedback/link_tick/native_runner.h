// The link estimator's task while the session runs the native RTP path under
// its own congestion controller: the controller sets the rates, so instead of
// the link tick this runner waits for the native path to come up, keeps the
// session's allocation published from its link estimate, logs the
// data-channel physical cost every 5 seconds and runs the session watchdogs.
// It ends only by reaping: the native controller could not be activated, or a
// watchdog fired. A native sender that ended before it came up ("native sender
// lifetime ended") is the session's own end, carried by its root: the runner
// then reaps nothing and ends with the session.
//
//   auto end = co_await run_selected_native_policy(native_runner_book(tick_book), activation, kick, reaped,
//                                                  painted, {shared, base_top_bps, chroma_top_bps});
//   // end.why == "selected native controller unavailable" when activation failed
//
// Every publication carries the native rates: the base top rate, the chroma
// top rate, 60 frames a second, and whether chroma is both live and
// permitted.
//
// The watchdogs are never polled before activation nor on a hidden page, and
// the first two full passes after activation only count down, so a session
// that has just come up is not reaped for the silence of its start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "host/policy/native_googcc_root/activation.h"
#include "host/viewer_feedback/link_tick/estimator_end.h"
#include "host/viewer_feedback/link_tick/link_estimator.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::link_tick {

// What the runner reads from and publishes to the session.
class NativeRunnerBook {
 public:
  virtual ~NativeRunnerBook() = default;
  virtual std::uint64_t wall_now_us() = 0;
  virtual bool hidden() = 0;
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() = 0;
  // `commit`: the lane counters advance (full passes after activation).
  virtual PassEstimate assemble(std::uint64_t now_us, bool commit) = 0;
  virtual void publish(std::uint32_t rate_bps, bool live, std::uint64_t evidence_us, const NativeRates& native) = 0;
  // Where a publication without evidence is dated.
  virtual std::uint64_t allocator_created_us() = 0;
  virtual void log_dc_physical_cost() = 0;
};

// What the runner publishes with beside the link estimate.
struct NativeRunnerInputs {
  TickShared shared;  // chroma_live and chroma_permit
  std::uint32_t base_top_bps = 0;
  std::uint32_t chroma_top_bps = 0;
};

// The tick's own book seen as the runner's.
std::shared_ptr<NativeRunnerBook> native_runner_book(std::shared_ptr<TickBook> book);

inline constexpr std::uint64_t kLiveAckMs = 10'001;
inline constexpr std::uint32_t kNativeWatchdogHold = 2;
inline constexpr std::uint32_t kNativeFrameRate = 60;

platform::runtime::Task<EstimatorEnd> run_selected_native_policy(
    std::shared_ptr<NativeRunnerBook> book, std::shared_ptr<native_googcc_root::Activation> activation,
    std::shared_ptr<platform::runtime::Notify> kick, std::shared_ptr<std::atomic<bool>> reaped,
    std::shared_ptr<std::atomic<std::uint32_t>> painted, NativeRunnerInputs inputs);

}  // namespace tavric_host::link_tick

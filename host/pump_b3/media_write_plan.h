// The terms under which a data-channel writer takes one planned media write:
// an optional pause record, a still-wanted predicate its custody consults
// while the unit is in flight, and a deadline that stretches by the time the
// write spent paused. Only what the lane pumps supply is here; how the
// writer's custody applies a plan is the carrier's.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/pump_b3/dc_pump.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"

namespace tavric_host::pump_b3 {

// Shared between the planned write and the writer's custody, which pauses and
// resumes the write.
class MediaWritePause {
 public:
  explicit MediaWritePause(std::function<bool()> is_paused_now = {},
                           std::shared_ptr<platform::runtime::Notify> release = {})
      : is_paused_now_(std::move(is_paused_now)), release_(std::move(release)) {}

  // The custody paused this write at `at` (a running pause stays as it is).
  void begin(platform::runtime::Instant at);
  // The running pause ended at `at`; its length joins the total.
  void end(platform::runtime::Instant at);
  bool paused() const noexcept { return paused_.load(std::memory_order_acquire); }
  // The total paused time plus the running pause's elapsed time.
  platform::runtime::Duration paused_for(platform::runtime::Instant now) const;
  bool is_paused_now() const { return is_paused_now_ && is_paused_now_(); }
  const std::shared_ptr<platform::runtime::Notify>& release() const noexcept { return release_; }

 private:
  std::function<bool()> is_paused_now_;
  std::shared_ptr<platform::runtime::Notify> release_;
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> paused_total_us_{0};
  mutable std::mutex mu_;
  std::optional<platform::runtime::Instant> running_since_;
};

struct MediaWritePlan {
  std::shared_ptr<MediaWritePause> pause;
  std::shared_ptr<const std::function<bool()>> still_wanted;
  platform::runtime::Instant deadline;
};

// A lane writer that takes write plans and can give up its in-flight unit.
template <typename W>
concept AbandonWrite = dc_pump::LaneWriter<W> && requires(W& w, MediaWritePlan plan) {
  { w.prepare_media_write(std::move(plan)) } -> std::same_as<void>;
  { w.abandon_inflight() } -> std::same_as<std::optional<dc_pump::AbandonReceipt>>;
};

}  // namespace tavric_host::pump_b3

// The terms under which a lane writer takes one planned media write, and the
// writer-side operations through which a pump gives up a unit that is no
// longer wanted.
//
// A pump hands the writer a `MediaWritePlan` before writing one unit: an
// optional pause record it shares with the writer, a still-wanted predicate
// the writer consults while the unit is in flight, the most work the write
// may commit, and a deadline that stretches by the time the write spent
// paused, so time spent paused never counts against the unit.
//
//   auto pause = std::make_shared<MediaWritePause>();
//   MediaWritePlan plan{pause, still_wanted, now + 1s};
//   writer.prepare_media_write(std::move(plan));
//   ... pause->begin(t0); ... pause->end(t1);     // the writer's custody
//   plan.effective_deadline(now);                 // now + 1s + (t1 - t0)
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/media/carrier/lane_io.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"

namespace tavric_host::carrier {

// Shared between the planned write and the writer's custody, which pauses and
// resumes the write. Hold it by shared pointer: every holder sees one state.
class MediaWritePause {
 public:
  // `is_paused_now` is the pump's hook; `release` is what the custody waits
  // on to resume (its owner wakes it).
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

  // Set by the lane writer each time it finds this pause holding its write;
  // while set, the unit no longer counts as live demand in the writer's
  // capacity accounting.
  void set_retired(bool retired) noexcept { retired_.store(retired, std::memory_order_release); }
  bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

 private:
  std::function<bool()> is_paused_now_;
  std::shared_ptr<platform::runtime::Notify> release_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> retired_{false};
  std::atomic<std::uint64_t> paused_total_us_{0};
  mutable std::mutex mu_;
  std::optional<platform::runtime::Instant> running_since_;
};

// The admission caps a single write's work here whatever the plan asks.
inline constexpr std::uint64_t kMaxWorkBudget = 16'777'216;

struct MediaWritePlan {
  std::shared_ptr<MediaWritePause> pause;
  // True while the unit's owner still wants it written; absent means always.
  std::shared_ptr<const std::function<bool()>> still_wanted;
  platform::runtime::Instant deadline;
  // The most bytes of work the write may commit.
  std::uint64_t work_budget = kMaxWorkBudget;

  // The deadline moved later by the time the write was paused (clamped to
  // the clock's last instant rather than wrapping).
  platform::runtime::Instant effective_deadline(platform::runtime::Instant now) const;
  bool owner_live() const { return !still_wanted || !*still_wanted || (*still_wanted)(); }
  // Live demand for capacity accounting: wanted, and not held by a pause the
  // writer marked retired.
  bool counts_as_live() const { return owner_live() && !(pause && pause->retired()); }
};

// What a retired write had put on the carrier.
struct AbandonReceipt {
  std::uint64_t framed_bytes = 0;
  std::uint64_t admitted_bytes = 0;
  std::uint64_t admitted_init_bytes = 0;
  std::uint64_t uncertain_bytes = 0;
  // The selected route changed while the write was under way: a unit priced
  // for the old route is retired by design, which says nothing of the link.
  bool route_moved = false;
};

// A partially reliable lane's packet lifetime and its transport's current
// recovery time (smoothed round trip).
struct RecoveryTiming {
  platform::runtime::Duration packet_lifetime{};
  platform::runtime::Duration recovery{};
  bool operator==(const RecoveryTiming&) const = default;
};

// A lane writer that takes write plans and can give up its in-flight unit.
// Writers without per-unit abandonment implement the four operations as
// no-ops that report nothing.
template <typename W>
concept AbandonWrite = LaneWriter<W> && requires(W& w, const W& cw, MediaWritePlan plan) {
  { w.prepare_media_write(std::move(plan)) } -> std::same_as<void>;
  { w.abandon_inflight() } -> std::same_as<std::optional<AbandonReceipt>>;
  { cw.recovery_timing() } -> std::same_as<std::optional<RecoveryTiming>>;
  { cw.sctp_abandoned_chunks() } -> std::same_as<std::optional<std::uint64_t>>;
};

}  // namespace tavric_host::carrier

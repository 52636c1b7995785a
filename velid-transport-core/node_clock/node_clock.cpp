/*
 * Starts a node's clock, serves timestamps to the document store and watches the host's clock in
 * the background. `NodeClock::start` first settles the lowest timestamp it may issue from the
 * stored mark and the wall clock, then builds one hybrid logical clock that `DocsClock` shares,
 * and spawns the health task last. That task writes its findings into a shared `HealthCell`, which
 * `health` reads. Switching the hybrid logical clock off leaves the health watch running.
 */
#include "velid-transport-core/node_clock/node_clock.h"

#include <fmt/format.h>

#include <thread>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace velid_transport_core::node_clock {
namespace {

constexpr std::string_view kTarget = "velid_transport_core::node_clock";

}  // namespace

bool WarnLimiter::allow() {
  std::lock_guard lock(mu_);
  const std::chrono::nanoseconds now = clock_->monotonic();
  // Warnings at 0 s, 59 s and 60 s are allowed, refused and allowed. A refusal leaves `last_`
  // alone, so a steady stream of warnings still gets through once a minute.
  if (!last_ || now - *last_ >= std::chrono::seconds(60)) {
    last_ = now;
    return true;
  }
  return false;
}

std::expected<std::uint64_t, std::string> DocsClock::now() {
  for (;;) {
    auto t = hlc_->try_now();
    if (t) return *t;
    if (t.error().kind == hlc::HlcError::Kind::wait) {
      // The wait is capped before the cast to a signed count. After sleeping, the clock is asked
      // again, as the sleep itself yields no timestamp.
      std::this_thread::sleep_for(std::chrono::microseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(t.error().wait_micros, hlc::kMaxMicros))));
      continue;
    }
    std::string text = t.error().to_string();
    if (limiter_.allow()) TAVRIC_WARN(kTarget, "cannot issue a hybrid logical clock timestamp", {"err", text});
    // The caller gets the error each time, even when the limiter has kept the warning out of the
    // log.
    return std::unexpected(std::move(text));
  }
}

bool DocsClock::observe(std::uint64_t timestamp) {
  auto r = hlc_->observe(timestamp);
  if (r) return true;
  if (limiter_.allow()) TAVRIC_WARN(kTarget, "refused a remote docs entry", {"err", r.error().to_string()});
  return false;
}

void store_health(HealthCell& cell, clock::ClockHealth next) {
  using Kind = clock::ClockHealth::Kind;
  // Held across comparison, logging and store, so readers see either the old value or the new one.
  // `old` refers into the cell and must not be used once `value_` is overwritten.
  std::unique_lock lock(cell.mu_);
  const clock::ClockHealth& old = cell.value_;
  if (old.kind != next.kind) {
    if (next.kind == Kind::degraded) {
      TAVRIC_WARN(kTarget, "clock health degraded", {"reason", next.reason});
    } else {
      TAVRIC_INFO(kTarget, "clock health changed", {"from", old.debug()}, {"to", next.debug()});
    }
  } else if (next.kind == Kind::degraded && old.reason != next.reason) {
    // Still degraded but for another reason: logged at debug level, so a changing reason does not
    // repeat the warning.
    TAVRIC_DEBUG(kTarget, "clock health detail changed", {"to", next.debug()});
  }
  cell.value_ = std::move(next);
}

platform::runtime::Task<void> health_task(std::chrono::nanoseconds max_offset,
                                          std::shared_ptr<const hlc::PhysicalClock> clock,
                                          std::shared_ptr<HealthCell> cell, StatusSource status) {
  // Created before the first tick, so the first poll already has a starting point to compare with.
  clock::StepDetector steps(*clock);
  platform::runtime::Interval tick =
      platform::runtime::interval(std::chrono::seconds(60), platform::runtime::MissedTick::burst);
  for (;;) {
    co_await tick.tick();
    const clock::ClockStep step = steps.poll(*clock);
    if (step.kind == clock::ClockStep::Kind::forward) {
      TAVRIC_WARN(kTarget, "the wall clock stepped forward", {"by", hlc::compact_duration(step.by)});
    } else if (step.kind == clock::ClockStep::Kind::backward) {
      TAVRIC_WARN(kTarget, "the wall clock stepped backward", {"by", hlc::compact_duration(step.by)});
    }
    store_health(*cell, clock::assess(status(), max_offset));
  }
}

platform::runtime::Task<std::expected<NodeClock, std::string>> NodeClock::start(
    ClockSettings settings, std::optional<std::filesystem::path> data_dir, Options options) {
  std::shared_ptr<const hlc::PhysicalClock> physical =
      options.physical ? std::move(options.physical) : std::make_shared<const hlc::SystemClock>();
  NodeClock out;
  out.health_ = std::make_shared<HealthCell>();
  if (settings.hlc_enabled) {
    std::optional<std::filesystem::path> mark_path;
    std::optional<std::uint64_t> mark;
    if (data_dir) {
      mark_path = *data_dir / kMarkFile;
      auto loaded = hlc::HighWaterMark::load(*mark_path);
      if (!loaded) {
        // Starting without the mark could issue timestamps below ones already used, so an
        // unreadable mark stops the start.
        co_return std::unexpected(
            fmt::format("cannot read the hybrid logical clock mark {}: {}; deleting the file restarts the clock from "
                        "the wall clock",
                        mark_path->string(), loaded.error().message));
      }
      mark = *loaded;
    }
    const hlc::StartDecision d = hlc::decide_start(mark, physical->wall_micros(), std::chrono::seconds(1));
    std::uint64_t floor = d.start;
    if (d.kind == hlc::StartDecision::Kind::wait) {
      // Suspends the coroutine and leaves the worker thread free, unlike the thread sleep in
      // `DocsClock::now`.
      co_await platform::runtime::sleep(d.wait);
      // Relies on a wait being decided only when there is a mark; without one this would read an
      // empty optional.
      floor = *mark;
    } else if (d.ahead_of_wall) {
      TAVRIC_WARN(kTarget,
                  "the wall clock is behind the last timestamp this node issued; the hybrid logical clock continues "
                  "from that timestamp",
                  {"mark", floor});
    }
    hlc::Hlc clock(physical, settings.max_offset, floor);
    // Only a node with a folder gets a reservation backed by the mark file; an in-memory clock
    // starts from `floor` and writes nothing.
    out.hlc_ = mark_path
                   ? std::make_shared<hlc::Hlc>(std::move(clock).with_reservation(
                         std::make_shared<hlc::HighWaterMark>(*mark_path), mark.value_or(0), std::chrono::seconds(1)))
                   : std::make_shared<hlc::Hlc>(std::move(clock));
    out.docs_ = std::make_shared<DocsClock>(out.hlc_, physical);
  }
  StatusSource status = options.status ? std::move(options.status) : StatusSource(clock::local_clock_status);
  // Spawned after the last step that can fail, so a failed start leaves no task behind. The task
  // shares ownership of the clock and the cell, and it is aborted when its handle in `NodeClock`
  // is dropped.
  out.task_ = platform::runtime::AbortOnDrop<void>(
      platform::runtime::spawn(health_task(settings.max_offset, physical, out.health_, std::move(status))));
  co_return out;
}

}  // namespace velid_transport_core::node_clock

/*
 * Carries one native video stream through its start-up gates in a fixed order (track bound,
 * connection up, carrier not closed, activation decided, start-up key armed) and then runs its
 * pump. The gates share one ready sender, which report empties on first use, so at most one
 * outcome reaches the receiver. Where a wait is raced against the stop signal, the stop is listed
 * first and wins a tie.
 */
#include "host/lanes/native_rtp/video_task.h"

#include "host/policy/native_googcc_root/activation.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_rtp {

namespace {

using native_googcc_root::ConnectionState;
using platform::runtime::Task;

void report(std::optional<ReadySender>& ready, Outcome outcome) {
  if (!ready) return;
  (void)ready->send(std::move(outcome));
  ready.reset();
}

// The outcome once the connection is up; none to go on.
Task<std::optional<Outcome>> connected(VideoTask& task) {
  for (;;) {
    // A task without a connection callback counts as connected and passes at once.
    const ConnectionState state = task.connection ? task.connection() : ConnectionState::Connected;
    if (state == ConnectionState::Connected) co_return std::nullopt;
    auto stopped = task.stop->notified();
    // Registering before the is_set check closes the gap between the two: a stop triggered after
    // the check still completes stopped, so the sleeps below cannot outlast it.
    stopped.enable();
    if (task.stop->is_set()) break;
    const auto failed = [&task] {
      report(task.ready, std::unexpected(std::string("native peer ended before connection")));
      return std::unexpected(std::string("native peer ended before connection"));
    };
    if (state == ConnectionState::Failed) co_return failed();
    if (state == ConnectionState::Closed) {
      // Before it connects only the host closes a connection: a viewer gone
      // at its answer, whose session is ending, and the session's stop comes
      // right behind the close. A close with no stop after it is a failure.
      auto closed = co_await platform::runtime::select_biased(stopped, platform::runtime::sleep(kClosedStopGrace));
      // Index 1 is the grace running out with no stop; index 0 leaves the loop for the quiet end.
      if (closed.index() == 1) co_return failed();
      break;
    }
    auto chosen = co_await platform::runtime::select_biased(stopped, platform::runtime::sleep(kConnectionPoll));
    if (chosen.index() == 0) break;
  }
  report(task.ready, std::unexpected(std::string("native track stopped before connection")));
  co_return Outcome{};
}

Task<Outcome> run_pump(VideoTask& task) {
  std::optional<platform::runtime::Mutex<std::monostate>::Guard> inbox;
  // The guard stays in this coroutine's frame until it returns, and the pump factory below is
  // called only with the lock held, so streams that share an inbox pump one after another.
  if (task.nack_inbox) inbox.emplace(co_await task.nack_inbox->lock());
  Task<Outcome> pump = task.pump();
  auto chosen = co_await platform::runtime::select_biased(task.stop->wait(), std::move(pump));
  if (chosen.index() == 0) {
    TAVRIC_INFO("tavric_host::native_rtp", "native RTP factory stop observed before pump drop",
                {"expected_generation", task.expected_generation},
                {"media_writer", reinterpret_cast<std::uintptr_t>(task.track->track().get())});
    co_return Outcome{};
  }
  co_return std::get<1>(chosen);
}

}  // namespace

Task<Outcome> run_native_video(VideoTask task) {
  if (!(co_await task.track->wait_bound(*task.stop))) {
    report(task.ready, std::unexpected(std::string("native track stopped before binding")));
    co_return Outcome{};
  }
  if (auto ended = co_await connected(task)) co_return *ended;
  if (task.carrier_closed && task.carrier_closed->load(std::memory_order_acquire)) {
    report(task.ready, std::unexpected(std::string("native track stopped at connection")));
    co_return Outcome{};
  }
  if (auto activation = task.stats ? task.stats->activation() : nullptr) {
    Task<std::expected<void, std::string>> ready = activation->ready();
    auto chosen = co_await platform::runtime::select_biased(task.stop->wait(), std::move(ready));
    if (chosen.index() == 0) co_return Outcome{};
    if (auto& decided = std::get<1>(chosen); !decided) {
      report(task.ready, decided);
      co_return decided;
    }
  }
  // The callback runs for any stream that has one, but a false answer ends only a fixed AV1
  // stream.
  const bool armed = task.arm_startup_key && task.arm_startup_key();
  if (task.fixed_av1 && !armed) {
    report(task.ready, std::unexpected(std::string("fixed native AV1 startup claim was not armed")));
    co_return std::unexpected(std::string("fixed native AV1 startup claim was not armed"));
  }
  // Readiness goes out before the inbox lock is taken, so a stream still queued behind another's
  // pump has already reported success.
  report(task.ready, Outcome{});
  if (!task.pump) co_return Outcome{};
  co_return co_await run_pump(task);
}

}  // namespace tavric_host::native_rtp

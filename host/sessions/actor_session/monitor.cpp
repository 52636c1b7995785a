// The session monitor: ends a remote session when its authorisation lapses.
#include <optional>
#include <utility>

#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

#include "host/sessions/actor_session/admission.h"

namespace tavric_host::actor_session {

namespace rt = platform::runtime;

namespace {

constexpr std::uint8_t kStopped = 255;

// A renewal (or a wait) still running when the monitor ends is stopped with it.
struct RenewalSlot {
  std::optional<rt::JoinHandle<std::uint8_t>> running;
  ~RenewalSlot() {
    if (running) running->abort();
  }
};

}  // namespace

rt::Task<std::uint8_t> SessionMonitor::run(SessionMonitor monitor, std::chrono::nanoseconds renewal_period,
                                           std::shared_ptr<stream_supervisor::StopSignal> stop) {
  if (!monitor.authz_) {
    co_await stop->wait();
    monitor.revocation_.reset();  // lets go of the fence and the terminal cell
    co_return kStopped;
  }
  authz::AuthzMonitor& authz = *monitor.authz_;
  rt::Interval renewals(rt::now(), std::chrono::duration_cast<rt::Duration>(renewal_period), rt::MissedTick::burst);
  (void)co_await renewals.tick();  // the first tick only starts the loop

  RenewalSlot renewal;
  // Runs across the loop, so an end it saw is never lost to a turn of it.
  RenewalSlot ending_now;
  ending_now.running.emplace(rt::spawn(authz.ended_now()));
  for (;;) {
    auto left = authz.time_until_expiry();
    if (!left) co_return authz.terminal(0);
    const auto expiry = std::chrono::duration_cast<rt::Duration>(*left);

    std::size_t won = 0;
    std::optional<std::uint8_t> renewed;
    // Named branches, each awaited by move.
    auto stopped = stop->wait();
    auto expired = rt::sleep(expiry);
    auto tick = renewals.tick();
    if (renewal.running) {
      auto next = co_await rt::select_biased(std::move(stopped), *ending_now.running, expired, tick, *renewal.running);
      won = next.index();
      if (won == 1) renewed = std::get<1>(next).value_or(std::uint8_t{0});
      if (won == 4) {
        auto& result = std::get<4>(next);
        // A renewal that died without an answer renewed nothing.
        renewed = result.has_value() ? *result : std::uint8_t{0};
        renewal.running.reset();
      }
    } else {
      auto next = co_await rt::select_biased(std::move(stopped), *ending_now.running, expired, tick);
      won = next.index();
      if (won == 1) renewed = std::get<1>(next).value_or(std::uint8_t{0});
    }

    switch (won) {
      case 0: authz.release(); co_return kStopped;
      case 1: co_return authz.terminal(*renewed);  // revoked by the owner just now
      case 2: continue;                            // the registry decides whether the grant really ended
      case 3:
        // One renewal at a time: a slow grant store still gets to answer
        // (starting over at every tick would never let it finish).
        if (!renewal.running) renewal.running.emplace(rt::spawn(authz.start_renewal()));
        continue;
      default:
        if (*renewed == authz::AuthzMonitor::kRenewed) continue;
        co_return authz.terminal(*renewed);
    }
  }
}

}  // namespace tavric_host::actor_session

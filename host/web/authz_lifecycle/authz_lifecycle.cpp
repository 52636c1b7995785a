/*
 * Switches the authorisation state on and off behind one async lock, which set_running, follow and
 * install_authz hold across the whole start or stop. They call reconcile and keep its result as
 * the current value; in set_running and follow, a request equal to that value skips the call.
 */
#include "host/web/authz_lifecycle/authz_lifecycle.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::authz_lifecycle {
namespace {

constexpr const char* kTarget = "tavric_host::lifecycle";

}  // namespace

std::string debug_text(const authz_state::StopReport& report) {
  return "StopReport { sessions: " + std::to_string(report.sessions) +
         ", capabilities: " + std::to_string(report.capabilities) +
         ", transactions: " + std::to_string(report.transactions) + " }";
}

platform::runtime::Task<bool> reconcile(std::shared_ptr<authz_state::AuthzState> state, bool want) {
  if (want) {
    if (!state->is_stopping()) co_return true;
    auto started = co_await state->start();
    if (!started) {
      TAVRIC_ERROR(kTarget, "authz start failed (run epoch exhausted) — host stays stopped", {"e", "EpochExhausted"});
      co_return false;
    }
    co_return true;
  }
  // Already stopped: returning here avoids a second stop and a second log line.
  if (state->is_stopping()) co_return false;
  const authz_state::StopReport report = co_await state->stop();
  const std::string text = debug_text(report);
  TAVRIC_INFO(kTarget, "authz lifecycle stopped", {"report", text});
  co_return false;
}

platform::runtime::Task<bool> AuthzLifecycle::set_running(bool running) {
  auto slot = co_await slot_.lock();
  bool value = running;
  if (slot->state) {
    // A refused start leaves current at false, so a later request for true tries again.
    if (slot->current != running) slot->current = co_await reconcile(slot->state, running);
    value = slot->current;
  }
  // Publishes the outcome, not the request: if the start is refused, the flag is set to false
  // although true was asked.
  flag_->set_running(value);
  co_return value;
}

platform::runtime::Task<bool> AuthzLifecycle::follow(bool running) {
  auto slot = co_await slot_.lock();
  if (!slot->state) co_return running;
  if (slot->current != running) slot->current = co_await reconcile(slot->state, running);
  co_return slot->current;
}

platform::runtime::Task<std::expected<void, std::string>> AuthzLifecycle::install_authz(
    std::shared_ptr<authz_state::AuthzState> state) {
  auto slot = co_await slot_.lock();
  if (slot->state) {
    TAVRIC_ERROR(kTarget, "authz lifecycle already installed — refusing duplicate (unmanaged state)");
    co_return std::unexpected(std::string(kAlreadyInstalled));
  }
  // Read under the lock, so a set_running call has either published its flag already or will find
  // the state installed.
  const bool snapshot = flag_->is_running();
  slot->current = co_await reconcile(state, snapshot);
  slot->state = std::move(state);
  co_return std::expected<void, std::string>{};
}

}  // namespace tavric_host::authz_lifecycle

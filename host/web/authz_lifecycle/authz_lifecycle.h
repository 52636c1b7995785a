// Keeps the host's authorisation state started or stopped in step with the
// remote-access switch. Until the RPC side installs the state, a switch only
// publishes the flag (its pause hooks revoke the LAN sign-ins); the install
// brings the state into line with the flag at once (off before install: the
// state is stopped, counts 0). After it, switching off stops the state
// ("authz lifecycle stopped" with the counts) and switching on starts it
// again; a switch to the state already in force does nothing. A second
// install is refused and leaves the first in charge. One async lock orders
// the install and every switch, so a switch made while the install
// reconciles is applied right after it, never lost.
//
//   AuthzLifecycle life(flag);
//   co_await life.install_authz(state);            // the RPC side, once
//   bool now = co_await life.set_running(false);   // the shell's access command
//   co_await life.follow(flag->is_running());        // after the shell switched the flag itself
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "host/platform/lifecycle/lifecycle.h"
#include "host/web/authz_state/authz_state.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"

namespace tavric_host::authz_lifecycle {

inline constexpr std::string_view kAlreadyInstalled = "already installed";

// "StopReport { sessions: 2, capabilities: 1, transactions: 0 }"
std::string debug_text(const authz_state::StopReport& report);

// Starts or stops `state` to match `want`; the state now in force (false when a start is refused).
platform::runtime::Task<bool> reconcile(std::shared_ptr<authz_state::AuthzState> state, bool want);

class AuthzLifecycle {
 public:
  explicit AuthzLifecycle(std::shared_ptr<lifecycle::RunningFlag> flag) : flag_(std::move(flag)) {}

  // The state now in force after the switch.
  platform::runtime::Task<bool> set_running(bool running);
  platform::runtime::Task<std::expected<void, std::string>> install_authz(
      std::shared_ptr<authz_state::AuthzState> state);
  // Brings the installed state in line with a switch the flag has already
  // made (a shell that switches the flag itself, off the runtime); leaves the
  // flag alone. The state now in force; before the install, `running`.
  platform::runtime::Task<bool> follow(bool running);

 private:
  struct Slot {
    std::shared_ptr<authz_state::AuthzState> state;
    bool current = false;
  };
  std::shared_ptr<lifecycle::RunningFlag> flag_;
  platform::runtime::Mutex<Slot> slot_;
};

}  // namespace tavric_host::authz_lifecycle

// The host start: take the profile's serving lock, compose the actor host,
// serve until asked to stop (SIGINT), then drain in order. The shell's host
// engine thread runs it behind the tray; a failure or the end of serving is
// left in the serve error for the tray.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/lifecycle/lifecycle.h"
#include "host/sessions/actor_session/activation.h"
#include "host/web/local_control/routes.h"
#include "host/web/server_config/server_config.h"
#include "platform/runtime/cancel.h"
#include "tavric-app/shell/setup.h"

namespace tavric_app {

// How a host start ended.
struct HostEnd {
  bool stop_requested = false;       // drained after a stop was asked for ("halted")
  std::optional<std::string> error;  // why it could not serve, or why serving ended
};

// How the tray asks a serving host to stop: the interrupt ends serving as
// SIGINT does, and the flag makes the drain the tray's.
struct HostStop {
  ::platform::runtime::CancellationToken interrupt;
  std::shared_ptr<std::atomic<bool>> tray_exited = std::make_shared<std::atomic<bool>>(false);
};

// What the program makes once and shares between its shell and the host it
// starts: the access routes' local controls, the count of active sessions
// and the host-running flag (remote access on or paused).
struct HostShared {
  std::shared_ptr<tavric_host::local_control::LocalControl> controls;
  std::shared_ptr<tavric_host::actor_session::ActiveSessions> active;
  std::shared_ptr<tavric_host::lifecycle::RunningFlag> running;
};

// Serves until the host ends, its access routes managed by `shared.controls`
// and its sessions counted in `shared.active`. Tells the person at the
// terminal where to open the viewer on `out`.
HostEnd run_host(const tavric_host::ServerConfig& config, shell::HostMode mode, std::FILE* out, const HostStop& stop,
                 const HostShared& shared);

// What the program does once the host has ended: the process's exit when the
// host was asked to stop, and `on_failure` (with the reason) otherwise.
struct HostEngineExits {
  std::function<void(int code)> exit;
  std::function<void(const std::string& reason)> on_failure;
};

// The host engine thread: in the reference mode it first waits for the
// viewer port; then it runs the host start. Never joined.
void start_host_engine(shell::HostHandOver handover, std::FILE* out, HostEngineExits exits, HostShared shared);

// After the run loop: waits for the host engine thread when it is the one
// ending the program (its clean-up then finishes first); leaves it otherwise.
void join_host_engine_if_ending();

// After the run loop has ended (the tray's quit, a later launch's hand-off,
// or the host's own end): a host that has started (past the reference mode's
// port wait) is asked to stop as the tray's and waited for while it drains,
// so the process never ends under a serving host. A host still waiting for
// its port is left. True when it waited for a host.
bool stop_host_engine_after_loop();

// The two-chain capture self-test on this build's scripted display (its
// size from TAVRIC_SCRIPTED_DISPLAY, its frames ticking while it runs); true
// when it passed.
bool run_twochain_self_test(std::uint64_t seconds);

// TAVRIC_WEB_WT: a decimal port 0 to 65535 with an optional leading "+";
// nothing for anything else.
std::optional<std::uint16_t> port_override();

}  // namespace tavric_app

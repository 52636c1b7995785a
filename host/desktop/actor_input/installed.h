// The installed input route, shared by the input handle's submitters and
// the "actor-input" thread under one mutex, and the checks both make.
//
// A batch is checked against its session's guard and against this record at
// submission and again on the thread, before and during application, so a
// stale controller's input never reaches the platform.
//
//   auto held = installed.lock();
//   if (auto code = check(*held, batch)) return Refused{*code};
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>

#include "host-control/command/command.h"
#include "host-control/handles/input_authority.h"
#include "host-control/ports/dispatch/ports.h"
#include "host/desktop/actor_input/batch.h"

namespace tavric_host::actor_input {

namespace pd = tavric_host_control::ports::dispatch;

struct InstalledRoute {
  bool open = false;  // a closed route (no controller) refuses every batch with 0
  const handles::InputAdmissionFence* fence = nullptr;
  std::optional<ids::SessionId> controller;
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch epoch;
  std::map<ids::StreamId, ids::Generation> streams;
};

struct InstalledState {
  std::optional<RouteKey> applied;  // the last batch whose aim was applied
  std::optional<RouteKey> text;     // compositor windows only; never set here
  std::optional<InstalledRoute> route;
  std::optional<handles::InputRouteApplyCheck> apply_check;
  std::optional<handles::InputAuthorityReporter> reporter;
  bool quarantined = false;
  bool failed = false;  // a thread operation faulted; never cleared
};

class Installed {
 public:
  std::unique_lock<std::mutex> guard() { return std::unique_lock(mu_); }
  // Only with `guard()` held.
  InstalledState& state() noexcept { return state_; }

 private:
  std::mutex mu_;
  InstalledState state_;
};

using Refusal = std::uint8_t;

// The guard's verdict first, then the route.
std::optional<Refusal> check(const InstalledState& state, const Batch& batch);
// The stamp of a batch for `sid` under the installed route, if the guard admits it.
std::expected<Stamp, Refusal> stamp(const InstalledState& state, const handles::InputApplyGuard& guard,
                                    std::uint32_t sid);
// The stream keyboard input without its own stream goes to; none when there is none.
std::optional<std::uint32_t> text_sid(const InstalledState& state, std::uint32_t requested);
// The guard's session may act on the installed route now.
bool admits_current(const InstalledState& state, const handles::InputApplyGuard& guard);
bool admits_text(const InstalledState& state, const handles::InputApplyGuard& guard);

// Quarantines unless already quarantined; the first quarantine is reported.
void quarantine(InstalledState& state, tavric_host_control::command::InputQuarantineCause cause);

// The route record and the fence state a request installs.
InstalledRoute route_of(const pd::ReconcileInputRoutesRequest& request);
handles::InputFenceState fence_state_of(const InstalledRoute& route);

}  // namespace tavric_host::actor_input

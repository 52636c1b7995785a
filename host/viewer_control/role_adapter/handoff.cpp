#include "host/viewer_control/role_adapter/handoff.h"

#include <utility>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/time.h"

namespace tavric_host::role_adapter {

void publish_roles(const std::vector<RolePublication>& publications, std::uint64_t generation) {
  for (const RolePublication& p : publications) {
    if (p.channel && p.channel->receiver_count() > 0) p.channel->send_replace(RoleState{p.role, generation});
  }
}

platform::runtime::Task<void> PadlessHandoff::execute(HandoffPlan, std::vector<RolePublication> publications,
                                                      std::uint64_t generation) {
  held_->release_held_input();
  publish_roles(publications, generation);
  co_return;
}

platform::runtime::Task<bool> PadlessHandoff::execute_with_release(HandoffPlan,
                                                                   std::vector<RolePublication> publications,
                                                                   std::uint64_t generation,
                                                                   platform::runtime::Task<bool> release) {
  const bool released = co_await std::move(release);
  if (released) publish_roles(publications, generation);
  co_return released;
}

platform::runtime::Task<void> PadlessHandoff::retire_held_input(std::uint64_t epoch) {
  namespace rt = platform::runtime;
  using Kind = input_authority::Recovery::Kind;
  std::shared_ptr<HeldInput> held = held_;
  for (;;) {
    // Named before the await: g++ 12 destroys a capturing temporary of an
    // awaited full-expression twice.
    auto attempt = [held, epoch] {
      return held->recover_bounded(epoch, std::chrono::steady_clock::now() + kRecoveryDeadline);
    };
    rt::JoinHandle<input_authority::Recovery> job = rt::spawn_blocking(std::move(attempt));
    rt::JoinResult<input_authority::Recovery> answer = co_await std::move(job);
    if (answer && (answer->kind == Kind::Recovered || answer->kind == Kind::Superseded)) co_return;
    co_await rt::sleep(kRecoveryRetry);
  }
}

}  // namespace tavric_host::role_adapter

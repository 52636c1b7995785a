#include "host/viewer_control/role_adapter/handoff.h"

#include <utility>

namespace tavric_host::role_adapter {

void publish_roles(const std::vector<RolePublication>& publications, std::uint64_t generation) {
  for (const RolePublication& p : publications) {
    if (p.channel && p.channel->receiver_count() > 0) p.channel->send_replace(RoleState{p.role, generation});
  }
}

platform::runtime::Task<void> PadlessHandoff::execute(HandoffPlan, std::vector<RolePublication> publications,
                                                      std::uint64_t generation) {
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

}  // namespace tavric_host::role_adapter

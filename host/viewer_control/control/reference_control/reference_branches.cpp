#include "host/viewer_control/control/reference_control/reference_branches.h"

namespace tavric_host::control::authority {

RoleValue reference_role_value(const role_adapter::RoleState& state) {
  return RoleValue{state.role == role_adapter::Role::controller ? Role::controller : Role::rider, state.epoch};
}

platform::runtime::Task<void> forward_reference_roles(role_adapter::RoleReceiver role,
                                                      platform::runtime::watch::Sender<RoleValue> writer) {
  for (;;) {
    // Named: g++ 12 mishandles temporaries in a co_await operand.
    auto changed = role.changed();
    const auto moved = co_await std::move(changed);
    if (!moved) co_return;  // the registry closed the session's channel
    const RoleValue next = reference_role_value(*role.borrow_and_update());
    if (!writer.send(next)) co_return;  // the writer is gone
  }
}

}  // namespace tavric_host::control::authority

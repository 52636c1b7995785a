// A session's grant in the principal registry, as the session's permissions
// ask it while the session runs: every answer is false once the principal is
// gone. Direct remote sessions ("rwt") and relayed ones share it.
//
//   auto grant = std::make_shared<const authz_state::RegistryGrant>(state);
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "host/viewer_control/control_authority/permissions.h"
#include "host/web/authz_state/authz_state.h"

namespace tavric_host::authz_state {

class RegistryGrant final : public control::authority::AuthzState {
 public:
  explicit RegistryGrant(std::shared_ptr<authz_state::AuthzState> state) : state_(std::move(state)) {}

  bool principal_live(std::uint64_t connection, std::uint64_t generation) const override {
    return state_->registry().principal_of(handle(connection, generation)).has_value();
  }
  bool may_control(std::uint64_t connection, std::uint64_t generation, bool controller_required,
                   bool is_controller) const override {
    return state_->registry().may_control(handle(connection, generation), controller_required, is_controller);
  }
  bool may_claim_controller(std::uint64_t connection, std::uint64_t generation) const override {
    return state_->registry().may_claim_controller(handle(connection, generation));
  }
  bool may_receive_audio(std::uint64_t connection, std::uint64_t generation) const override {
    return state_->registry().may_receive_audio(handle(connection, generation));
  }
  bool device_access_host() const override { return state_->device_access_host(); }

 private:
  static authz::SessionHandle handle(std::uint64_t connection, std::uint64_t generation) {
    return authz::SessionHandle{.connection_id = connection, .generation = generation};
  }
  std::shared_ptr<authz_state::AuthzState> state_;
};

}  // namespace tavric_host::authz_state

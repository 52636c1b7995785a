// An authenticator for tests: grants each peer the roles the test gives it
// (as "velid.role"); a peer without an entry, or with an empty one, gets none.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/runtime/task.h"
#include "velid/rpc/auth.h"

namespace velid::rpc::testing {

class RoleStub final : public auth::Authenticator {
 public:
  void allow(const std::string& peer, std::string roles) {
    std::lock_guard lock(mu_);
    roles_[peer] = std::move(roles);
  }
  platform::runtime::Task<std::expected<auth::AuthOutcome, velid_transport_core::envelope::RpcStatus>> authenticate(
      auth::AuthContext context) override {
    auth::AuthOutcome out;
    std::lock_guard lock(mu_);
    if (auto it = roles_.find(context.peer); it != roles_.end() && !it->second.empty()) {
      out.attributes["velid.role"] = it->second;
    }
    co_return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> roles_;
};

}  // namespace velid::rpc::testing

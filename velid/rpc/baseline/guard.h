// The wrapper every built-in service is registered through: one
// service-wide capability requirement ("velid.internal" when none is
// given), every other slot answered by the wrapped service. The runtime's
// gate checks the requirement before `dispatch`, so the guard checks
// nothing itself.
//
//   auto guarded = std::make_shared<RequireGuard<NodeInfoServer>>(NodeInfoServer(info), std::nullopt);
//   server.register_arc(guarded);   // callers without "velid.internal": 7
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid/rpc/auth.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::baseline {

inline constexpr std::string_view kInternalRole = "velid.internal";

template <typename S>
class RequireGuard final : public server::ServiceDispatch {
 public:
  RequireGuard(S inner, std::optional<server::CapabilityRequirement> requirement)
      : inner_(std::move(inner)), requirement_(std::move(requirement)) {}

  std::string name() const override { return inner_.name(); }
  std::int32_t version() const override { return inner_.version(); }
  std::vector<std::string> methods() const override { return inner_.methods(); }
  std::optional<server::CapabilityRequirement> service_requires() const override {
    if (requirement_) return requirement_;
    return auth::require_role(std::string(kInternalRole));
  }
  std::optional<server::CapabilityRequirement> method_requires(std::string_view method) const override {
    return inner_.method_requires(method);
  }
  std::optional<std::uint32_t> max_frame_size(std::string_view method) const override {
    return inner_.max_frame_size(method);
  }
  std::optional<std::uint64_t> response_buffer_bytes(std::string_view method) const override {
    return inner_.response_buffer_bytes(method);
  }
  bool p2p_only() const override { return inner_.p2p_only(); }
  std::optional<std::chrono::nanoseconds> method_timeout(std::string_view method) const override {
    return inner_.method_timeout(method);
  }
  const contract::ContractArtifacts* contract_artifacts() const override { return inner_.contract_artifacts(); }
  platform::runtime::Task<void> dispatch(std::string method, server::Call call) override {
    return inner_.dispatch(std::move(method), std::move(call));
  }

  const S& inner() const { return inner_; }

 private:
  S inner_;
  std::optional<server::CapabilityRequirement> requirement_;
};

}  // namespace velid::rpc::baseline

// The interface every served service implements. The dispatcher routes a
// call by (name, version) and asks the service, method by method, for its
// limits, requirements and timeout; call completion then hands it the
// `Call`. The defaults are what a service gives that does not specialise an
// operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"
#include "velid-transport-core/contract/model.h"
#include "velid/rpc/server/call.h"

namespace velid::rpc::contract {
struct ContractArtifacts;
}

namespace velid::rpc::server {

using velid_transport_core::contract::CapabilityRequirement;

class ServiceDispatch {
 public:
  virtual ~ServiceDispatch() = default;
  virtual std::string name() const = 0;
  virtual std::int32_t version() const = 0;
  // An empty list accepts any method.
  virtual std::vector<std::string> methods() const { return {}; }
  virtual std::optional<CapabilityRequirement> service_requires() const { return std::nullopt; }
  virtual std::optional<CapabilityRequirement> method_requires(std::string_view /*method*/) const {
    return std::nullopt;
  }
  // Counted like the length field: payload plus the flags byte.
  virtual std::optional<std::uint32_t> max_frame_size(std::string_view /*method*/) const { return std::nullopt; }
  virtual std::optional<std::uint64_t> response_buffer_bytes(std::string_view /*method*/) const { return std::nullopt; }
  virtual bool p2p_only() const { return false; }
  virtual std::optional<std::chrono::nanoseconds> method_timeout(std::string_view /*method*/) const {
    return std::nullopt;
  }
  virtual const contract::ContractArtifacts* contract_artifacts() const { return nullptr; }
  virtual platform::runtime::Task<void> dispatch(std::string method, Call call) = 0;
};

}  // namespace velid::rpc::server

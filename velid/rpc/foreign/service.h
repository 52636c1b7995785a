// A foreign service as the dispatcher sees it: the dynamic description it
// was built from, its method index, its position and the facade's epoch;
// and the session of a session-scoped foreign service, which tells the sink
// "session closed" when its last holder lets it go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velid/rpc/dynamic.h"
#include "velid/rpc/foreign/sink.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::foreign {

// Its calls never run through `dispatch`: the dispatcher hands them to the
// sink. A call that reaches `dispatch` anyway ends with 13.
class ForeignService final : public server::ServiceDispatch {
 public:
  ForeignService(dynamic::DynamicService desc, std::uint32_t service_idx, std::int32_t epoch);

  const dynamic::DynamicService& desc() const { return desc_; }
  std::string name() const override { return desc_.name; }
  std::int32_t version() const override { return desc_.version; }
  // Foreign services do not list their methods here; routing checks them by index.
  std::vector<std::string> methods() const override { return {}; }
  std::optional<dynamic::CapabilityRequirement> service_requires() const override { return desc_.requires_; }
  std::optional<dynamic::CapabilityRequirement> method_requires(std::string_view method) const override;
  std::optional<std::uint32_t> max_frame_size(std::string_view method) const override;
  std::optional<std::uint64_t> response_buffer_bytes(std::string_view method) const override;
  std::optional<std::chrono::nanoseconds> method_timeout(std::string_view method) const override;
  bool p2p_only() const override { return false; }
  // 13 "foreign service dispatched natively".
  platform::runtime::Task<void> dispatch(std::string method, server::Call call) override;
  std::optional<std::uint32_t> method_index(std::string_view method) const;
  // The method at `idx`, when the service declares one there.
  const dynamic::MethodDesc* method_at(std::uint32_t idx) const;
  std::uint32_t service_idx() const { return service_idx_; }
  std::int32_t epoch() const { return epoch_; }

 private:
  const dynamic::MethodDesc* find(std::string_view method) const;

  dynamic::DynamicService desc_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::uint32_t service_idx_;
  std::int32_t epoch_;
};

class ForeignSession {
 public:
  ForeignSession(std::shared_ptr<DispatchSink> sink, std::uint64_t key, DispatchPermit permit)
      : sink_(std::move(sink)), session_key_(key), permit_(std::move(permit)) {}
  ForeignSession(const ForeignSession&) = delete;
  ForeignSession& operator=(const ForeignSession&) = delete;
  // Delivers `SessionClosed` with the session's permit.
  ~ForeignSession();

  std::uint64_t session_key() const { return session_key_; }
  // True for exactly one caller: the session's first delivered call.
  bool take_first_call() { return !first_call_delivered_.exchange(true); }

 private:
  std::shared_ptr<DispatchSink> sink_;
  std::uint64_t session_key_;
  std::optional<DispatchPermit> permit_;
  std::atomic<bool> first_call_delivered_{false};
};

}  // namespace velid::rpc::foreign

/*
 * Answers per-method questions for a foreign service by going from name to position to descriptor,
 * all within the service's own description. Limits and requirements come back empty both for an
 * unknown method and for one that declares none. A session's destructor hands its permit to the
 * sink together with the closing event.
 */
#include "velid/rpc/foreign/service.h"

#include <utility>

namespace velid::rpc::foreign {

ForeignService::ForeignService(dynamic::DynamicService desc, std::uint32_t service_idx, std::int32_t epoch)
    : desc_(std::move(desc)), service_idx_(service_idx), epoch_(epoch) {
  // Reads `desc_` because `desc` has been moved from. For a repeated name the later position wins:
  // with "Get" at 0 and 2, lookup by name gives 2, while `method_at(0)` still reaches the first.
  for (std::uint32_t i = 0; i < desc_.methods.size(); ++i) index_[desc_.methods[i].name] = i;
}

std::optional<std::uint32_t> ForeignService::method_index(std::string_view method) const {
  auto it = index_.find(std::string(method));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const dynamic::MethodDesc* ForeignService::method_at(std::uint32_t idx) const {
  // With three methods, 2 gives a pointer and 3 gives null. The pointer is valid only while this
  // service lives.
  return idx < desc_.methods.size() ? &desc_.methods[idx] : nullptr;
}

const dynamic::MethodDesc* ForeignService::find(std::string_view method) const {
  auto idx = method_index(method);
  return idx ? method_at(*idx) : nullptr;
}

std::optional<dynamic::CapabilityRequirement> ForeignService::method_requires(std::string_view method) const {
  const auto* m = find(method);
  return m != nullptr ? m->requires_ : std::nullopt;
}

std::optional<std::uint32_t> ForeignService::max_frame_size(std::string_view method) const {
  const auto* m = find(method);
  return m != nullptr ? m->max_frame_size : std::nullopt;
}

std::optional<std::uint64_t> ForeignService::response_buffer_bytes(std::string_view method) const {
  const auto* m = find(method);
  return m != nullptr ? m->response_buffer_bytes : std::nullopt;
}

std::optional<std::chrono::nanoseconds> ForeignService::method_timeout(std::string_view method) const {
  const auto* m = find(method);
  return m != nullptr ? m->timeout() : std::nullopt;
}

platform::runtime::Task<void> ForeignService::dispatch(std::string /*method*/, server::Call call) {
  auto status = velid_transport_core::envelope::RpcStatus::error(13, "foreign service dispatched natively");
  (void)co_await server::Call::finish(std::move(call), std::move(status));
}

ForeignSession::~ForeignSession() {
  if (!permit_) return;
  handle_final_delivery(sink_->deliver_admitted(SessionClosed{session_key_}, std::move(*permit_)));
}

}  // namespace velid::rpc::foreign

// What a running handler can learn about its call: the routed header, who
// is calling (and the transport peer when that differs), the deadline, the
// caller's attributes and whether the call has been cancelled. One shared
// context per call; cloning the handle shares it. While the handler runs it
// is also the task-local current context (`CallContext::current()`), which
// code deep inside the handler reads without being handed the call; a task
// the handler spawns has none, but a clone passed along works anywhere.
//
//   auto ctx = CallContext::make({.header = h, .caller = "node-a", .deadline = at});
//   co_await CallContext::scope(ctx, handler(std::move(call)));   // what the server does
//   ...
//   if (auto now = CallContext::current()) auto left = now->time_left();  // zero once the deadline passed
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/reactor/response_channel.h"
#include "velid/rpc/admission.h"
#include "velid/rpc/baseline/properties.h"
#include "velid/rpc/identity.h"

namespace velid::rpc::context {

using velid_transport_core::envelope::StreamHeader;

struct Inner {
  StreamHeader header;
  std::string caller;
  std::optional<std::string> peer;        // present only when it differs from `caller`
  std::optional<std::string> session_id;  // decimal, for a session-scoped service
  std::optional<platform::runtime::Instant> deadline;
  std::map<std::string, std::string> attributes;
  std::shared_ptr<std::atomic<bool>> cancelled;
  // The node's properties in effect when the call was dispatched.
  std::shared_ptr<const baseline::NodeProperties> node_properties;
  std::shared_ptr<velid_transport_core::reactor::CancelSignal> cancel_signal;
  std::shared_ptr<const identity::ForwardedIdentity> forwarded;
  std::shared_ptr<const admission::CallerAdmission> admission;
  std::optional<velid_transport_core::CoreConnection> connection;
  // Woken all at once after the server marked the call cancelled.
  platform::runtime::Notify cancellation;
};

class CallContext {
 public:
  // Drops `peer` when it equals `caller`; a missing flag or snapshot is made.
  static CallContext make(Inner parts);
  // Runs `body` with `ctx` as the current context; `body` is destroyed while
  // it still is, so its destructors (a call's drop) see it too.
  static platform::runtime::Task<void> scope(CallContext ctx, platform::runtime::Task<void> body);
  // A clone of the context of the call whose handler is running; none
  // outside a handler.
  static std::optional<CallContext> current();

  const StreamHeader& header() const { return inner_->header; }
  const std::string& caller() const { return inner_->caller; }
  const std::optional<std::string>& peer() const { return inner_->peer; }
  const std::optional<std::string>& session_id() const { return inner_->session_id; }
  const std::optional<platform::runtime::Instant>& deadline() const { return inner_->deadline; }
  const std::map<std::string, std::string>& attributes() const { return inner_->attributes; }
  const std::shared_ptr<std::atomic<bool>>& cancelled_flag() const { return inner_->cancelled; }
  bool is_cancelled() const { return inner_->cancelled->load(std::memory_order_acquire); }
  // Sets the flag and wakes every waiter on `cancellation`.
  void cancel() const;
  platform::runtime::Notify& cancellation() const { return inner_->cancellation; }
  const std::shared_ptr<const identity::ForwardedIdentity>& forwarded() const { return inner_->forwarded; }
  const std::shared_ptr<const admission::CallerAdmission>& admission() const { return inner_->admission; }
  const std::shared_ptr<const baseline::NodeProperties>& node_properties() const { return inner_->node_properties; }
  const std::optional<velid_transport_core::CoreConnection>& connection() const { return inner_->connection; }
  // Until the deadline, zero once it passed; none without one.
  std::optional<std::chrono::nanoseconds> time_left() const;
  // Now at or after the deadline.
  bool deadline_passed() const;

 private:
  explicit CallContext(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The current context: set by `CallContext::scope` for the handler it runs.
inline constexpr platform::runtime::TaskLocal<CallContext> CURRENT{};

}  // namespace velid::rpc::context

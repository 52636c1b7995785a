/*
 * Builds the state that all handles of one call share, and answers from it how the call stands on
 * cancellation and time. Defaults are filled in once, in make, so later readers find the flag and
 * the property snapshot non-null.
 */
#include "velid/rpc/context.h"

namespace velid::rpc::context {

CallContext CallContext::make(Inner parts) {
  auto inner = std::make_shared<Inner>();
  inner->header = std::move(parts.header);
  inner->caller = std::move(parts.caller);
  // Compares with inner->caller because parts.caller has already been moved from.
  if (parts.peer && *parts.peer != inner->caller) inner->peer = std::move(parts.peer);
  inner->session_id = std::move(parts.session_id);
  inner->deadline = parts.deadline;
  inner->attributes = std::move(parts.attributes);
  inner->cancelled = parts.cancelled ? std::move(parts.cancelled) : std::make_shared<std::atomic<bool>>(false);
  inner->node_properties =
      parts.node_properties ? std::move(parts.node_properties) : std::make_shared<const baseline::NodeProperties>();
  inner->cancel_signal = std::move(parts.cancel_signal);
  inner->forwarded = std::move(parts.forwarded);
  inner->admission = std::move(parts.admission);
  inner->connection = std::move(parts.connection);
  return CallContext(std::move(inner));
}

platform::runtime::Task<void> CallContext::scope(CallContext ctx, platform::runtime::Task<void> body) {
  return CURRENT.scope(std::move(ctx), std::move(body));
}

std::optional<CallContext> CallContext::current() { return CURRENT.try_get(); }

void CallContext::cancel() const {
  // The flag is set before the wake-up, so a woken waiter that calls is_cancelled sees true.
  inner_->cancelled->store(true, std::memory_order_release);
  inner_->cancellation.notify_waiters();
}

std::optional<std::chrono::nanoseconds> CallContext::time_left() const {
  if (!inner_->deadline) return std::nullopt;
  const auto now = platform::runtime::now();
  // Comparing first keeps the result from going negative: 5 ms past the deadline gives 0, not -5
  // ms.
  return *inner_->deadline > now ? std::chrono::nanoseconds(*inner_->deadline - now) : std::chrono::nanoseconds(0);
}

bool CallContext::deadline_passed() const { return inner_->deadline && platform::runtime::now() >= *inner_->deadline; }

}  // namespace velid::rpc::context

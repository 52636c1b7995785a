/*
 * Drives a payload through the interceptors by moving it from step to step, so each one receives
 * what the one before returned.
 */
#include "velid/rpc/interceptor.h"

namespace velid::rpc::interceptor {

using platform::runtime::Task;

Task<CallResult> Pipeline::attempt_once(const ClientCallContext& ctx, Bytes request, const Exchange& exchange) const {
  for (const auto& i : list_) {
    CallResult next = co_await i->on_request(ctx, std::move(request));
    if (!next) co_return next;
    request = std::move(*next);
  }
  CallResult reply = co_await exchange(std::move(request));
  if (!reply) co_return reply;
  for (const auto& i : list_) {
    CallResult next = co_await i->on_response(ctx, std::move(*reply));
    if (!next) co_return next;
    reply = std::move(next);
  }
  co_return reply;
}

Task<error::Error> Pipeline::apply_on_error(const ClientCallContext& ctx, error::Error e) const {
  // Walks the whole list, even interceptors whose request step was never reached.
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    error::Error next = co_await (*it)->on_error(ctx, std::move(e));
    e = std::move(next);
  }
  co_return e;
}

// ctx and exchange are references held across suspensions, so the caller must keep both alive
// until the task finishes.
Task<CallResult> Pipeline::run_unary(const ClientCallContext& ctx, Bytes request, const Exchange& exchange) const {
  CallResult r = co_await attempt_once(ctx, std::move(request), exchange);
  if (r) co_return r;
  error::Error e = co_await apply_on_error(ctx, std::move(r.error()));
  co_return std::unexpected(std::move(e));
}

}  // namespace velid::rpc::interceptor

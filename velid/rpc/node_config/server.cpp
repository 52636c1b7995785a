/*
 * Connects the NodeConfig service to the wire: a call's method name selects a serialiser and an
 * implementation method, and the result goes back through answer or finish_call. LiveNodeConfig
 * forwards to the shared handle and adds only the argument check and wait computation that ack
 * needs. The serialiser list is addressed by position, so its order ties the list, dispatch and
 * the tests together.
 */
#include "velid/rpc/node_config/server.h"

#include "platform/serial/message.h"
#include "velid/rpc/auth.h"
#include "velid/rpc/empty.h"
#include "velid/rpc/status.h"

namespace velid::rpc::node_config {

namespace rt = platform::runtime;

using server::Call;

using baseline::answer;
using baseline::decode_request;
using baseline::finish_call;

rt::Task<std::expected<NodeConfigView, error::Error>> LiveNodeConfig::get() { co_return handle_->view(); }

rt::Task<std::expected<NodeConfigAck, error::Error>> LiveNodeConfig::set(NodeConfigSetRequest request,
                                                                         context::CallContext ctx) {
  co_return co_await handle_->set(std::move(request), std::move(ctx));
}

rt::Task<std::expected<NodeConfigAck, error::Error>> LiveNodeConfig::clear(NodeConfigClearRequest request,
                                                                           context::CallContext ctx) {
  co_return co_await handle_->clear(request.expected_generation, std::move(ctx));
}

rt::Task<std::expected<NodeConfigAck, error::Error>> LiveNodeConfig::ack(NodeConfigAckRequest request,
                                                                         const context::CallContext* ctx) {
  // Must come before the cast to unsigned below, where -1 would turn into 18446744073709551615, a
  // generation to wait for.
  if (request.generation < 0) co_return std::unexpected(error::Error::rpc(3, "generation is negative"));
  // The context is read here, before the handle is awaited, and only the computed wait is passed
  // on.
  const auto wait = ack_wait(request, ctx);
  co_return co_await handle_->ack(static_cast<std::uint64_t>(request.generation), wait);
}

const baseline::SerialiserList& node_config_serialisers() {
  // Built once, on first use. Adding a type in the middle would shift the indexes that dispatch
  // uses; append instead.
  static const baseline::SerialiserList list =
      baseline::build_serialisers({&empty::payload_type(), &view_type(), &set_request_type(), &ack_type(),
                                   &clear_request_type(), &ack_request_type()});
  return list;
}

NodeConfigServer::NodeConfigServer(std::shared_ptr<NodeConfig> implementation)
    : serialisers_(node_config_serialisers()), implementation_(std::move(implementation)) {}

rt::Task<void> NodeConfigServer::dispatch(std::string method, Call call) {
  // Names are case-sensitive, so "Get" is answered with code 12 and the name as its message,
  // before any request is received.
  const bool get = method == "get", set = method == "set", clear = method == "clear", ack = method == "ack";
  if (!get && !set && !clear && !ack) {
    co_await finish_call(std::move(call), 12, std::move(method));
    co_return;
  }
  // The request is received for get as well, but its bytes are never decoded, so a get with a junk
  // body still succeeds.
  auto payload = co_await call.recv_request();
  if (get) {
    auto view = co_await implementation_->get();
    co_await answer(std::move(call), *serialisers_[1], view);
    co_return;
  }
  // Two levels of outcome: an empty optional means the request did not decode, with the reason in
  // failure, while a held error is the implementation's own refusal.
  std::optional<std::expected<NodeConfigAck, error::Error>> result;
  std::string failure;
  if (set) {
    auto request = decode_request<NodeConfigSetRequest>(*serialisers_[2], payload);
    if (request) {
      context::CallContext ctx = call.context();
      result.emplace(co_await implementation_->set(std::move(*request), std::move(ctx)));
    } else {
      failure = request.error().message;
    }
  } else if (clear) {
    auto request = decode_request<NodeConfigClearRequest>(*serialisers_[4], payload);
    if (request) {
      context::CallContext ctx = call.context();
      result.emplace(co_await implementation_->clear(*request, std::move(ctx)));
    } else {
      failure = request.error().message;
    }
  } else {
    auto request = decode_request<NodeConfigAckRequest>(*serialisers_[5], payload);
    if (request) {
      // The wait is bounded by the deadline of the call being served.
      const std::optional<context::CallContext> ctx = context::CallContext::current();
      // The pointer refers to a local in this coroutine's frame, which stays alive until the
      // awaited ack has finished. Without a current context, ack gets null.
      result.emplace(co_await implementation_->ack(*request, ctx ? &*ctx : nullptr));
    } else {
      failure = request.error().message;
    }
  }
  // Reached with no result only after a failed decode; the implementation was not called, so
  // nothing was changed.
  if (!result) {
    std::string message = "request decode: " + failure;
    co_await finish_call(std::move(call), 3, std::move(message));
    co_return;
  }
  // Set, clear and ack all reply with a NodeConfigAck, hence the single index 3.
  co_await answer(std::move(call), *serialisers_[3], *result);
}

// Callers get only the guarded wrapper, so the role check applies to whatever is registered from
// here.
std::shared_ptr<server::ServiceDispatch> guarded_node_config(std::shared_ptr<NodeConfigHandle> handle) {
  auto live = std::make_shared<LiveNodeConfig>(std::move(handle));
  return std::make_shared<baseline::RequireGuard<NodeConfigServer>>(NodeConfigServer(std::move(live)),
                                                                    auth::require_role(std::string(kConfigAdminRole)));
}

}  // namespace velid::rpc::node_config

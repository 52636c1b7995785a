// The client's interceptor pipeline. Every interceptor of a connection sees
// each unary call at most three times: before the request goes out, after a
// reply came back, and when the call failed:
//
//   Pipeline p{{a, b}};
//   auto reply = co_await p.run_unary(ctx, request, exchange);
//   // requests: a then b; replies: a then b; errors: b then a
//
// The first error of a request or reply step ends the attempt; every
// failure, the exchange's deadline included, passes through every
// `on_error` in reverse order. Interceptors are shared by all concurrent
// calls of a connection and its clones, so they must tolerate concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"
#include "velid/error/error.h"

namespace velid::rpc::interceptor {

using Bytes = std::vector<std::uint8_t>;
using CallResult = std::expected<Bytes, error::Error>;

// What interceptors see of one call.
struct ClientCallContext {
  std::string service;
  std::string method;
  std::vector<error::Detail> metadata;  // the header's, as prepared for sending
  std::optional<std::chrono::nanoseconds> timeout;
  std::int32_t attempt = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual platform::runtime::Task<CallResult> on_request(const ClientCallContext& ctx, Bytes request) = 0;
  virtual platform::runtime::Task<CallResult> on_response(const ClientCallContext& ctx, Bytes reply) = 0;
  virtual platform::runtime::Task<error::Error> on_error(const ClientCallContext& ctx, error::Error e) = 0;
};

// The wire exchange: given the final request payload, the reply or an error.
using Exchange = std::function<platform::runtime::Task<CallResult>(Bytes)>;

class Pipeline {
 public:
  Pipeline() = default;
  explicit Pipeline(std::vector<std::shared_ptr<Interceptor>> list) : list_(std::move(list)) {}

  bool empty() const { return list_.empty(); }
  const std::vector<std::shared_ptr<Interceptor>>& interceptors() const { return list_; }

  // The attempt, then, on failure, the error through every interceptor in reverse.
  platform::runtime::Task<CallResult> run_unary(const ClientCallContext& ctx, Bytes request,
                                                const Exchange& exchange) const;
  // Request steps, the exchange, response steps; stops at the first error.
  platform::runtime::Task<CallResult> attempt_once(const ClientCallContext& ctx, Bytes request,
                                                   const Exchange& exchange) const;
  platform::runtime::Task<error::Error> apply_on_error(const ClientCallContext& ctx, error::Error e) const;

 private:
  std::vector<std::shared_ptr<Interceptor>> list_;
};

}  // namespace velid::rpc::interceptor

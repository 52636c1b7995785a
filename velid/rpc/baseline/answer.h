// How a built-in service ends a call: the decoded request, the encoded answer
// or the status, and the per-service serialiser lists (one instance per
// payload type, each registry holding that type and the types it contains).
//
//   auto query = decode_request<PeerQuery>(*list[2], payload);   // a missing payload decodes as empty bytes
//   co_await answer(std::move(call), *list[1], result);          // respond, or the status of the error
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/serial/message.h"
#include "velid/error/error.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/server/call.h"
#include "velid/rpc/status.h"

namespace velid::rpc::baseline {

using SerialiserList = std::vector<std::shared_ptr<const platform::serial::Registry>>;

SerialiserList build_serialisers(std::initializer_list<const contract::PayloadType*> types);

// Arguments of an awaited call are named values here, never temporaries of
// the await expression (g++ 12 frees such temporaries wrongly).
platform::runtime::Task<void> finish_call(server::Call call, std::int32_t code, std::string message);

template <typename T>
platform::runtime::Task<void> answer(server::Call call, const platform::serial::Registry& registry,
                                     const std::expected<T, error::Error>& result) {
  if (!result) {
    status::RpcStatus status = status::status_from_error(result.error());
    (void)co_await server::Call::finish(std::move(call), std::move(status));
    co_return;
  }
  auto bytes = platform::serial::encode(registry, *result);
  if (!bytes) {
    std::string message = "response encode: " + bytes.error().message;
    co_await finish_call(std::move(call), 13, std::move(message));
    co_return;
  }
  status::RpcStatus ok;
  (void)co_await server::Call::respond(std::move(call), std::move(*bytes), std::move(ok));
}

// The request's payload decoded as T; a missing payload decodes as empty bytes.
template <typename T>
platform::serial::Result<T> decode_request(const platform::serial::Registry& registry,
                                           const std::optional<server::Bytes>& payload) {
  static const server::Bytes kNone;
  return platform::serial::decode<T>(registry, payload ? *payload : kNone);
}

}  // namespace velid::rpc::baseline

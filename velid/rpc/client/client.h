// The client side of one peer connection: one unary call attempt over a
// stream pair borrowed from the connection's pool.
//
//   RpcConnection rpc(conn);                              // no interceptors
//   auto h = opts.apply(base, opts.timeout);              // deadline, session, metadata
//   rpc.start_obs(h);                                     // "velid-hlc" when the node runs a clock
//   std::atomic<bool> sent{false};
//   auto reply = co_await rpc.unary_once(h, request, opts.timeout, &sent, 1);
//   if (!reply && !sent.load(std::memory_order_acquire)) ... // nothing reached the server
//
// One write carries the header and request frames. A reply is one data frame
// (at most) and the trailer; after a complete reply the pair goes back to the
// pool unless the status was a not-dispatched refusal, which cancels it. A
// timeout drops the exchange, which cancels the call on the wire. Failures
// on a connection the peer closed with 503 (draining) become drain statuses
// that say whether the call may have run. Nothing here retries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/pool/stream_pool.h"
#include "velid/error/error.h"
#include "velid/rpc/interceptor.h"

namespace velid::rpc::client {

using Bytes = std::vector<std::uint8_t>;
using velid_transport_core::envelope::RpcStatus;
using velid_transport_core::envelope::StreamHeader;
using CallResult = std::expected<Bytes, error::Error>;
using Timeout = std::optional<std::chrono::nanoseconds>;

// The close code of a server that closes its connections while draining.
inline constexpr std::uint64_t kDrainCloseCode = 503;

struct CallOptions {
  std::vector<error::Detail> metadata;
  Timeout timeout;
  std::int32_t session_id = 0;            // 0: none
  std::uint8_t serialization_mode = 255;  // 255: the header's own stays

  // A new header: session, deadline (whole seconds rounded up, at most
  // 32767), metadata appended, mode.
  StreamHeader apply(const StreamHeader& base, Timeout timeout) const;
};

struct DataFrame {
  Bytes payload;
  std::uint8_t flags = 0;
};

struct UnaryReply {
  std::optional<DataFrame> data;
  Bytes trailer;
  bool multiple = false;
};

class RpcConnection {
 public:
  explicit RpcConnection(velid_transport_core::CoreConnection conn, interceptor::Pipeline pipeline = {})
      : pipeline_(std::move(pipeline)), conn_(std::move(conn)) {}

  const velid_transport_core::CoreConnection& conn() const { return conn_; }
  const interceptor::Pipeline& pipeline() const { return pipeline_; }

  // Stamps the header with the node's clock when the connection has one.
  void start_obs(StreamHeader& header) const;
  // One attempt: the pipeline (when not empty) around the timed exchange.
  platform::runtime::Task<CallResult> unary_once(const StreamHeader& header, Bytes request, Timeout timeout,
                                                 std::atomic<bool>* sent, std::int32_t attempt) const;
  // The exchange on the wire, without timeout and interceptors.
  platform::runtime::Task<CallResult> transport_unary(const StreamHeader& header, Bytes request,
                                                      std::atomic<bool>* sent) const;

 private:
  platform::runtime::Task<CallResult> timed(const StreamHeader& header, Bytes request, Timeout timeout,
                                            std::atomic<bool>* sent) const;

  interceptor::Pipeline pipeline_;
  velid_transport_core::CoreConnection conn_;
};

// One frame, or none at the end of the stream. A reset of the stream before
// a length field is not an end: it is `Transport` "stream ended before
// response" carrying the reset, so a not-dispatched reset stays visible.
platform::runtime::Task<std::expected<std::optional<DataFrame>, error::Error>> read_frame(
    const velid_transport_core::CoreRecvStream& recv);
platform::runtime::Task<std::expected<UnaryReply, error::Error>> read_unary_reply(
    const velid_transport_core::CoreRecvStream& recv);

// None when the trailer means success.
std::optional<error::Error> check_trailer(const velid_transport_core::CoreConnection& conn, const Bytes& trailer);
std::expected<RpcStatus, error::Error> decode_trailer(const velid_transport_core::CoreConnection& conn,
                                                      const Bytes& trailer);

error::Error surface_drain(const velid_transport_core::CoreConnection& conn, error::Error e, bool sent);
bool drained(const velid_transport_core::CoreConnection& conn);
velid_transport_core::pool::Key pool_key(std::int32_t session_id);
error::Error acquire_error(velid_transport_core::pool::AcquireError e);
// `Rpc` 4 "deadline exceeded after 1.5s".
error::Error deadline_exceeded(std::chrono::nanoseconds timeout);

}  // namespace velid::rpc::client

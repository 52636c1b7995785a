// A served call as its service sees it: read the request payloads, then
// answer with one payload and the final status (`respond`) or with the
// status alone (`finish`). A call dropped without either ends itself with a
// status that says why: the server closing, the deadline, or 13 "handler
// dropped call"; a call the peer cancelled ends without a status. Every
// final status carries the node's clock.
//
//   auto req = co_await call.recv_request();               // first payload, then frames
//   co_await Call::respond(std::move(call), reply, RpcStatus{});
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "velid/error/error.h"
#include "velid/rpc/context.h"
#include "velid/rpc/drain.h"
#include "velid/rpc/observe.h"
#include "velid/rpc/server/parts.h"

namespace velid::rpc::server {

using Bytes = std::vector<std::uint8_t>;
using CallResult = std::expected<void, velid::error::Error>;

// The largest inflated request payload of a method: its frame size less the
// flags byte (0 for 0), within 16 MiB; 16 MiB when it declares none.
std::size_t payload_limit(std::optional<std::uint32_t> max_frame_size);
// A call's first request payload within the limit (inflated when it came
// compressed), or the failure's text: the reader's over-limit refusal, an
// inflation failure, or a plain payload above the limit.
std::expected<Bytes, std::string> first_payload(velid_transport_core::reactor::WireFrame& first, std::size_t limit);

class Call {
 public:
  Call(CallParts parts, std::optional<Bytes> first_payload, context::CallContext ctx, observe::CallObs obs,
       std::shared_ptr<drain::DrainShared> drain, std::size_t limit);
  Call(Call&& o) noexcept;
  Call& operator=(Call&&) = delete;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  // The next request payload; none when no more will come (or a corrupt
  // frame ended the call with 3 "request payload: ...").
  platform::runtime::Task<std::optional<Bytes>> recv_request();
  // Payload frame and trailer in one send (the trailer alone for an empty payload).
  static platform::runtime::Task<CallResult> respond(Call call, Bytes payload, RpcStatus status);
  static platform::runtime::Task<CallResult> finish(Call call, RpcStatus status);

  const context::CallContext& context() const { return ctx_; }
  std::optional<std::int32_t> recorded_status() const { return recorded_; }
  bool finished() const { return finished_; }

 private:
  std::expected<Bytes, velid::error::Error> trailer_for(const RpcStatus& status);
  platform::runtime::Task<CallResult> send_final(Bytes bytes, bool with_payload);
  platform::runtime::Task<void> corrupt_end(std::string error);
  void end_on_drop();

  std::optional<observe::CallObs> obs_;
  std::optional<Bytes> first_payload_;
  context::CallContext ctx_;
  ResponseSender responses_;
  std::shared_ptr<drain::DrainShared> drain_;
  std::optional<platform::runtime::mpsc::Receiver<RequestFrame>> requests_;
  std::size_t payload_limit_;
  std::uint64_t frames_received_ = 0;
  std::shared_ptr<velid_transport_core::hlc::Hlc> clock_;
  std::optional<std::int32_t> recorded_;
  bool request_ended_;
  bool finished_ = false;
  bool live_ = true;
};

}  // namespace velid::rpc::server

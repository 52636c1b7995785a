// How a served call's final status leaves the server: the status envelope
// framed as a trailer (flag 0x02), handed to the call's response sender,
// which keeps only the first final status of a call.
//
//   server::reject_now(responses, hlc::stamped(status, clock));   // never waits
//   server::end_now(responses, status);                            // first end wins
//   co_await server::emit_rpc_status(responses, status);           // waits for room
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/hlc/hlc.h"
#include "velid-transport-core/reactor/response_channel.h"
#include "velid/error/error.h"

namespace velid::rpc::server {

using velid_transport_core::envelope::RpcStatus;
using velid_transport_core::reactor::ResponseSender;
using Bytes = std::vector<std::uint8_t>;

// The complete trailer frame of a status, or the failure's text (an
// encoding failure, or an encoding that reaches the 16 MiB frame payload).
std::expected<Bytes, std::string> trailer_frame(const RpcStatus& status);

// Sends the trailer at once when the channel has room, from a background
// task when it is full, and drops it when the channel is closed.
void reject_now(ResponseSender responses, const RpcStatus& status);
// Records the status as the call's final one; true when it was the first.
bool end_now(const ResponseSender& responses, const RpcStatus& status);
// `end_now` with the server-closed status, stamped with the clock when given.
bool end_closed(const ResponseSender& responses, const velid_transport_core::hlc::Hlc* clock);
// Queues the trailer, waiting for room; false when it could not be queued.
platform::runtime::Task<bool> emit_rpc_status(ResponseSender responses, RpcStatus status);

// 3 "request payload: {text}", no details.
RpcStatus corrupt_frame_status(std::string_view text);
RpcStatus corrupt_frame_status(const velid_transport_core::framing::FrameOverLimit& over);
void warn_corrupt(std::string_view service, std::string_view method, std::int32_t call_id, std::string_view peer,
                  std::uint64_t frame, std::string_view error);
// The failure of a response that cannot be queued.
velid::error::Error channel_closed();

}  // namespace velid::rpc::server

// One incoming call as the serving loop hands it on: from the reactor's
// call to routing, to the served call or call completion, or to foreign
// delivery. Beside it, the refused-call record and the wait for the peer's
// cancel.
//
//   CallParts parts = CallParts::from_incoming(std::move(incoming), clock);
//   server::finish_refused(obs, parts, status);     // "rpc refused" when debug is on
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/hlc/hlc.h"
#include "velid-transport-core/reactor/call.h"
#include "velid/rpc/observe.h"

namespace velid::rpc::server {

using velid_transport_core::envelope::RpcStatus;
using velid_transport_core::reactor::RequestFrame;
using velid_transport_core::reactor::ResponseSender;

struct CallParts {
  std::uint64_t connection_id = 0;
  std::string peer;
  std::vector<std::uint8_t> header_bytes;
  ResponseSender responses;
  std::optional<platform::runtime::mpsc::Receiver<RequestFrame>> requests;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::optional<velid_transport_core::CoreConnection> connection;
  std::shared_ptr<velid_transport_core::reactor::CancelSignal> cancel;
  std::shared_ptr<velid_transport_core::hlc::Hlc> clock;
  // The call's first request frame (flags, payload or the reader's refusal).
  velid_transport_core::reactor::WireFrame first;

  std::uint8_t frame_flags() const { return first.flags; }
  static CallParts from_incoming(velid_transport_core::reactor::IncomingCall call,
                                 std::shared_ptr<velid_transport_core::hlc::Hlc> clock);
};

// Records a refused call: with debug events on, the header is decoded again
// to open the record and "rpc refused" is emitted; then the record finishes.
void finish_refused(observe::CallObs& obs, const CallParts& parts, const RpcStatus& status);

// Completes once the reactor marked the call cancelled; never without a notifier.
platform::runtime::Task<void> peer_cancelled(std::shared_ptr<std::atomic<bool>> cancelled,
                                             std::shared_ptr<velid_transport_core::reactor::CancelSignal> signal);

}  // namespace velid::rpc::server

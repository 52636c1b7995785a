// Who may open streams to an exposed name, what serves one relayed request,
// and who the caller was.
//
//   NameApprover roster = [ids](PeerContext peer) -> Task<Approval> {
//     if (ids.contains(peer.peer)) co_return Approval{};
//     co_return std::unexpected("not an edge of the roster");
//   };
//   ServiceHandler echo = [](Request req) -> Task<HandlerResult> {
//     const auto* caller = req.extensions().get<AuthenticatedPeer>();   // the calling node's id
//     ...
//   };
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/body.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/runtime/task.h"
#include "velid-expose/codec.h"
#include "velid-transport-core/tunnel/registries.h"

namespace velid_expose::gate {

using velid_transport_core::tunnel::PeerContext;

// Success, or the reason of a denial.
using Approval = std::expected<void, std::string>;
using NameApprover = std::function<platform::runtime::Task<Approval>(PeerContext)>;

// The node id of the peer whose connection carried the request.
struct AuthenticatedPeer {
  std::string node_id;
};

// A handler's answer: status and headers, and the body, streamed from
// `body` when it is set, else `head.body()`.
struct RelayResponse {
  platform::http::Response head;
  codec::HttpVersion version = codec::HttpVersion::http1_1;
  std::unique_ptr<platform::http::BodySource> body;
};

using HandlerResult = std::expected<RelayResponse, std::string>;
using ServiceHandler = std::function<platform::runtime::Task<HandlerResult>(platform::http::Request)>;

}  // namespace velid_expose::gate

/*
 * Answers calls to the two built-in services: check the method name, await the request, ask the
 * implementation, and pass its result to answer() with the serialiser for that payload type. The
 * servers copy a process-wide serialiser list and pick from it by fixed index, so the list order
 * and the indices in dispatch() must change together. A call is moved into finish_call() or
 * answer() once on every path and must not be used afterwards.
 */
#include "velid/rpc/baseline/servers.h"

#include "velid/rpc/baseline/answer.h"

#include "platform/serial/message.h"
#include "velid/rpc/baseline.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/empty.h"
#include "velid/rpc/status.h"

namespace velid::rpc::baseline {

namespace rt = platform::runtime;
namespace serial = platform::serial;
using server::Call;
using status::RpcStatus;

// Gives each type its own registry, in argument order, so a position in the result is the index
// callers use. into_xser() consumes the registry, hence a fresh one per pass.
SerialiserList build_serialisers(std::initializer_list<const contract::PayloadType*> types) {
  SerialiserList out;
  for (const contract::PayloadType* t : types) {
    contract::PayloadRegistry r;
    r.register_payload(*t);
    out.push_back(std::make_shared<const serial::Registry>(std::move(r).into_xser()));
  }
  return out;
}

// Takes the call by value because finishing consumes it. The result of the finish is dropped, so a
// caller cannot tell whether the status went out.
rt::Task<void> finish_call(Call call, std::int32_t code, std::string message) {
  RpcStatus status = RpcStatus::error(code, std::move(message));
  (void)co_await Call::finish(std::move(call), std::move(status));
}

const SerialiserList& node_info_serialisers() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const SerialiserList list = build_serialisers({&empty::payload_type(), &node_identity()});
  return list;
}

const SerialiserList& topology_serialisers() {
  static const SerialiserList list = build_serialisers(
      {&empty::payload_type(), &peer_list(), &peer_query(), &cluster_list(), &separated_query(), &separated_verdict()});
  return list;
}

NodeInfoServer::NodeInfoServer(std::shared_ptr<const NodeInfo> info)
    : serialisers_(node_info_serialisers()), info_(std::move(info)) {}

rt::Task<void> NodeInfoServer::dispatch(std::string method, Call call) {
  if (method != "describe") {
    // Refused before recv_request(), so the request of an unknown method is not awaited.
    co_await finish_call(std::move(call), 12, std::move(method));
    co_return;
  }
  (void)co_await call.recv_request();
  auto identity = co_await info_->describe();
  co_await answer(std::move(call), *serialisers_[1], identity);
}

TopologyServer::TopologyServer(std::shared_ptr<const Topology> topology)
    : serialisers_(topology_serialisers()), topology_(std::move(topology)) {}

rt::Task<void> TopologyServer::dispatch(std::string method, Call call) {
  // Matching is exact and case-sensitive. After the check below, the final else can only mean
  // `separated`.
  const bool peers = method == "peers", peer = method == "peer", clusters = method == "clusters",
             separated = method == "separated";
  if (!peers && !peer && !clusters && !separated) {
    co_await finish_call(std::move(call), 12, std::move(method));
    co_return;
  }
  // Awaited for peers and clusters too, although their payload is not decoded.
  auto payload = co_await call.recv_request();
  if (peers) {
    auto list = co_await topology_->peers();
    co_await answer(std::move(call), *serialisers_[1], list);
  } else if (clusters) {
    auto list = co_await topology_->clusters();
    co_await answer(std::move(call), *serialisers_[3], list);
  } else if (peer) {
    auto query = decode_request<PeerQuery>(*serialisers_[2], payload);
    if (!query) {
      std::string message = "request decode: " + query.error().message;
      co_await finish_call(std::move(call), 3, std::move(message));
      co_return;
    }
    auto list = co_await topology_->peer(std::move(*query));
    // Index 1 again: peer answers with a PeerList, like peers.
    co_await answer(std::move(call), *serialisers_[1], list);
  } else {
    auto query = decode_request<SeparatedQuery>(*serialisers_[4], payload);
    if (!query) {
      std::string message = "request decode: " + query.error().message;
      co_await finish_call(std::move(call), 3, std::move(message));
      co_return;
    }
    auto verdict = co_await topology_->separated(std::move(*query));
    co_await answer(std::move(call), *serialisers_[5], verdict);
  }
}

std::shared_ptr<server::ServiceDispatch> guarded_node_info(std::shared_ptr<const NodeInfo> info,
                                                           std::optional<server::CapabilityRequirement> requirement) {
  return std::make_shared<RequireGuard<NodeInfoServer>>(NodeInfoServer(std::move(info)), std::move(requirement));
}

std::shared_ptr<server::ServiceDispatch> guarded_topology(std::shared_ptr<const Topology> topology,
                                                          std::optional<server::CapabilityRequirement> requirement) {
  return std::make_shared<RequireGuard<TopologyServer>>(TopologyServer(std::move(topology)), std::move(requirement));
}

}  // namespace velid::rpc::baseline

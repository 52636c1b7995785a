// Two peer-to-peer endpoints on loopback, dialled one to the other, and
// bidirectional streams between them as both sides see them:
//
//   auto pair = co_await testing::EndpointPair::start();
//   auto s = co_await pair.stream();       // s.a_send -> s.b_recv, s.b_send -> s.a_recv
//
// Call inside a runtime task; the endpoints live as long as the pair.
#pragma once

#include <memory>
#include <string>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace velid_transport_core::testing {

inline constexpr std::string_view kRpcAlpn = "velid/1";

// One stream, A the opener and B the acceptor.
struct StreamPair {
  platform::p2p::SendStream a_send;
  platform::p2p::RecvStream a_recv;
  platform::p2p::SendStream b_send;
  platform::p2p::RecvStream b_recv;
};

struct EndpointPair {
  std::shared_ptr<platform::p2p::Endpoint> a;
  std::shared_ptr<platform::p2p::Endpoint> b;
  platform::p2p::Connection a_conn;  // A's side (the dialler)
  platform::p2p::Connection b_conn;  // B's side

  static platform::runtime::Task<EndpointPair> start(platform::p2p::TransportConfig config = {});
  // Opens a stream on A and accepts it on B. A one-byte marker opens it on
  // the wire and is read off before the pair is returned.
  platform::runtime::Task<StreamPair> stream() const;
};

}  // namespace velid_transport_core::testing

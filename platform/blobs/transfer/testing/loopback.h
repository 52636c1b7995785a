// Tests only: stores in memory and blob endpoints on loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/protocol.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace platform::blobs::transfer::test_loopback {

inline std::shared_ptr<Store> memory_store() {
  auto store = Store::open({});
  EXPECT_TRUE(store) << store.error().message;
  return std::shared_ptr<Store>(std::move(*store));
}

inline std::shared_ptr<p2p::Endpoint> bind_local(bool zstd = false) {
  std::vector<std::string> alpns(1, std::string(kBlobsAlpn));
  if (zstd) alpns.push_back(std::string(kBlobsAlpn) + std::string(kZstdAlpnSuffix));
  auto ep =
      p2p::Builder().secret_key(p2p::SecretKey::generate().value()).alpns(alpns).bind_addr_v4("127.0.0.1:0").bind();
  EXPECT_TRUE(ep) << ep.error().message;
  return *ep;
}

// An endpoint serving the blob protocol through its router.
struct Node {
  std::shared_ptr<p2p::Endpoint> ep;
  std::shared_ptr<p2p::Router> router;
  runtime::JoinHandle<void> routing;
};

inline runtime::Task<void> route(std::shared_ptr<p2p::Router> r) {
  auto running = r->run();
  co_await std::move(running);
}

inline Node serve(std::shared_ptr<p2p::ProtocolHandler> handler, std::shared_ptr<p2p::ProtocolHandler> zstd = nullptr) {
  Node n{bind_local(zstd != nullptr), nullptr, {}};
  n.router = std::make_shared<p2p::Router>(n.ep);
  n.router->accept(std::string(kBlobsAlpn), std::move(handler));
  if (zstd) n.router->accept(std::string(kBlobsAlpn) + std::string(kZstdAlpnSuffix), std::move(zstd));
  n.routing = runtime::spawn(route(n.router));
  return n;
}

inline runtime::Task<void> stop(Node& n) {
  auto down = n.router->shutdown();
  co_await std::move(down);
  (void)co_await n.routing;
}

inline void teach(p2p::Endpoint& from, const p2p::Endpoint& to) {
  (void)from.add_address(to.id(), "127.0.0.1:" + std::to_string(to.local_port()));
}

inline std::vector<p2p::EndpointId> peers(const p2p::EndpointId& a) { return {a}; }
inline std::vector<p2p::EndpointId> peers(const p2p::EndpointId& a, const p2p::EndpointId& b) { return {a, b}; }

}  // namespace platform::blobs::transfer::test_loopback

// Two endpoints on loopback in one process, each with its own socket and
// driver task: what the endpoint tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/internal/core.h"
#include "platform/runtime/runtime.h"

namespace platform::p2p::testing {

using runtime::Task;

inline constexpr std::string_view kAlpn = "velid/rpc/1";
inline constexpr std::size_t kEchoChunk = std::size_t{64} * 1024;

inline std::shared_ptr<Endpoint> bind_local(const std::vector<std::shared_ptr<EndpointHooks>>& hooks = {},
                                            TransportConfig config = TransportConfig()) {
  Builder b;
  b.secret_key(SecretKey::generate().value()).alpns({std::string(kAlpn)}).bind_addr_v4("127.0.0.1:0");
  b.transport_config(config);
  for (auto& h : hooks) b.hooks(h);
  auto ep = b.bind();
  EXPECT_TRUE(ep) << ep.error().message;
  return ep ? *ep : nullptr;
}

// Dials `to` from `from` (teaching `from` the address first).
inline Task<Result<Connection>> dial(std::shared_ptr<Endpoint> from, std::shared_ptr<Endpoint> to) {
  const std::string addr = "127.0.0.1:" + std::to_string(to->local_port());
  (void)from->add_address(to->id(), addr);
  auto connecting = from->connect(to->id(), std::string(kAlpn));
  co_return co_await std::move(connecting);
}

inline std::size_t connections_of(const Endpoint& ep) {
  std::lock_guard lk(ep.core_->mu);
  return ep.core_->conns.size();
}

class EndpointTest : public ::testing::Test {
 protected:
  template <typename F>
  void run(F body) {
    rt_.block_on(body());
  }
  runtime::Runtime rt_ = runtime::Runtime::multi_thread(2);
};

struct Pair {
  std::shared_ptr<Endpoint> a, b;
  Connection ab;  // a's side
  Connection ba;  // b's side
};

inline Task<Pair> connected_pair(TransportConfig config = TransportConfig()) {
  Pair p;
  p.a = bind_local({}, config);
  p.b = bind_local({}, config);
  auto conn = co_await dial(p.a, p.b);
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) co_return p;
  p.ab = *conn;
  auto accepted = co_await p.b->accept();
  EXPECT_TRUE(accepted);
  if (accepted) p.ba = *accepted;
  co_return p;
}

inline Task<void> close_both(Pair p) {
  auto ca = p.a->close();
  co_await std::move(ca);
  auto cb = p.b->close();
  co_await std::move(cb);
}

}  // namespace platform::p2p::testing

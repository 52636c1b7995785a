// The downloader's connection pool in virtual time: the idle time-out, the
// limit on idle connections and the limit on pooled ones.
#include "platform/blobs/transfer/connection_pool.h"

#include <gtest/gtest.h>

#include "platform/blobs/transfer/provider.h"
#include "platform/blobs/transfer/testing/loopback.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer {
namespace {

using runtime::Task;
using namespace test_loopback;  // NOLINT(google-build-using-namespace)

std::string alpn() { return std::string(kBlobsAlpn); }

std::vector<Node> providers(std::size_t n) {
  std::vector<Node> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(serve(std::make_shared<Provider>(memory_store())));
  return out;
}

Task<void> stop_all(std::vector<Node>& nodes) {
  for (Node& n : nodes) co_await stop(n);
}

// Whether `c` was closed here; a close is done by the endpoint's driver, so
// this waits for the connection's end (a virtual minute at most).
Task<bool> closed_here(p2p::Connection c) {
  auto ending = c.closed();
  auto ended = co_await runtime::timeout(std::chrono::seconds(60), std::move(ending));
  if (!ended) co_return false;
  const auto why = c.close_reason();
  co_return why && why->kind == p2p::CloseKind::LocallyClosed;
}

// An idle connection is reused within the time-out, which starts again at
// each release, and closed once it passes; one in use is never closed for
// idleness.
TEST(Pool, AnIdleConnectionIsClosedOnceTheIdleTimeOutPasses) {
  auto rt = runtime::Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    std::vector<Node> nodes = providers(1);
    auto b = bind_local();
    teach(*b, *nodes[0].ep);
    PoolOptions options;
    options.idle_timeout = std::chrono::seconds(5);
    ConnectionPool pool(b, options);
    const p2p::EndpointId peer = nodes[0].ep->id();

    auto acquiring = pool.acquire(peer, alpn());
    auto first = co_await std::move(acquiring);
    EXPECT_TRUE(first);
    if (!first) co_return;
    const p2p::Connection conn = first->connection();
    { auto released = std::move(*first); }
    EXPECT_EQ(pool.idle(), 1u);

    co_await runtime::sleep(std::chrono::seconds(4));
    auto reacquiring = pool.acquire(peer, alpn());
    auto again = co_await std::move(reacquiring);
    EXPECT_TRUE(again && again->connection().stable_id() == conn.stable_id());
    { auto released = std::move(*again); }
    co_await runtime::sleep(std::chrono::seconds(4));  // 8 s since the first release, 4 s since the last
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_FALSE(conn.close_reason());
    co_await runtime::sleep(std::chrono::seconds(2));
    EXPECT_EQ(pool.size(), 0u);
    auto checking1 = closed_here(conn);
    const bool closed1 = co_await std::move(checking1);
    EXPECT_TRUE(closed1);

    auto holding = pool.acquire(peer, alpn());
    auto held = co_await std::move(holding);
    EXPECT_TRUE(held);
    if (!held) co_return;
    EXPECT_NE(held->connection().stable_id(), conn.stable_id());
    co_await runtime::sleep(std::chrono::seconds(20));
    EXPECT_FALSE(held->connection().close_reason());
    EXPECT_EQ(pool.size(), 1u);
    const p2p::Connection in_use = held->connection();
    { auto released = std::move(*held); }
    EXPECT_TRUE(pool.shutdown());
    auto checking2 = closed_here(in_use);
    const bool closed2 = co_await std::move(checking2);
    EXPECT_TRUE(closed2);
    EXPECT_FALSE(pool.shutdown());
    auto after = pool.acquire(peer, alpn());
    auto refused = co_await std::move(after);
    EXPECT_TRUE(!refused && refused.error().code == ErrorCode::closed);

    co_await stop_all(nodes);
    auto closing = b->close();
    co_await std::move(closing);
  }());
}

// Sixty-five providers used one after the other: 64 stay idle, and the one
// idle the longest is closed.
TEST(Pool, AtMostSixtyFourConnectionsStayIdle) {
  auto rt = runtime::Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    std::vector<Node> nodes = providers(65);
    auto b = bind_local();
    for (const Node& n : nodes) teach(*b, *n.ep);
    PoolOptions options;
    options.idle_timeout = std::chrono::hours(1);
    ConnectionPool pool(b, options);
    std::vector<p2p::Connection> conns;
    for (const Node& n : nodes) {
      auto acquiring = pool.acquire(n.ep->id(), alpn());
      auto lease = co_await std::move(acquiring);
      EXPECT_TRUE(lease);
      if (!lease) co_return;
      conns.push_back(lease->connection());
    }
    EXPECT_EQ(pool.size(), 64u);
    EXPECT_EQ(pool.idle(), 64u);
    auto checking3 = closed_here(conns[0]);
    const bool closed3 = co_await std::move(checking3);
    EXPECT_TRUE(closed3);
    for (std::size_t i = 1; i < conns.size(); ++i) EXPECT_FALSE(conns[i].close_reason()) << i;
    (void)pool.shutdown();
    co_await stop_all(nodes);
    auto closing = b->close();
    co_await std::move(closing);
  }());
}

// With room for two: a third connection while both are in use serves its
// lease unpooled and is closed after it; once one is idle, a new one evicts
// the connection idle the longest.
TEST(Pool, ANewConnectionEvictsTheLongestIdleWhenThePoolIsFull) {
  auto rt = runtime::Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    std::vector<Node> nodes = providers(4);
    auto b = bind_local();
    for (const Node& n : nodes) teach(*b, *n.ep);
    PoolOptions options;
    options.max_connections = 2;
    ConnectionPool pool(b, options);
    const auto take = [&pool, &nodes](std::size_t i) { return pool.acquire(nodes[i].ep->id(), alpn()); };
    auto taking_a = take(0);
    auto a = co_await std::move(taking_a);
    auto taking_b = take(1);
    auto b_lease = co_await std::move(taking_b);
    auto taking_c = take(2);
    auto c = co_await std::move(taking_c);
    EXPECT_TRUE(a && b_lease && c);
    if (!a || !b_lease || !c) co_return;
    const p2p::Connection conn_a = a->connection(), conn_b = b_lease->connection(), lone = c->connection();
    EXPECT_EQ(pool.size(), 2u);
    { auto released = std::move(*c); }
    auto checking4 = closed_here(lone);
    const bool closed4 = co_await std::move(checking4);
    EXPECT_TRUE(closed4);

    { auto released = std::move(*a); }
    auto again_c = take(2);
    auto c2 = co_await std::move(again_c);
    EXPECT_TRUE(c2);
    auto checking5 = closed_here(conn_a);
    const bool closed5 = co_await std::move(checking5);
    EXPECT_TRUE(closed5);
    EXPECT_EQ(pool.size(), 2u);
    { auto released = std::move(*b_lease); }
    { auto released = std::move(*c2); }
    auto taking_d = take(3);
    auto d = co_await std::move(taking_d);
    EXPECT_TRUE(d);
    auto checking6 = closed_here(conn_b);
    const bool closed6 = co_await std::move(checking6);
    EXPECT_TRUE(closed6);  // idle longer than c's
    EXPECT_EQ(pool.size(), 2u);
    { auto released = std::move(*d); }
    (void)pool.shutdown();
    co_await stop_all(nodes);
    auto closing = b->close();
    co_await std::move(closing);
  }());
}

}  // namespace
}  // namespace platform::blobs::transfer

/*
 * Runs two or three gossip nodes in one process over loopback and checks delivery, the size limit,
 * neighbour events and closing. A test starts its nodes, tells the dialling side the other's
 * address, subscribes, and waits for NeighbourUp before it broadcasts, since a message sent before
 * a link exists has nobody to reach. Silence is checked with a "fence" message sent last: what did
 * not arrive before it is taken as never sent. Outcomes are mostly stored and asserted after
 * block_on, because the ASSERT macros return from the function and a coroutine cannot do that.
 */
#include "platform/gossip/gossip.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace platform::gossip {
namespace {

using crypto::Bytes;
using runtime::Task;

struct Node {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<Gossip> gossip;
  std::unique_ptr<p2p::Router> router;
  // Empty until start(); stop() awaits it so that the router's task has ended before the node goes
  // away.
  std::optional<runtime::JoinHandle<void>> serving;

  // Must run inside the runtime, as it spawns tasks. The handler is registered before run() is
  // spawned, so the router never serves without it.
  void start() {
    p2p::Builder b;
    // Port 0 lets the system choose a free port, which knows() reads back through local_port().
    b.secret_key(p2p::SecretKey::generate().value()).alpns({std::string(kGossipAlpn)}).bind_addr_v4("127.0.0.1:0");
    endpoint = *b.bind();
    gossip = Gossip::spawn(endpoint);
    router = std::make_unique<p2p::Router>(endpoint);
    router->accept(std::string(kGossipAlpn), gossip->handler());
    serving = runtime::spawn(router->run());
  }
  // One way only: this endpoint learns the other's address, not the reverse. Both nodes must have
  // started, since the id and port come from live endpoints.
  void knows(const Node& other) {
    (void)endpoint->add_address(other.endpoint->id(), "127.0.0.1:" + std::to_string(other.endpoint->local_port()));
  }
  // Moves the join handle out, so call it once per start().
  Task<void> stop() {
    co_await gossip->shutdown();
    co_await router->shutdown();
    (void)co_await std::move(*serving);
  }
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The next event passing `want` within `limit`, skipping the rest; none past the limit.
template <typename Pred>
Task<std::optional<Event>> next_matching(runtime::broadcast::Receiver<Event>& rx, Pred want,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Fixed once before the loop, so skipped events do not extend the wait.
  const auto deadline = runtime::now() + limit;
  for (;;) {
    // Two layers of failure: an empty outer result means the deadline passed, an inner error comes
    // from the receiver itself.
    auto ev = co_await runtime::timeout_at(deadline, rx.recv());
    if (!ev) co_return std::nullopt;
    if (!*ev) {
      // A lagged receiver has lost older events but can still read newer ones; any other error
      // ends the wait.
      if ((*ev).error().is_lagged()) continue;
      co_return std::nullopt;
    }
    if (want(**ev)) co_return std::move(**ev);
  }
}

auto received(std::string_view content) {
  // The predicate owns a copy of the bytes, so it does not depend on the caller's string_view
  // while the wait is suspended.
  return [c = text(content)](const Event& e) {
    const auto* r = std::get_if<Received>(&e);
    return r && r->content == c;
  };
}
auto up(const p2p::EndpointId& peer) {
  return [peer](const Event& e) {
    const auto* u = std::get_if<NeighbourUp>(&e);
    return u && u->peer == peer;
  };
}
auto down(const p2p::EndpointId& peer) {
  return [peer](const Event& e) {
    const auto* d = std::get_if<NeighbourDown>(&e);
    return d && d->peer == peer;
  };
}

class GossipTest : public ::testing::Test {
 protected:
  // Eight workers, so sessions, gossip links and store work really run at once.
  runtime::Runtime rt = runtime::Runtime::multi_thread(8);
};

TEST_F(GossipTest, ABroadcastReachesTheWholeSwarmOnceOverALoop) {
  Node a, b, c;
  std::size_t hello_at_c = 0;
  std::size_t hello_at_a = 0;
  bool in_time = false;
  std::vector<p2p::EndpointId> c_view;
  // The closure is a temporary that lives until block_on returns, so the coroutine may use its
  // reference captures throughout.
  rt.block_on([&]() -> Task<void> {
    a.start();
    b.start();
    c.start();
    b.knows(a);
    c.knows(a);
    const Bytes t(32, 't');
    auto ta = *co_await a.gossip->subscribe_unjoined(t, std::vector<p2p::EndpointId>());
    // Taken before B joins: a receiver sees only later events, so subscribing afterwards could
    // miss B's NeighbourUp.
    auto ea = ta.subscribe();
    std::vector<p2p::EndpointId> boot_b;
    boot_b.push_back(a.endpoint->id());
    auto tb = *co_await b.gossip->subscribe_unjoined(t, std::move(boot_b));
    auto eb = tb.subscribe();
    const bool ok1 = static_cast<bool>(co_await next_matching(ea, up(b.endpoint->id())));
    EXPECT_TRUE(ok1);
    // C knows only A; A names B, so C links to both: the loop A-B-C-A.
    std::vector<p2p::EndpointId> boot_c;
    boot_c.push_back(a.endpoint->id());
    auto tc = *co_await c.gossip->subscribe_unjoined(t, std::move(boot_c));
    auto ec = tc.subscribe();
    // B reporting C proves the learned link is up, which closes the loop before anything is
    // broadcast.
    const bool ok2 = static_cast<bool>(co_await next_matching(eb, up(c.endpoint->id())));
    EXPECT_TRUE(ok2);
    c_view = tc.neighbours();

    // Read before the broadcast, so time spent queueing counts towards the one second.
    const auto sent_at = runtime::now();
    const bool ok3 = static_cast<bool>(co_await tb.broadcast(text("hello")));
    EXPECT_TRUE(ok3);
    in_time = static_cast<bool>(co_await next_matching(ec, received("hello"), std::chrono::seconds(1))) &&
              runtime::now() - sent_at < std::chrono::seconds(1);
    // The wait above already consumed one "hello" from this receiver; the count starts at 1 and
    // saw() adds only repeats.
    hello_at_c = 1;
    // A fence behind it on every path: a repeat of "hello" would come first.
    const bool ok4 = static_cast<bool>(co_await tb.broadcast(text("fence")));
    EXPECT_TRUE(ok4);
    // Counts "hello" until the fence, or until five seconds pass without a message. Receiving
    // hello, hello, fence adds 2.
    auto saw = [&](runtime::broadcast::Receiver<Event>& rx, std::size_t& count) -> Task<void> {
      for (;;) {
        auto ev = co_await next_matching(rx, [](const Event& e) { return std::holds_alternative<Received>(e); });
        if (!ev) co_return;
        const Bytes& got = std::get<Received>(*ev).content;
        if (got == text("fence")) co_return;
        if (got == text("hello")) ++count;
      }
    };
    co_await saw(ec, hello_at_c);
    co_await saw(ea, hello_at_a);
    co_await c.stop();
    co_await b.stop();
    co_await a.stop();
  }());
  EXPECT_TRUE(in_time);
  EXPECT_EQ(hello_at_c, 1u);
  EXPECT_EQ(hello_at_a, 1u);
  // A, which C dialled, and B, which it heard of from A.
  EXPECT_EQ(c_view.size(), 2u);
}

TEST_F(GossipTest, TheMessageLimitRefusesOneByteMoreAndQueuesNothing) {
  Node a, b;
  // Both start as closed errors, so a body that stops early fails the checks on success and on
  // message_too_large.
  Result<void> at_limit = error::fail(ErrorCode::closed, "not run");
  Result<void> past_limit = error::fail(ErrorCode::closed, "not run");
  std::vector<std::size_t> sizes_seen;
  rt.block_on([&]() -> Task<void> {
    a.start();
    b.start();
    b.knows(a);
    const Bytes t(32, 's');
    auto ta = *co_await a.gossip->subscribe_unjoined(t, std::vector<p2p::EndpointId>());
    auto ea = ta.subscribe();
    std::vector<p2p::EndpointId> boot_b;
    boot_b.push_back(a.endpoint->id());
    auto tb = *co_await b.gossip->subscribe_unjoined(t, std::move(boot_b));
    const bool ok5 = static_cast<bool>(co_await next_matching(ea, up(b.endpoint->id())));
    EXPECT_TRUE(ok5);
    // No options were passed, so the default limit of 4096 bytes applies: this one fits exactly
    // and the next is one byte over.
    at_limit = co_await tb.broadcast(Bytes(4096, 'x'));
    past_limit = co_await tb.broadcast(Bytes(4097, 'y'));
    // Had the refused message been queued, it would reach A ahead of this fence and add 4097 to
    // sizes_seen.
    const bool ok6 = static_cast<bool>(co_await tb.broadcast(text("fence")));
    EXPECT_TRUE(ok6);
    for (;;) {
      auto ev = co_await next_matching(ea, [](const Event& e) { return std::holds_alternative<Received>(e); });
      if (!ev) break;
      const Bytes& got = std::get<Received>(*ev).content;
      if (got == text("fence")) break;
      sizes_seen.push_back(got.size());
    }
    co_await b.stop();
    co_await a.stop();
  }());
  EXPECT_TRUE(at_limit);
  ASSERT_FALSE(past_limit);
  EXPECT_EQ(past_limit.error().code, ErrorCode::message_too_large);
  EXPECT_NE(past_limit.error().message.find("4097"), std::string::npos) << past_limit.error().message;
  EXPECT_NE(past_limit.error().message.find("4096"), std::string::npos) << past_limit.error().message;
  EXPECT_EQ(sizes_seen, std::vector<std::size_t>{4096});
}

TEST_F(GossipTest, NeighboursComeAndGoAndAClosedTopicRefusesBroadcasts) {
  Node a, b;
  std::optional<Event> went_up, went_down;
  // These two start as successes, so the checks for a refusal pass only if the broadcasts really
  // ran and failed.
  Result<void> after = {};
  Result<void> after_shutdown = {};
  Result<Topic> wrong = error::fail(ErrorCode::closed, "not run");
  rt.block_on([&]() -> Task<void> {
    a.start();
    b.start();
    b.knows(a);
    const Bytes t(32, 'n');
    auto ta = *co_await a.gossip->subscribe_unjoined(t, std::vector<p2p::EndpointId>());
    auto ea = ta.subscribe();
    std::vector<p2p::EndpointId> boot_b;
    boot_b.push_back(a.endpoint->id());
    auto tb = *co_await b.gossip->subscribe_unjoined(t, std::move(boot_b));
    went_up = co_await next_matching(ea, up(b.endpoint->id()));
    // Only B leaves; A's topic stays open and reports the lost neighbour.
    tb.close();
    went_down = co_await next_matching(ea, down(b.endpoint->id()));
    after = co_await tb.broadcast(text("late"));
    // Tried while A's gossip is still running, so the refusal is about the length and not about
    // being closed.
    const Bytes short_topic(31, 1);
    wrong = co_await a.gossip->subscribe_unjoined(short_topic, std::vector<p2p::EndpointId>());
    co_await a.stop();
    // The handle outlives the shutdown and stays callable; it answers with an error.
    after_shutdown = co_await ta.broadcast(text("later"));
    co_await b.stop();
  }());
  EXPECT_TRUE(went_up);
  EXPECT_TRUE(went_down);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, ErrorCode::closed);
  ASSERT_FALSE(after_shutdown);
  EXPECT_EQ(after_shutdown.error().code, ErrorCode::closed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "topic_bytes must be exactly 32 bytes");
}

}  // namespace
}  // namespace platform::gossip

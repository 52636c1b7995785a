// A peer that floods one connection with streams whose first frames are
// garbage: they are dropped one by one while another connection's calls
// are still served. Each dropped stream gives its credit back, so the
// flood runs far past the 100 concurrent streams a peer may open.
#include <array>

#include "velid-transport-core/reactor/testing/fixture.h"

namespace velid_transport_core::reactor {
namespace {

using namespace testing;
using velid_transport_core::testing::EndpointPair;

TEST_F(ReactorTest, GarbageStreamsOnOneConnectionLeaveAnotherServed) {
  run([](const EndpointPair& hostile) -> Task<void> {
    auto server = serve(ReactorNode::create(false));
    auto good = co_await EndpointPair::start();
    AcceptedPair first{std::string(kRpcAlpn), hostile.b_conn};
    (void)co_await server.node->queue_sender().send(std::move(first));
    AcceptedPair second{std::string(kRpcAlpn), good.b_conn};
    (void)co_await server.node->queue_sender().send(std::move(second));

    // A zero length field, dropped by the acceptance; a request frame with
    // no header before it, refused by the dispatcher after the stream's
    // frame channel and reader were set up.
    const std::array<Bytes, 2> garbage{raw(std::string_view("\x00\x00\x00\x00\x04", 5)), request_frame("junk")};
    constexpr int kStreams = 10'000;
    constexpr int kEvery = 100;
    for (int i = 0; i < kStreams; ++i) {
      auto bi = co_await hostile.a_conn.open_bi();
      CO_ASSERT(bi);
      CO_ASSERT(co_await bi->send.write_all(garbage[static_cast<std::size_t>(i) % garbage.size()]));
      CO_ASSERT(bi->send.finish());
      if (i % kEvery == 0) {
        auto c = co_await Client::open(good.a_conn);
        CO_ASSERT(co_await c.send.write_all(cat(header_frame("echo"), request_frame("served"))));
        EXPECT_EQ(co_await c.answer(), text("served"));
      }
    }
    EXPECT_EQ(server.stats->calls(), kStreams / kEvery);
    EXPECT_FALSE(hostile.a_conn.close_reason());
    (void)hostile.a_conn.close(0, "done");
    (void)good.a_conn.close(0, "done");
    co_await server.stats->until([&] {
      std::lock_guard lk(server.stats->mu);
      return server.stats->closed.size() == 2;
    });
  });
}

}  // namespace
}  // namespace velid_transport_core::reactor

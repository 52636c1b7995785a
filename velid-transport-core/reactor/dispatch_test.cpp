// Call streams served end to end on loopback: a peer on endpoint A writes
// raw frames, the reactor on B hands the calls to the echo stub.
#include "velid-transport-core/reactor/testing/fixture.h"

namespace velid_transport_core::reactor {
namespace {

using namespace testing;
using velid_transport_core::testing::EndpointPair;

// B's reactor with B's side of the pair already queued.
Task<ReactorTest::Server> serving(const EndpointPair& pair) {
  auto server = ReactorTest::serve(ReactorNode::create(false));
  AcceptedPair accepted{std::string(kRpcAlpn), pair.b_conn};
  (void)co_await server.node->queue_sender().send(std::move(accepted));
  co_return server;
}

TEST_F(ReactorTest, TwoCallsOnOneStreamGetConsecutiveIdsAndTheirOwnAnswers) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto c = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("echo"), request_frame("first call"))));
    auto one = co_await c.answer();
    CO_ASSERT(co_await c.send.write_all(header_frame("echo")));
    CO_ASSERT(co_await c.send.write_all(request_frame("second", 0)));
    CO_ASSERT(co_await c.send.write_all(request_frame(" part")));
    auto two = co_await c.answer();
    EXPECT_EQ(one, text("first call"));
    EXPECT_EQ(two, text("second part"));
    std::lock_guard lk(server.stats->mu);
    CO_ASSERT(server.stats->call_ids.size() == 2);
    EXPECT_EQ(server.stats->call_ids[1], server.stats->call_ids[0] + 1);
  });
}

TEST_F(ReactorTest, IdleTimeIsZeroWhileACallRuns) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto c = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("slow"), request_frame("x"))));
    co_await server.stats->until([&] { return server.stats->calls() == 1; });
    auto rows = server.control->connections();
    CO_ASSERT(rows.size() == 1);
    EXPECT_EQ(rows[0].active_calls, 1U);
    EXPECT_EQ(rows[0].idle.count(), 0);
    EXPECT_EQ(server.control->active_calls(), 1U);
    server.stats->open_gate();
    EXPECT_EQ(co_await c.answer(), text("x"));
    // The call leaves the count as it completes, which can be just after its answer reached the peer.
    co_await ReactorTest::drained(server.control);
    EXPECT_EQ(server.control->active_calls(), 0U);
  });
}

TEST_F(ReactorTest, HeaderBeforeEndStreamResetsWithTheFramingCode) {
  run([this](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto c = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await c.send.write_all(cat(cat(header_frame("echo"), request_frame("a", 0)), header_frame("echo"))));
    EXPECT_EQ(co_await c.until_reset(), kCodeFraming);
    co_await logged("reactor stream error: got StreamHeader before previous call's END_STREAM");
  });
}

TEST_F(ReactorTest, HeaderWhileTheHandlerWorksWaitsOneSecondForTheAnswer) {
  run([this](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    // Answered in time: the next call proceeds on the stream.
    auto c = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("slow"), request_frame("late"))));
    co_await server.stats->until([&] { return server.stats->calls() == 1; });
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("echo"), request_frame("next"))));
    server.stats->open_gate();
    EXPECT_EQ(co_await c.answer(), text("late"));
    EXPECT_EQ(co_await c.answer(), text("next"));

    // Never answered: the header is a framing fault after the second.
    server.stats->gate_open = false;
    auto d = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await d.send.write_all(cat(header_frame("slow"), request_frame("stuck"))));
    co_await server.stats->until([&] { return server.stats->calls() == 3; });
    CO_ASSERT(co_await d.send.write_all(header_frame("echo")));
    EXPECT_EQ(co_await d.until_reset(), kCodeFraming);
    co_await logged("got StreamHeader before previous call's response completed");
    server.stats->open_gate();  // lets the stuck handler end with the test
  });
}

TEST_F(ReactorTest, CancelRightAfterTheHeaderReachesNoHandler) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto c = co_await Client::open(pair.a_conn);
    Bytes cancel = framing::encode_frame({}, framing::FLAG_CANCEL).value();
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("echo"), cancel)));
    EXPECT_EQ(co_await c.until_reset(), kCodeCancelled);
    // A later call on another stream is the first the stub sees.
    auto d = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await d.send.write_all(cat(header_frame("echo"), request_frame("ok"))));
    EXPECT_EQ(co_await d.answer(), text("ok"));
    EXPECT_EQ(server.stats->calls(), 1U);
  });
}

TEST_F(ReactorTest, CancelAndPeerResetEachCancelTheRunningCallOnce) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto c = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("hold"), request_frame("x"))));
    co_await server.stats->until([&] { return server.stats->calls() == 1; });
    Bytes cancel = framing::encode_frame({}, framing::FLAG_CANCEL).value();
    CO_ASSERT(co_await c.send.write_all(std::move(cancel)));
    EXPECT_EQ(co_await c.until_reset(), kCodeCancelled);
    co_await server.stats->until([&] { return server.stats->hooks == 1; });
    EXPECT_TRUE(server.stats->last_cancelled->load());

    // The request side still open: the peer resets it instead.
    auto d = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await d.send.write_all(cat(header_frame("hold"), request_frame("y", 0))));
    co_await server.stats->until([&] { return server.stats->calls() == 2; });
    CO_ASSERT(co_await d.send.reset(9));
    EXPECT_EQ(co_await d.until_reset(), kCodeCancelled);
    co_await server.stats->until([&] { return server.stats->hooks == 2; });
    // The hook runs before the dispatcher lets the call go.
    co_await ReactorTest::drained(server.control);
    EXPECT_EQ(server.control->active_calls(), 0U);
    EXPECT_EQ(server.stats->hooks.load(), 2);
  });
}

TEST_F(ReactorTest, StreamFaultsEndTheirStreamAndLeaveTheConnectionServing) {
  run([this](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto dropped = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await dropped.send.write_all(cat(header_frame("drop"), request_frame("x"))));
    co_await logged("reactor stream error: binding dropped response channel without trailer");

    auto big = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await big.send.write_all(raw(std::string_view("\x01\x00\x01\x00\x04", 5))));  // 65,537
    co_await logged("first-frame read error, dropping stream: frame too large: 65537 exceeds cap 65536");

    auto odd = co_await Client::open(pair.a_conn);  // no header: the reader stops, no call starts
    CO_ASSERT(co_await odd.send.write_all(request_frame("no header")));

    auto ok = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await ok.send.write_all(cat(header_frame("echo"), request_frame("still served"))));
    EXPECT_EQ(co_await ok.answer(), text("still served"));
    EXPECT_EQ(server.stats->calls(), 2U);
  });
}

// An empty header frame is one no writer makes: the connection's loop ends
// at once, so the call still running on it is reset as for a gone
// connection, and the close is reported when the peer closes.
TEST_F(ReactorTest, AnEmptyHeaderFrameEndsItsConnectionsLoop) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto held = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await held.send.write_all(cat(header_frame("hold"), request_frame("x"))));
    co_await server.stats->until([&] { return server.stats->calls() == 1; });
    auto bad = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await bad.send.write_all(raw(std::string_view("\x01\x00\x00\x00\x04", 5))));
    EXPECT_EQ(co_await held.until_reset(), kCodeCancelled);
    co_await server.stats->until([&] { return server.stats->hooks == 1; });
    co_await ReactorTest::close_and_wait(pair.a_conn, server.stats, 1);
    EXPECT_EQ(server.stats->calls(), 1U);
  });
}

TEST_F(ReactorTest, UnknownTunnelSubtypesAreLoggedAndTheConnectionLivesOn) {
  run([this](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto two = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await two.send.write_all(framing::encode_frame(Bytes(1, 2), framing::FLAG_TUNNEL).value()));
    co_await logged("unknown FLAG_TUNNEL subtype Some(2), dropping stream");
    auto none = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await none.send.write_all(raw(std::string_view("\x01\x00\x00\x00\x80", 5))));
    co_await logged("unknown FLAG_TUNNEL subtype None, dropping stream");
    auto ok = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await ok.send.write_all(cat(header_frame("echo"), request_frame("after"))));
    EXPECT_EQ(co_await ok.answer(), text("after"));
  });
}

TEST_F(ReactorTest, DrainRefusesNewConnectionsOfAnyAlpnAndClosesAcceptedOnes) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto server = co_await serving(pair);
    auto c = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("echo"), request_frame("x"))));
    EXPECT_EQ(co_await c.answer(), text("x"));
    EXPECT_EQ(server.control->close_accepted(), 1U);
    EXPECT_EQ(server.control->close_accepted(), 0U);
    (void)co_await pair.a_conn.closed();
    auto info = CoreConnection(pair.a_conn).close_info();
    CO_ASSERT(info);
    EXPECT_EQ(info->code, kDrainCloseCode);
    EXPECT_EQ(info->reason, Bytes(kDrainReason.begin(), kDrainReason.end()));
    EXPECT_EQ(info->reason.size(), 43U);
    co_await server.stats->until([&] {
      std::lock_guard lk(server.stats->mu);
      return server.stats->closed.size() == 1;
    });
    EXPECT_TRUE(server.control->connections().empty());

    // While draining, a new connection of another ALPN is refused the same way.
    auto fresh = co_await EndpointPair::start();
    server.control->begin_drain();
    AcceptedPair other{"other/1", fresh.b_conn};
    (void)co_await server.node->queue_sender().send(std::move(other));
    (void)co_await fresh.a_conn.closed();
    auto refused = CoreConnection(fresh.a_conn).close_info();
    CO_ASSERT(refused);
    EXPECT_EQ(refused->code, kDrainCloseCode);
    EXPECT_EQ(refused->reason.size(), 43U);
    EXPECT_EQ(server.control->drain_refused(), 1U);
  });
}

}  // namespace
}  // namespace velid_transport_core::reactor

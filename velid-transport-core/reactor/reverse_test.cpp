// Calls a peer starts on a connection this node dialled: endpoint A dialled
// B, so A's reverse-call state decides and B plays the calling peer.
#include "velid-transport-core/reactor/testing/fixture.h"

namespace velid_transport_core::reactor {
namespace {

using namespace testing;
using velid_transport_core::testing::EndpointPair;

// What the caller saw: STOP_SENDING 0x56450007, one refusal trailer, the end.
Task<void> expect_refused(const Client& c) {
  auto stop = co_await c.send.stopped();
  // Two levels: the wait itself must succeed, and it must carry a stop code.
  CO_ASSERT(stop && *stop);
  EXPECT_EQ(**stop, kCodeNotDispatched);
  auto trailer = co_await c.frame();
  CO_ASSERT(trailer);
  // Equality, not a bit test: the trailer must carry no other flag.
  EXPECT_EQ(trailer->flags, framing::FLAG_TRAILER);
  auto status = envelope::decode_rpc_status(trailer->payload);
  CO_ASSERT(status);
  EXPECT_EQ(status->code, kRefusalStatus);
  EXPECT_EQ(status->message, kRefusalMessage);
  EXPECT_EQ(status->detail_keys, one("velid.not_dispatched"));
  EXPECT_EQ(status->detail_values, one("true"));
  CoreRecvStream recv = c.recv;
  // An empty chunk result is the clean end of the stream, which the refusal's finish produces
  // after the trailer.
  auto end = co_await recv.read_chunk(16);
  CO_ASSERT(end);
  EXPECT_FALSE(*end);
}

// No refusal within a short while (the stream was released or never taken).
Task<void> expect_no_trailer(const Client& c) {
  // Passes on a timeout, on a read error and on a frame without the trailer bit; only a trailer
  // within 300 ms fails it.
  auto r = co_await platform::runtime::timeout(300ms, c.frame());
  if (r && *r) EXPECT_NE((**r).flags & framing::FLAG_TRAILER, framing::FLAG_TRAILER);
}

// Sends header and request in one write. The result is ignored because a refusal stops the stream
// once the header is read, perhaps before the write is done. The parameters are references, so
// await the task in the same expression that creates it.
Task<Client> call(const EndpointPair& pair, const std::string& method, std::uint8_t extra = 0) {
  auto c = co_await Client::open(pair.b_conn);
  (void)co_await c.send.write_all(cat(header_frame(method, extra), request_frame("x")));
  co_return c;
}

TEST_F(ReactorTest, RefusedConnectionsAnswerEveryCallWithTheNotDispatchedTrailer) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto node = ReactorNode::create(false);
    // A working server is present on purpose: the refusals below come from the answer flag alone,
    // and its call count can show that nothing was dispatched.
    auto server = serve(node);
    node->reverse()->attach(CoreConnection(pair.a_conn), /*answer=*/false, std::nullopt);
    co_await expect_refused(co_await call(pair, "echo"));
    co_await expect_refused(co_await call(pair, "echo", framing::FLAG_COMPRESSED));  // flags 0x05
    // A tunnel frame lacks the header flag, so the refusal gives up on the stream without writing
    // a trailer.
    auto tunnel = co_await Client::open(pair.b_conn);
    CO_ASSERT(co_await tunnel.send.write_all(framing::encode_frame(Bytes(1, 0), framing::FLAG_TUNNEL).value()));
    co_await expect_no_trailer(tunnel);
    EXPECT_EQ(server.stats->calls(), 0U);
    EXPECT_FALSE(pair.a_conn.close_reason());  // the dialler's connection stays open
  });
}

TEST_F(ReactorTest, AttachDecidesBetweenServingAndRefusing) {
  // One row sets the inputs of attach and the expected outcome. An empty hook installs none, which
  // differs from a hook that returns false.
  struct Case {
    const char* name;
    bool require_admission;
    bool answer;
    bool drain;
    std::optional<bool> hook;
    bool served;
  };
  // Each refusing row has one cause. In the second, the hook admits and the answer flag still
  // decides; in the third, the missing hook is what refuses.
  const Case cases[] = {
      {"answering", false, true, false, std::nullopt, true},
      {"answer flag false", false, false, false, true, false},
      {"admission required, no hook", true, true, false, std::nullopt, false},
      {"admission required, hook admits", true, true, false, true, true},
      {"hook refuses", false, true, false, false, false},
      {"draining", false, true, true, std::nullopt, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run([&k](const EndpointPair& pair) -> Task<void> {
      auto node = ReactorNode::create(k.require_admission);
      auto server = serve(node);
      if (k.hook) {
        const bool admit = *k.hook;
        node->reverse()->set_admission(std::make_shared<const std::function<bool(const CoreConnection&)>>(
            [admit](const CoreConnection&) { return admit; }));
      }
      // Draining must begin before attach, which looks at the control's state once, when it
      // chooses the loop.
      if (k.drain) server.control->begin_drain();
      CoreConnection dialled(pair.a_conn);
      node->reverse()->attach(dialled, k.answer, std::nullopt);
      // Asks to answer even in the refusing rows, so a lost claim could start a second loop that
      // takes streams from the first. Both calls pass copies of the connection, so the claim has
      // to be common to the copies.
      node->reverse()->attach(dialled, true, std::nullopt);  // already claimed: nothing more starts
      auto c = co_await call(pair, "echo");
      if (k.served) {
        EXPECT_EQ(co_await c.answer(), text("x"));
      } else {
        co_await expect_refused(c);
      }
    });
  }
}

TEST_F(ReactorTest, TheSixtyFifthRefusalWaitsForAFreeSlot) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto node = ReactorNode::create(false);
    node->reverse()->attach(CoreConnection(pair.a_conn), false, std::nullopt);
    std::vector<Client> held;
    // Fills all 64 slots with streams whose opening frame never completes; each refusal task waits
    // in its read and keeps its permit.
    for (std::size_t i = 0; i < kRefusalsInFlight; ++i) {
      held.push_back(co_await Client::open(pair.b_conn));
      CO_ASSERT(co_await held.back().send.write_all(raw(std::string_view("\x05\x00", 2))));  // half a length field
    }
    // The QUIC layer may send stream data out of order; let the 64 arrive first.
    co_await platform::runtime::sleep(200ms);
    auto last = co_await call(pair, "echo");
    // The 200 ms sleep and this 300 ms wait stay far below the five-second refusal limit, so the
    // slots are still taken by the held streams and not yet freed by timeouts.
    co_await expect_no_trailer(last);
    // One held stream completes a tunnel frame and is released: a slot frees.
    CO_ASSERT(co_await held.front().send.write_all(raw(std::string_view("\x00\x00\x80\x01\x02\x03\x04", 7))));
    // The same call that got nothing before is now answered: its stream was waiting unaccepted,
    // not lost.
    co_await expect_refused(last);
  });
}

TEST_F(ReactorTest, TheRefusalLoopStopsWhenTheDiallerLetsGo) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto node = ReactorNode::create(false);
    // Kept in an optional so that the test can destroy the dialler's handle at a chosen moment.
    std::optional<CoreConnection> dialler(CoreConnection{pair.a_conn});
    auto [copy, release] = dialler->hold_for_dialer();
    node->reverse()->attach(std::move(copy), false, std::move(release));
    // Shows that the loop is running and refusing first; otherwise the silence at the end would
    // prove nothing.
    co_await expect_refused(co_await call(pair, "echo"));
    // Dropping the handle completes the release receiver that the loop selects on. The pause after
    // it gives the loop time to see this and return before the next stream is opened.
    dialler.reset();
    co_await platform::runtime::sleep(50ms);
    co_await expect_no_trailer(co_await call(pair, "echo"));
  });
}

TEST_F(ReactorTest, StopReverseEndsCallsOnReverseAttachmentsOnly) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto node = ReactorNode::create(false);
    auto server = serve(node);
    node->reverse()->attach(CoreConnection(pair.a_conn), true, std::nullopt);
    auto running = co_await call(pair, "hold");
    // The call must have reached the handler before the stop, or it would be refused like the
    // waiting one instead of cancelled.
    co_await server.stats->until([&] { return server.stats->calls() == 1; });
    auto waiting = co_await Client::open(pair.b_conn);  // a header, no request yet: not handed over
    CO_ASSERT(co_await waiting.send.write_all(header_frame("echo")));
    // Gives the lone header time to arrive, so the stop meets a call that is accepted but not yet
    // dispatched.
    co_await platform::runtime::sleep(50ms);
    EXPECT_EQ(server.control->connections().size(), 1U);
    auto stopped = server.control->stop_reverse();
    CO_ASSERT(stopped.size() == 1);
    EXPECT_EQ(stopped[0].second, CoreConnection(pair.a_conn).remote_id());
    // The two calls end differently: the one already running is reset as cancelled, while the one
    // that never ran gets the not-dispatched trailer and can be retried elsewhere.
    EXPECT_EQ(co_await running.until_reset(), kCodeCancelled);
    co_await expect_refused(waiting);
    co_await expect_refused(co_await call(pair, "echo"));  // new streams meet the refusal loop
    // Stopping reverse calls ends the serving, not the connection, which the dialler may still use
    // for its own calls.
    EXPECT_FALSE(pair.a_conn.close_reason());
    co_await server.stats->until([&] { return server.stats->hooks == 1; });
  });
}

}  // namespace
}  // namespace velid_transport_core::reactor

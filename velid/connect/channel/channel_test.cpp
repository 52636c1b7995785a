/*
 * Tests the channel from its helper functions up to a call over a real connection pair. The first
 * two tests need no peer: they check the error without a server, the lease metadata rules and the
 * policy cache of a Pinned. The last one runs a small echo server on the same runtime, has it
 * refuse one call, and compares what the server saw with what the call report recorded.
 */
#include "velid/connect/channel/channel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace velid::connect::channel {
namespace {

namespace rt = platform::runtime;
namespace framing = velid_transport_core::framing;
namespace envelope = velid_transport_core::envelope;
using namespace std::chrono_literals;
using velid_transport_core::CoreRecvStream;
using velid_transport_core::CoreSendStream;
using Duration = platform::runtime::Duration;

// Wraps a default-made connection, which is enough for tests that never send.
RpcConnection unconnected() { return RpcConnection(velid_transport_core::CoreConnection(platform::p2p::Connection{})); }

TEST(ChannelBasics, NoServerAndAttemptOptions) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> Task<void> {
    const Channel none;
    StreamHeader h;
    h.service = "svc";
    const CallOptions opts;
    Bytes one(1, 1);
    auto r = co_await none.unary_marked(h, std::move(one), opts, 1);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().get<error::InvalidArgument>()->text, no_server().get<error::InvalidArgument>()->text);
  }());

  EXPECT_EQ(no_server().get<error::InvalidArgument>()->text,
            "this VelidClient was started without a server: name a peer (VelidClient::node().rpc_connect) or "
            "configure an address or [connect]");
  CallOptions o;
  // Two pairs carry the full prefix and must go. "velid.lease" lacks the final dot and stays, as
  // does "a". The kept pairs hold their order and the tag's pairs follow them.
  o.metadata = {error::Detail{"velid.lease.epoch", "1"}, error::Detail{"a", "b"}, error::Detail{"velid.lease", "short"},
                error::Detail{"velid.lease.x", "y"}};
  const LeaseTag tag{std::make_shared<const std::string>("res"), 9};
  const CallOptions tagged = attempt_options(o, Duration(2s), tag);
  EXPECT_EQ(tagged.metadata,
            (std::vector<error::Detail>{
                {"a", "b"}, {"velid.lease", "short"}, {"velid.lease.resource", "res"}, {"velid.lease.epoch", "9"}}));
  EXPECT_EQ(tagged.timeout, Duration(2s));
  // Without a tag even the caller's own lease pairs pass through unchanged.
  EXPECT_EQ(attempt_options(o, std::nullopt, std::nullopt).metadata, o.metadata);

  EXPECT_FALSE(needs_record({}));
  // Both keys, id and node.status, are the exempt kinds, so one other key such as role is what
  // turns the answer to true.
  EXPECT_FALSE(needs_record(select::Selector::from_str("id=" + std::string(64, 'a') + ", node.status=ready")->terms()));
  EXPECT_TRUE(needs_record(select::Selector::from_str("role=edge")->terms()));
  // With no bytes the loop never runs and the starting value comes back.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(ChannelBasics, PinnedPoliciesPerServiceAndPerSnapshot) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> Task<void> {
    auto live = LiveConnect::fixed(ConnectConfig{});
    // The mixed case shows that the node key is stored in lower case.
    auto pinned = Pinned::with_node(unconnected(), "NodeA", live);
    EXPECT_EQ(pinned->node()->key(), "nodea");
    EXPECT_EQ(pinned->seed() & 1, 1U);
    CallPolicy want;  // the pinned defaults: 3 attempts, no attempt time-out, no breaker, same node
    want.failover = config::connect::Failover::SameNode;
    auto a = pinned->policy("svc.A");
    EXPECT_EQ(*a, want);
    EXPECT_EQ(pinned->policy("svc.A"), a);  // cached
    auto b = pinned->policy("svc.B");
    // This compares pointers: the two policies have equal content but are built and cached per
    // service.
    EXPECT_NE(b, a);
    ConnectConfig next;
    // The target names svc.A only, so svc.A gets 5 attempts while svc.B stays at the default 3.
    next.targets["t"].services = {"svc.A"};
    next.targets["t"].retry.max_attempts = 5;
    live->store(next);
    auto a2 = pinned->policy("svc.A");
    EXPECT_EQ(a2->max_attempts, 5U);
    // The test still holds the old policy in b, so its address cannot be reused and the pointers
    // differ only if a new one was built.
    EXPECT_NE(pinned->policy("svc.B"), b);  // rebuilt for the new snapshot
    EXPECT_EQ(pinned->policy("svc.B")->max_attempts, 3U);
    const double r = pinned->random();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
    co_return;
  }());
}

// A server that refuses the first `refusals` calls before their handler and
// echoes the rest, keeping every request it saw.
struct Server {
  int refusals = 0;
  std::vector<Bytes> bodies;
  std::vector<StreamHeader> headers;

  Task<void> stream(CoreSendStream send, CoreRecvStream recv) {
    auto head = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!head) co_return;
    auto body = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!body) co_return;
    headers.push_back(envelope::decode_stream_header(head->payload).value());
    bodies.push_back(body->payload);
    envelope::RpcStatus status;
    Bytes out;
    // The body was pushed just above, so the size counts the current call. With refusals = 1 the
    // first call gives 1 <= 1 and is refused, the second gives 2 <= 1 and is echoed.
    if (static_cast<int>(bodies.size()) <= refusals) {
      // A refusal sends no body frame, only the trailer, and its detail marks the call as one that
      // never reached a handler.
      status = envelope::RpcStatus{14, "refused", {"velid.not_dispatched"}, {"true"}};
    } else {
      // The echo is a plain frame with flags 0. The trailer is appended after it and both leave in
      // one write.
      out = framing::encode_frame(body->payload, 0).value();
    }
    const Bytes trailer =
        framing::encode_frame(envelope::encode_rpc_status(status).value(), framing::FLAG_TRAILER).value();
    out.insert(out.end(), trailer.begin(), trailer.end());
    (void)co_await send.write_all(std::move(out));
  }
  Task<void> serve(platform::p2p::Connection conn) {
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return;
      auto one = stream(CoreSendStream(bi->send), CoreRecvStream(bi->recv));
      // Each stream gets its own task, so the loop can accept the retry without waiting for the
      // first stream to finish.
      rt::spawn(std::move(one)).detach();
    }
  }
};

TEST(ChannelLoopback, RetriedCallSendsTheSameBytes) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto pair = co_await velid_transport_core::testing::EndpointPair::start();
    Server server;
    server.refusals = 1;
    auto serving = server.serve(pair.b_conn);
    rt::spawn(std::move(serving)).detach();
    const Channel ch = Channel::from(RpcConnection(velid_transport_core::CoreConnection(pair.a_conn)));
    EXPECT_EQ((*ch.pinned_state())->node()->key(), pair.b->id().to_string());
    StreamHeader h;
    h.service = "svc.Echo";
    h.method = "echo";
    h.version = 1;
    CallOptions opts;
    // No lease tag is involved on this channel, so the pair has to reach the server untouched on
    // both attempts.
    opts.metadata = {error::Detail{"velid.lease.epoch", "41"}};
    opts.report = std::make_shared<report::CallReport>();
    opts.selector = select::Selector::from_str("role=nobody").value();  // not evaluated when pinned
    const Bytes request = {9, 8, 7, 6};
    // The 0 says the method may not run twice. The retry still happens, because the refusal
    // carries the mark that the call was not dispatched.
    auto reply = co_await ch.unary_marked(h, request, opts, 0);
    CO_ASSERT(reply.has_value());
    EXPECT_EQ(*reply, request);
    CO_ASSERT(server.bodies.size() == 2);
    EXPECT_EQ(server.bodies[0], request);
    EXPECT_EQ(server.bodies[1], request);
    for (const auto& seen : server.headers) {
      EXPECT_EQ(seen.metadata_keys, std::vector<std::string>{"velid.lease.epoch"});
      EXPECT_EQ(seen.metadata_values, std::vector<std::string>{"41"});
    }
    // The options share the report by pointer, so the attempts recorded during the call are
    // visible here.
    const auto attempts = opts.report->attempts();
    CO_ASSERT(attempts.size() == 2);
    EXPECT_EQ(attempts[0].kind, report::kRefused);
    EXPECT_EQ(attempts[1].kind, report::kAnswered);
  }());
}

}  // namespace
}  // namespace velid::connect::channel

/*
 * Runs the desktop client against a scripted edge over a loopback connection. FakeEdge reads
 * frames by hand, stores each header and request, and replies with whatever the test's answer
 * function returns, so a test can check what was sent and also feed the client replies no proper
 * edge would give. with_edge starts the connection pair, serves one end in the background and runs
 * the test body on the other. The three tests cover normal calls, unreadable replies and error
 * statuses, and the close on destruction.
 */
#include "tavric-saas-rpc/desktop_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/serial/message.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace tavric_saas_rpc {
namespace {

namespace rt = platform::runtime;
namespace serial = platform::serial;
namespace framing = velid_transport_core::framing;
namespace envelope = velid_transport_core::envelope;
using platform::runtime::Task;
using velid::rpc::client::Bytes;
using velid::rpc::client::RpcConnection;
using velid_transport_core::CoreRecvStream;
using velid_transport_core::CoreSendStream;

using payload::registry_of;

// The edge's side of the desktop service: keeps each call's header and
// request, and answers with what `answer` gives (reply bytes and a status).
struct FakeEdge {
  struct Answer {
    Bytes reply;
    envelope::RpcStatus status;
  };
  // Must be set before the first call arrives, since calling an empty std::function throws.
  std::function<Answer(const envelope::StreamHeader&, const Bytes&)> answer;
  std::vector<envelope::StreamHeader> headers;
  std::vector<Bytes> requests;

  // The caller may reuse one stream for several calls, one after another.
  Task<void> stream(CoreSendStream send, CoreRecvStream recv) {
    // One turn is one call: a header frame, a request frame, then the answer. A failed read, such
    // as at the end of the stream, ends the task quietly.
    for (;;) {
      auto head = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
      if (!head) co_return;
      auto body = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
      if (!body) co_return;
      headers.push_back(envelope::decode_stream_header(head->payload).value());
      requests.push_back(body->payload);
      // Stored first and then passed by reference, so the answer function sees the same header and
      // bytes that the test inspects afterwards.
      const Answer a = answer(headers.back(), requests.back());
      Bytes out;
      // Success sends the reply frame and then the status trailer; any other code sends the
      // trailer alone. The flag is what tells the trailer from a reply frame.
      if (a.status.code == 0) out = framing::encode_frame(a.reply, 0).value();
      const Bytes trailer =
          framing::encode_frame(envelope::encode_rpc_status(a.status).value(), framing::FLAG_TRAILER).value();
      out.insert(out.end(), trailer.begin(), trailer.end());
      if (!co_await send.write_all(std::move(out))) co_return;
    }
  }
  Task<void> serve(platform::p2p::Connection conn) {
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return;
      // Each stream gets its own task, so accepting goes on while a call is being answered. The
      // tasks use this FakeEdge, which must therefore outlive the runtime; with_edge ensures that
      // by taking the edge from the caller and keeping the runtime local.
      rt::spawn(stream(CoreSendStream(bi->send), CoreRecvStream(bi->recv))).detach();
    }
  }
};

template <class Body>
void with_edge(FakeEdge& edge, Body body) {
  // A single thread runs both the test body and the serving tasks, so the stored headers and
  // requests need no lock.
  rt::Runtime runtime = rt::Runtime::current_thread();
  // Capturing by reference works here because block_on returns only when the coroutine is done,
  // and the lambda object lasts until the end of that same statement.
  runtime.block_on([&]() -> Task<void> {
    auto pair = co_await velid_transport_core::testing::EndpointPair::start();
    rt::spawn(edge.serve(pair.b_conn)).detach();
    co_await body(pair);
  }());
}

TEST(DesktopClient, CallsTheEdgeAndReadsItsReplies) {
  FakeEdge edge;
  edge.answer = [](const envelope::StreamHeader& h, const Bytes& request) -> FakeEdge::Answer {
    if (h.method == "first_launch") {
      auto req = serial::decode<FirstLaunchReq>(registry_of<FirstLaunchReq>(), request).value();
      // The name is built from the decoded request, so "gentle-otter-mac" in the reply proves that
      // platform "mac" reached the edge. The leading {} initialises the Payload base, which comes
      // before the members in aggregate initialisation.
      return {serial::encode(registry_of<FirstLaunchResp>(), FirstLaunchResp{{}, "gentle-otter-" + req.platform, "d"})
                  .value(),
              {}};
    }
    if (h.method == "startup") {
      StartupResp resp;
      resp.edge_docs_ns_id = std::vector<std::uint8_t>(32, 9);
      resp.access_domain = "example.test";
      return {serial::encode(registry_of<StartupResp>(), resp).value(), {}};
    }
    return {{}, {12, "unknown method", {}, {}}};
  };
  with_edge(edge, [&](velid_transport_core::testing::EndpointPair& pair) -> Task<void> {
    auto dialed =
        TavricDesktopClient::DialedClient::make(RpcConnection(velid_transport_core::CoreConnection(pair.a_conn)));
    FirstLaunchReq launch{{}, "0.2.4732", "mac"};
    auto first = co_await TavricDesktopClient::first_launch(dialed.client(), std::move(launch));
    CO_ASSERT(first.has_value());
    EXPECT_EQ(first->friendly_name, "gentle-otter-mac");
    EXPECT_EQ(first->access_domain, "d");
    StartupReq start{{}, "0.2.4732", "macos"};
    auto started = co_await TavricDesktopClient::startup(dialed.client(), std::move(start));
    if (!started) ADD_FAILURE() << started.error().display();
    CO_ASSERT(started.has_value());
    EXPECT_EQ(started->edge_docs_ns_id, std::vector<std::uint8_t>(32, 9));
    EXPECT_EQ(started->access_domain, "example.test");

    // Guards the indexing below: exactly one header per call, in call order.
    CO_ASSERT(edge.headers.size() == 2);
    for (const auto& h : edge.headers) {
      EXPECT_EQ(h.service, "TavricDesktop");
      EXPECT_EQ(h.version, 1);
      EXPECT_EQ(h.call_id, 0);
      EXPECT_EQ(h.session_id, 0);
      EXPECT_EQ(h.deadline, 0);
      EXPECT_EQ(h.serialization_mode, 0);
      EXPECT_TRUE(h.metadata_keys.empty());
    }
    EXPECT_EQ(edge.headers[0].method, "first_launch");
    EXPECT_EQ(edge.headers[1].method, "startup");
    // Decodes the stored bytes afresh, which checks what was actually sent and not just the reply.
    auto sent = serial::decode<StartupReq>(registry_of<StartupReq>(), edge.requests[1]).value();
    EXPECT_EQ(sent.os, "macos");
    EXPECT_EQ(sent.version, "0.2.4732");

    // A second client shares the serialisers the first one built.
    auto second =
        TavricDesktopClient::DialedClient::make(RpcConnection(velid_transport_core::CoreConnection(pair.a_conn)));
    EXPECT_EQ(second.client()->serializers(), dialed.client()->serializers());
    // At the end of the scope moved closes the shared connection first. dialed, destroyed after
    // it, then closes the same connection again, and drop ignores that result.
    auto moved = std::move(second);  // the moved-from client closes nothing
  });
}

TEST(DesktopClient, RepliesItCannotReadAndStatuses) {
  FakeEdge edge;
  // Chooses the answer by arrival order. The body makes four calls, one for each case, so adding
  // or reordering calls shifts which reply they meet.
  int call = 0;
  edge.answer = [&call](const envelope::StreamHeader& /*h*/, const Bytes& /*request*/) -> FakeEdge::Answer {
    switch (call++) {
      case 0: return {{serial::kMessageHeader, 0xFD}, {}};  // a null root
      case 1: {
        StartupResp other;
        other.access_domain = "x";
        return {serial::encode(registry_of<StartupResp>(), other).value(), {}};  // another root type
      }
      case 2: return {{serial::kMessageHeader}, {}};  // cut short
      // The metadata pair shows that a status carrying extra data still gives the plain code and
      // message checked below.
      default: return {{}, {7, "owner denied access", {"k"}, {"v"}}};
    }
  };
  with_edge(edge, [&](velid_transport_core::testing::EndpointPair& pair) -> Task<void> {
    auto dialed =
        TavricDesktopClient::DialedClient::make(RpcConnection(velid_transport_core::CoreConnection(pair.a_conn)));
    const FirstLaunchReq req{{}, "0.2.4732", "mac"};
    auto null_root = co_await TavricDesktopClient::first_launch(dialed.client(), req);
    // A null root is not a decode error: the client returns a default FirstLaunchResp as a
    // success, so a caller may receive empty strings.
    CO_ASSERT(null_root.has_value());
    EXPECT_EQ(*null_root, FirstLaunchResp{});
    // Covers cases 1 and 2, the wrong root type and the message cut short. Both must give
    // InvalidArgument with the same prefix, so the check looks for it at position 0 and leaves the
    // rest of the text open.
    for (int i = 0; i < 2; ++i) {
      auto bad = co_await TavricDesktopClient::first_launch(dialed.client(), req);
      CO_ASSERT(!bad.has_value());
      const auto* invalid = bad.error().get<velid::error::InvalidArgument>();
      CO_ASSERT(invalid != nullptr);
      EXPECT_EQ(invalid->text.rfind("response decode: ", 0), 0u) << invalid->text;
    }
    auto denied = co_await TavricDesktopClient::first_launch(dialed.client(), req);
    CO_ASSERT(!denied.has_value());
    // A status from the edge stays an Rpc error and is not wrapped as InvalidArgument, so callers
    // can still read its code.
    const auto* status = denied.error().get<velid::error::Rpc>();
    CO_ASSERT(status != nullptr);
    EXPECT_EQ(status->code, 7);
    EXPECT_EQ(status->message, "owner denied access");
    EXPECT_EQ(denied.error().display(), "rpc error [7]: owner denied access");
  });
}

TEST(DesktopClient, DroppingClosesTheConnection) {
  FakeEdge edge;
  edge.answer = [](const envelope::StreamHeader&, const Bytes&) -> FakeEdge::Answer { return {}; };
  with_edge(edge, [&](velid_transport_core::testing::EndpointPair& pair) -> Task<void> {
    {
      // The inner block exists to end this object's life: its destructor closes the connection
      // before the peer is asked why.
      auto dialed =
          TavricDesktopClient::DialedClient::make(RpcConnection(velid_transport_core::CoreConnection(pair.a_conn)));
    }
    (void)co_await pair.b_conn.closed();
    auto why = pair.b_conn.close_reason();
    CO_ASSERT(why.has_value());
    // Checked on the peer's side, so code and reason must have crossed the connection.
    // ApplicationClosed tells this deliberate close from a timeout or a lost connection.
    EXPECT_EQ(why->kind, platform::p2p::CloseKind::ApplicationClosed);
    EXPECT_EQ(why->code, std::optional<std::uint64_t>(0));
    EXPECT_EQ(why->reason, "rpc client dropped");
    // Dropping one whose connection is already closed is quiet.
    auto again =
        TavricDesktopClient::DialedClient::make(RpcConnection(velid_transport_core::CoreConnection(pair.a_conn)));
  });
}

}  // namespace
}  // namespace tavric_saas_rpc

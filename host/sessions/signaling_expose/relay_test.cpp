// The intake behind a real exposure between two loopback nodes: the edge
// node relays an offer to the host's "signaling" service over the
// "tavric/signaling/1" connection; the admission check sees the edge's node
// id and the handler the authenticated peer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/sessions/signaling_expose/admission.h"
#include "host/sessions/signaling_expose/intake.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/streams/stream_io.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/expose/expose.h"
#include "velid/node/node.h"

namespace tavric_host::signaling_expose {
namespace {

namespace rt = platform::runtime;
namespace core = velid_transport_core;
using core::Bytes;
using core::stream_io::StreamFailure;

// The reset code a refusal has to carry; the first exchange compares it exactly, so a stream that
// fails for another reason does not pass as a refusal.
constexpr std::uint32_t kDeniedReset = 0x56450005;

// Appends the value lowest byte first, whatever the machine's byte order: 258 becomes 2, 1, 0, 0.
void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A four-byte length followed by the raw bytes, with no terminator, so "POST" takes eight bytes:
// 4, 0, 0, 0 and the four letters.
void field(Bytes& b, std::string_view s) {
  u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// The relay stream's bytes: the open frame for "signaling", the request head's length and head, the body.
Bytes relayed_offer(const std::string& capability, std::string_view body) {
  Bytes head{1, 2};
  field(head, "POST");
  field(head, kOfferPath);
  u32(head, 1);
  field(head, kCapabilityHeader);
  field(head, capability);
  // The name's size is cast to a single byte, so this encoding holds only for names up to 255
  // bytes.
  Bytes payload{1, static_cast<std::uint8_t>(kServiceName.size()), 0};
  payload.insert(payload.end(), kServiceName.begin(), kServiceName.end());
  payload.push_back(0);
  payload.push_back(0);
  Bytes out = core::framing::encode_frame(payload, core::framing::FLAG_TUNNEL).value();
  // The head is built apart from the output because its length has to precede it. The body gets no
  // length of its own and must therefore come last, ended by the stream's finish.
  u32(out, static_cast<std::uint32_t>(head.size()));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// What came back on one stream: the bytes received before the end and, when a read failed, the
// reason. A failure can sit beside partial bytes, so the two are checked separately.
struct Reply {
  Bytes bytes;
  std::optional<StreamFailure> failure;
  std::optional<std::uint16_t> status() const {
    // The status sits in bytes 6 and 7, low byte first: 503 arrives as 0xF7, 0x01. A shorter reply
    // yields nullopt, which compares unequal to any number and so fails the expectation instead of
    // reading past the end.
    if (bytes.size() < 8) return std::nullopt;
    return static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
  }
  // Compares the end of the reply without parsing what precedes it. Asking for more bytes than
  // arrived gives an empty string, since the subtraction would otherwise step before the buffer's
  // start.
  std::string tail(std::size_t n) const {
    return n > bytes.size() ? std::string() : std::string(bytes.end() - static_cast<long>(n), bytes.end());
  }
};

rt::Task<Reply> relay_exchange(const platform::p2p::Connection& conn, Bytes bytes) {
  Reply r;
  auto opening = conn.open_bi();
  auto bi = co_await std::move(opening);
  // A stream that could not be opened returns an empty Reply with no failure set, so a missing
  // failure alone does not prove success; the callers check the status as well.
  if (!bi) co_return r;
  core::CoreSendStream send(bi->send);
  core::CoreRecvStream recv(bi->recv);
  // The results of the write and the finish are dropped on purpose: the outcome is taken from the
  // read side, where a reset shows up as the failure the test inspects.
  auto writing = send.write_all(std::move(bytes));
  (void)co_await std::move(writing);
  auto finishing = send.finish();
  (void)co_await std::move(finishing);
  for (;;) {
    auto reading = recv.read_chunk(65536);
    auto chunk = co_await std::move(reading);
    // A read has three outcomes: an error is recorded and ends the exchange, an empty optional is
    // the clean end of the stream, and anything else is appended before reading on.
    if (!chunk) {
      r.failure = StreamFailure::of(chunk.error());
      co_return r;
    }
    if (!*chunk) co_return r;
    r.bytes.insert(r.bytes.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// Port 0 lets the system pick a free port, so both nodes can run on one machine. With the relay
// disabled the nodes need each other's address directly, which the test supplies before dialling.
rt::Task<std::shared_ptr<velid::node::Node>> loopback_node(std::vector<std::string> alpns) {
  auto c = velid::config::VelidConfig::builder()
               .relay(velid::config::RelayMode::disabled())
               .bind_addr("127.0.0.1:0")
               .build();
  auto starting = velid::node::Node::start_with_alpns(std::move(c), std::move(alpns));
  auto n = co_await std::move(starting);
  rt::assert_that(n.has_value(), "a loopback node starts");
  co_return *n;
}

// Runs until accepting yields nothing. Only connections that negotiated the signaling protocol go
// to the exposure; others are dropped. The shared pointers are taken by value so that the node and
// the exposure outlive the spawned task's suspensions.
rt::Task<void> accept_exposure(std::shared_ptr<velid::node::Node> host, std::shared_ptr<velid::expose::Expose> e) {
  for (;;) {
    auto accepting = host->core().reactor_node()->accept_velid();
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return;
    if (accepted->first == kSignalingAlpn) e->handle(std::move(accepted->second));
  }
}

std::vector<std::string> alpns(bool exposure) {
  std::vector<std::string> out{"velid/1"};
  if (exposure) out.emplace_back(kSignalingAlpn);
  return out;
}

// The handle passed by value still refers to the same set as the admission check and the handler,
// so the edit reaches both. The write access is a local, given up when this task ends and thus
// before the next exchange reads.
rt::Task<void> enrol(registration::AdmittedSet roster, std::string id, bool present) {
  auto admitted = co_await roster->write();
  if (present) {
    admitted->insert(std::move(id));
  } else {
    admitted->erase(id);
  }
}

TEST(RelayedIntake, TheRosteredEdgeIsServedAndOthersAreRefusedAtTheStream) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto host = co_await loopback_node(alpns(true));
    auto edge = co_await loopback_node(alpns(false));
    auto roster = registration::new_set();
    auto open = std::make_shared<std::atomic<bool>>(true);
    // Each copy of this function shares one flag, so a later store changes the answer for the
    // admission check and the handler together. It is atomic because the runtime has two threads.
    EdgeIngressOpen ingress = [open] { return open->load(); };
    auto exposure = std::make_shared<velid::expose::Expose>();
    // The authorisation state is not installed yet: an admitted offer is answered 503.
    exposure->expose_http(std::string(kServiceName), admit_known_edges(roster, ingress),
                          handler_with({.negotiator = {},
                                        .cell = std::make_shared<AuthzStateCell>(),
                                        .roster = roster,
                                        .edge_ingress_open = ingress}));
    // Accepting has to run as its own task: awaiting the loop here would never reach the dial
    // below.
    auto serving = rt::spawn(accept_exposure(host, exposure));
    // The dial names the host only by its id, so its address must be known to the edge first.
    CO_ASSERT(edge->add_node_addr(host->addr()).has_value());
    auto dialling = edge->core().endpoint()->connect(platform::p2p::EndpointId::parse(host->id()).value(),
                                                     std::string(kSignalingAlpn));
    auto conn = co_await std::move(dialling);
    CO_ASSERT(conn.has_value());
    const std::string capability(64, 'e');

    auto refused = co_await relay_exchange(*conn, relayed_offer(capability, "v=0"));
    EXPECT_EQ(refused.failure, StreamFailure::reset(kDeniedReset)) << "an edge off the roster is refused";

    // The same connection is reused: the refusal above ended one stream, and the next exchange
    // opens a new one.
    co_await enrol(roster, edge->id(), true);
    auto served = co_await relay_exchange(*conn, relayed_offer(capability, "v=0"));
    EXPECT_FALSE(served.failure);
    EXPECT_EQ(served.status(), 503);
    EXPECT_EQ(served.tail(23), "authorization not ready") << "the handler saw the edge as the authenticated peer";

    // The edge stays on the roster here, so the 403 can only come from the switch.
    open->store(false);
    auto off = co_await relay_exchange(*conn, relayed_offer(capability, "v=0"));
    // The exposure admitted this edge's connection already; the offer route checks again and refuses.
    EXPECT_FALSE(off.failure);
    EXPECT_EQ(off.status(), 403);
    EXPECT_EQ(off.tail(kIngressOff.size()), kIngressOff) << "access off refuses even a rostered edge";

    // Access is turned back on before the edge is removed; otherwise the switch would refuse first
    // and the roster would go untested. Unlike the first exchange, absence from the roster now
    // gives a 403 and not a reset.
    open->store(true);
    co_await enrol(roster, edge->id(), false);
    auto dropped = co_await relay_exchange(*conn, relayed_offer(capability, "v=0"));
    EXPECT_FALSE(dropped.failure);
    EXPECT_EQ(dropped.status(), 403);
    EXPECT_EQ(dropped.tail(18), "edge not in roster") << "a roster change after admission is seen per request";

    auto edge_down = edge->shutdown();
    co_await std::move(edge_down);
    auto host_down = host->shutdown();
    co_await std::move(host_down);
    serving.abort();
  }());
}

}  // namespace
}  // namespace tavric_host::signaling_expose

// HTTP exposure between two real nodes on loopback: B opens relay streams to
// A's exposed names over a connection on the exposure ALPN.
#include "velid/expose/expose.h"

#include <gtest/gtest.h>

#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-expose/relay.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/streams/stream_io.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/node/node.h"

namespace velid::expose {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace core = velid_transport_core;
namespace gate = velid_expose::gate;
using core::Bytes;
using core::stream_io::StreamFailure;

// The dialling side and the filter in accept_exposure both use this constant, so a changed value
// still matches on both ends.
constexpr const char* kAlpn = "tavric/signaling/1";
// The reset code the "closed" case expects when the approver denies the caller.
constexpr std::uint32_t kDenied = 0x56450005;

// Lowest byte first, whatever the host's byte order: 0x0102 becomes 02 01 00 00.
void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A four-byte length and then the raw text with no terminator: "GET" takes 4 + 3 = 7 bytes. The
// at-limit case in the refusals test counts on this size.
void field(Bytes& b, std::string_view s) {
  u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// The request as the relaying peer sends it: the length, the head, the body.
Bytes request(std::string_view method, std::string_view uri, std::string_view header_value, const Bytes& body) {
  Bytes head{1, 2};
  field(head, method);
  field(head, uri);
  // The header count. An empty header_value means no header at all, not a header with an empty
  // value.
  u32(head, header_value.empty() ? 0 : 1);
  if (!header_value.empty()) {
    field(head, "x-pad");
    field(head, header_value);
  }
  Bytes out;
  // The prefix counts the head alone. The body carries no length, so its end is the end of the
  // stream.
  u32(out, static_cast<std::uint32_t>(head.size()));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes open_frame(std::string_view service) {
  // The name's length is cut to one byte here, so a service name must stay below 256 bytes. For
  // "signaling" the payload is 1, 9, 0, the nine letters, 0, 0.
  Bytes payload{1, static_cast<std::uint8_t>(service.size()), 0};
  payload.insert(payload.end(), service.begin(), service.end());
  payload.push_back(0);
  payload.push_back(0);
  return core::framing::encode_frame(payload, core::framing::FLAG_TUNNEL).value();
}

// What came back on one stream. The bytes are kept even when a failure is set, so a test can check
// what arrived before a reset.
struct Reply {
  Bytes bytes;
  std::optional<StreamFailure> failure;
  // The response head's status and the body after it, when whole.
  std::optional<std::uint16_t> status() const {
    if (bytes.size() < 8) return std::nullopt;
    // Offset 6 is past the four-byte length and two head bytes; the status is little-endian, so
    // 200 arrives as C8 00. With fewer than 8 bytes there is no status to read.
    return static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
  }
};

rt::Task<Reply> read_reply(core::CoreRecvStream recv) {
  Reply r;
  for (;;) {
    auto chunk = co_await recv.read_chunk(65536);
    if (!chunk) {
      r.failure = StreamFailure::of(chunk.error());
      co_return r;
    }
    // A successful read that holds no chunk is the end of the stream, so the reply is returned
    // without a failure.
    if (!*chunk) co_return r;
    r.bytes.insert(r.bytes.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// A body that yields `good` bytes, then fails.
class FailingBody final : public platform::http::BodySource {
 public:
  explicit FailingBody(std::size_t good) : good_(good) {}
  rt::Task<platform::http::Result<std::optional<std::string>>> next_chunk(std::size_t) override {
    if (good_ > 0) {
      // The exchange sets good_ to zero as the chunk is made. FailingBody(1000) therefore yields
      // 1000 bytes in one chunk, whatever size is asked for, and fails on the second call.
      std::string out(std::exchange(good_, 0), 'g');
      co_return std::optional<std::string>(std::move(out));
    }
    co_return std::unexpected(platform::http::Error{platform::http::ErrorCode::io, "the source broke"});
  }

 private:
  std::size_t good_;
};

// A one-way flag that a test can await.
struct Signal {
  std::atomic<bool> set{false};
  rt::Notify changed;
  void raise() {
    // The flag is set before the notification, so a waiter woken by it finds the flag true.
    set.store(true);
    changed.notify_one();
  }
  // Whether it was raised within `bound`.
  rt::Task<bool> wait(rt::Duration bound) {
    // Covers a raise that came before anyone waited.
    if (set.load()) co_return true;
    (void)co_await rt::timeout(bound, changed.notified());
    // The flag decides, not the result of the timeout, so a raise that lands just at the bound
    // still counts.
    co_return set.load();
  }
};

// Raises its signal when destroyed. As a local of a coroutine it reports that the frame is gone,
// whether the coroutine finished or was cancelled. A copy would raise as well when it dies, so
// build it in place.
struct RaiseOnDrop {
  std::shared_ptr<Signal> signal;
  ~RaiseOnDrop() { signal->raise(); }
};

// Handlers: "echo" answers the body and the caller's id; "forever" never
// answers; "broken" fails its body midway; "closed" admits nobody.
void expose_all(Expose& e, const std::shared_ptr<Signal>& started, const std::shared_ptr<Signal>& cancelled) {
  auto anyone = [](core::tunnel::PeerContext) -> rt::Task<gate::Approval> { co_return gate::Approval{}; };
  e.expose_http("signaling", anyone, [](platform::http::Request req) -> rt::Task<gate::HandlerResult> {
    // The limit is 2 MiB, twice the megabyte the first test posts.
    auto body = co_await req.read_body(2 << 20);
    gate::RelayResponse r;
    const auto* peer = req.extensions().get<gate::AuthenticatedPeer>();
    r.head.set_header("x-peer", peer ? peer->node_id : "none");
    r.head.set_body(body ? *body : "read failed");
    co_return r;
  });
  e.expose_http("forever", anyone, [started, cancelled](platform::http::Request) -> rt::Task<gate::HandlerResult> {
    // Raised before the sleep, so the test can tell that the handler is running before it stops
    // reading.
    started->raise();
    // Must be built before the suspension below: dropping the suspended frame destroys it, and
    // that raises `cancelled`.
    RaiseOnDrop on_drop{cancelled};
    co_await rt::sleep(24h);
    co_return std::unexpected(std::string("never"));
  });
  e.expose_http("broken", anyone, [](platform::http::Request) -> rt::Task<gate::HandlerResult> {
    gate::RelayResponse r;
    r.body = std::make_unique<FailingBody>(1000);
    co_return r;
  });
  // The handler here would answer normally, so a refusal can come only from the approver.
  e.expose_http(
      "closed",
      [](core::tunnel::PeerContext) -> rt::Task<gate::Approval> {
        co_return std::unexpected(std::string("not on the roster"));
      },
      [](platform::http::Request) -> rt::Task<gate::HandlerResult> { co_return gate::RelayResponse{}; });
}

rt::Task<std::shared_ptr<node::Node>> loopback_node(std::vector<std::string> alpns) {
  // Port 0 lets the system pick a free port, so the two nodes do not collide.
  auto c = config::VelidConfig::builder().relay(config::RelayMode::disabled()).bind_addr("127.0.0.1:0").build();
  auto starting = node::Node::start_with_alpns(std::move(c), std::move(alpns));
  auto n = co_await std::move(starting);
  rt::assert_that(n.has_value(), "a loopback node starts");
  co_return *n;
}

// What A's server does: each connection on the exposure ALPN goes to `handle`.
rt::Task<void> accept_exposure(std::shared_ptr<node::Node> a, std::shared_ptr<Expose> e) {
  for (;;) {
    auto accepting = a->core().reactor_node()->accept_velid();
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return;
    // A connection on another protocol is dropped here. handle is not awaited, so the loop goes
    // straight back to accepting.
    if (accepted->first == kAlpn) e->handle(std::move(accepted->second));
  }
}

// Made out here: g++ 12 cannot keep a braced list of strings in a coroutine's frame.
std::vector<std::string> served(bool exposure) {
  std::vector<std::string> out{"velid/1"};
  if (exposure) out.emplace_back(kAlpn);
  return out;
}

class ExposeTest : public ::testing::Test {
 protected:
  template <typename F>
  void with_nodes(F body) {
    // The body is passed as a parameter, not captured: a coroutine's parameters live in its frame,
    // while captures stay behind in the closure object.
    rt::Runtime::multi_thread(2).block_on([](F body) -> rt::Task<void> {
      auto a = co_await loopback_node(served(true));
      auto b = co_await loopback_node(served(false));
      auto e = std::make_shared<Expose>();
      auto started = std::make_shared<Signal>();
      auto cancelled = std::make_shared<Signal>();
      // The names are registered before the accept loop starts, so the first connection already
      // finds them.
      expose_all(*e, started, cancelled);
      auto serving = rt::spawn(accept_exposure(a, e));
      // B is told A's address first, because the dial below names A by its id alone.
      CO_ASSERT(b->add_node_addr(a->addr()).has_value());
      auto dialling = b->core().endpoint()->connect(platform::p2p::EndpointId::parse(a->id()).value(), kAlpn);
      auto conn = co_await std::move(dialling);
      CO_ASSERT(conn.has_value());
      auto running = body(*conn, b->id(), started, cancelled);
      co_await std::move(running);
      auto cb = b->shutdown();
      co_await std::move(cb);
      auto ca = a->shutdown();
      co_await std::move(ca);
      serving.abort();
    }(std::move(body)));
  }
};

// Opens a relay stream to `service`, sends `bytes` and finishes; the reply.
rt::Task<Reply> exchange(const platform::p2p::Connection& conn, std::string service, Bytes bytes) {
  auto opening = conn.open_bi();
  auto bi = co_await std::move(opening);
  // A stream that cannot be opened gives an empty Reply with no failure, so a check of `failure`
  // alone does not prove an exchange took place.
  if (!bi) co_return Reply{};
  core::CoreSendStream send(bi->send);
  core::CoreRecvStream recv(bi->recv);
  Bytes all = open_frame(service);
  all.insert(all.end(), bytes.begin(), bytes.end());
  // The whole request is written before any reply is read; "signaling" reads the full body before
  // it answers. The write's result is dropped, and the tests judge the outcome by the reply.
  auto writing = send.write_all(std::move(all));
  (void)co_await std::move(writing);
  // Marks the end of the body. Without it a handler that reads the whole body would keep waiting.
  auto finishing = send.finish();
  (void)co_await std::move(finishing);
  auto reading = read_reply(recv);
  co_return co_await std::move(reading);
}

TEST_F(ExposeTest, AMegabytePostReachesTheHandlerWhichKnowsItsCaller) {
  with_nodes([](platform::p2p::Connection conn, std::string b_id, std::shared_ptr<Signal>,
                std::shared_ptr<Signal>) -> rt::Task<void> {
    Bytes body(1 << 20);
    // Neighbouring bytes differ, so lost or shifted data shows up in the comparison below.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    auto r = co_await exchange(conn, "signaling", request("POST", "/offer", "", body));
    EXPECT_FALSE(r.failure);
    CO_ASSERT(r.status() == 200);
    // Head: 1, version, status, count 1, "x-peer" and the id; then the body.
    const std::size_t head_len = r.bytes[0] | (r.bytes[1] << 8) | (r.bytes[2] << 16);
    // Skips the four length bytes. The status check above has already shown that the reply holds
    // at least 8 bytes.
    const std::string head(r.bytes.begin() + 4, r.bytes.begin() + 4 + static_cast<long>(head_len));
    EXPECT_NE(head.find(b_id), std::string::npos);
    EXPECT_EQ(Bytes(r.bytes.begin() + 4 + static_cast<long>(head_len), r.bytes.end()), body);
  });
}

TEST_F(ExposeTest, RefusalsAndFailuresResetTheStream) {
  with_nodes([](platform::p2p::Connection conn, std::string, std::shared_ptr<Signal> started,
                std::shared_ptr<Signal> cancelled) -> rt::Task<void> {
    auto denying = exchange(conn, "closed", request("GET", "/", "", Bytes()));
    auto denied = co_await std::move(denying);
    EXPECT_EQ(denied.failure, StreamFailure::reset(kDenied)) << "a denying approver refuses the stream";

    // Just a length is sent, one over the limit, with no head after it.
    Bytes too_large;
    u32(too_large, velid_expose::relay::kMaxRequestHead + 1);
    auto big = co_await exchange(conn, "signaling", too_large);
    EXPECT_EQ(big.failure, StreamFailure::reset(velid_expose::relay::kResetCode));
    EXPECT_TRUE(big.bytes.empty());

    // A head of exactly the limit is read and served.
    const std::size_t fixed = 2 + 4 + 3 + 4 + 1 + 4 + 4 + 5 + 4;
    // `fixed` is 31: 2 leading bytes, 4 + 3 for "GET", 4 + 1 for "/", 4 for the count, 4 + 5 for
    // "x-pad" and 4 for the value's length. Padding with the limit minus 31 makes the head exactly
    // the limit; a change to request() must change this sum too.
    auto at_limit_run =
        exchange(conn, "signaling",
                 request("GET", "/", std::string(velid_expose::relay::kMaxRequestHead - fixed, 'p'), Bytes()));
    auto at_limit = co_await std::move(at_limit_run);
    EXPECT_FALSE(at_limit.failure);
    EXPECT_EQ(at_limit.status(), 200);

    auto breaking = exchange(conn, "broken", request("GET", "/", "", Bytes()));
    auto broken = co_await std::move(breaking);
    EXPECT_EQ(broken.failure, StreamFailure::reset(velid_expose::relay::kResetCode));
    // The 4-byte length, an 8-byte head without headers (two single bytes, a 2-byte status, a
    // 4-byte count) and the 1000 bytes of FailingBody.
    EXPECT_EQ(broken.bytes.size(), 4U + 8U + 1000U) << "the bytes sent before the failure stay sent";

    // A handler that never answers is dropped once the peer stops reading.
    auto opening = conn.open_bi();
    // The stream is driven by hand because exchange() returns only when the reply ends, and this
    // handler does not reply.
    auto bi = co_await std::move(opening);
    CO_ASSERT(bi.has_value());
    core::CoreSendStream send(bi->send);
    core::CoreRecvStream recv(bi->recv);
    Bytes all = open_frame("forever");
    const Bytes req = request("GET", "/", "", Bytes());
    all.insert(all.end(), req.begin(), req.end());
    auto writing = send.write_all(std::move(all));
    CO_ASSERT((co_await std::move(writing)).has_value());
    auto starting = started->wait(30s);
    // Stopping before the handler runs would prove nothing: its RaiseOnDrop might not exist yet.
    CO_ASSERT(co_await std::move(starting));
    EXPECT_FALSE(cancelled->set.load()) << "it runs while the peer reads";
    CO_ASSERT(recv.stop(9).has_value());
    // The handler sleeps for 24 hours, so a raise within 30 seconds comes from its frame being
    // dropped, not from a normal end.
    auto dropping = cancelled->wait(30s);
    EXPECT_TRUE(co_await std::move(dropping)) << "the handler is cancelled";
  });
}

}  // namespace
}  // namespace velid::expose

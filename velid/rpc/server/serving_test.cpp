// Routing and completion over loopback QUIC: the reactor serves endpoint B,
// the harness feeds its calls to the dispatcher, and endpoint A calls.
#include <gtest/gtest.h>

#include <random>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/hlc/testing/manual_clock.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/testing/harness.h"

namespace velid::rpc::server {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
namespace envelope = velid_transport_core::envelope;
namespace framing = velid_transport_core::framing;
using velid_transport_core::CoreConnection;

class Echo final : public ServiceDispatch {
 public:
  std::string name() const override { return "S"; }
  std::int32_t version() const override { return 1; }
  rt::Task<void> dispatch(std::string /*method*/, Call call) override {
    auto payload = co_await call.recv_request();
    Bytes reply = payload.value_or(Bytes{});
    RpcStatus ok;
    (void)co_await Call::respond(std::move(call), std::move(reply), std::move(ok));
  }
};

struct Served {
  Dispatcher dispatcher;
  client::RpcConnection rpc;
};

template <typename F>
void run_served(F body) {
  auto rtm = rt::Runtime::multi_thread(2);
  rtm.block_on([](F body) -> rt::Task<void> {
    auto pair = co_await velid_transport_core::testing::EndpointPair::start();
    auto physical = std::make_shared<velid_transport_core::hlc::testing::ManualClock>();
    auto clock = std::make_shared<velid_transport_core::hlc::Hlc>(physical, 500ms, 1'700'000'000'000'000ULL);
    DispatcherConfig config;
    config.shared = std::make_shared<const ServiceMap>(ServiceMap{{{"S", 1}, std::make_shared<Echo>()}});
    config.clock = clock;
    Dispatcher d(config);
    auto [handle, feeder] = reactor::create_reactor(rt::Handle::current(), 256);
    rt::spawn(testing::serve_calls(std::move(handle.events), d)).detach();
    feeder.feed(CoreConnection(pair.b_conn));
    Served s{d, client::RpcConnection(CoreConnection(pair.a_conn).with_hlc(clock))};
    co_await body(s, pair);
    (void)pair.a_conn.close(0, "done");
    co_await rt::sleep(50ms);
  }(std::move(body)));
}

rt::Task<client::CallResult> call(const Served& s, StreamHeader h, Bytes request) {
  s.rpc.start_obs(h);
  co_return co_await s.rpc.unary_once(h, std::move(request), std::chrono::nanoseconds(10s), nullptr, 1);
}

StreamHeader echo_header(std::int32_t version = 1) {
  return StreamHeader{.service = "S", .method = "echo", .version = version};
}

// The first trailer on a raw stream that opened with `header_bytes`.
rt::Task<std::optional<RpcStatus>> raw_call(const platform::p2p::Connection& conn, Bytes header_bytes) {
  auto bi = (co_await conn.open_bi()).value();
  velid_transport_core::CoreSendStream send(bi.send);
  velid_transport_core::CoreRecvStream recv(bi.recv);
  Bytes frames = framing::encode_frame(header_bytes, framing::FLAG_HEADER).value();
  Bytes body = framing::encode_payload_frame(Bytes(3, 'x'), framing::FLAG_END_STREAM).value();
  frames.insert(frames.end(), body.begin(), body.end());
  if (!co_await send.write_all(std::move(frames))) co_return std::nullopt;
  for (;;) {
    auto f = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!f) co_return std::nullopt;
    if ((f->flags & framing::FLAG_TRAILER) != 0) {
      auto s = envelope::decode_rpc_status(f->payload);
      if (!s) co_return std::nullopt;
      co_return *s;
    }
  }
}

TEST(ServingTest, RoutedCallsAndRefusalsOverLoopback) {
  run_served([](Served& s, velid_transport_core::testing::EndpointPair& pair) -> rt::Task<void> {
    Bytes kib(1024, 'q');
    auto ok = co_await call(s, echo_header(), kib);
    EXPECT_TRUE(ok.has_value());
    if (ok) EXPECT_EQ(ok->size(), 1024U);

    Bytes one(1, 'x');
    auto v2 = co_await call(s, echo_header(2), one);
    EXPECT_FALSE(v2.has_value());
    if (!v2) EXPECT_EQ(v2.error().display(), "rpc error [5]: service 'S' v2 not found");

    Bytes garbage(3, 0x01);
    auto bad = co_await raw_call(pair.a_conn, garbage);
    EXPECT_TRUE(bad && bad->code == 3 && bad->message == "malformed stream header");

    // Random headers and metadata: each gets a refusal or an answer, and the server keeps serving.
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
      StreamHeader h{
          .service = i % 3 == 0 ? "" : "S", .method = std::to_string(rng()), .version = static_cast<int>(rng() % 3)};
      h.session_id = static_cast<std::int32_t>(rng() % 3) - 1;
      h.serialization_mode = static_cast<std::int8_t>(rng() % 3);
      h.deadline = static_cast<std::int16_t>(rng() % 4);
      h.metadata_keys = {"velid-hlc", "velid.lease.resource", "velid-on-behalf-of"};
      h.metadata_values = {std::to_string(rng()), "r", "x"};
      if (rng() % 2 == 0) {
        h.metadata_keys.resize(1);
        h.metadata_values.resize(1);
      }
      auto r = co_await raw_call(pair.a_conn, envelope::encode_stream_header(h).value());
      EXPECT_TRUE(r.has_value()) << i;
    }
    auto still = co_await call(s, echo_header(), kib);
    EXPECT_TRUE(still.has_value());

    s.dispatcher.config().drain->close();
    auto sealed = co_await raw_call(pair.a_conn, garbage);
    // Even a bad header gets the sealed status once the server closed.
    EXPECT_TRUE(sealed && sealed->code == 1 && sealed->message == "server closed");
    if (sealed) {
      EXPECT_EQ(sealed->detail_keys,
                (std::vector<std::string>{"velid.server_closed", "velid.not_dispatched", "velid-hlc"}));
    }
  });
}

}  // namespace
}  // namespace velid::rpc::server

// Routing and completion over loopback QUIC: the reactor serves endpoint B,
// the harness feeds its calls to the dispatcher, and endpoint A calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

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

// Replies with the request's own bytes under a default status. A request that yields no value is
// answered with an empty reply, not a failure, so the call still ends with code 0.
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

// A service with a method list, a requirement and a response buffer of its own.
class Listed final : public ServiceDispatch {
 public:
  // With both defaults the service declares neither a buffer size nor a requirement, which is the
  // plain case that "L" and "Cart" use.
  Listed(std::string name, std::optional<std::uint64_t> buffer = std::nullopt,
         std::optional<CapabilityRequirement> requirement = std::nullopt)
      : name_(std::move(name)), buffer_(buffer), requires_(std::move(requirement)) {}
  std::string name() const override { return name_; }
  std::int32_t version() const override { return 1; }
  // The dispatcher is expected to match this name exactly: the refusal table calls "L.Echo", which
  // differs only in case, and wants code 12.
  std::vector<std::string> methods() const override { return {"echo"}; }
  std::optional<CapabilityRequirement> service_requires() const override { return requires_; }
  std::optional<std::uint64_t> response_buffer_bytes(std::string_view /*m*/) const override { return buffer_; }
  // Finishes without reading the request or sending a payload, so a call that reaches it ends with
  // code 0 and an empty message.
  rt::Task<void> dispatch(std::string /*method*/, Call call) override {
    RpcStatus ok;
    (void)co_await Call::finish(std::move(call), std::move(ok));
  }

 private:
  std::string name_;
  std::optional<std::uint64_t> buffer_;
  std::optional<CapabilityRequirement> requires_;
};

// What a test body gets to work with. RoutedCallsAndRefusalsOverLoopback closes the drain through
// this dispatcher and expects the serving side to refuse calls, so the dispatcher here and the one
// given to serve_calls must share that state.
struct Served {
  Dispatcher dispatcher;
  client::RpcConnection rpc;
};

// `late_surface`: the server has a late surface, not yet active.
template <typename F>
void run_served(F body, bool late_surface = false) {
  auto rtm = rt::Runtime::multi_thread(2);
  // The lambda captures nothing and takes its inputs as parameters, because parameters are moved
  // into the coroutine frame and stay alive across every suspension, while captures would live in
  // the closure object.
  rtm.block_on([](F body, bool late_surface) -> rt::Task<void> {
    auto pair = co_await velid_transport_core::testing::EndpointPair::start();
    auto physical = std::make_shared<velid_transport_core::hlc::testing::ManualClock>();
    // The dispatcher and the calling connection both use this one clock, so the two ends of a call
    // read the same time source.
    auto clock = std::make_shared<velid_transport_core::hlc::Hlc>(physical, 500ms, 1'700'000'000'000'000ULL);
    DispatcherConfig config;
    // Keys pair a name with a version, so "S" at version 2 has no entry. "Empty" and "Huge" sit
    // one step outside the accepted 1..=134217728 bytes on either side: 0 and 134217729.
    config.shared = std::make_shared<const ServiceMap>(
        ServiceMap{{{"S", 1}, std::make_shared<Echo>()},
                   {{"L", 1}, std::make_shared<Listed>("L")},
                   {{"Empty", 1}, std::make_shared<Listed>("Empty", 0)},
                   {{"Huge", 1}, std::make_shared<Listed>("Huge", 134'217'729)},
                   {{"Locked", 1}, std::make_shared<Listed>("Locked", std::nullopt, auth::require_role("admin"))}});
    // "Cart" is registered as a session service and not in the shared map. A call without a
    // session id is therefore told that the service is session-scoped (code 9), not that it is
    // missing (code 5).
    config.sessions = std::make_shared<const ServiceMap>(ServiceMap{{{"Cart", 1}, std::make_shared<Listed>("Cart")}});
    config.factories = std::make_shared<const FactoryMap>(
        FactoryMap{{{"Cart", 1}, []() -> std::expected<sessions::SessionInstance, sessions::SessionError> {
                      return sessions::SessionInstance(std::make_shared<Listed>("Cart"));
                    }}});
    // Nothing in this harness activates the slot, so a server built with it answers a call to an
    // unknown service with code 14 for the whole run.
    if (late_surface) config.late = std::make_shared<LateSlot>();
    config.clock = clock;
    Dispatcher d(config);
    // Only the event stream moves out to the serving task; the rest of the handle stays in this
    // frame until the run ends. The serving task is spawned before the feeder gets endpoint B's
    // connection.
    auto [handle, feeder] = reactor::create_reactor(rt::Handle::current(), 256);
    rt::spawn(testing::serve_calls(std::move(handle.events), d)).detach();
    feeder.feed(CoreConnection(pair.b_conn));
    Served s{d, client::RpcConnection(CoreConnection(pair.a_conn).with_hlc(clock))};
    // The body holds references to `s` and `pair`, which live in this frame, so it has to be
    // awaited here and must not be spawned.
    co_await body(s, pair);
    (void)pair.a_conn.close(0, "done");
    // The serving task is detached and nothing joins it; the pause gives it time to see the close
    // before the runtime goes away.
    co_await rt::sleep(50ms);
  }(std::move(body), late_surface));
}

// The task keeps `s` by reference but owns the header and the request, so the Served must outlive
// the returned task while temporaries are fine for the other two.
rt::Task<client::CallResult> call(const Served& s, StreamHeader h, Bytes request) {
  s.rpc.start_obs(h);
  co_return co_await s.rpc.unary_once(h, std::move(request), std::chrono::nanoseconds(10s), nullptr, 1);
}

// The version can be changed to miss the registration on purpose: echo_header(2) names "S" v2,
// which is refused with code 5.
StreamHeader echo_header(std::int32_t version = 1) {
  return StreamHeader{.service = "S", .method = "echo", .version = version};
}

// The first trailer on a raw stream that opened with `header_bytes`.
rt::Task<std::optional<RpcStatus>> raw_call(const platform::p2p::Connection& conn, Bytes header_bytes) {
  // Each call opens a stream pair of its own, so a refusal here cannot disturb a later call. A
  // failed open makes value() throw instead of returning nullopt.
  auto bi = (co_await conn.open_bi()).value();
  velid_transport_core::CoreSendStream send(bi.send);
  velid_transport_core::CoreRecvStream recv(bi.recv);
  // `header_bytes` are framed without being checked, which lets a test send a malformed header
  // inside a well-formed frame. The payload frame carries the end-of-stream flag and goes out in
  // the same write, so the request is complete at once.
  Bytes frames = framing::encode_frame(header_bytes, framing::FLAG_HEADER).value();
  Bytes body = framing::encode_payload_frame(Bytes(3, 'x'), framing::FLAG_END_STREAM).value();
  frames.insert(frames.end(), body.begin(), body.end());
  if (!co_await send.write_all(std::move(frames))) co_return std::nullopt;
  for (;;) {
    auto f = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!f) co_return std::nullopt;
    // Frames without the trailer flag, such as an echoed payload, are read and dropped. nullopt
    // means that the write, a read or the decoding of the status failed, never that the call was
    // refused.
    if ((f->flags & framing::FLAG_TRAILER) != 0) {
      auto s = envelope::decode_rpc_status(f->payload);
      if (!s) co_return std::nullopt;
      co_return *s;
    }
  }
}

// One stream pair reused call after call, as the client's pool does: a call
// that ended with a second trailer would leave it for the next call to read.
struct RawStream {
  velid_transport_core::CoreSendStream send;
  velid_transport_core::CoreRecvStream recv;

  static rt::Task<RawStream> open(const platform::p2p::Connection& conn) {
    auto bi = (co_await conn.open_bi()).value();
    co_return RawStream{velid_transport_core::CoreSendStream(bi.send), velid_transport_core::CoreRecvStream(bi.recv)};
  }
  // The trailer of one call that opened with `header_bytes`, and how many payload frames came before it.
  rt::Task<std::optional<std::pair<RpcStatus, int>>> call(Bytes header_bytes) const {
    Bytes frames = framing::encode_frame(header_bytes, framing::FLAG_HEADER).value();
    Bytes body = framing::encode_payload_frame(Bytes(3, 'x'), framing::FLAG_END_STREAM).value();
    frames.insert(frames.end(), body.begin(), body.end());
    if (!co_await send.write_all(std::move(frames))) co_return std::nullopt;
    int payloads = 0;
    for (;;) {
      // The result has two layers: the outer one is empty when ten seconds pass without a frame,
      // the inner one when the read itself fails. A lost trailer thus fails the test instead of
      // hanging it.
      auto f = co_await rt::timeout(10s, recv.read_one_frame_capped(framing::kMaxLengthField));
      if (!f || !*f) co_return std::nullopt;
      if (((*f)->flags & framing::FLAG_TRAILER) == 0) {
        // The count shows whether an answer is whole: an echo of the three request bytes is
        // expected to give 1.
        ++payloads;
        continue;
      }
      auto s = envelope::decode_rpc_status((*f)->payload);
      if (!s) co_return std::nullopt;
      // Reading stops at the first trailer, so a surplus frame stays in the stream and turns up in
      // the next call's result, where the comparison fails.
      co_return std::make_pair(std::move(*s), payloads);
    }
  }
};

// Sends every case down one stream pair, so each row checks its own trailer and also that the row
// before it left nothing behind. A second server then covers the inactive late surface.
TEST(ServingTest, TheRefusalTableOverLoopbackEndsEachCallWithOneStampedTrailer) {
  run_served([](Served& /*s*/, velid_transport_core::testing::EndpointPair& pair) -> rt::Task<void> {
    // The defaults describe an ordinary call (no session, mode 0, version 1), so a row spells out
    // only the field that causes its refusal.
    const auto h = [](std::string service, std::string method, std::int32_t session = 0, std::int8_t mode = 0,
                      std::int32_t version = 1) {
      return StreamHeader{.service = std::move(service),
                          .method = std::move(method),
                          .version = version,
                          .serialization_mode = mode,
                          .session_id = session};
    };
    const std::string range =
        "invalid argument: response_buffer_bytes {} is outside 1..=134217728 bytes (1 byte to 128 MiB; 128 MiB is "
        "the default and the maximum, the setting only tightens it)";
    // `want` is the code, a space and the message, which is why a success with no message reads "0
    // " with the space kept.
    struct Case {
      StreamHeader header;
      std::string want;
    };
    // Row order matters for sessions: the third row calls "Cart" in session 3 and the fourth
    // closes that same session.
    const std::vector<Case> cases = {
        {h("S", "echo"), "0 "},
        {h("L", "echo"), "0 "},
        {h("Cart", "echo", 3), "0 "},
        {h("", "velid.session/close", 3), "0 "},
        {h("", "velid.session/close"), "3 session close requires a non-zero session id"},
        {h("", "velid.session/close", -1), "3 session close requires a non-zero session id"},
        {h("", "other"), "3 missing service name"},
        {h("S", "echo", 0, 0, 2), "5 service 'S' v2 not found"},
        {h("L", "Echo"), "12 method 'L.Echo' not implemented"},
        {h("Empty", "echo"), "13 response buffer limit for 'Empty.echo': " + fmt::format(fmt::runtime(range), 0)},
        {h("Huge", "echo"),
         "13 response buffer limit for 'Huge.echo': " + fmt::format(fmt::runtime(range), 134'217'729)},
        {h("L", "echo", 0, 1), "3 unsupported serialization mode: 1"},
        {h("L", "echo", 0, -1), "3 unsupported serialization mode: -1"},
        {h("L", "echo", 7), "9 service 'L' is SHARED but call carried sessionId=7"},
        {h("Cart", "echo"), "9 service 'Cart' is SESSION-scoped; call must carry a non-zero sessionId"},
        {h("Locked", "echo"), "7 capability check failed for 'Locked.echo'"},
    };
    auto stream = co_await RawStream::open(pair.a_conn);
    for (const Case& c : cases) {
      const std::string name = c.header.service + "." + c.header.method;
      auto got = co_await stream.call(envelope::encode_stream_header(c.header).value());
      EXPECT_TRUE(got.has_value()) << name;
      // Without a trailer the position in the shared stream is unknown, so the remaining rows
      // would prove nothing. The check is an EXPECT with co_return because the ASSERT macros use a
      // plain return, which a coroutine does not allow.
      if (!got) co_return;
      const RpcStatus& trailer = got->first;
      EXPECT_EQ(fmt::format("{} {}", trailer.code, trailer.message), c.want) << name;
      // Exactly one is required, which catches a trailer that was never stamped as well as one
      // stamped twice.
      EXPECT_EQ(std::count(trailer.detail_keys.begin(), trailer.detail_keys.end(), "velid-hlc"), 1) << name;
    }
    // Only the header's content is malformed; the frames around it are valid, so the stream stays
    // in step and the echo below can still use it.
    auto bad = co_await stream.call(Bytes(3, 0x01));
    EXPECT_TRUE(bad && bad->first.code == 3 && bad->first.message == "malformed stream header");
    // The last call's answer is its own: nothing was left over on the pair.
    auto echo = co_await stream.call(envelope::encode_stream_header(h("S", "echo")).value());
    EXPECT_TRUE(echo && echo->first.code == 0 && echo->second == 1);
  });
  run_served(
      [](Served& /*s*/, velid_transport_core::testing::EndpointPair& pair) -> rt::Task<void> {
        auto stream = co_await RawStream::open(pair.a_conn);
        // "Nope" is in none of the maps, so the late slot decides the answer.
        const StreamHeader nope{.service = "Nope", .method = "echo", .version = 1};
        auto got = co_await stream.call(envelope::encode_stream_header(nope).value());
        EXPECT_TRUE(got && got->first.code == 14 && got->first.message == "rpc surface not active");
      },
      true);
}

// Mixes client calls with raw streams on one connection, and ends by closing the drain, after
// which no call is dispatched; anything that needs a working server has to come before that.
TEST(ServingTest, RoutedCallsAndRefusalsOverLoopback) {
  run_served([](Served& s, velid_transport_core::testing::EndpointPair& pair) -> rt::Task<void> {
    Bytes kib(1024, 'q');
    auto ok = co_await call(s, echo_header(), kib);
    EXPECT_TRUE(ok.has_value());
    if (ok) EXPECT_EQ(ok->size(), 1024U);

    Bytes one(1, 'x');
    auto v2 = co_await call(s, echo_header(2), one);
    EXPECT_FALSE(v2.has_value());
    // The client folds code and message into one text, whereas the raw helpers return them as
    // separate fields.
    if (!v2) EXPECT_EQ(v2.error().display(), "rpc error [5]: service 'S' v2 not found");

    Bytes garbage(3, 0x01);
    auto bad = co_await raw_call(pair.a_conn, garbage);
    EXPECT_TRUE(bad && bad->code == 3 && bad->message == "malformed stream header");

    // Random headers and metadata: each gets a refusal or an answer, and the server keeps serving.
    std::mt19937 rng(7);
    // The seed is fixed, so each run sends the same twenty headers. The service is empty for i =
    // 0, 3, up to 18, which makes seven of them; the other thirteen go to "S".
    for (int i = 0; i < 20; ++i) {
      StreamHeader h{
          .service = i % 3 == 0 ? "" : "S", .method = std::to_string(rng()), .version = static_cast<int>(rng() % 3)};
      // The cast to a signed type comes before the subtraction, so a draw of 0 becomes -1 instead
      // of wrapping to a huge value. The ids are -1, 0 and 1.
      h.session_id = static_cast<std::int32_t>(rng() % 3) - 1;
      h.serialization_mode = static_cast<std::int8_t>(rng() % 3);
      h.deadline = static_cast<std::int16_t>(rng() % 4);
      h.metadata_keys = {"velid-hlc", "velid.lease.resource", "velid-on-behalf-of"};
      h.metadata_values = {std::to_string(rng()), "r", "x"};
      if (rng() % 2 == 0) {
        // Keys and values are cut together so that the two lists keep equal lengths; only the
        // "velid-hlc" pair remains.
        h.metadata_keys.resize(1);
        h.metadata_values.resize(1);
      }
      auto r = co_await raw_call(pair.a_conn, envelope::encode_stream_header(h).value());
      EXPECT_TRUE(r.has_value()) << i;
    }
    auto still = co_await call(s, echo_header(), kib);
    EXPECT_TRUE(still.has_value());

    s.dispatcher.config().drain->close();
    // The same bytes got code 3 earlier. Code 1 now shows that the closed check comes before the
    // header is decoded.
    auto sealed = co_await raw_call(pair.a_conn, garbage);
    // Even a bad header gets the sealed status once the server closed.
    EXPECT_TRUE(sealed && sealed->code == 1 && sealed->message == "server closed");
    if (sealed) {
      // The vectors compare element by element, so the order counts too: the stamp's key comes
      // after the two that the closed status brings.
      EXPECT_EQ(sealed->detail_keys,
                (std::vector<std::string>{"velid.server_closed", "velid.not_dispatched", "velid-hlc"}));
    }
  });
}

}  // namespace
}  // namespace velid::rpc::server

/*
 * Drives Dispatcher::route_unstamped with encoded headers and compares the resulting Route with an
 * expected status or state. World builds a configuration around Stub services, parts() wraps a
 * header as a call from one fixed peer and connection, and outcome() flattens a Route to text.
 * Stubs, drain state and session store are shared by pointer with the Dispatcher under test, so a
 * test can change them after construction and the next call sees it.
 */
#include "velid/rpc/server/dispatcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace velid::rpc::server {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
namespace envelope = velid_transport_core::envelope;

// A service whose answers come from public fields. Unset fields mean no requirement, no buffer
// setting and no timeout, so each test sets only what it needs.
class Stub final : public ServiceDispatch {
 public:
  explicit Stub(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::int32_t version() const override { return 1; }
  std::vector<std::string> methods() const override { return methods_; }
  std::optional<CapabilityRequirement> service_requires() const override { return requires_; }
  std::optional<std::uint64_t> response_buffer_bytes(std::string_view /*m*/) const override { return buffer_; }
  std::optional<std::chrono::nanoseconds> method_timeout(std::string_view /*m*/) const override { return timeout_; }
  rt::Task<void> dispatch(std::string /*method*/, Call /*call*/) override { co_return; }

  std::string name_;
  // Left empty by most stubs, which makes the dispatcher accept any method name; that is why "m"
  // and "add" route.
  std::vector<std::string> methods_;
  std::optional<CapabilityRequirement> requires_;
  std::optional<std::uint64_t> buffer_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

struct World {
  std::shared_ptr<Stub> echo = std::make_shared<Stub>("S");
  std::shared_ptr<Stub> cart = std::make_shared<Stub>("Cart");
  std::shared_ptr<Stub> locked = std::make_shared<Stub>("Locked");
  std::shared_ptr<Stub> roomy = std::make_shared<Stub>("Roomy");
  std::shared_ptr<Stub> timed = std::make_shared<Stub>("Timed");
  // Holds the receiving end of the latest response channel so that it outlives parts(). Each
  // further call replaces it and drops the previous receiver.
  std::optional<reactor::ResponseReceiver> rx;
  DispatcherConfig config;

  World() {
    echo->methods_ = {"Echo"};
    locked->requires_ = auth::require_role("admin");
    timed->timeout_ = 30s;
    ServiceMap shared{{{"S", 1}, echo}, {{"Locked", 1}, locked}, {{"Roomy", 1}, roomy}, {{"Timed", 1}, timed}};
    config.shared = std::make_shared<const ServiceMap>(std::move(shared));
    config.sessions = std::make_shared<const ServiceMap>(ServiceMap{{{"Cart", 1}, cart}});
    // A lambda cannot capture a member by value by naming it, so a local copy is made. The factory
    // then owns the stub and does not depend on this World.
    auto c = cart;
    config.factories = std::make_shared<const FactoryMap>(
        FactoryMap{{{"Cart", 1}, [c]() -> std::expected<sessions::SessionInstance, sessions::SessionError> {
                      // Hands out the same stub for every session, which is enough here because
                      // the tests look at routing and not at session state.
                      return sessions::SessionInstance(std::static_pointer_cast<ServiceDispatch>(c));
                    }}});
  }

  CallParts parts(const StreamHeader& h) {
    auto [tx, r] = reactor::response_channel_with_limits(16, 1 << 20);
    rx.emplace(std::move(r));
    // The connection id is constant, so a session opened by one call is found by the next.
    // `connection` is not set, so the reverse-call check does not apply.
    return CallParts{.connection_id = 3,
                     .peer = "node-a",
                     .header_bytes = envelope::encode_stream_header(h).value(),
                     .responses = std::move(tx)};
  }
};

StreamHeader header(std::string service, std::string method, std::int32_t version = 1) {
  return StreamHeader{.service = std::move(service), .method = std::move(method), .version = version};
}

// Refusals become "code message", so one string comparison pins both the number and the exact
// wording.
std::string outcome(const Route& r) {
  if (const auto* s = std::get_if<RpcStatus>(&r)) return fmt::format("{} {}", s->code, s->message);
  return std::holds_alternative<Ready>(r) ? "ready" : "authenticate";
}

TEST(DispatcherTest, TheRefusalTable) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    World w;
    // Zero lies just below the allowed range. It is set on the stub and only read when a Roomy
    // call is routed.
    w.roomy->buffer_ = 0;
    Dispatcher d(w.config);
    using Edit = void (*)(StreamHeader&);
    struct Case {
      StreamHeader h;
      Edit edit;
      std::string want;
    };
    const auto none = [](StreamHeader&) {};
    // Each row edits a copy of its header and states the full outcome. Near misses are included on
    // purpose: "closeX" is not the close method, "echo" differs from "Echo" only in case, and
    // version 2 of a known service is not found. The lambdas capture nothing, so they convert to
    // the plain Edit pointer.
    const std::vector<Case> cases = {
        {header("S", "Echo"), none, "ready"},
        {header("", "velid.session/close"), none, "3 session close requires a non-zero session id"},
        {header("", "velid.session/close"), [](StreamHeader& h) { h.session_id = -1; },
         "3 session close requires a non-zero session id"},
        {header("", "velid.session/close"), [](StreamHeader& h) { h.session_id = 5; }, "ready"},
        {header("", "velid.session/closeX"), none, "3 missing service name"},
        {header("S", "Echo", 2), none, "5 service 'S' v2 not found"},
        {header("S", "echo"), none, "12 method 'S.echo' not implemented"},
        {header("Roomy", "m"), none,
         "13 response buffer limit for 'Roomy.m': invalid argument: response_buffer_bytes 0 is outside 1..=134217728 "
         "bytes (1 byte to 128 MiB; 128 MiB is the default and the maximum, the setting only tightens it)"},
        {header("S", "Echo"), [](StreamHeader& h) { h.serialization_mode = 1; }, "3 unsupported serialization mode: 1"},
        {header("S", "Echo"), [](StreamHeader& h) { h.serialization_mode = -1; },
         "3 unsupported serialization mode: -1"},
        {header("S", "Echo"), [](StreamHeader& h) { h.session_id = 7; },
         "9 service 'S' is SHARED but call carried sessionId=7"},
        {header("Cart", "add"), none, "9 service 'Cart' is SESSION-scoped; call must carry a non-zero sessionId"},
        {header("Cart", "add"), [](StreamHeader& h) { h.session_id = 1; }, "ready"},
        {header("Locked", "m"), none, "7 capability check failed for 'Locked.m'"},
    };
    for (const Case& c : cases) {
      StreamHeader h = c.h;
      c.edit(h);
      // The Route is a temporary that dies at the end of the statement, and the in-flight count of
      // zero checked further down depends on that.
      EXPECT_EQ(outcome(d.route_unstamped(w.parts(h))), c.want) << h.service << "." << h.method;
    }
    CallParts bad = w.parts(header("S", "Echo"));
    // Replaces the encoded header with bytes that do not decode, leaving the rest of the call
    // valid.
    bad.header_bytes = {0xA1, 0x01, 0xff};
    EXPECT_EQ(outcome(d.route_unstamped(bad)), "3 malformed stream header");
    EXPECT_EQ(d.config().drain->in_flight.load(), 0);  // refused and dropped routes hold no ticket
    w.config.drain->close();
    // The same malformed call now gets the sealed status, which shows that the closed check comes
    // before decoding.
    EXPECT_EQ(std::get<RpcStatus>(d.route_unstamped(bad)), drain::sealed_status());
    co_return;
  }());
}

TEST(DispatcherTest, LimitsDeadlinesDrainingAndTheLateSurface) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    World w;
    w.roomy->buffer_ = 1 << 20;
    // 64 KiB for the server against 1 MiB for the service: the smaller one, 65536, must win.
    w.config.response_buffer_limit = 64 << 10;
    w.config.late = std::make_shared<LateSlot>();
    Dispatcher d(w.config);
    auto roomy = d.route_unstamped(w.parts(header("Roomy", "m")));
    EXPECT_EQ(std::get<Ready>(roomy).routed.response_limit, 64U << 10);
    // One byte over the maximum. It is refused although the server limit would have capped it,
    // because the service value is checked first.
    w.roomy->buffer_ = 134'217'729;
    EXPECT_EQ(std::get<RpcStatus>(d.route_unstamped(w.parts(header("Roomy", "m")))).code, 13);

    StreamHeader h = header("Timed", "m");
    h.deadline = 10;
    // Virtual time does not move between this reading and the routing, so the deadline can be
    // compared exactly. The header's 10 s beats the method's 30 s and the default 300 s.
    const auto t0 = rt::now();
    auto timed = d.route_unstamped(w.parts(h));
    EXPECT_EQ(std::get<Ready>(timed).routed.deadline, t0 + 10s);

    // The late slot exists but nothing was put in it, so an unknown service reports an inactive
    // surface instead of "not found".
    EXPECT_EQ(outcome(d.route_unstamped(w.parts(header("Nope", "m")))), "14 rpc surface not active");
    EXPECT_EQ(outcome(d.route_unstamped(w.parts(header("S", "Echo")))), "ready");

    // Draining: open sessions keep working, everything else is refused.
    StreamHeader s1 = header("Cart", "add");
    s1.session_id = 1;
    // This first call creates session 1 in the store; without it the same call would be refused
    // once draining starts.
    EXPECT_EQ(outcome(d.route_unstamped(w.parts(s1))), "ready");
    w.config.drain->set_phase(1);
    EXPECT_EQ(outcome(d.route_unstamped(w.parts(s1))), "ready");
    EXPECT_EQ(std::get<RpcStatus>(d.route_unstamped(w.parts(header("S", "Echo")))), drain::draining_status());
    // Only the S call counts. The Cart call passed because its session was already open.
    EXPECT_EQ(w.config.drain->refused.load(), 1U);
    StreamHeader close = header("", "velid.session/close");
    // Session 5 was never opened; routing accepts the close anyway and does so while draining.
    close.session_id = 5;
    EXPECT_EQ(outcome(d.route_unstamped(w.parts(close))), "ready");
    co_return;
  }());
}

TEST(DispatcherTest, ClockStampsLeaveTheRoutedHeader) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    World w;
    Dispatcher d(w.config);
    StreamHeader h = header("S", "Echo");
    // The clock key appears twice around an ordinary pair, so the test shows that both are removed
    // and that "a" keeps its own value. No clock is configured, and the stripping happens all the
    // same.
    h.metadata_keys = {"velid-hlc", "a", "velid-hlc"};
    h.metadata_values = {"x", "1", "42"};
    auto r = d.route_unstamped(w.parts(h));
    const auto& routed = std::get<Ready>(r).routed;
    EXPECT_EQ(routed.header.metadata_keys, (std::vector<std::string>{"a"}));
    EXPECT_EQ(routed.header.metadata_values, (std::vector<std::string>{"1"}));
    // Without an authenticator a key-checked peer runs as "velid.internal".
    EXPECT_EQ(routed.attributes.at("velid.role"), "velid.internal");
    // Reads the test's own header, which routing left untouched because it worked on a decoded
    // copy.
    EXPECT_EQ(metadata_map(h).at("a"), "1");
    co_return;
  }());
}

}  // namespace
}  // namespace velid::rpc::server

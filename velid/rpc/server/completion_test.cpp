/*
 * Drives whole calls through routing and completion and checks the trailers, payloads, log lines
 * and spans that come out. `Harness::run` encodes a header, routes it with a dispatcher built from
 * the shared config, spawns the completion as a detached task and decodes the response channel
 * until the call ends. The handler and the authenticator choose their behaviour by method name, so
 * a test picks an outcome through the header alone. The tests run on virtual time, which lets
 * sleeps of seconds or hours serve as exact orderings between handler, deadline, drain and
 * cancellation. Sessions and the drain live in the config, so calls made through one harness
 * affect each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/log/testing/span_recorder.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/hlc/testing/manual_clock.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/server/dispatcher.h"
#include "velid/rpc/server/status_send.h"

namespace velid::rpc::server {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
namespace envelope = velid_transport_core::envelope;
namespace framing = velid_transport_core::framing;

// The caller named by the current call context, read where the call is not
// at hand; "none" outside a call.
std::string current_caller() {
  auto ctx = context::CallContext::current();
  return ctx ? ctx->caller() : "none";
}

// Answers by method: "echo" responds, "sleep" waits an hour, "who" answers
// with the caller, its roles and its team, "drop" drops the call, "current"
// answers with the current context's caller as the handler, a task it
// spawns, and a clone it hands that task see it.
class Handler final : public ServiceDispatch {
 public:
  explicit Handler(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // Feeds the payload limit in `serve_native`. The corrupt payload test depends on 10,000
  // decompressed bytes being over that limit, while the other payloads here are empty or a single
  // byte.
  std::optional<std::uint32_t> max_frame_size(std::string_view /*m*/) const override { return 100; }
  std::int32_t version() const override { return 1; }
  rt::Task<void> dispatch(std::string method, Call call) override {
    if (method == "sleep") {
      // Longer than any deadline or close used in these tests, so the other branch of the select
      // wins. It must stay below the 7200 seconds `Harness::run` waits for an item.
      co_await rt::sleep(3600s);
      co_return;
    }
    // Returning destroys the unanswered Call. The trailer with code 13 expected for this method
    // therefore comes from the drop and not from the handler.
    if (method == "drop") co_return;
    if (method == "current") {
      TAVRIC_DEBUG("velid::rpc::dispatch", "handler running");
      const std::string here = current_caller();
      // The context is handed over as a parameter, which the coroutine keeps in its own frame. The
      // yield makes the task suspend once before it reads the current context.
      auto spawned = co_await rt::spawn([](context::CallContext passed) -> rt::Task<std::string> {
        co_await rt::yield_now();
        co_return current_caller() + "/" + passed.caller();
      }(call.context()));
      // Forces a suspension, so the last `current_caller` below shows whether the context is put
      // back when the handler resumes.
      co_await rt::sleep(1s);
      const std::string text = here + "|" + spawned.value() + "|" + current_caller();
      RpcStatus ok;
      (void)co_await Call::respond(std::move(call), Bytes(text.begin(), text.end()), std::move(ok));
      co_return;
    }
    auto payload = co_await call.recv_request();
    // A call without a request payload is answered with an empty one.
    Bytes reply = payload.value_or(Bytes{});
    if (method == "who") {
      const auto& attrs = call.context().attributes();
      // A missing attribute becomes an empty string, so the answer keeps its two bars and the
      // tests can compare it whole.
      const std::string roles = attrs.contains("velid.role") ? attrs.at("velid.role") : "";
      const std::string team = attrs.contains("team") ? attrs.at("team") : "";
      const std::string text = call.context().caller() + "|" + roles + "|" + team;
      reply.assign(text.begin(), text.end());
    }
    RpcStatus ok;
    (void)co_await Call::respond(std::move(call), std::move(reply), std::move(ok));
  }
  std::string name_;
};

// Vouches for one peer's attributes; the others have none from it.
class OneSource final : public auth::AttributeSource {
 public:
  std::optional<std::pair<Attributes, std::uint64_t>> attributes(const std::string& peer) override {
    // Only "node-s" counts as sourced. It gets a zone but neither roles nor a team, which lets a
    // test tell the keys the authenticator may fill from those it may not.
    if (peer != "node-s") return std::nullopt;
    return std::make_pair(Attributes{{"zone", "eu"}}, std::uint64_t{1});
  }
  std::shared_ptr<const admission::CallerAdmission> admission(const std::string& /*caller*/) override {
    return nullptr;
  }
};

// Refuses the method "refused", delays "slow" by ten seconds and names everyone else "alice". The
// roles it gives include the gateway role on purpose, so that the tests can see it being removed.
class StubAuth final : public auth::Authenticator {
 public:
  rt::Task<std::expected<auth::AuthOutcome, RpcStatus>> authenticate(auth::AuthContext ctx) override {
    // Counted before any branch, so refused and abandoned authentications count as well.
    ++calls;
    if (ctx.method == "refused") co_return std::unexpected(RpcStatus::error(16, "who are you"));
    if (ctx.method == "slow") co_await rt::sleep(10s);
    co_return auth::AuthOutcome{"alice", {{"velid.role", "admin, velid.gateway"}, {"team", "t"}}};
  }
  int calls = 0;
};

// Holds one config with a shared service "S" and a session service "Cart". Tests may change
// `config` between runs; the next run picks the change up.
struct Harness {
  std::shared_ptr<velid_transport_core::hlc::testing::ManualClock> physical =
      std::make_shared<velid_transport_core::hlc::testing::ManualClock>();
  std::shared_ptr<velid_transport_core::hlc::Hlc> clock =
      std::make_shared<velid_transport_core::hlc::Hlc>(physical, 500ms, 1234);
  DispatcherConfig config;
  std::shared_ptr<StubAuth> auth;

  explicit Harness(bool with_auth) {
    ServiceMap shared{{{"S", 1}, std::make_shared<Handler>("S")}};
    config.shared = std::make_shared<const ServiceMap>(std::move(shared));
    config.sessions = std::make_shared<const ServiceMap>(ServiceMap{{{"Cart", 1}, std::make_shared<Handler>("Cart")}});
    config.factories = std::make_shared<const FactoryMap>(
        FactoryMap{{{"Cart", 1}, []() -> std::expected<sessions::SessionInstance, sessions::SessionError> {
                      return sessions::SessionInstance(std::make_shared<Handler>("Cart"));
                    }}});
    config.clock = clock;
    // Without an authenticator in the config the calls keep the peer name given to `run`.
    if (with_auth) {
      auth = std::make_shared<StubAuth>();
      config.authenticator = auth;
    }
  }

  // Routes the call and completes it the way the serving loop does; gives every trailer and payload.
  rt::Task<std::vector<RpcStatus>> run(StreamHeader h, Bytes payload, std::string peer = "node-a",
                                       std::shared_ptr<std::atomic<bool>> cancelled = nullptr,
                                       std::vector<Bytes>* payloads = nullptr,
                                       std::uint8_t flags = framing::FLAG_END_STREAM,
                                       std::shared_ptr<reactor::CancelSignal> cancel = nullptr) {
    // Built anew for each run from the current config. State behind the config's shared pointers,
    // such as the session store, carries over, so a session opened in one run is still there in
    // the next.
    Dispatcher d(config);
    auto [tx, rx] = reactor::response_channel_with_limits(16, 1 << 20);
    CallParts parts{.connection_id = 3,
                    .peer = std::move(peer),
                    .header_bytes = envelope::encode_stream_header(h).value(),
                    .responses = std::move(tx),
                    .cancelled = cancelled ? cancelled : std::make_shared<std::atomic<bool>>(false),
                    .cancel = std::move(cancel),
                    .clock = clock,
                    .first = {std::nullopt, std::move(payload), flags}};
    Route route = d.route_unstamped(parts);
    // A call refused by routing never reaches completion, so its status is stamped and sent here.
    // Without the stamp those cases would fail `stamped_once`.
    if (auto* refused = std::get_if<RpcStatus>(&route)) {
      reject_now(parts.responses, hlc::stamped(*refused, clock.get()));
    } else {
      // Read before the route's content is moved out, and needed again afterwards to tell
      // completion whether to authenticate.
      const bool ready = std::holds_alternative<Ready>(route);
      Routed routed =
          ready ? std::move(std::get<Ready>(route).routed) : std::move(std::get<Authenticate>(route).routed);
      // Detached because this coroutine has to go on and read the responses while the call is
      // still running.
      rt::spawn(Dispatcher::complete_observed(d, std::move(parts), std::move(routed), ready,
                                              observe::CallObs(observe::Telemetry::start_call())))
          .detach();
    }
    std::vector<RpcStatus> out;
    // Ends on a timeout, on a closed channel or after an item that completes the call. A cancelled
    // call sends nothing, so for it the closed channel ends the loop and the result is empty.
    for (;;) {
      auto item = co_await rt::timeout(7200s, rx.next());
      if (!item || !*item) break;
      const Bytes& b = (**item).item.bytes;
      std::size_t pos = 0;
      // One item may hold several frames. Each has a four byte little-endian length, a flags byte
      // and the body, and the length counts the flags byte: a body of 5 bytes has length 6, starts
      // at `pos + 5`, and the next frame starts at `pos + 10`.
      while (pos + 5 <= b.size()) {
        // The top byte is made unsigned before the shift by 24. A plain byte would be promoted to
        // int, where a value of 128 or more runs into the sign bit.
        const std::uint32_t len =
            b[pos] | (b[pos + 1] << 8) | (b[pos + 2] << 16) | (static_cast<std::uint32_t>(b[pos + 3]) << 24);
        std::span<const std::uint8_t> body(b.data() + pos + 5, len - 1);
        if ((b[pos + 4] & framing::FLAG_TRAILER) != 0) {
          out.push_back(envelope::decode_rpc_status(body).value());
        } else if (payloads != nullptr) {
          payloads->emplace_back(body.begin(), body.end());
        }
        pos += 4 + len;
      }
      if ((**item).item.completes()) break;
    }
    co_return out;
  }
};

StreamHeader call_header(std::string service, std::string method, std::int32_t session = 0) {
  return StreamHeader{.service = std::move(service), .method = std::move(method), .version = 1, .session_id = session};
}

// Catches two mistakes at once: a call that ends with no trailer or more than one, and a status
// that was stamped twice or not at all on its way out.
bool stamped_once(const std::vector<RpcStatus>& trailers) {
  if (trailers.size() != 1) return false;
  const auto& keys = trailers[0].detail_keys;
  return std::count(keys.begin(), keys.end(), "velid-hlc") == 1;
}

// Covers endings decided by the handler, the dropped Call, the deadline, routing and a session
// close. The order matters for the last two: the close names session 1, which the "Cart" call
// before it opened on the same connection.
TEST(CallCompletionTest, EveryOutcomeEndsWithOneStampedTrailer) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    Harness h(false);
    struct Case {
      StreamHeader header;
      std::int32_t code;
    };
    StreamHeader timed = call_header("S", "sleep");
    timed.deadline = 2;
    for (const Case& c :
         {Case{call_header("S", "echo"), 0}, Case{call_header("S", "drop"), 13}, Case{timed, 4},
          Case{call_header("S", "x", 3), 9}, Case{call_header("T", "x"), 5}, Case{call_header("Cart", "echo", 1), 0},
          Case{call_header("", "velid.session/close", 1), 0}}) {
      const auto t0 = rt::now();
      Bytes ping{'p'};
      auto trailers = co_await h.run(c.header, std::move(ping));
      EXPECT_TRUE(stamped_once(trailers)) << c.header.method << " " << trailers.size();
      if (!trailers.empty()) EXPECT_EQ(trailers[0].code, c.code) << c.header.service << "." << c.header.method;
      // Exact equality is possible because virtual time moves straight to the deadline: the
      // handler would sleep 3600 seconds, and the call must end after 2.
      if (c.code == 4) EXPECT_EQ(rt::now() - t0, 2s);
    }
  }());
}

TEST(CallCompletionTest, ClosingDuringAHandlerGivesTheServerClosedStatus) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    Harness h(false);
    auto drain = h.config.drain;
    // The drain is passed as a parameter and not captured. The lambda object is gone at the end of
    // this statement, while the detached task still has five seconds to sleep, so a capture would
    // dangle.
    rt::spawn([](std::shared_ptr<drain::DrainShared> d) -> rt::Task<void> {
      co_await rt::sleep(5s);
      d->close();
    }(drain))
        .detach();
    Bytes none;
    auto trailers = co_await h.run(call_header("S", "sleep"), std::move(none));
    EXPECT_TRUE(stamped_once(trailers));
    if (!trailers.empty()) {
      EXPECT_EQ(trailers[0].code, 1);
      // The closing detail is expected first, so the stamp has to add its own key behind the
      // existing ones.
      EXPECT_EQ(trailers[0].detail_keys[0], "velid.server_closed");
    }
  }());
}

// Follows one authenticator through refusal, renaming, attribute merging, session ownership and an
// expired deadline. All steps share one harness, and later steps rely on the config changes made
// before them.
TEST(CallCompletionTest, TheAuthenticatorDecidesWhoCalls) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    Harness h(true);
    Bytes none;
    auto refused = co_await h.run(call_header("S", "refused"), std::move(none));
    EXPECT_TRUE(stamped_once(refused));
    if (!refused.empty()) EXPECT_EQ(refused[0].message, "who are you");

    std::vector<Bytes> payloads;
    Bytes empty;
    auto who = co_await h.run(call_header("S", "who"), std::move(empty), "node-a", nullptr, &payloads);
    EXPECT_TRUE(stamped_once(who));
    EXPECT_EQ(payloads.size(), 1U);
    // "alice" replaces "node-a", the gateway role is stripped from "admin, velid.gateway", the
    // runtime adds "velid.internal", and the team is taken over because "node-a" has none.
    if (!payloads.empty())
      EXPECT_EQ(std::string(payloads[0].begin(), payloads[0].end()), "alice|admin,velid.internal|t");

    // A key the caller already has keeps its value; a sourced caller gets none of the authenticator's roles.
    h.config.attributes.set_peer_attributes("node-c", {{"team", "own"}, {"velid.role", "ops"}});
    h.config.attributes.set_source(std::make_shared<OneSource>());
    struct Case {
      std::string peer;
      std::string want;
    };
    // Both callers are still renamed to "alice". "node-c" has a team and a role of its own, so
    // neither is overwritten. "node-s" is sourced, so "admin" is dropped and only the runtime role
    // remains, but its missing team is filled with "t".
    for (const Case& c : {Case{"node-c", "alice|ops,velid.internal|own"}, Case{"node-s", "alice|velid.internal|t"}}) {
      payloads.clear();
      Bytes nothing;
      auto got = co_await h.run(call_header("S", "who"), std::move(nothing), c.peer, nullptr, &payloads);
      EXPECT_TRUE(stamped_once(got));
      EXPECT_EQ(payloads.size(), 1U);
      if (!payloads.empty()) EXPECT_EQ(std::string(payloads[0].begin(), payloads[0].end()), c.want) << c.peer;
    }

    // The session opened before the caller was known is claimed by alice.
    Bytes b1;
    auto opened = co_await h.run(call_header("Cart", "echo", 4), std::move(b1));
    EXPECT_TRUE(!opened.empty() && opened[0].code == 0);
    // The claim uses connection 3, the one `run` puts in its parts. It fails for "bob" because
    // `authenticate_step` claimed the session under the new name.
    EXPECT_EQ(h.config.store->claim(3, {"Cart", 1}, 4, "bob")->kind, sessions::SessionError::Kind::NotOwner);

    // A deadline already passed never reaches the authenticator.
    const int before = h.auth->calls;
    StreamHeader late = call_header("S", "echo");
    late.deadline = 1;
    h.config.default_timeout = std::chrono::nanoseconds(0);
    Bytes b2;
    auto expired = co_await h.run(late, std::move(b2));
    EXPECT_TRUE(!expired.empty() &&
                expired[0] == hlc::stamped(RpcStatus::error(4, "deadline exceeded"), h.clock.get()));
    EXPECT_EQ(h.auth->calls, before);
  }());
}

// Checks two calls that end ahead of the handler: one whose payload cannot be accepted, and one
// whose peer leaves while the authenticator is still busy.
TEST(CallCompletionTest, ACorruptFirstPayloadOrACancelDuringAuthenticationNeverReachesTheHandler) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    Harness h(false);
    // A run of equal bytes packs into very little, so the frame itself is small and the limit is
    // only exceeded when the payload is unpacked.
    Bytes big(10'000, 'z');
    Bytes packed = *framing::maybe_compress(big, 0).value();
    auto corrupt = co_await h.run(call_header("S", "echo"), std::move(packed), "node-a", nullptr, nullptr,
                                  framing::FLAG_END_STREAM | framing::FLAG_COMPRESSED);
    EXPECT_TRUE(stamped_once(corrupt));
    if (!corrupt.empty()) {
      EXPECT_EQ(corrupt[0].code, 3);
      EXPECT_TRUE(corrupt[0].message.starts_with("request payload: ")) << corrupt[0].message;
    }

    Harness authed(true);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto signal = std::make_shared<reactor::CancelSignal>();
    rt::spawn([](std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<reactor::CancelSignal> s) -> rt::Task<void> {
      // Cancels one second into the ten the "slow" authentication takes, so the select in
      // `authenticate_step` is still waiting. The flag is set before the signal fires, so a task
      // woken by the signal finds it set.
      co_await rt::sleep(1s);
      flag->store(true);
      s->fire();
    }(cancelled, signal))
        .detach();
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The receiver is global, so it is put in place just for this run. The lines are copied and
    // the global reset before the checks, which keeps later output from mixing in.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("velid=debug").value());
    Bytes none;
    auto gone = co_await authed.run(call_header("S", "slow"), std::move(none), "node-a", cancelled, nullptr,
                                    framing::FLAG_END_STREAM, signal);
    const auto lines = log->lines();
    platform::log::testing::reset_global();
    EXPECT_TRUE(gone.empty());  // the peer is gone: nothing is sent
    // The observation still records the refusal.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("rpc refused") != std::string::npos &&
                                     l.find("status=1") != std::string::npos &&
                                     l.find("peer cancelled") != std::string::npos;
                            }),
              1);
  }());
}

// Shows what surrounds the handler: the call context must survive its suspensions without leaking
// into spawned tasks, and log lines must land in the call's span.
TEST(CallCompletionTest, TheHandlerRunsWithItsContextCurrentInsideTheRpcSpan) {
  // Both captures are declared before the runtime and so are destroyed after it, which keeps them
  // in place for whatever is logged or closed while the runtime shuts down.
  platform::log::testing::ScopedCapture log("velid=debug");
  platform::log::testing::ScopedSpanCapture spans;
  auto rtm = rt::Runtime::virtual_time();
  std::vector<Bytes> payloads;
  rtm.block_on([](std::vector<Bytes>* payloads) -> rt::Task<void> {
    Harness h(false);
    StreamHeader header = call_header("S", "current");
    header.call_id = 41;
    Bytes none;
    auto trailers = co_await h.run(header, std::move(none), "node-a", nullptr, payloads);
    EXPECT_TRUE(stamped_once(trailers));
  }(&payloads));
  // Outside the runtime no context may be left over from the finished call.
  EXPECT_EQ(current_caller(), "none");
  ASSERT_EQ(payloads.size(), 1U);
  // The parts are the handler before its sleep, then the spawned task, then the handler after its
  // sleep. Within the middle part "none" is the task's own current context and "node-a" comes from
  // the clone.
  EXPECT_EQ(std::string(payloads[0].begin(), payloads[0].end()), "node-a|none/node-a|node-a")
      << "the handler sees its context across suspensions; a spawned task only through the clone it was given";

  const auto rpc = spans.named("rpc");
  ASSERT_EQ(rpc.size(), 1U);
  EXPECT_EQ(rpc[0].target, "velid::rpc::dispatch");
  // The names without a value belong to the span from the start but stay unset, as no forwarded
  // identity was applied to this call.
  EXPECT_EQ(rpc[0].fields,
            (std::vector<std::string>{"service=\"S\"", "method=\"current\"", "call_id=41", "peer=\"node-a\"",
                                      "principal", "actor", "obo_iss", "obo_jti", "obo_binding", "actor_vouched_by"}));
  EXPECT_TRUE(rpc[0].closed);
  std::vector<std::string> in_span;
  // Events outside the call's span are skipped. The completion line is cut to its fixed beginning,
  // so the check covers which lines fall in the span and their order, not the details that follow.
  for (const auto& e : log.receiver()->events()) {
    if (e.span == rpc[0].id) in_span.push_back(e.payload.starts_with("rpc completed") ? "rpc completed" : e.payload);
  }
  EXPECT_EQ(in_span, (std::vector<std::string>{"handler running", "rpc completed"}));
}

}  // namespace
}  // namespace velid::rpc::server

#include "velid-transport-core/trust/trust.h"

#include <gtest/gtest.h>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid_transport_core::trust {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace p2p = platform::p2p;
using platform::log::testing::RecordingReceiver;
using rt::Task;

constexpr std::string_view kAlpn = "velid/1";

std::shared_ptr<p2p::Endpoint> bind_with(const std::vector<std::shared_ptr<p2p::EndpointHooks>>& hooks) {
  p2p::Builder b;
  b.secret_key(p2p::SecretKey::generate().value()).alpns({std::string(kAlpn)}).bind_addr_v4("127.0.0.1:0");
  for (auto& h : hooks) b.hooks(h);
  return b.bind().value();
}

std::string address_of(const p2p::Endpoint& ep) { return "127.0.0.1:" + std::to_string(ep.local_port()); }

PeerAdmission admitted(std::string id, std::optional<WallTime> expires) {
  PeerAdmission a;
  a.endpoint_id = std::move(id);
  a.expires_at = expires;
  return a;
}

TEST(GatePolicyTest, ProtectedModeRefusesGatedDialsToPeersWithoutAValidAdmission) {
  const WallTime now = std::chrono::system_clock::now();
  PeerAdmissionStore store;
  store.insert(admitted("valid", std::nullopt));
  store.insert(admitted("expiring", now));
  store.insert(admitted("later", now + 1s));
  GatePolicy open{TrustMode::OpenDev, store, std::make_shared<std::vector<std::string>>(), 7,
                  std::make_shared<std::string>("not admitted")};
  GatePolicy strict = open;
  strict.mode = TrustMode::Protected;
  GatePolicy exempt = strict;
  exempt.admission_alpns = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"velid/admit/1"});

  struct Case {
    const GatePolicy* policy;
    const char* peer;
    const char* alpn;
    bool allowed;
  };
  const Case cases[] = {
      {&open, "stranger", "velid/1", true},            // OpenDev allows whatever the store holds
      {&strict, "stranger", "velid/1", false},         // an empty exempt list gates every ALPN
      {&strict, "valid", "velid/1", true},             // no expiry: always valid
      {&strict, "expiring", "velid/1", false},         // expires_at == now: expired
      {&strict, "later", "velid/1", true},             // one second before expiry
      {&exempt, "stranger", "velid/admit/1", true},    // exact match of an exempt ALPN
      {&exempt, "stranger", "velid/admit/10", false},  // a prefix match is still gated
      {&exempt, "stranger", "velid/admit", false},
  };
  for (const Case& c : cases) {
    auto r = c.policy->should_allow_at(c.peer, c.alpn, now);
    EXPECT_EQ(!r.has_value(), c.allowed) << c.peer << " " << c.alpn;
    if (r) {
      EXPECT_EQ(r->reason, "not admitted");
      EXPECT_EQ(r->code, 7u);
    }
  }
  store.remove("valid");
  EXPECT_TRUE(strict.should_allow_at("valid", "velid/1", now)) << "copies share one store";
}

TEST(CoreHooksAdapterTest, MillisecondsSplitIntoSecondsAndNanosAndTheFallbackFollowsTheMode) {
  EXPECT_EQ(duration_from_millis(1500), std::chrono::nanoseconds(1'500'000'000));
  EXPECT_EQ(duration_from_millis(0), std::chrono::nanoseconds(0));
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    auto closed = CoreHooksAdapter::new_with_failure_mode(1500, HookFailureMode::FailClosed);
    EXPECT_EQ(closed.adapter->timeout(), 1500ms);
    const auto fb = closed.adapter->after_handshake_fallback();
    EXPECT_FALSE(fb.accept);
    EXPECT_EQ(fb.code, 403u);
    EXPECT_EQ(fb.reason, "hook unavailable");
    auto open = CoreHooksAdapter::new_with_failure_mode(1500, HookFailureMode::FailOpen);
    EXPECT_TRUE(open.adapter->after_handshake_fallback().accept);
    // The node's adapter fails its before-connect question open, whatever the mode.
    const auto before = rt::now();
    EXPECT_TRUE(co_await closed.adapter->before_connect(p2p::SecretKey::generate()->public_id(), kAlpn));
    EXPECT_EQ(rt::now() - before, 1500ms);
    auto strict =
        CoreHooksAdapter::new_with_failure_modes(1500, HookFailureMode::FailClosed, HookFailureMode::FailClosed);
    { auto gone = std::move(strict.before_connect_rx); }  // receivers gone: decided at once
    const auto start = rt::now();
    EXPECT_FALSE(co_await strict.adapter->before_connect(p2p::SecretKey::generate()->public_id(), kAlpn));
    EXPECT_EQ(rt::now(), start);
  }());
}

class HooksOnLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("velid=info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<RecordingReceiver> log_;
};

TEST_F(HooksOnLoopbackTest, TheStrictHookRefusesAnUnadmittedDialBeforeAnyPacketAndLogsOnce) {
  auto log = log_;
  rt::Runtime::virtual_time().block_on([](std::shared_ptr<RecordingReceiver> log) -> Task<void> {
    auto b = bind_with({});
    PeerAdmissionStore store;
    GatePolicy policy{TrustMode::Protected, store, std::make_shared<std::vector<std::string>>(), 403,
                      std::make_shared<std::string>("not admitted")};
    auto a = bind_with({std::make_shared<StrictAdmissionHook>(policy)});
    CO_ASSERT(a->add_address(b->id(), address_of(*b)).has_value());
    auto refused = co_await a->connect(b->id(), std::string(kAlpn));
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(log->count(std::string(kOutboundRejected)), 1u);
    auto admission = [&log] {
      std::vector<platform::log::testing::RecordedEvent> out;
      for (auto& e : log->events()) {
        if (e.target == "velid::admission") out.push_back(e);
      }
      return out;
    };
    auto lines = admission();
    CO_ASSERT(lines.size() == 1u);
    EXPECT_EQ(lines[0].level, platform::log::Level::info);
    EXPECT_EQ(lines[0].target, "velid::admission");
    EXPECT_NE(lines[0].payload.find("peer=\"" + b->id().short_form() + "\""), std::string::npos) << lines[0].payload;
    EXPECT_NE(lines[0].payload.find("reason=\"not admitted\""), std::string::npos) << lines[0].payload;

    store.insert(admitted(b->id().to_string(), std::chrono::system_clock::now() + 1h));
    auto allowed = co_await a->connect(b->id(), std::string(kAlpn));
    EXPECT_TRUE(allowed.has_value());
    EXPECT_EQ(admission().size(), 1u) << "an allowed dial logs nothing";
    co_await a->close();
    co_await b->close();
  }(log));
}

// The listener's adapter with nobody answering: FailClosed closes the
// connection at the dialler's side as ApplicationClosed(403) after the
// time-out; FailOpen accepts after it; a dropped reply sender decides at once.
TEST_F(HooksOnLoopbackTest, TheAdapterFallsBackToItsFailureModeWhenNobodyAnswers) {
  enum class Answer { nobody, dropped };
  struct Case {
    HookFailureMode mode;
    Answer answer;
    bool accepted;
    rt::Duration waited_at_least;
  };
  for (const Case& c : {Case{HookFailureMode::FailClosed, Answer::nobody, false, 5s},
                        Case{HookFailureMode::FailOpen, Answer::nobody, true, 5s},
                        Case{HookFailureMode::FailClosed, Answer::dropped, false, 0s}}) {
    rt::Runtime::virtual_time().block_on([](Case c) -> Task<void> {
      auto made = CoreHooksAdapter::new_with_failure_mode(5000, c.mode);
      auto b = bind_with({made.adapter});
      auto a = bind_with({});
      CO_ASSERT(a->add_address(b->id(), address_of(*b)).has_value());
      auto rx = std::move(made.after_handshake_rx);
      rt::AbortOnDrop<void> dropper;
      if (c.answer == Answer::dropped) {
        dropper = rt::AbortOnDrop<void>(rt::spawn([](rt::mpsc::Receiver<HandshakeQuestion> rx) -> Task<void> {
          for (;;) {
            auto q = co_await rx.recv();
            if (!q) break;
            EXPECT_TRUE(q->first.is_alive);
            EXPECT_EQ(q->first.alpn, kAlpn);
          }  // each reply sender dropped unanswered
        }(std::move(rx))));
      }
      auto accepting = rt::spawn(
          [](std::shared_ptr<p2p::Endpoint> b) -> Task<bool> { co_return (co_await b->accept()).has_value(); }(b));
      const auto start = rt::now();
      auto conn = co_await a->connect(b->id(), std::string(kAlpn));
      CO_ASSERT(conn.has_value());
      if (c.accepted) {
        auto got = co_await accepting;
        EXPECT_TRUE(got && *got);
        EXPECT_GE(rt::now() - start, c.waited_at_least);
        EXPECT_FALSE(conn->close_reason());
      } else {
        (void)co_await conn->closed();
        auto why = conn->close_reason();
        CO_ASSERT(why.has_value());
        EXPECT_EQ(why->kind, p2p::CloseKind::ApplicationClosed);
        EXPECT_EQ(why->code, 403u);
        EXPECT_EQ(why->reason, "hook unavailable");
        EXPECT_GE(rt::now() - start, c.waited_at_least);
        if (c.answer == Answer::dropped) EXPECT_LT(rt::now() - start, 1s);
      }
      co_await a->close();
      co_await b->close();
    }(c));
  }
}

TEST_F(HooksOnLoopbackTest, OutboundHandshakesAreAskedOnlyOnceTheSwitchIsOn) {
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    auto made = CoreHooksAdapter::new_with_failure_mode(5000, HookFailureMode::FailClosed);
    auto b = bind_with({});
    auto a = bind_with({made.adapter});
    CO_ASSERT(a->add_address(b->id(), address_of(*b)).has_value());
    auto asked = std::make_shared<int>(0);
    auto answerer = rt::AbortOnDrop<void>(
        rt::spawn([](rt::mpsc::Receiver<HandshakeQuestion> rx, std::shared_ptr<int> asked) -> Task<void> {
          for (;;) {
            auto q = co_await rx.recv();
            if (!q) break;
            ++*asked;
            q->second.send(p2p::HookDecision::accepted());
          }
        }(std::move(made.after_handshake_rx), asked)));
    // Before-connect questions answered true.
    auto yes = rt::AbortOnDrop<void>(rt::spawn([](rt::mpsc::Receiver<ConnectQuestion> rx) -> Task<void> {
      for (;;) {
        auto q = co_await rx.recv();
        if (!q) break;
        q->second.send(true);
      }
    }(std::move(made.before_connect_rx))));
    const auto start = rt::now();
    auto first = co_await a->connect(b->id(), std::string(kAlpn));
    CO_ASSERT(first.has_value());
    EXPECT_LT(rt::now() - start, 1s) << "no question, no wait";
    EXPECT_EQ(*asked, 0);
    made.outbound_handshakes->store(true, std::memory_order_release);
    auto second = co_await a->connect(b->id(), std::string(kAlpn));
    CO_ASSERT(second.has_value());
    EXPECT_FALSE(second->close_reason());
    EXPECT_EQ(*asked, 1);
    co_await a->close();
    co_await b->close();
  }());
}

TEST(MonitorHookTest, EveryHandshakeIsReportedAndAcceptedEvenWithTheMonitorGone) {
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    auto [tx, rx] = rt::mpsc::channel<monitor::TrackedConnection>(4);
    auto hook = std::make_shared<MonitorHook>(tx);
    auto b = bind_with({hook});
    auto a = bind_with({});
    CO_ASSERT(a->add_address(b->id(), address_of(*b)).has_value());
    auto conn = co_await a->connect(b->id(), std::string(kAlpn));
    CO_ASSERT(conn.has_value());
    auto tracked = co_await rx.recv();
    CO_ASSERT(tracked.has_value());
    EXPECT_EQ(tracked->remote, a->id().to_string());
    EXPECT_EQ(tracked->family, 4u);
    EXPECT_TRUE(monitor::is_live(tracked->conn));
    { auto gone = std::move(rx); }
    auto again = co_await a->connect(b->id(), std::string(kAlpn));
    CO_ASSERT(again.has_value());
    EXPECT_FALSE(again->close_reason());
    co_await a->close();
    co_await b->close();
  }());
}

}  // namespace
}  // namespace velid_transport_core::trust

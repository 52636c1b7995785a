// Dialling between two nodes on loopback: B dials A for "velid/1", and A's
// calls into B's echo service on that connection are answered or refused
// as B's answering flag says, for as long as B holds the connection.
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/node/node.h"
#include "velid-transport-core/reactor/testing/echo_stub.h"
#include "velid-transport-core/reactor/testing/fixture.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid_transport_core {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using reactor::testing::Client;
using rt::Task;

std::vector<std::string> rpc_alpns() { return std::vector<std::string>(1, "velid/1"); }

Task<CoreNode> loopback_node(bool monitoring = false) {
  std::optional<CoreEndpointConfig> config(std::in_place);
  config->relay_mode = "disabled";
  config->bind_addr = "127.0.0.1:0";
  config->enable_monitoring = monitoring;
  auto starting = CoreNode::memory_with_alpns_and_gc(config, rpc_alpns(), false);
  auto node = co_await std::move(starting);
  if (!node) std::abort();
  co_return std::move(*node);
}

// B's reactor, answering through the echo stub.
struct Echo {
  std::shared_ptr<reactor::ReactorControl> control;
  std::shared_ptr<reactor::testing::EchoStats> stats;
  std::optional<rt::mpsc::Receiver<reactor::OtherPair>> others;
  Echo(std::shared_ptr<reactor::ReactorControl> c, std::shared_ptr<reactor::testing::EchoStats> s)
      : control(std::move(c)), stats(std::move(s)) {}
  Echo(Echo&&) = default;
  ~Echo() {
    if (control) control->stop_reverse();
  }
};
Echo serve(const CoreNode& node) {
  Echo e(reactor::ReactorControl::create(), std::make_shared<reactor::testing::EchoStats>());
  auto handle = reactor::start_reactor_with_control(node.reactor_node(), 256, nullptr, e.control);
  auto [events, others] = std::move(handle).into_parts();
  rt::spawn(reactor::testing::run_echo(std::move(events), e.stats, e.control)).detach();
  e.others.emplace(std::move(others));
  return e;
}

// One echo call from A on its side of the connection: the answer, or none
// when the call was refused (a status-14 trailer) or not answered in `wait`
// (a call expected to be answered or refused has seconds: a loaded machine
// took over 300 ms).
Task<std::optional<std::string>> echo_from(const CoreConnection& a_side, bool* refused,
                                           std::chrono::milliseconds wait = 5s) {
  auto c = co_await Client::open(a_side.p2p());
  auto bytes = reactor::testing::cat(reactor::testing::header_frame("echo"), reactor::testing::request_frame("x"));
  (void)co_await c.send.write_all(bytes);
  auto first = co_await rt::timeout(wait, c.frame());
  if (!first || !*first) co_return std::nullopt;
  if ((**first).flags == framing::FLAG_TRAILER) {
    auto status = envelope::decode_rpc_status((**first).payload);
    *refused = status && status->code == reactor::kRefusalStatus;
    co_return std::nullopt;
  }
  auto trailer = co_await c.frame();
  if (!trailer) co_return std::nullopt;
  auto payload = framing::payload_of((**first).payload, (**first).flags).value();
  co_return std::string(payload.begin(), payload.end());
}

void run(Task<void> body) { rt::Runtime::multi_thread(2).block_on(std::move(body)); }

TEST(DialTest, TheDialledPeersCallsAreAnsweredOnlyWhenTheDiallerSaysSoAndWhileItHoldsOn) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answer on" : "answer off");
    run([](bool answer) -> Task<void> {
      auto a = co_await loopback_node();
      auto b = co_await loopback_node();
      auto echo = serve(b);
      CO_ASSERT(b.add_node_addr_info(a.node_addr_info()).has_value());
      b.reverse_calls()->set_default(answer);
      auto client = b.net_client();
      auto dialling = client.connect_with_answer_calls(a.node_id(), "velid/1", b.answer_calls_on_dialed_connections());
      std::optional<Result<CoreConnection>> dialled = co_await std::move(dialling);
      CO_ASSERT(dialled && dialled->has_value());
      EXPECT_TRUE((*dialled)->holds_dialer_hold());
      EXPECT_EQ((*dialled)->hlc(), b.clock().hlc());
      auto accepting = a.reactor_node()->accept_velid();
      auto accepted = co_await std::move(accepting);
      CO_ASSERT(accepted.has_value());
      const CoreConnection a_side = accepted->second;

      bool refused = false;
      auto got = co_await echo_from(a_side, &refused);
      if (answer) {
        EXPECT_EQ(got, std::optional<std::string>("x"));
      } else {
        EXPECT_FALSE(got);
        EXPECT_TRUE(refused) << "refused, not left unanswered";
      }
      // B lets go of the connection (every copy): the reverse-call task ends.
      dialled.reset();
      co_await rt::sleep(50ms);
      refused = false;
      EXPECT_FALSE(co_await echo_from(a_side, &refused, 300ms));
      EXPECT_FALSE(refused);
      co_await a.close();
      co_await b.close();
    }(answer));
  }
}

TEST(DialTest, ABadIdFailsAtOnceAndOtherAlpnsGetNoReverseCalls) {
  run([]() -> Task<void> {
    auto a = co_await loopback_node();
    auto b = co_await loopback_node();
    auto client = b.net_client();
    auto bad = client.connect_with_answer_calls("not-an-id", "velid/1", true);
    auto failed = co_await std::move(bad);
    EXPECT_FALSE(failed.has_value());
    CO_ASSERT(b.add_node_addr_info(a.node_addr_info()).has_value());
    // A predicate installed before the dial stays with the connection.
    auto deny =
        std::make_shared<const std::function<bool(const CoreConnection&)>>([](const CoreConnection&) { return false; });
    b.reverse_calls()->set_admission(deny);
    auto other = client.connect_with_answer_calls(a.node_id(), "velid/blobs/1", true);
    auto conn = co_await std::move(other);
    CO_ASSERT(conn.has_value());
    EXPECT_FALSE(conn->holds_dialer_hold()) << "no reverse-call task for another ALPN";
    EXPECT_EQ(conn->hlc(), b.clock().hlc());
    EXPECT_FALSE(conn->reverse_call_admitted());
    co_await a.close();
    co_await b.close();
  }());
}

TEST(DialTest, TheDiallersViewOfThePeerCountsTheRpcFamily) {
  run([]() -> Task<void> {
    auto a = co_await loopback_node();
    auto b = co_await loopback_node(true);
    auto echo = serve(a);
    CO_ASSERT(b.add_node_addr_info(a.node_addr_info()).has_value());
    auto client = b.net_client();
    auto dialling = client.connect_with_answer_calls(a.node_id(), "velid/1", false);
    auto conn = co_await std::move(dialling);
    CO_ASSERT(conn.has_value());
    // B calls A's echo service a few times over the connection it dialled.
    for (int i = 0; i < 3; ++i) {
      auto c = co_await Client::open(conn->p2p());
      auto bytes = reactor::testing::cat(reactor::testing::header_frame("echo"),
                                         reactor::testing::request_frame(std::string(1000, 'y')));
      (void)co_await c.send.write_all(bytes);
      CO_ASSERT(co_await c.answer());
    }
    // The monitor learns of the connection through its run task, so the
    // entry can show up a moment after the handshake.
    std::optional<monitor::FamilyTotals> live;
    for (int i = 0; i < 500; ++i) {
      live = b.monitor()->totals(a.node_id());
      if (live && (*live)[4].first >= 3000u) break;
      co_await rt::sleep(10ms);
    }
    CO_ASSERT(live.has_value());
    EXPECT_GE((*live)[4].first, 3000u);
    (void)conn->close(0, {});
    const auto final_stats = co_await conn->p2p().closed();
    std::optional<monitor::FamilyTotals> closed;
    for (int i = 0; i < 500; ++i) {
      closed = b.monitor()->totals(a.node_id());
      if (closed && (*closed)[4].first == final_stats.bytes_sent) break;
      co_await rt::sleep(10ms);
    }
    CO_ASSERT(closed.has_value());
    EXPECT_EQ((*closed)[4].first, final_stats.bytes_sent) << "the totals stay after the close";
    EXPECT_EQ((*closed)[4].second, final_stats.bytes_received);
    co_await a.close();
    co_await b.close();
  }());
}

}  // namespace
}  // namespace velid_transport_core

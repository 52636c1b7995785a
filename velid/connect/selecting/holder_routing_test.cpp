// Holder routing on real nodes on loopback: B and C serve "svc.echo", C also
// a scripted lease grantor; D's selecting channel sends `holder=job-1` calls
// to the holder the grantor names, with its epoch, and follows a hand-over.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/connect/selecting/node_network.h"
#include "velid/connect/selecting/selecting.h"
#include "velid/rpc/runtime.h"
#include "velid/rpc/testing/logs.h"
#include "velid/rpc/testing/nodes.h"
#include "velid/testing/scripted.h"
#include "velid/ticket/testing/ticket_text.h"

namespace velid::connect::selecting {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using config::connect::CandidateSource;

// The "velid1" ticket of a node at its first loopback address.
std::string ticket_of(const node::Node& n) {
  const id::NodeAddr addr = n.addr();
  std::string direct;
  for (const auto& a : addr.direct_addresses) {
    if (a.starts_with("127.0.0.1:")) direct = a;
  }
  return ticket::testing::ticket_at(addr.node_id,
                                    static_cast<std::uint16_t>(std::stoi(direct.substr(direct.find(':') + 1))));
}

config::connect::ConnectConfig section(std::vector<std::string> tickets, const std::string& grantor_id) {
  config::connect::ConnectConfig c;
  c.endpoint_addrs = std::move(tickets);
  c.sources = std::vector<CandidateSource>{CandidateSource::Static};
  config::connect::TargetConfig echo;
  echo.services = {"svc.echo"};
  echo.selector = select::Selector::from_str("holder=job-1").value();
  // The part after "grantor:" is the name of the second target, so it must match the key "grants"
  // used below. A call to svc.echo thus leads to a lookup through that target.
  echo.holder_via = config::connect::HolderVia::parse("grantor:grants").value();
  c.targets.emplace("echo", echo);
  config::connect::TargetConfig grants;
  grants.services = {"velid.lease.Grantor"};
  // Pins grantor calls to one node by id, since the tickets also name a node that does not serve
  // the grantor.
  grants.selector = select::Selector::from_str("id=" + grantor_id).value();
  c.targets.emplace("grants", grants);
  return c;
}

rpc::lease::LeaseDecision held_by(std::string holder, std::int64_t epoch) {
  rpc::lease::LeaseDecision d;
  d.outcome = 6;
  d.holder = std::move(holder);
  d.held = true;
  d.epoch = epoch;
  // One minute, six times the ten-second time-out of a call in echo_call().
  d.remaining_ms = 60'000;
  return d;
}

// The channel is taken by value so that the coroutine owns it. The spawned calls below pass a
// temporary, which is gone before they finish.
rt::Task<std::expected<rpc::client::Bytes, error::Error>> echo_call(channel::Channel ch) {
  rpc::client::StreamHeader h;
  h.service = "svc.echo";
  h.method = "echo";
  h.version = 1;
  channel::CallOptions options;
  options.timeout = 10s;
  rpc::client::Bytes request(3, 0x2a);
  co_return co_await ch.unary_marked(h, std::move(request), options, 1);
}

TEST(HolderRoutingTest, CallsReachTheHolderWithItsEpochAndFollowAHandOver) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto grantor = std::make_shared<testing::ScriptedGrantor>();
    auto echo_b = std::make_shared<testing::HolderEcho>("svc.echo");
    auto echo_c = std::make_shared<testing::HolderEcho>("svc.echo");
    auto b = co_await std::move(rpc::runtime::VelidServerBuilder().service(echo_b)).start();
    CO_ASSERT(b.has_value());
    auto c = co_await std::move(rpc::runtime::VelidServerBuilder().service(grantor).service(echo_c)).start();
    CO_ASSERT(c.has_value());
    auto d = co_await rpc::testing::loopback_node();
    const std::string b_id = b->node().id();
    const std::string c_id = c->node().id();
    // B's id exists only once B has started, so the answer is scripted here; it has to be in place
    // before the first call.
    grantor->answer(held_by(b_id, 7));

    selection::SelectionOptions o;
    o.node_id = d->id();
    std::vector<std::string> tickets;
    tickets.push_back(ticket_of(b->node()));
    tickets.push_back(ticket_of(c->node()));
    o.live = config::connect::LiveConnect::fixed(section(std::move(tickets), c_id));
    o.network = std::make_shared<NodeNetwork>(
        d, [](velid_transport_core::CoreConnection conn) { return rpc::client::RpcConnection(std::move(conn)); },
        false);
    auto state = SelectingChannel::create(selection::Selection::create(std::move(o)));
    const channel::Channel ch = state->channel();

    for (int i = 0; i < 8; ++i) {
      auto r = co_await echo_call(ch);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(*r, rpc::client::Bytes(3, 0x2a));
    }
    // The epoch reaches the service as text, and each of the eight calls has the 7 that the
    // grantor gave.
    EXPECT_EQ(echo_b->epochs(), std::vector<std::string>(8, "7"));
    // Eight calls cost one inspect: the holder is remembered between calls.
    EXPECT_EQ(grantor->inspects(), 1);

    // The lease moves to C at epoch 8; B refuses the ninth call as not holder.
    grantor->answer(held_by(c_id, 8));
    // Set after the grantor's new answer, so that the lookup caused by the refusal already finds
    // C. Nothing else tells the client of the move; it still believes in B at epoch 7 when the
    // ninth call starts.
    echo_b->refuse_epoch(7);
    auto ninth = co_await echo_call(ch);
    // The caller sees a success: the refusal by B is handled inside the channel.
    CO_ASSERT(ninth.has_value());
    EXPECT_EQ(echo_c->epochs(), std::vector<std::string>(1, "8"));
    // One inspect for the first eight calls and one after the refusal.
    EXPECT_EQ(grantor->inspects(), 2);

    // A second client with an empty holder cache: two concurrent calls make one inspect.
    selection::SelectionOptions o2;
    o2.node_id = d->id();
    std::vector<std::string> tickets2;
    tickets2.push_back(ticket_of(b->node()));
    tickets2.push_back(ticket_of(c->node()));
    o2.live = config::connect::LiveConnect::fixed(section(std::move(tickets2), c_id));
    o2.network = std::make_shared<NodeNetwork>(
        d, [](velid_transport_core::CoreConnection conn) { return rpc::client::RpcConnection(std::move(conn)); },
        false);
    auto second = SelectingChannel::create(selection::Selection::create(std::move(o2)));
    // Both calls are spawned before either is awaited, so that they can overlap while the holder
    // is still unknown to this client.
    auto first_call = rt::spawn(echo_call(second->channel()));
    auto second_call = rt::spawn(echo_call(second->channel()));
    // The outer value() is the outcome of the spawned task, the inner has_value() that of the
    // call.
    EXPECT_TRUE((co_await std::move(first_call)).value().has_value());
    EXPECT_TRUE((co_await std::move(second_call)).value().has_value());
    // The two earlier inspects plus a single one for both calls; a lookup per call would give 4.
    EXPECT_EQ(grantor->inspects(), 3);
    // The ninth call and these two: the grantor still names C.
    EXPECT_EQ(echo_c->epochs().size(), 3U);

    co_await std::move(*b).shutdown();
    co_await std::move(*c).shutdown();
    co_await d->shutdown();
  }());
}

// This configuration has no targets, so no holder is looked up and the ranking alone picks the
// node.
config::connect::ConnectConfig failover_section(std::vector<std::string> tickets) {
  using config::connect::RankBy;
  config::connect::ConnectConfig c;
  c.endpoint_addrs = std::move(tickets);
  c.sources = std::vector<CandidateSource>{CandidateSource::Static};
  c.rank = std::vector<RankBy>{RankBy::Locality, RankBy::Observed};
  c.breaker.after_failures = 3;
  c.breaker.open_for = std::chrono::milliseconds(10'000);
  c.retry.attempt_timeout = std::chrono::milliseconds(1'000);
  // Four attempts of up to one second come to four seconds, inside the ten-second time-out of
  // echo_call(), so a call that meets a dead node has time to try another.
  c.retry.max_attempts = 4;
  return c;
}

// A in D's zone, B in its region, C elsewhere.
selection::Admission locality(std::string a, std::string b) {
  selection::Admission admission;
  // The lambda is itself a coroutine, and its captures live in the stored hook, not in the
  // coroutine frame. The hook has to outlive the tasks it returns.
  admission.hook =
      [a = std::move(a), b = std::move(b)](
          velid_transport_core::CoreNodeAddr addr) -> rt::Task<std::expected<peers::Admitted, error::Error>> {
    peers::Admitted granted;
    const bool is_a = addr.endpoint_id == a;
    const bool is_b = addr.endpoint_id == b;
    // A gets eu and eu-1, B gets eu and eu-2, C gets us and us-1. Against D's own eu and eu-1, A
    // matches in both, B in the region only and C in neither.
    granted.claims["velid.locality.region"] = {is_a || is_b ? "eu" : "us"};
    granted.claims["velid.locality.zone"] = {is_a ? "eu-1" : (is_b ? "eu-2" : "us-1")};
    co_return granted;
  };
  return admission;
}

// The nearest node takes every call; once it is gone every idempotent call
// still succeeds, on the next nearest.
TEST(FailoverTest, CallsGoToTheNearestNodeAndMoveOnWhenItDies) {
  const rpc::testing::Logs logs;
  // The logs go in as an argument, and the coroutine keeps a reference to them; they are declared
  // outside block_on() and so outlive it.
  rt::Runtime::multi_thread(2).block_on([](const rpc::testing::Logs& logs) -> rt::Task<void> {
    auto echo_a = std::make_shared<testing::HolderEcho>("svc.echo");
    auto echo_b = std::make_shared<testing::HolderEcho>("svc.echo");
    auto echo_c = std::make_shared<testing::HolderEcho>("svc.echo");
    auto a = co_await std::move(rpc::runtime::VelidServerBuilder().service(echo_a)).start();
    auto b = co_await std::move(rpc::runtime::VelidServerBuilder().service(echo_b)).start();
    auto c = co_await std::move(rpc::runtime::VelidServerBuilder().service(echo_c)).start();
    CO_ASSERT(a.has_value() && b.has_value() && c.has_value());
    auto d = co_await rpc::testing::loopback_node();
    std::vector<std::string> tickets;
    // The tickets are listed farthest first, C, B, A, so a channel that just took the first
    // candidate would fail the test.
    tickets.push_back(ticket_of(c->node()));
    tickets.push_back(ticket_of(b->node()));
    tickets.push_back(ticket_of(a->node()));
    selection::SelectionOptions o;
    o.node_id = d->id();
    o.live = config::connect::LiveConnect::fixed(failover_section(std::move(tickets)));
    o.network = std::make_shared<NodeNetwork>(
        d, [](velid_transport_core::CoreConnection conn) { return rpc::client::RpcConnection(std::move(conn)); },
        false);
    // The hook compares node ids, which are known only after the servers have started.
    o.admission = locality(a->node().id(), b->node().id());
    o.region = "eu";
    o.zone = "eu-1";
    auto state = SelectingChannel::create(selection::Selection::create(std::move(o)));
    const channel::Channel ch = state->channel();

    for (int i = 0; i < 6; ++i) CO_ASSERT((co_await echo_call(ch)).has_value());
    // The number of recorded epochs serves as a count of the calls a node has served.
    EXPECT_EQ(echo_a->epochs().size(), 6U);

    // Copied before the shutdown, for the lookup of A's peer state at the end.
    const std::string dead_id = a->node().id();
    co_await a->node().shutdown();
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += (co_await echo_call(ch)).has_value() ? 1 : 0;
    EXPECT_EQ(answered, 10);
    // All ten went to B, the node in D's region; C stays unused as long as B answers.
    EXPECT_EQ(echo_b->epochs().size(), 10U);
    EXPECT_TRUE(echo_c->epochs().empty());
    // A closed its connections (a call in flight on A, if any, was retried on
    // B): it waits out its unreachable period unasked.
    EXPECT_LE(logs.count("node ejected after repeated failures"), 1U);
    // The runtime has two worker threads, so the peer's state is read through its lock.
    EXPECT_TRUE(state->selection()->peer(dead_id)->lock().state.unreachable_until.has_value());

    // A's node is already shut down above, which leaves B, C and the client's own node.
    co_await std::move(*b).shutdown();
    co_await std::move(*c).shutdown();
    co_await d->shutdown();
  }(logs));
}

}  // namespace
}  // namespace velid::connect::selecting

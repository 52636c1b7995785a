// The selection over a scripted network on virtual time: targets, subsets,
// judging, waits, ranks, picks, warming, dials, probes, refreshes and the
// texts of an empty choice.
#include "velid/connect/selection/selection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/connect/selection/testing/scripted_network.h"

namespace velid::connect::selection {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using config::connect::ConnectConfig;
using config::connect::LiveConnect;

// Pads to 64 hex digits, so each number gives a distinct id and text order equals number order:
// node(9) ends in "09" and node(20) in "14".
std::string node(int i) { return fmt::format("{:064x}", i); }

using testing::ScriptedNet;

// One real connection on loopback, made once per test.
rt::Task<platform::p2p::Connection> real_connection(velid_transport_core::testing::EndpointPair& pair) {
  // The endpoints go into the caller's `pair`, not a local, so they outlive this coroutine; each
  // test keeps `pair` in scope for as long as it uses the connection.
  pair = co_await velid_transport_core::testing::EndpointPair::start();
  co_return pair.a_conn;
}

// A selection for node 0 on an empty connect section. The test keeps its own handles to the
// network and the live section, so it can change delays, refusals or the section after the
// selection exists.
struct Fixture {
  std::shared_ptr<ScriptedNet> net = std::make_shared<ScriptedNet>();
  std::shared_ptr<LiveConnect> live = LiveConnect::fixed(ConnectConfig{});
  std::shared_ptr<Selection> sel;

  explicit Fixture(std::optional<Admission> admission = std::nullopt, std::optional<std::string> region = std::nullopt,
                   std::optional<std::string> zone = std::nullopt) {
    SelectionOptions o;
    o.node_id = node(0);
    o.live = live;
    o.network = net;
    o.admission = std::move(admission);
    o.region = std::move(region);
    o.zone = std::move(zone);
    // Any seed but 0 keeps the system's random source out. Two fixtures therefore start at the
    // same point of the random sequence, which the single-peer check in LocalityRanksAndPicks
    // relies on.
    o.seed = 146;
    sel = Selection::create(std::move(o));
  }
  // Both ends are included, so peers(1, 9) gives nine peers and index 0 holds node 1. Asking again
  // for an id returns the peer already known, with its state.
  PeerList peers(int from, int to) {
    PeerList out;
    for (int i = from; i <= to; ++i) out.push_back(sel->peer(node(i)));
    return out;
  }
  // Writes a record straight into the peer, with no dial. It is stamped with the current virtual
  // time, so it counts as just read.
  void describe(const PeerRef& p, std::string status) {
    peers::Record r;
    r.status = std::move(status);
    r.fetched_at = rt::now();
    p->lock().state.record = r;
  }
};

// Throws on a text that does not parse, so a typo fails the test instead of passing as some other
// selector.
select::Selector selector(std::string_view text) {
  auto s = select::Selector::from_str(text);
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

ResolvedTarget target_with(std::vector<config::connect::RankBy> rank, std::uint32_t warm = 0) {
  ResolvedTarget t;
  t.rank = std::move(rank);
  t.warm_connections = warm;
  return t;
}

TEST(SelectionTest, TargetsFollowTheSectionInForceAndSubsetsAreStable) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Fixture f;
    auto a = f.sel->target("svc.echo");
    // Compares addresses, not contents: the second call must return the cached object itself.
    EXPECT_EQ(a.get(), f.sel->target("svc.echo").get());
    // The new section has the same contents, yet the target is resolved again, because the cache
    // follows the snapshot and not its values. `a` still holds the old target, so the new one
    // cannot reuse its address and pass for it.
    f.live->store(ConnectConfig{});
    EXPECT_NE(a.get(), f.sel->target("svc.echo").get());

    const PeerList hundred = f.peers(1, 100);
    const select::Selector by_status = selector("node.status=ready");
    const select::Selector by_name = selector("node.name=alpha");
    auto first = f.sel->subset(hundred, by_status);
    auto second = f.sel->subset(hundred, by_status);
    EXPECT_EQ(first.size(), 64U);
    // Equal lists mean the same nodes in the same order, so repeated calls for one selector stay
    // on one subset.
    EXPECT_EQ(first, second);
    // A selector that pins a node by name keeps all 100 candidates, since cutting to 64 could drop
    // the one node that matches.
    EXPECT_EQ(f.sel->subset(hundred, by_name).size(), 100U);
    co_return;
  }());
}

TEST(SelectionTest, JudgingSortsByStatusLeaseAndRecord) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Fixture f;
    auto c = f.peers(1, 5);
    // A draining node lands in none of the lists checked below, while "busy" still counts as
    // ready.
    f.describe(c[0], "draining");
    f.describe(c[1], "degraded");
    f.describe(c[2], "busy");
    // A lease with no record behind it: enough for the open selector, not for one that asks about
    // roles.
    c[3]->lock().state.leases["svc"] = peers::LeaseStatus{"ready", "velid/1", std::nullopt, 0};
    c[4]->lock().state.unreachable_until = rt::now() + 2s;
    const select::Selector open_q;
    const select::Selector role_q = selector("role=edge");
    const std::set<std::string> none;
    const std::vector<std::string> unregistered;
    auto j = f.sel->judge("svc", open_q, select::Trust::Admitted, c, none, unregistered);
    const PeerList ready{c[2], c[3]};
    const PeerList degraded{c[1]};
    const PeerList unreachable{c[4]};
    EXPECT_EQ(j.ready, ready);
    EXPECT_EQ(j.degraded, degraded);
    EXPECT_TRUE(j.unread.empty());
    EXPECT_EQ(j.unreachable, unreachable);
    // The lease alone does not answer a selector on roles; the tried set leaves c[2] out.
    std::set<std::string> tried;
    // The tried set holds peer keys. Without this entry c[2], which has a record, would not be
    // left out of the second judging.
    tried.insert(c[2]->key());
    auto k = f.sel->judge("svc", role_q, select::Trust::Admitted, c, tried, unregistered);
    const PeerList unread{c[3]};
    EXPECT_EQ(k.unread, unread);
    EXPECT_TRUE(k.ready.empty());

    // Waits: 50 ms while any has no period, else the smallest period.
    const PeerList no_period{f.sel->peer(node(9))};
    const PeerList empty;
    auto w = f.sel->still_unread("svc", role_q, no_period, unreachable);
    // The ASSERT_ macros of GoogleTest expand to a plain return, which a coroutine may not
    // contain, hence CO_ASSERT in these bodies.
    CO_ASSERT(w.has_value());
    // One unread node plus one unreachable node. The unread one has no period of its own, so the
    // wait is 50 ms although c[4] has 2 s left.
    EXPECT_EQ(w->count, 2U);
    EXPECT_EQ(w->wait, 50ms);
    auto w2 = f.sel->still_unread("svc", role_q, empty, unreachable);
    CO_ASSERT(w2.has_value());
    // Exactly 2 s, because virtual time has not moved since the period was set.
    EXPECT_EQ(w2->wait, 2s);
    co_return;
  }());
}

TEST(SelectionTest, LocalityRanksAndPicks) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Fixture f(std::nullopt, "eu", "eu-1");
    auto c = f.peers(1, 3);
    auto admit = [](const PeerRef& p, std::string region, std::string zone) {
      p->lock().state.admitted = peers::Admitted{
          {}, {{"velid.locality.region", {std::move(region)}}, {"velid.locality.zone", {std::move(zone)}}}};
    };
    admit(c[0], "eu", "eu-1");
    admit(c[1], "eu", "eu-2");
    admit(c[2], "us", "us-1");
    // Rank 0 is the same zone, 1 the same region in another zone, 2 everything else.
    EXPECT_EQ(f.sel->locality_rank(*c[0]), 0);
    EXPECT_EQ(f.sel->locality_rank(*c[1]), 1);
    EXPECT_EQ(f.sel->locality_rank(*c[2]), 2);
    Fixture no_region;
    // With no region configured locality is off, so even the peer that ranked 0 above gets 2.
    EXPECT_EQ(no_region.sel->locality_rank(*c[0]), 2);

    using config::connect::RankBy;
    c[1]->record_latency(10ms);
    c[2]->record_latency(40ms);
    const PeerList two{c[1], c[2]};
    const ResolvedTarget local_observed = target_with(std::vector<RankBy>{RankBy::Locality, RankBy::Observed});
    const ResolvedTarget observed = target_with(std::vector<RankBy>{RankBy::Observed});
    const ResolvedTarget by_load = target_with(std::vector<RankBy>{RankBy::Load});
    // Picking may draw random values, so one right answer could be luck; twenty in a row make that
    // unlikely.
    for (int i = 0; i < 20; ++i) {
      // c[0] has no recorded latency and still wins, because locality stands first in the rank
      // list and settles the choice.
      EXPECT_EQ(f.sel->pick("svc", local_observed, c), c[0]);
      EXPECT_EQ(f.sel->pick("svc", observed, two), c[1]);
    }
    c[1]->lock().state.leases["svc"] = peers::LeaseStatus{"ready", "velid/1", 0.9F, 0};
    c[2]->lock().state.leases["svc"] = peers::LeaseStatus{"ready", "velid/1", 0.2F, 0};
    for (int i = 0; i < 20; ++i) {
      EXPECT_NE(f.sel->pick("svc", by_load, c), c[0]) << "a node without a load loses to any node with one";
      // The lower load wins, 0.2 against 0.9, although c[1] has the better latency and locality:
      // only the listed ranks count.
      EXPECT_EQ(f.sel->pick("svc", by_load, two), c[2]);
    }
    // One peer: no random value drawn.
    Fixture g;
    Fixture h;
    const PeerList one{c[0]};
    EXPECT_EQ(g.sel->pick("svc", by_load, one), c[0]);
    // Both fixtures share a seed, so the next values match only if the pick on `g` left the
    // sequence untouched.
    EXPECT_EQ(g.sel->random(), h.sel->random());
    co_return;
  }());
}

TEST(SelectionTest, WarmingDialsTheNextUnconnectedNodeOnce) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Fixture f;
    auto c = f.peers(1, 3);  // K, A, B
    velid_transport_core::testing::EndpointPair pair;
    f.net->open = co_await real_connection(pair);
    // c[1] already has an open connection, so it needs no warming; c[0] is the picked node, which
    // leaves c[2] to dial.
    c[1]->lock().state.connection.emplace(velid_transport_core::CoreConnection(f.net->open));
    auto t = std::make_shared<const ResolvedTarget>(target_with(std::vector<config::connect::RankBy>(), 2));
    const PeerList none;
    auto cold = std::make_shared<const ResolvedTarget>(target_with(std::vector<config::connect::RankBy>(), 0));
    f.sel->warm("svc", cold, c[0], c, none);
    EXPECT_FALSE(f.sel->warming());
    f.sel->warm("svc", t, c[0], c, none);
    EXPECT_TRUE(f.sel->warming());
    // Nothing has suspended since the previous call, so its warm-up is still running and this one
    // must start no second dial.
    f.sel->warm("svc", t, c[0], c, none);
    co_await rt::sleep(1s);
    EXPECT_EQ(f.net->connects, 1);
    EXPECT_FALSE(f.sel->warming());
    EXPECT_TRUE(c[2]->open_connection().has_value());
  }());
}

TEST(SelectionTest, ConcurrentDialsShareOneConnectionAndDescribeFailuresStillConnect) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Fixture f;
    velid_transport_core::testing::EndpointPair pair;
    f.net->open = co_await real_connection(pair);
    const PeerRef p = f.sel->peer(node(1));
    // The connection opens but "describe" fails for this node.
    f.net->no_describe.insert(node(1));
    // Both dials are spawned before either is awaited and connecting takes 10 ms, so they overlap.
    auto a = rt::spawn(f.sel->dial(p, 2s));
    auto b = rt::spawn(f.sel->dial(p, 2s));
    auto ra = *co_await std::move(a);
    auto rb = *co_await std::move(b);
    EXPECT_TRUE(ra.has_value() && rb.has_value());
    EXPECT_EQ(f.net->connects, 1);
    // A failed "describe" still marks the node as described, but leaves its status empty.
    EXPECT_TRUE(p->is_described());
    auto view = p->candidate("svc");
    EXPECT_FALSE(view.status.has_value());
  }());
}

TEST(SelectionTest, AdmissionRefusalHoldsOffThirtySecondsAndTimeoutsBackOff) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    int asked = 0;
    Admission admission;
    admission.hook = [&asked](velid_transport_core::CoreNodeAddr) -> Task<std::expected<peers::Admitted, Error>> {
      ++asked;
      co_return std::unexpected(Error::connection("not enrolled"));
    };
    Fixture f(admission);
    const PeerRef p = f.sel->peer(node(1));
    auto first = co_await f.sel->dial(p, 2s);
    CO_ASSERT(!first.has_value());
    EXPECT_EQ(first.error().display(), fmt::format("connection error: admission with {} failed: connection error: "
                                                   "not enrolled",
                                                   node(1)));
    co_await rt::sleep(10s);
    auto second = co_await f.sel->dial(p, 2s);
    CO_ASSERT(!second.has_value());
    // The second refusal comes from the stored hold-off: the text differs from the first and the
    // hook is not asked again.
    EXPECT_EQ(second.error().display(), "connection error: admission refused by " + node(1));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(p->lock().state.unreachable_until.has_value());
    // 10 s and 20 s add up to exactly 30 s since the refusal, so the hold-off has ended and the
    // next dial asks the hook again.
    co_await rt::sleep(20s);
    (void)co_await f.sel->dial(p, 2s);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(f.net->connects, 0);

    Fixture slow;
    slow.net->delay = 10s;
    const PeerRef q = slow.sel->peer(node(2));
    auto timed_out = co_await slow.sel->dial(q, 500ms);
    CO_ASSERT(!timed_out.has_value());
    EXPECT_EQ(timed_out.error().display(), "connection error: dialing " + node(2) + " timed out");
    auto until = q->lock().state.unreachable_until;
    CO_ASSERT(until.has_value());
    // The first back-off is 1 s give or take a fifth, hence a range and not one value.
    EXPECT_GE(*until - rt::now(), 800ms);
    EXPECT_LE(*until - rt::now(), 1200ms);
    co_await rt::sleep(*until - rt::now());
    (void)co_await slow.sel->dial(q, 500ms);
    until = q->lock().state.unreachable_until;
    // A second failure in a row doubles the back-off to 2 s, with the same spread of a fifth.
    EXPECT_GE(*until - rt::now(), 1600ms);
    EXPECT_LE(*until - rt::now(), 2400ms);
  }());
}

TEST(SelectionTest, ProbesDialInGroupsOfEightAndRecordsRefreshOncePerFifteenSeconds) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Fixture f;
    velid_transport_core::testing::EndpointPair pair;
    f.net->open = co_await real_connection(pair);
    f.net->delay = 100ms;
    const auto start = rt::now();
    co_await f.sel->probe(f.peers(1, 9), 1s);
    EXPECT_EQ(f.net->connects, 9);
    EXPECT_EQ(f.net->most_running, 8);
    // Nine nodes make a group of eight and a group of one, each taking 100 ms: 200 ms in all.
    EXPECT_EQ(rt::now() - start, 200ms);
    co_await f.sel->probe(PeerList(), 1s);
    EXPECT_EQ(rt::now() - start, 200ms);

    // A failed probe dial marks the node unreachable and counts toward no breaker;
    // a second background probe while one runs does nothing.
    const PeerList far = f.peers(20, 21);
    f.net->refuse.insert(node(20));
    f.net->refuse.insert(node(21));
    f.sel->probe_behind(far, 1s);
    f.sel->probe_behind(far, 1s);
    EXPECT_TRUE(f.sel->probing_behind());
    co_await rt::sleep(1s);
    EXPECT_FALSE(f.sel->probing_behind());
    // The nine dials above plus one for each of the two refused nodes; a second background run
    // would have made it 13.
    EXPECT_EQ(f.net->connects, 11);
    EXPECT_EQ(far[0]->lock().state.breaker.failures, 0U);
    EXPECT_TRUE(far[0]->lock().state.unreachable_until.has_value());

    const PeerRef p = f.sel->peer(node(1));
    const int before = f.net->describes;
    auto conn = p->open_connection();
    CO_ASSERT(conn.has_value());
    f.sel->refresh_record(p, *conn);  // fresh: nothing
    co_await rt::sleep(15s);
    f.sel->refresh_record(p, *conn);
    f.sel->refresh_record(p, *conn);
    // The refresh runs in the background, so the test must suspend once before counting.
    co_await rt::sleep(1ms);
    EXPECT_EQ(f.net->describes, before + 1);
  }());
}

TEST(SelectionTest, EmptyChoicesExplainThemselves) {
  Fixture f;
  const auto q = selector("node.status=ready");
  const struct {
    PassResult result;
    std::string reason;
    std::string message;
  } cases[] = {
      {{PassResult::NotLoaded{}}, "pending", "candidates pending for svc: the registry has not loaded yet"},
      {{PassResult::Wait{1s, 2, 5}},
       "pending",
       "candidates pending for svc matching \"node.status=ready\": 2 of 5 not read yet (admission or record dial "
       "timed out; retry)"},
      {{PassResult::NoCandidate{3, 0}},
       "no_candidate",
       "no candidate for svc matching \"node.status=ready\" (3 found, 0 eligible)"},
  };
  // The code is the same in each case; callers tell a choice worth retrying from an empty one by
  // the "velid.selection" detail.
  for (const auto& c : cases) {
    const Error e = f.sel->no_candidate("svc", q, c.result);
    const auto* rpc = e.get<error::Rpc>();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code, 14);
    EXPECT_EQ(rpc->message, c.message);
    EXPECT_EQ(rpc->details, (std::vector<error::Detail>{{"velid.selection", c.reason}}));
  }
}

}  // namespace
}  // namespace velid::connect::selection

/*
 * Drives peers, breakers and records through failures, answers and the passing of time, and checks
 * what they then allow, cost and report. Apart from the connection test, the bodies run as
 * coroutines on a virtual clock, so sleeps land on exact instants and periods can be compared with
 * equality. Inner state is read or planted through lock(), whose guard must be gone before a
 * locking method of the peer is called, since its mutex is not recursive.
 */
#include "velid/connect/peers/peers.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace velid::connect::peers {
namespace {

namespace rt = platform::runtime;
namespace b = platform::serial::baseline;
using rt::Task;
using namespace std::chrono_literals;

template <typename F>
void on_virtual_time(F body) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(body());
}

// Time left until a trial may start: zero with no breaker or a closed one, negative once the
// period is over.
Duration open_for(Peer& p, std::string_view service) {
  auto l = p.lock();
  auto it = l.state.breakers.find(std::string(service));
  return it == l.state.breakers.end() || !it->second.open_until ? Duration(0) : *it->second.open_until - rt::now();
}

TEST(PeerBreaker, TripsAdmitsOneTrialAndCloses) {
  on_virtual_time([]() -> Task<void> {
    auto p = Peer::create("Node1");
    EXPECT_EQ(p->key(), "node1");
    EXPECT_EQ(p->id(), "Node1");
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(p->record_failure("s", false, 5, Duration(30s), 0.0));
    EXPECT_TRUE(p->admit("s", rt::now()).has_value());
    EXPECT_TRUE(p->record_failure("s", false, 5, Duration(30s), 0.0));
    // 30 s x 0.8, the factor at r = 0.
    EXPECT_EQ(open_for(*p, "s"), Duration(24s));
    EXPECT_FALSE(p->admit("s", rt::now()).has_value());
    EXPECT_TRUE(p->is_ejected("s", rt::now()));
    EXPECT_TRUE(p->admit("other", rt::now()).has_value());  // the breaker is the service's
    // Exactly 24 s is enough, since refuses compares with a strict less-than.
    co_await rt::sleep(24s);
    {
      auto trial = p->admit("s", rt::now());
      CO_ASSERT(trial.has_value());
      EXPECT_TRUE(trial->probe());
      EXPECT_FALSE(p->admit("s", rt::now()).has_value());  // one trial at a time
    }
    auto trial = p->admit("s", rt::now());  // the dropped trial freed it
    CO_ASSERT(trial.has_value());
    EXPECT_TRUE(p->record_failure("s", false, 5, Duration(30s), 0.999));  // a failed trial trips again at once
    // 30 s x (0.8 + 0.4 x 0.999) = 35.988 s, which is also why the 36 s sleep further down is
    // enough.
    EXPECT_GT(open_for(*p, "s"), Duration(35s));
    EXPECT_LT(open_for(*p, "s"), Duration(36s));
    // The failure already ended the trial, so dropping its pass must not let anyone in before the
    // new period is over.
    trial.reset();
    EXPECT_FALSE(p->admit("s", rt::now()).has_value());
    co_await rt::sleep(36s);
    auto last = p->admit("s", rt::now());
    CO_ASSERT(last.has_value());
    p->record_answer("s");
    // Threshold 1 trips the freshly closed breaker. It leaves probing false, so the old pass finds
    // no trial with its ticket to free.
    EXPECT_TRUE(p->record_failure("s", false, 1, Duration(30s), 0.5));  // a new trip while the pass lives
    last.reset();  // its outcome was recorded: dropping it changes nothing
    EXPECT_FALSE(p->admit("s", rt::now()).has_value());
    p->record_answer("s");
    EXPECT_FALSE(p->is_ejected("s", rt::now()));
    // These stay under the threshold only because the answer unset open_until; otherwise the first
    // of them would trip.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(p->record_failure("s", false, 5, Duration(30s), 0.0));
    EXPECT_TRUE(p->admit("s", rt::now()).has_value());
  });
}

TEST(PeerBreaker, ThresholdZeroAndBreakerOff) {
  on_virtual_time([]() -> Task<void> {
    Breaker zero;
    EXPECT_TRUE(zero.failure(0, 30s, 0.5, rt::now()));
    // r = 0.5 gives a factor of 1, so the period comes out unchanged.
    EXPECT_EQ(*zero.open_until - rt::now(), Duration(30s));
    Breaker one;
    EXPECT_TRUE(one.failure(1, 30s, 0.5, rt::now()));
    Breaker forever;  // a period past the clock's range opens until the farthest instant
    EXPECT_TRUE(forever.failure(1, Duration::max(), 0.9, rt::now()));
    EXPECT_EQ(forever.open_until, Instant::max());

    auto p = Peer::create("n");
    p->lock().state.connection.emplace(velid_transport_core::CoreConnection(platform::p2p::Connection{}));
    // Without a period the service's breaker is off: no entry is made and the connection is kept.
    EXPECT_FALSE(p->record_failure("s", false, 5, std::nullopt, 0.5));
    EXPECT_TRUE(p->lock().state.breakers.empty());
    // A service's failures keep the cached connection until they trip its breaker; then the trial dials afresh.
    EXPECT_FALSE(p->record_failure("s", false, 2, Duration(30s), 0.5));
    EXPECT_TRUE(p->lock().state.connection.has_value());
    EXPECT_TRUE(p->record_failure("s", false, 2, Duration(30s), 0.5));
    EXPECT_FALSE(p->lock().state.connection.has_value());
    p->lock().state.connection.emplace(velid_transport_core::CoreConnection(platform::p2p::Connection{}));
    p->lock().state.breakers.clear();
    // A whole-node failure drops the connection and starts the back-off even with the breaker off.
    EXPECT_FALSE(p->record_failure("s", true, 1, std::nullopt, 0.5));
    auto l = p->lock();
    EXPECT_FALSE(l.state.connection.has_value());
    CO_ASSERT(l.state.unreachable_until.has_value());
    EXPECT_EQ(*l.state.unreachable_until - rt::now(), Duration(1s));
    co_return;
  });
}

TEST(PeerHealth, UnreachablePeriodsDoubleToThirtySeconds) {
  on_virtual_time([]() -> Task<void> {
    auto p = Peer::create("n");
    std::vector<Duration> periods;
    for (int i = 0; i < 7; ++i) {
      p->mark_unreachable(0.5);
      const Instant until = *p->lock().state.unreachable_until;
      periods.push_back(until - rt::now());
      p->mark_unreachable(0.9);  // still running: nothing changes
      EXPECT_EQ(*p->lock().state.unreachable_until, until);
      // Waking at until itself counts as expired, so the next mark starts a longer period; the
      // doubled 32 s after 16 s is cut to 30 s.
      co_await rt::sleep_until(until);
    }
    EXPECT_EQ(periods, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    // An answer ends the outage, so the next period starts from 1 s again, here x 0.8.
    p->record_answer("s");
    p->mark_unreachable(0.0);
    EXPECT_EQ(*p->lock().state.unreachable_until - rt::now(), Duration(800ms));
  });
}

TEST(PeerHealth, LatencyAverageAndCost) {
  on_virtual_time([]() -> Task<void> {
    auto p = Peer::create("n");
    p->inflight().store(2);
    // (2 + 1) x 0.001 ms, the value used while no latency is known.
    EXPECT_DOUBLE_EQ(p->cost(), 0.003);
    p->record_latency(100ms);
    co_await rt::sleep(5s);
    // The earlier sample is 5 s old and still fresh: 100 + 0.3 x (200 - 100) = 130.
    p->record_latency(200ms);
    EXPECT_DOUBLE_EQ(*p->lock().state.latency_ms, 130.0);
    co_await rt::sleep(10s);
    EXPECT_DOUBLE_EQ(p->cost(), 0.003);  // stale
    p->record_latency(40ms);             // 10 s after the last: replaces
    EXPECT_DOUBLE_EQ(*p->lock().state.latency_ms, 40.0);
    EXPECT_DOUBLE_EQ(p->cost(), 120.0);
  });
}

b::Attr attr(std::string name, b::Value v) { return b::Attr{std::move(name), std::move(v)}; }

TEST(PeerRecord, FromIdentity) {
  on_virtual_time([]() -> Task<void> {
    b::NodeIdentity id;
    id.node_name = "";
    id.status = "ready";
    id.tags = {"gpu"};
    // The number in the list is skipped and the strings keep their order; neither velid. name may
    // show up in attrs.
    id.attributes = {attr("velid.services", b::Value{b::TextValue{R"(["a", 1, "b"])"}}),
                     attr("velid.owner", b::Value{b::TextValue{"x"}}),
                     attr("n", b::Value{b::IntValue{-7}}),
                     attr("f", b::Value{b::FloatValue{1.5}}),
                     attr("g", b::Value{b::FloatValue{2.0}}),
                     attr("h", b::Value{b::FloatValue{0.0000001}}),
                     attr("ok", b::Value{b::BoolValue{true}}),
                     attr("t", b::Value{b::TextValue{"v"}}),
                     attr("t", b::Value{b::TextValue{"w"}})};
    Record r = Record::from_identity(id);
    EXPECT_EQ(r.name, std::nullopt);
    EXPECT_EQ(r.status, "ready");
    EXPECT_EQ(r.services, (std::vector<std::string>{"a", "b"}));
    // The duplicate t keeps its later value, and floats print in fixed form without an exponent.
    EXPECT_EQ(r.attrs, (std::map<std::string, std::string>{
                           {"f", "1.5"}, {"g", "2"}, {"h", "0.0000001"}, {"n", "-7"}, {"ok", "true"}, {"t", "w"}}));
    // Attributes are read in order, so this later entry overrides the valid list above and leaves
    // services unknown.
    id.attributes.push_back(attr("velid.services", b::Value{b::TextValue{"not json"}}));
    EXPECT_EQ(Record::from_identity(id).services, std::nullopt);
    id.attributes.back() = attr("velid.services", b::Value{b::IntValue{3}});
    EXPECT_EQ(Record::from_identity(id).services, std::nullopt);
    EXPECT_EQ(float_text(std::nan("")), "NaN");
    EXPECT_EQ(float_text(-HUGE_VAL), "-inf");
    EXPECT_EQ(float_text(1e21), "1000000000000000000000");
    co_return;
  });
}

TEST(PeerRecord, KnownNotToServeAndDescribed) {
  on_virtual_time([]() -> Task<void> {
    auto p = Peer::create("n");
    EXPECT_FALSE(p->known_not_to_serve("beta.Svc"));
    p->lock().state.record = Record{{}, {}, {}, std::vector<std::string>{"alpha.Svc"}, rt::now(), {}};
    EXPECT_TRUE(p->is_described());
    EXPECT_TRUE(p->known_not_to_serve("beta.Svc"));
    EXPECT_FALSE(p->known_not_to_serve("alpha.Svc"));
    // Only a non-http name is listed, so the list says nothing about http services.
    EXPECT_FALSE(p->known_not_to_serve("http:web"));
    p->lock().state.leases["beta.Svc"] = LeaseStatus{"ready", {}, 0.5F, 0};
    EXPECT_FALSE(p->known_not_to_serve("beta.Svc"));
    EXPECT_TRUE(p->has_lease("beta.Svc"));
    EXPECT_EQ(p->lease_load("beta.Svc"), 0.5F);
    EXPECT_EQ(p->lease_load("alpha.Svc"), std::nullopt);
    // Past the 15 s a record lasts by itself, and there is no connection to keep it good.
    co_await rt::sleep(20s);
    EXPECT_FALSE(p->is_described());
  });
}

TEST(PeerRecord, CandidateStatusAndDraining) {
  on_virtual_time([]() -> Task<void> {
    auto p = Peer::create("N");
    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Lease ages come from the system clock, which virtual sleeps do not move, so this lease stays
    // about 60 s old while it exists.
    p->lock().state.leases["s"] = LeaseStatus{"degraded", {}, {}, wall_ms - 60'000};
    select::Candidate c = p->candidate("s");
    EXPECT_EQ(c.id, "n");
    EXPECT_EQ(c.status, "degraded");
    EXPECT_FALSE(c.status_published);
    p->lock().state.record = Record{{"t"}, "name", "ready", {}, rt::now(), {}};
    c = p->candidate("s");
    EXPECT_EQ(c.status, "ready");  // the record is newer than the lease
    EXPECT_TRUE(c.status_published);
    EXPECT_EQ(c.tags, std::vector<std::string>{"t"});
    co_await rt::sleep(1s);
    p->mark_draining();
    co_await rt::sleep(5s);
    // Ages are now 5 s for the mark, 6 s for the record and about 60 s for the lease, so the mark
    // wins.
    EXPECT_EQ(p->candidate("s").status, "draining");
    p->lock().state.record->fetched_at = rt::now();  // a newer record wins over the mark
    EXPECT_EQ(p->candidate("s").status, "ready");
    p->lock().state.record.reset();
    p->lock().state.leases.clear();
    // With no record or lease to compare, a mark 5 s old stands alone.
    EXPECT_EQ(p->candidate("s").status, "draining");
    co_await rt::sleep(10s);
    EXPECT_EQ(p->candidate("s").status, std::nullopt);  // 15 s on, the mark no longer counts
    p->lock().state.admitted = Admitted{{"edge"}, {{"velid.locality.region", {"eu"}}}};
    c = p->candidate("s");
    EXPECT_TRUE(c.admitted);
    EXPECT_EQ(c.roles, std::vector<std::string>{"edge"});
  });
}

// The cached connection as the transport reports it: open, or closed by the node with or without 503.
TEST(PeerConnection, ClosedWith503MarksDraining) {
  // A connected endpoint pair is used here instead of a default-constructed connection, because
  // the reported close reason is what is tested.
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    for (const std::uint64_t code : {std::uint64_t{503}, std::uint64_t{7}}) {
      auto pair = co_await velid_transport_core::testing::EndpointPair::start();
      auto p = Peer::create("n");
      p->lock().state.connection.emplace(velid_transport_core::CoreConnection(pair.a_conn));
      // 20 s is past the 15 s limit, so only the open connection can make the peer described.
      p->lock().state.record = Record{{}, {}, {}, {}, rt::now() - 20s, {}};
      EXPECT_TRUE(p->is_described());  // old record, open connection
      EXPECT_TRUE(p->open_connection().has_value());
      (void)pair.b_conn.close(code, "bye");
      // Waits until the close has reached this end; before that, open_connection could still find
      // the connection open.
      auto gone = pair.a_conn.closed();
      (void)co_await rt::timeout(10s, std::move(gone));
      // This call does the work: it notices the close, sets the mark for 503 only and empties the
      // cache. The checks after it depend on that.
      EXPECT_FALSE(p->open_connection().has_value()) << code;
      EXPECT_EQ(p->lock().state.draining.has_value(), code == 503) << code;
      EXPECT_FALSE(p->lock().state.connection.has_value());
      EXPECT_FALSE(p->is_described());
    }
  }());
}

}  // namespace
}  // namespace velid::connect::peers

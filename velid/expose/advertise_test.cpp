// The advertiser over a scripted lease sink, in virtual time.
#include "velid/expose/advertise.h"

#include <gtest/gtest.h>

#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-expose/node.h"
#include "velid-transport-core/registry/keys.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/node/node.h"

namespace velid::expose::advertise {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace gate = velid_expose::gate;

// Fails the first `failing_adds` additions; records what it is asked.
class ScriptSink final : public LeaseSink {
 public:
  bool is_open() const override { return open_; }
  rt::Task<Result<void>> open() override {
    // Counted before the refusal, so `opens` counts attempts and not successes.
    ++opens;
    if (refuse_open) co_return std::unexpected(error::Error::transport("the registry cannot be written"));
    open_ = true;
    co_return Result<void>{};
  }
  rt::Task<Result<void>> add(std::vector<rpc::leases::LeaseSpec> specs) override {
    // The time is taken for failing additions too; the gaps between these times are the
    // advertiser's waits.
    add_times.push_back(rt::now());
    if (failing_adds > 0) {
      --failing_adds;
      co_return std::unexpected(error::Error::transport("written halfway"));
    }
    for (auto& s : specs) added.push_back(s.service + "|" + s.contract_id + "|" + s.alpn);
    co_return Result<void>{};
  }
  rt::Task<Result<void>> withdraw(Keys k) override {
    // Recorded before the scripted failure, so a refused withdrawal still shows what was asked of
    // it.
    for (auto& [service, contract] : k) withdrawn.push_back(service);
    if (fail_withdraw) co_return std::unexpected(error::Error::transport("no"));
    co_return Result<void>{};
  }

  bool refuse_open = false;
  int failing_adds = 0;
  bool fail_withdraw = false;
  int opens = 0;
  std::vector<rt::Instant> add_times;
  std::vector<std::string> added;
  std::vector<std::string> withdrawn;

 private:
  bool open_ = false;
};

// These tests attach no connection to the exposing node, so the approver and handler only fill the
// arguments of `expose_http`.
gate::NameApprover anyone() {
  return [](velid_transport_core::tunnel::PeerContext) -> rt::Task<gate::Approval> { co_return gate::Approval{}; };
}
gate::ServiceHandler empty() {
  return [](platform::http::Request) -> rt::Task<gate::HandlerResult> { co_return gate::RelayResponse{}; };
}

// Lists are made out here: g++ 12 cannot keep a braced list of strings in a
// coroutine's frame.
template <typename... T>
Names names_of(const T&... n) {
  return Names{std::string(n)...};
}
template <typename... T>
std::vector<std::string> texts(const T&... n) {
  return std::vector<std::string>{std::string(n)...};
}
std::vector<std::chrono::seconds> doubling_gaps() { return {1s, 2s, 4s, 8s, 15s, 15s}; }

struct Rig {
  std::shared_ptr<ScriptSink> sink = std::make_shared<ScriptSink>();
  std::shared_ptr<rpc::baseline::NodeIdentityHandle> identity =
      std::make_shared<rpc::baseline::NodeIdentityHandle>(rpc::baseline::NodeIdentity{.node_id = "a"});
  // Each call builds a new locked state over the same sink and identity, so the test can watch
  // both from outside while the advertiser runs.
  ExposeAdvertiser::SharedState state() const {
    State st;
    st.identity = identity;
    st.leases = Leases{{}, sink, "tavric/signaling/1"};
    return std::make_shared<rt::Mutex<State>>(std::move(st));
  }
};

TEST(ExposeAdvertiserTest, RetriesWithABoundedBackOffThatASuccessResets) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Rig rig;
    // Six failures are the fewest that show the 15 s cap hold for a second wait.
    rig.sink->failing_adds = 6;
    velid_expose::node::ExposeNode node;
    node.expose_http("signaling", anyone(), empty());
    // The route control name is exposed as well, but must appear neither in the identity nor in a
    // lease.
    node.expose_http(std::string(velid_expose::node::kRouteControl), anyone(), empty());
    const rt::Instant t0 = rt::now();
    auto adv = co_await ExposeAdvertiser::start(rig.state(), node.watch_exposed());
    // `start` awaits the first pass, and a pass sets the identity before it tries the leases, so
    // the name is there although the add failed.
    EXPECT_EQ(rig.identity->pseudo_services(), texts("http:signaling")) << "in the identity at once";
    EXPECT_TRUE(rig.sink->added.empty());
    // The six waits add up to 45 s, so 60 s covers the last retry; after the success no timer runs
    // and no further add may appear.
    co_await rt::sleep(60s);
    // Passes at 0, then 1, 2, 4, 8, 15 and 15 s apart; the seventh succeeds.
    std::vector<std::chrono::seconds> gaps;
    for (std::size_t i = 1; i < rig.sink->add_times.size(); ++i)
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(rig.sink->add_times[i] - rig.sink->add_times[i - 1]));
    EXPECT_EQ(gaps, doubling_gaps());
    EXPECT_EQ(rig.sink->add_times.front(), t0);
    EXPECT_EQ(rig.sink->added, texts("http:signaling|http|tavric/signaling/1"));
    // Each failed publication took back what it may have written.
    EXPECT_EQ(rig.sink->withdrawn.size(), 6U);

    // A new name is published at once; after a failure the wait is 1 s again.
    rig.sink->failing_adds = 1;
    // Seven additions so far; the new name must bring exactly two more, one failing at t1 and one
    // succeeding 1 s later.
    const std::size_t before = rig.sink->add_times.size();
    const rt::Instant t1 = rt::now();
    node.expose_http("files", anyone(), empty());
    co_await rt::sleep(10s);
    CO_ASSERT(rig.sink->add_times.size() == before + 2);
    EXPECT_EQ(rig.sink->add_times[before], t1);
    EXPECT_EQ(rig.sink->add_times[before + 1] - rig.sink->add_times[before], rt::Duration(1s));
    EXPECT_EQ(rig.identity->pseudo_services(), texts("http:files", "http:signaling"));
    for (const auto& a : rig.sink->added) EXPECT_EQ(a.find("__velid_route_control__"), std::string::npos);

    // Drops the seven undo entries left by the failed adds, so only the final withdrawal is
    // compared.
    rig.sink->withdrawn.clear();
    co_await adv->withdraw();
    EXPECT_EQ(rig.sink->withdrawn, texts("http:files", "http:signaling")) << "stop withdraws";
  }());
}

TEST(ExposeAdvertiserTest, NoRegistryDocIsRetriedAndStaleNamesAreForgotten) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    Rig rig;
    rig.sink->refuse_open = true;
    Leases leases{{}, rig.sink, "x/1"};
    // The refused open ends the sync before any add, so "a" stays out of `current` and is fresh
    // again later.
    EXPECT_FALSE(co_await leases.sync(names_of("a")));
    EXPECT_TRUE(leases.current.empty());
    EXPECT_TRUE(co_await leases.sync(names_of())) << "no fresh names: nothing to open";
    EXPECT_EQ(rig.sink->opens, 1);
    rig.sink->refuse_open = false;
    EXPECT_TRUE(co_await leases.sync(names_of("a", "b")));
    EXPECT_EQ(leases.current, (names_of("a", "b")));
    rig.sink->fail_withdraw = true;
    // "a" is stale and nothing is fresh, so the failing withdrawal is the only work; the name goes
    // from `current` all the same.
    EXPECT_TRUE(co_await leases.sync(names_of("b"))) << "a failed withdrawal is not a failure";
    EXPECT_EQ(leases.current, names_of("b"));
    EXPECT_EQ(rig.sink->withdrawn.back(), "http:a");
  }());
}

rt::Task<std::shared_ptr<node::Node>> loopback_node() {
  // Port 0 lets the system choose, so two nodes can run side by side; with the relay disabled they
  // reach each other by direct address only.
  auto c = config::VelidConfig::builder().relay(config::RelayMode::disabled()).bind_addr("127.0.0.1:0").build();
  auto starting = node::Node::start_with_alpns(std::move(c), texts("velid/1"));
  auto n = co_await std::move(starting);
  rt::assert_that(n.has_value(), "a loopback node starts");
  co_return *n;
}

TEST(ExposeAdvertiserTest, ALeaseOfTheExposedNameReachesAnotherNodeThroughTheRegistry) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto a = co_await loopback_node();
    auto b = co_await loopback_node();
    auto identity =
        std::make_shared<rpc::baseline::NodeIdentityHandle>(rpc::baseline::NodeIdentity{.node_id = a->id()});
    auto publisher = rpc::leases::LeasePublisher::create(identity, {60s, 180s});
    // Neither an open document nor a reference is given, so the first pass has to get the registry
    // through `open`.
    auto sink = std::make_shared<PublisherSink>(a, publisher, std::nullopt, std::nullopt);
    State st;
    st.identity = identity;
    st.leases = Leases{{}, sink, "tavric/signaling/1"};
    velid_expose::node::ExposeNode exposure;
    exposure.expose_http("signaling", anyone(), empty());
    auto adv =
        co_await ExposeAdvertiser::start(std::make_shared<rt::Mutex<State>>(std::move(st)), exposure.watch_exposed());
    // The document is already open because `start` returned only after the first pass.
    CO_ASSERT(sink->doc().has_value());
    const std::string key = velid_transport_core::registry::lease_key("http:signaling", "http", a->id());

    CO_ASSERT(b->add_node_addr(a->addr()).has_value());
    auto joined = co_await b->docs().join_and_subscribe_namespace(*sink->doc()->namespace_id(), a->id());
    CO_ASSERT(joined.has_value());
    auto synced = co_await joined->first.registry_core().sync_with_timeout(texts(a->id()), 30s);
    EXPECT_TRUE(synced.has_value());
    auto lease = co_await joined->first.query_latest_exact(docs::Bytes(key.begin(), key.end()));
    CO_ASSERT(lease.has_value());
    // The outer value says the query worked, the inner one that an entry was found.
    EXPECT_TRUE(lease->has_value()) << "B reads A's lease of " << key;

    co_await adv->withdraw();
    // Read from A's own copy, so no second sync with B is needed.
    auto gone = co_await sink->doc()->query_latest_exact(docs::Bytes(key.begin(), key.end()));
    EXPECT_TRUE(gone.has_value() && !gone->has_value()) << "stop withdraws the lease";
    // The advertiser does not end the publisher's renewal; the test does so before the nodes shut
    // down.
    publisher->abort_renewal();
    co_await b->shutdown();
    co_await a->shutdown();
  }());
}

}  // namespace
}  // namespace velid::expose::advertise

// The selecting source on virtual time: registry candidates read from a
// real document, a scripted network, and holder answers put in the cache.
#include "velid/connect/selecting/selecting.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/records.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/connect/registry/testing/blob_docs.h"
#include "velid/connect/selection/testing/scripted_network.h"
#include "velid/ticket/testing/ticket_text.h"

namespace velid::connect::selecting {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace core = velid_transport_core::registry;
using config::connect::CandidateSource;
using config::connect::ConnectConfig;
using config::connect::LiveConnect;
using registry::testing::BlobDocs;
using selection::testing::ScriptedNet;

// A lease in registry form, reported ready and valid for one hour from its last write. The age
// moves both times back: 10'000 ms gives a lease written 10 s ago that expires in 3590 s.
std::string lease_json(const std::string& endpoint, const std::string& service, std::int64_t age_ms,
                       std::vector<std::string> direct = {}, std::string alpn = "velid/1") {
  core::EndpointLease l;
  l.endpoint_id = endpoint;
  l.contract_id = "c1";
  l.service = service;
  l.version = 1;
  l.lease_seq = 1;
  l.alpn = std::move(alpn);
  l.direct_addrs = std::move(direct);
  l.velid_version = "1";
  l.health_status = "ready";
  l.updated_at_epoch_ms = core::now_epoch_ms() - age_ms;
  l.lease_expires_epoch_ms = l.updated_at_epoch_ms + 3'600'000;
  std::string out;
  core::write_lease(l, out);
  return out;
}

// One target for each behaviour under test. Services named in no target, such as plain "svc", have
// only the section's defaults, whose source is the registry.
ConnectConfig section() {
  ConnectConfig c;
  config::connect::TargetConfig fixed;
  fixed.services = {"svc.static"};
  fixed.sources = std::vector<CandidateSource>{CandidateSource::Static};
  // The blank and the newline around the ticket are deliberate: the static address test expects
  // them to be trimmed.
  fixed.endpoint_addrs = std::vector<std::string>{" " + ticket::testing::ticket_for(1, 4000) + "\n"};
  c.targets.emplace("fixed", fixed);
  config::connect::TargetConfig warm;
  warm.services = {"svc.warm"};
  warm.warm_connections = 2;
  c.targets.emplace("warm", warm);
  // Copied from the static target, then given one good address and one that does not parse, to
  // show that the good one does not rescue the call.
  config::connect::TargetConfig garbled = fixed;
  garbled.services = {"svc.garbled"};
  garbled.endpoint_addrs = std::vector<std::string>{ticket::testing::ticket_for(1, 4000), "velid1garbled"};
  c.targets.emplace("garbled", garbled);
  c.sources = std::vector<CandidateSource>{CandidateSource::Registry};
  config::connect::TargetConfig locked;
  locked.services = {"svc.locked"};
  locked.selector = select::Selector::from_str("holder=job-1").value();
  locked.holder_via = config::connect::HolderVia::parse("grantor:locks").value();
  c.targets.emplace("locks", locked);
  // Copied after holder_via is set, so this target has an authority too and differs only in its
  // service and in the added tag term, which the holder in these tests does not meet.
  config::connect::TargetConfig excluding = locked;
  excluding.services = {"svc.gpu"};
  excluding.selector = select::Selector::from_str("holder=job-1, node.tag=gpu").value();
  c.targets.emplace("gpu", excluding);
  // A holder term without holder_via, the combination that choose_holder refuses before any
  // lookup.
  config::connect::TargetConfig bare;
  bare.services = {"svc.nohv"};
  bare.selector = select::Selector::from_str("holder=job-1").value();
  c.targets.emplace("nohv", bare);
  return c;
}

// Nodes A (the local one), B and C write leases of "svc" and "svc.locked".
struct World {
  // Declaration order matters: the document comes from docs, the authors are made from docs and
  // the cache is built on the document, so each must follow what it uses.
  BlobDocs docs = BlobDocs::open();
  docs::Doc doc = docs.create();
  std::string a = docs.author();
  std::string b = docs.another_author();
  std::string c = docs.another_author();
  std::shared_ptr<ScriptedNet> net = std::make_shared<ScriptedNet>();
  std::shared_ptr<registry::RegistryCache> cache = std::make_shared<registry::RegistryCache>(doc, 0);
  std::shared_ptr<SelectingChannel> channel;
  velid_transport_core::testing::EndpointPair pair;

  World() {
    selection::SelectionOptions o;
    // Makes A the local node. Its leases are written like the others, but it must not turn up
    // among the candidates.
    o.node_id = a;
    o.live = LiveConnect::fixed(section());
    o.network = net;
    o.registry = cache;
    o.seed = 7;
    channel = SelectingChannel::create(selection::Selection::create(std::move(o)));
  }
  // Separate from the constructor, which cannot co_await. Run it before the first choose, since
  // the network has no open connection to give until then.
  rt::Task<void> start() {
    pair = co_await velid_transport_core::testing::EndpointPair::start();
    net->open = pair.a_conn;
  }
  // `age_ms`: how long ago the lease was last written (a newer record outweighs it).
  rt::Task<void> lease(std::string author, std::string service, std::int64_t age_ms = 0,
                       std::vector<std::string> direct = {}, std::string alpn = "velid/1") {
    // The "c1" in the key is the contract id that lease_json writes, and the author doubles as
    // endpoint id. All three have to agree for the lease to describe the node that wrote it.
    const std::string key = registry::service_prefix(service) + "c1/endpoints/" + author + "/";
    const std::string value = lease_json(author, service, age_ms, std::move(direct), std::move(alpn));
    auto done =
        co_await doc.set_bytes(author, docs::Bytes(key.begin(), key.end()), docs::Bytes(value.begin(), value.end()));
    rt::assert_that(done.has_value(), "a test lease is written");
  }
  std::unique_ptr<channel::SelectingSource> source(std::string_view service) {
    const channel::CallOptions options;
    return channel->source(service, options);
  }
};

// Flattens a choice's error into one line to compare: RPC code, value of the first detail,
// message. In "14 pending candidates pending for svc" the code is 14 and the detail is "pending".
// A choice without an error gives an empty string.
std::string text_of(const Choice& c) {
  if (!c.error) return "";
  const auto* rpc = c.error->get<error::Rpc>();
  return rpc ? fmt::format("{} {} {}", rpc->code, rpc->details.empty() ? "" : rpc->details[0].second, rpc->message)
             : c.error->display();
}

TEST(SelectingTest, RegistryCandidatesAreChosenButNeverTheLocalNode) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    World w;
    co_await w.start();
    co_await w.lease(w.a, "svc");
    co_await w.lease(w.b, "svc");
    auto src = w.source("svc");
    const std::set<std::string> none;
    // A and B both hold a ready lease, so a local node that slipped in could be picked in one of
    // several rounds though a single round might miss it.
    for (int i = 0; i < 5; ++i) {
      auto c = co_await src->choose(3s, none);
      CO_ASSERT(c.has_value() && c->pick.has_value());
      EXPECT_EQ(c->pick->node->key(), w.b);
      EXPECT_FALSE(c->pick->lease.has_value());
    }
    // With B already tried nothing is eligible. The text says 1 found, not 2, because A is left
    // out before the counting, while B is counted and only then ruled out.
    std::set<std::string> tried;
    tried.insert(w.b);
    auto empty = co_await src->choose(3s, tried);
    CO_ASSERT(empty.has_value() && !empty->pick.has_value());
    EXPECT_EQ(text_of(*empty), "14 no_candidate no candidate for svc matching \"\" (1 found, 0 eligible)");
    EXPECT_TRUE(empty->prefer_earlier_error);
  }());
}

TEST(SelectingTest, ALeaseWithoutAddressesLetsALaterLeaseGiveThem) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    World w;
    co_await w.start();
    // (Arguments as named values: a braced list in a co_await trips g++ 12.)
    std::vector<std::string> no_addrs;
    co_await w.lease(w.b, "svc", 0, no_addrs, std::string());
    const std::set<std::string> none;
    auto first = co_await w.source("svc")->choose(3s, none);
    CO_ASSERT(first.has_value() && first->pick.has_value());
    // Keeps the peer itself, not a copy of its state, so the checks after the second lease show
    // that the same object was updated.
    const std::shared_ptr<peers::Peer> b = first->pick->node;
    {
      // The inner block releases the peer's lock before the next choose, which has to update this
      // same peer.
      auto l = b->lock();
      EXPECT_FALSE(l.state.addr.has_value()) << "a lease without addresses gives no address";
      auto status = l.state.leases.find("svc");
      CO_ASSERT(status != l.state.leases.end());
      EXPECT_FALSE(status->second.alpn.has_value()) << "an empty protocol is none";
    }
    const std::vector<std::string> direct(1, "127.0.0.1:4100");
    const std::string protocol = "velid/1";
    co_await w.lease(w.b, "svc", 0, direct, protocol);
    co_await rt::sleep(5s);  // the listing's memo runs out
    auto again = co_await w.source("svc")->choose(3s, none);
    CO_ASSERT(again.has_value() && again->pick.has_value());
    auto l = b->lock();
    CO_ASSERT(l.state.addr.has_value());
    EXPECT_EQ(l.state.addr->direct_addresses, direct);
    EXPECT_EQ(l.state.leases.at(std::string("svc")).alpn.value_or(std::string()), protocol);
  }());
}

TEST(SelectingTest, StaticAddressesAreTrimmedAndAGarbledOneEndsTheCall) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    World w;
    co_await w.start();
    const std::set<std::string> none;
    auto c = co_await w.source("svc.static")->choose(3s, none);
    CO_ASSERT(c.has_value() && c->pick.has_value());
    // Copies the address out, so the lock lasts for this statement only and is not held across the
    // next co_await.
    auto addr = c->pick->node->lock().state.addr;
    CO_ASSERT(addr.has_value());
    EXPECT_EQ(addr->direct_addresses, (std::vector<std::string>{"127.0.0.1:4000"}));
    auto garbled = co_await w.source("svc.garbled")->choose(3s, none);
    // An unexpected result, not a Choice with an error: an address that cannot be parsed stops the
    // gathering itself.
    EXPECT_FALSE(garbled.has_value());
  }());
}

TEST(SelectingTest, AnUnloadedRegistryAndUnreadNodesEndPending) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    World w;
    co_await w.start();
    auto src = w.source("svc");
    const std::set<std::string> none;
    auto start = rt::now();
    // No lease has been written and the registry has not loaded, so gather waits min(2 s attempt,
    // 3 s left) = 2 s. The result is NotLoaded, which is not slept on, and choose ends there with
    // a second unused.
    auto c = co_await src->choose(3s, none);
    CO_ASSERT(c.has_value() && !c->pick.has_value());
    EXPECT_EQ(text_of(*c), "14 pending candidates pending for svc: the registry has not loaded yet");
    EXPECT_EQ(rt::now() - start, 2s);  // the registry wait: the attempt time-out within the time left
    EXPECT_FALSE(c->prefer_earlier_error);

    // B is leased but cannot be dialled: waits for it, then gives up inside
    // the budget (once the empty listing is past its five seconds).
    co_await w.lease(w.b, "svc");
    co_await rt::sleep(5s);
    w.net->refuse.insert(w.b);
    channel::CallOptions role;
    // The lease does not settle the role, so B stays unread until it is described. Since its dial
    // is refused, each pass ends in a Wait.
    role.selector = select::Selector::from_str("role=edge").value();
    auto by_role = w.channel->source("svc", role);
    start = rt::now();
    auto pending = co_await by_role->choose(3s, none);
    CO_ASSERT(pending.has_value() && !pending->pick.has_value());
    EXPECT_EQ(text_of(*pending),
              "14 pending candidates pending for svc matching \"role=edge\": 1 of 1 not read yet (admission or record "
              "dial timed out; retry)");
    // An upper bound, not an exact time: choose stops as soon as the next wait no longer fits in
    // the budget.
    EXPECT_LE(rt::now() - start, 3s);
    // At least two dials show that a pass was repeated after its wait, not given up after the
    // first probe.
    EXPECT_GE(w.net->connects, 2);
  }());
}

TEST(SelectingTest, TheHolderPathPicksTheHolderWithItsEpochAndFollowsRefusals) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    World w;
    co_await w.start();
    co_await w.lease(w.b, "svc.locked");
    // The lease says ready but is 10 s old, so the "draining" that C reports later on is newer and
    // wins.
    co_await w.lease(w.c, "svc.locked", 10'000);
    auto& cache = w.channel->selection()->holders().cache();
    const holder::HolderCache::Key key{"grantor:locks", "job-1"};
    // Putting the answer in the cache stands for a grant: these tests have no reachable grantor,
    // so a real lookup would fail.
    cache.store(key, holder::Resolved{w.b, 1h, 7});
    auto src = w.source("svc.locked");
    const std::set<std::string> none;
    auto c = co_await src->choose(1s, none);
    CO_ASSERT(c.has_value() && c->pick.has_value() && c->pick->lease.has_value());
    EXPECT_EQ(c->pick->node->key(), w.b);
    EXPECT_EQ(c->pick->lease->epoch, 7U);
    EXPECT_EQ(*c->pick->lease->resource, "job-1");

    // B refuses as not holder at epoch 7: the answer is dropped and the
    // authority asked again (here it cannot be reached: no grantor).
    src->not_holder(*c->pick->lease);
    EXPECT_EQ(cache.cached(key, rt::now(), std::nullopt, false), std::nullopt);
    // The refusal left a refresh pending. The first pass uses it up, the lookup fails, and the
    // path keeps looking until the 1 s budget is spent.
    auto again = co_await src->choose(1s, none);
    CO_ASSERT(again.has_value() && !again->pick.has_value());
    // Only the start is compared, since the rest is the text of the lookup's own error.
    EXPECT_TRUE(
        text_of(*again).starts_with("14 pending candidates pending for svc.locked: job-1: holder lookup failed: "))
        << text_of(*again);

    // A holder that drains is waited on, then named.
    cache.store(key, holder::Resolved{w.c, 1h, 8});
    w.net->status[w.c] = "draining";
    auto draining = co_await src->choose(1s, none);
    CO_ASSERT(draining.has_value());
    EXPECT_EQ(
        text_of(*draining),
        fmt::format("14 pending candidates pending for svc.locked: job-1: holder {}… is draining", w.c.substr(0, 8)));
    // A holds the lease but is the local node, so it is missing from the candidates and the holder
    // path waits for another holder until time runs out.
    cache.store(key, holder::Resolved{w.a, 1h, 9});
    auto absent = co_await src->choose(1s, none);
    CO_ASSERT(absent.has_value());
    EXPECT_EQ(text_of(*absent),
              fmt::format("14 pending candidates pending for svc.locked: job-1: holder {}… is not a candidate",
                          w.a.substr(0, 8)));
  }());
}

// The key and the answer are copied into the coroutine, but the cache is a reference: whoever
// spawns this must await it before the cache goes away.
rt::Task<void> store_after(holder::HolderCache& cache, holder::HolderCache::Key key, holder::Resolved answer,
                           rt::Duration delay) {
  co_await rt::sleep(delay);
  cache.store(key, answer);
}

// The holder path looks again after 0.5 s, 1 s, then every 2 s, each pause cut
// to the time left, so a usable holder is picked at the first pass after it
// appears: at 0, 0.5, 1.5, 3.5, 5.5 s ..., or at the deadline itself.
TEST(SelectingTest, TheHolderPathPausesHalfASecondThenDoublesToTwoSeconds) {
  // An empty usable_after means that no usable holder appears. The end time can be compared
  // exactly because virtual time moves only through waits.
  struct Case {
    const char* what;
    rt::Duration budget;
    std::optional<rt::Duration> usable_after;
    rt::Duration ends_at;
  };
  // Each change falls between two passes and is seen at the later one. At 3.6 s the pass at 3.5 s
  // is just missed, so the pick comes at 5.5 s; had the pause doubled to 4 s it would come at 7.5
  // s. With a 2.3 s budget the 2 s pause after the pass at 1.5 s is cut to 0.8 s.
  const Case cases[] = {
      {"usable before the second pass", 10s, 200ms, 500ms},   {"usable before the third pass", 10s, 600ms, 1500ms},
      {"usable before the fourth pass", 10s, 1600ms, 3500ms}, {"pauses stop doubling at 2 s", 10s, 3600ms, 5500ms},
      {"a last pass at the deadline", 2300ms, 2s, 2300ms},    {"never usable", 2300ms, std::nullopt, 2300ms},
  };
  for (const Case& c : cases) {
    // The coroutine reads its capture through the closure, a temporary. That holds because
    // block_on finishes within the same full expression. A new World per case keeps cached answers
    // and peers from leaking into the next.
    rt::Runtime::virtual_time().block_on([&c]() -> rt::Task<void> {
      World w;
      w.net->delay = rt::Duration::zero();  // the holder's dial takes no time: a pick lands on its pass
      co_await w.start();
      co_await w.lease(w.b, "svc.locked");
      auto& cache = w.channel->selection()->holders().cache();
      const holder::HolderCache::Key key{"grantor:locks", "job-1"};
      cache.store(key, holder::Resolved{w.a, 1h, 9});  // the local node: never a candidate
      std::optional<rt::JoinHandle<void>> later;
      // Replaces the unusable holder while choose sleeps. The higher epoch, 10 after 9, marks it
      // as the newer grant, and the pick must carry it.
      if (c.usable_after) later = rt::spawn(store_after(cache, key, holder::Resolved{w.b, 1h, 10}, *c.usable_after));
      const rt::Instant start = rt::now();
      const std::set<std::string> none;
      auto got = co_await w.source("svc.locked")->choose(c.budget, none);
      EXPECT_EQ(rt::now() - start, c.ends_at) << c.what;
      CO_ASSERT(got.has_value());
      if (c.usable_after) {
        CO_ASSERT(got->pick.has_value());
        EXPECT_EQ(got->pick->node->key(), w.b) << c.what;
        EXPECT_EQ(got->pick->lease->epoch, 10U) << c.what;
      } else {
        EXPECT_FALSE(got->pick.has_value()) << c.what;
        EXPECT_EQ(text_of(*got),
                  fmt::format("14 pending candidates pending for svc.locked: job-1: holder {}… is not a candidate",
                              w.a.substr(0, 8)))
            << c.what;
      }
      // The task refers to the cache inside the World, so it has to end before the World is
      // destroyed.
      if (later) co_await std::move(*later);
    }());
  }
}

TEST(SelectingTest, HolderSelectorsRefuseAtOnce) {
  rt::Runtime::virtual_time().block_on([]() -> rt::Task<void> {
    World w;
    co_await w.start();
    co_await w.lease(w.b, "svc.gpu");
    // B is a real candidate and the named holder, so the missing tag is the one thing left to
    // exclude it.
    w.channel->selection()->holders().cache().store({"grantor:locks", "job-1"}, holder::Resolved{w.b, 1h, 3});
    const std::set<std::string> none;
    auto start = rt::now();
    auto excluded = co_await w.source("svc.gpu")->choose(5s, none);
    CO_ASSERT(excluded.has_value());
    EXPECT_EQ(text_of(*excluded),
              fmt::format("14 no_candidate svc.gpu: holder {}… excluded by selector \"holder=job-1, node.tag=gpu\"",
                          w.b.substr(0, 8)));
    // Far below the 5 s budget: an exclusion by the selector is final, not a reason to look again.
    EXPECT_LT(rt::now() - start, 1s);
    // No lease or cached answer is set up for this service, as the missing holder_via is found
    // first. It is an unexpected result, unlike the exclusion above.
    auto no_via = co_await w.source("svc.nohv")->choose(5s, none);
    CO_ASSERT(!no_via.has_value());
    EXPECT_EQ(no_via.error().display(),
              "invalid argument: svc.nohv: a holder= selector needs holder_via on its target");
  }());
}

// One call's choice and dial; whether it got a connection.
rt::Task<bool> choose_and_dial(std::shared_ptr<SelectingChannel> channel, std::string service) {
  // Channel and service are taken by value because the task is spawned and outlives the loop step
  // that started it; the options live in the coroutine's own frame.
  const channel::CallOptions options;
  auto src = channel->source(service, options);
  const std::set<std::string> none;
  auto c = co_await src->choose(3s, none);
  if (!c || !c->pick) co_return false;
  auto conn = co_await src->connect(*c->pick, 1s);
  co_return conn.has_value();
}

rt::Task<bool> resolve_once(std::shared_ptr<SelectingChannel> channel) {
  auto via = config::connect::HolderVia::parse("grantor:locks").value();
  auto& holders = channel->selection()->holders();
  auto authority = holders.authority(via, channel->selection()->node_id(), channel->client_call());
  if (!authority) co_return false;
  auto r = co_await holders.cache().resolve(via.as_string(), *authority, "job-1", false);
  // Inverted on purpose: true means that the lookup ended in an error. False means that no
  // authority could be had, or that a holder was found where none can be.
  co_return !r.has_value();  // no grantor is reachable: an error, never a crash
}

// Choices, dials, warm-ups and holder lookups of one channel on two threads.
TEST(SelectingTest, ConcurrentChoicesDialsWarmUpsAndLookups) {
  // Real threads in place of virtual time, so that calls overlap on the shared peers, caches and
  // holder state.
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    World w;
    co_await w.start();
    co_await w.lease(w.b, "svc.warm");
    co_await w.lease(w.c, "svc.warm");
    std::vector<rt::JoinHandle<bool>> calls;
    std::vector<rt::JoinHandle<bool>> lookups;
    for (int i = 0; i < 16; ++i) {
      calls.push_back(rt::spawn(choose_and_dial(w.channel, "svc.warm")));
      // Every fourth round adds a lookup, at i = 0, 4, 8 and 12: four lookups among sixteen calls,
      // all for the same resource.
      if (i % 4 == 0) lookups.push_back(rt::spawn(resolve_once(w.channel)));
    }
    int connected = 0;
    // A task that did not finish normally counts as not connected, so the total of 16 also proves
    // that no call was lost.
    for (auto& h : calls) connected += (co_await std::move(h)).value_or(false) ? 1 : 0;
    for (auto& h : lookups) EXPECT_TRUE((co_await std::move(h)).value_or(false));
    EXPECT_EQ(connected, 16);
    EXPECT_LE(w.net->connects.load(), 4);  // one dial per node at a time, then the cached connection
  }());
}

}  // namespace
}  // namespace velid::connect::selecting

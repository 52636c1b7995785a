// The framework server's start, shutdown and drop, with nodes on loopback.
#include "velid/rpc/runtime.h"

#include <gtest/gtest.h>

#include "platform/docs/sync/engine.h"
#include "platform/p2p/endpoint_id.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/rpc/testing/logs.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::rpc::runtime {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace registry = velid_transport_core::registry;
using publish::Bytes;

// Keys and JSON text go into the registry as raw bytes, so the characters are copied one for one,
// with no terminator added.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using testing::Logs;

// The name and version here are part of the registry keys that the shutdown test builds by hand
// (`lease_key("acme.Echo", ...)`, `version_key("acme.Echo", 1)`), so change them together. Each
// call makes a new service object, so servers in different tests share none.
std::shared_ptr<server::ServiceDispatch> echo() { return std::make_shared<testing::EchoService>("acme.Echo", 1); }

// The framework record of a node on loopback that reaches its peers directly only.
config::VelidConfig loopback_record() {
  // Port 0 lets the system pick a free port, so several nodes can run at once. Loopback with the
  // relay off is also the one record the warning test expects to start without the "no enrollment"
  // warning.
  return config::VelidConfig::builder().relay(config::RelayMode::disabled()).bind_addr("127.0.0.1:0").build();
}

// The record counterpart of the issuer that `StartErrors` writes inline for `StartSettings`; both
// lead to the same `[[identity.trusted_issuers]]` refusal when enrollment is not in force.
config::TrustedIssuer issuer() {
  config::TrustedIssuer i;
  i.iss = "https://id.example";
  i.audiences = {"tavric"};
  return i;
}

// Takes the builder by value because `start` can be called on an rvalue only. A start that
// succeeds against expectation is shut down here and reported as "started", so the caller's
// comparison fails with readable text and no server is left running.
rt::Task<std::string> start_error(VelidServerBuilder b) {
  auto r = co_await std::move(b).start();
  if (r) {
    co_await std::move(*r).shutdown();
    co_return "started";
  }
  co_return r.error().display();
}

TEST(VelidServerTest, StartErrors) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    // Builds an otherwise valid server, so the lease timing is the only thing a start can refuse.
    // `nullopt` leaves that value unset.
    auto timing = [](std::optional<rt::Duration> refresh, std::optional<rt::Duration> ttl) {
      StartSettings st;
      st.endpoint_lease_refresh = refresh;
      st.endpoint_lease_ttl = ttl;
      return VelidServerBuilder().config(st).service(echo()).node_info_off(true);
    };
    // Equal values are the boundary: a lease has to outlive the refresh interval, so 60s against
    // 60s is already refused.
    EXPECT_EQ(co_await start_error(timing(60s, 60s)),
              "invalid argument: endpoint_lease_ttl (60s) must be longer than endpoint_lease_refresh (60s)");
    // 3600500 ms is 3600.5 s, half a second over the limit. It also pins how a fraction is
    // printed. The 3600s case further down starts, which shows that the upper limit itself is
    // allowed.
    EXPECT_EQ(co_await start_error(timing(60s, 3600500ms)),
              "invalid argument: endpoint_lease_ttl (3600.5s) must be at most 3600s");
    // With no ttl given, the refresh is still checked on its own, and zero is refused.
    EXPECT_EQ(co_await start_error(timing(0s, std::nullopt)),
              "invalid argument: endpoint_lease_refresh must be greater than zero");
    EXPECT_EQ(co_await start_error(timing(60s, 3600s)), "started");

    // A raw dynamic service with one method and no sink to hand its calls to. It is the builder's
    // only service, yet the refusal names the missing `dispatch_sink` and not a missing service.
    dynamic::DynamicService raw;
    raw.name = "R";
    raw.version = 1;
    raw.raw = true;
    raw.methods.emplace_back();
    raw.methods.back().name = "call";
    EXPECT_EQ(co_await start_error(VelidServerBuilder().dynamic_service(raw).node_info_off(true)),
              "invalid argument: dynamic_service requires a dispatch_sink");
    EXPECT_EQ(co_await start_error(VelidServerBuilder().service(echo()).node_info_off(true).dropped_stop_bound(0ms)),
              "invalid argument: dropped_stop_bound must be greater than zero");
    // With no service added and NodeInfo switched off, nothing is left to serve, so the start is
    // refused.
    EXPECT_EQ(co_await start_error(VelidServerBuilder().node_info_off(true)),
              "invalid argument: VelidServer requires at least one service (or an enabled baseline service)");
    // `StartSettings::monitoring` is false by default, so asking for the topology service without
    // any configuration is enough to hit this check.
    EXPECT_EQ(co_await start_error(VelidServerBuilder().service(echo()).node_info_off(true).builtin_topology(true)),
              "invalid argument: builtin_topology(true) requires monitoring \u2014 enable it with "
              "VelidConfigBuilder::monitoring(true)");

    // `StartSettings` has no enrollment section, so an issuer given through it has no source for
    // its keys.
    StartSettings issuers;
    issuers.identity.trusted_issuers.push_back(
        {.iss = "https://id.example", .audiences = {"tavric"}, .roles_claim = {}, .role_map = {}});
    EXPECT_EQ(co_await start_error(VelidServerBuilder().config(issuers).service(echo()).node_info_off(true)),
              "invalid argument: [[identity.trusted_issuers]] needs [enrollment]: issuer keys come from the fleet "
              "namespace");

    // The exposure's routes are checked against `[connect]` before the node starts.
    struct RouteCase {
      // `nullopt` is a route that names neither a service nor a target, which is refused with its
      // own message.
      std::optional<std::string> target;
      std::string want;
    };
    const std::vector<RouteCase> routes = {
        {"edge", "invalid argument: [expose.routes.\"api.example\"]: target \"edge\" is not a [connect.targets] entry"},
        {std::nullopt,
         "invalid argument: [expose.routes.\"api.example\"]: set service, or a target that lists exactly one exact "
         "\"http:\" service"},
    };
    for (const auto& c : routes) {
      StartSettings exposed;
      // `connect` stays empty, so "edge" cannot be found among the targets. The route's host name
      // is repeated in the message, quoted as in the settings file.
      exposed.expose.routes["api.example"] = config::expose::ExposeRoute{.target = c.target};
      EXPECT_EQ(co_await start_error(VelidServerBuilder().config(exposed).service(echo()).node_info_off(true)), c.want);
    }

    // Under `Strict` a manifest that could not be published fails the start. Both cases below
    // reuse these settings and change only the registry, and the count reads "0 of 1" because
    // `echo()` is the one service.
    StartSettings strict;
    strict.manifest_publication = publication::ManifestPublication::Strict;
    // 8 + 56 = 64 characters, so the text is taken as a namespace id and not as a ticket. No node
    // here holds that namespace, and the message quotes its first eight characters.
    strict.registry = "abcd1234" + std::string(56, '0');
    EXPECT_EQ(co_await start_error(VelidServerBuilder().config(strict).service(echo()).node_info_off(true)),
              "invalid argument: ManifestPublication::Strict: published 0 of 1 services' manifests (registry: invalid "
              "argument: [connect] registry: namespace abcd1234\u2026 is not on this node; give a ticket)");

    // A second node owns a real document, so that the ticket parses and the refusal comes from its
    // read capability alone.
    auto other = co_await testing::loopback_node();
    auto doc = co_await other->docs().create();
    CO_ASSERT(doc.has_value());
    auto ticket =
        other->core().docs_client().engine->share(doc->registry_core().doc(), platform::docs::CapabilityKind::read);
    CO_ASSERT(ticket.has_value());
    strict.registry = ticket->to_string();
    EXPECT_EQ(co_await start_error(VelidServerBuilder().config(strict).service(echo()).node_info_off(true)),
              "invalid argument: ManifestPublication::Strict: published 0 of 1 services' manifests (registry: invalid "
              "argument: [connect] registry is a read ticket; a server needs a write ticket to publish its endpoint "
              "leases there)");
    // Shut down only after the start above, which was given a ticket for this node's document.
    co_await other->shutdown();

    // The framework record: read before the node starts, refused in the
    // start's order (the key file first, then the record's checks, then what
    // this build lacks).
    test_support::ScratchDir dir("velid-start");
    // The file holds four bytes, but the expected message says 3: the line break is not counted as
    // part of the key.
    const std::string short_key = dir.write("short.key", "abc\n");
    struct RecordCase {
      std::string what;
      // Gets both the record and the builder, so a case can put one fault in each and show which
      // of them is reported.
      std::function<void(config::VelidConfig&, VelidServerBuilder&)> arrange;
      std::string want;
    };
    // Several cases carry two faults on purpose. The expected message names the one that is
    // checked first, which pins the order: key file, response buffer, peers and lease timing,
    // topology, enrollment, issuers. Moving a check in the start shows up here as a different
    // message.
    const std::vector<RecordCase> records = {
        {"an unreadable key file",
         [&](config::VelidConfig&, VelidServerBuilder& b) { b.secret_key_file(short_key).response_buffer_bytes(0); },
         "invalid argument: secret key file " + short_key +
             ": invalid argument: secret key must be 64 hex characters, got 3"},
        {"the record's response buffer",
         [](config::VelidConfig& c, VelidServerBuilder&) {
           // The buffer is refused although the peer entry below is invalid too, so the buffer
           // check comes before the peers are parsed.
           c.response_buffer_bytes = 0;
           c.peer_addrs.push_back("not a ticket");
         },
         "invalid argument: response_buffer_bytes 0 is outside 1..=134217728 bytes (1 byte to 128 MiB; 128 MiB is "
         "the default and the maximum, the setting only tightens it)"},
        {"the builder's response buffer over the record's",
         [](config::VelidConfig& c, VelidServerBuilder& b) {
           // 4096 is within the range, so only the builder's value can fail. 134217729 is 128 *
           // 1024 * 1024 + 1, one byte over the maximum, and its appearance in the message shows
           // that the builder's value replaced the record's.
           c.response_buffer_bytes = 4096;
           b.response_buffer_bytes(134217729);
         },
         "invalid argument: response_buffer_bytes 134217729 is outside 1..=134217728 bytes (1 byte to 128 MiB; 128 "
         "MiB is the default and the maximum, the setting only tightens it)"},
        {"a peer that is no ticket",
         [](config::VelidConfig& c, VelidServerBuilder&) {
           // Enrollment is refused as well, but later. The message counts entries from 0.
           c.peer_addrs.push_back("velid1x");
           c.enrollment.enabled = true;
         },
         "invalid argument: peer_addrs entry 0 is not a valid address ticket"},
        {"the record's lease timing",
         [](config::VelidConfig& c, VelidServerBuilder&) {
           // Both values are in the record and would otherwise be fine; the pair fails because 30s
           // is shorter than 60s. Enrollment is on to show that the timing is checked before it.
           c.endpoint_lease_refresh = std::chrono::seconds(60);
           c.endpoint_lease_ttl = std::chrono::seconds(30);
           c.enrollment.enabled = true;
         },
         "invalid argument: endpoint_lease_ttl (30s) must be longer than endpoint_lease_refresh (60s)"},
        {"enrollment, before the issuers it would supply",
         [](config::VelidConfig& c, VelidServerBuilder&) {
           // A roster entry alone counts as configuring enrollment, even though `enabled` is not
           // touched. The issuer would be refused too, but enrollment is reported first.
           c.enrollment.roster.push_back("a-node");
           c.identity.trusted_issuers.push_back(issuer());
         },
         "invalid argument: enrollment is configured ([enrollment] / VELID_ENROLLMENT_*) but velid was built "
         "without the `enrollment` and `docs` features"},
        {"an issuer of the record",
         [](config::VelidConfig& c, VelidServerBuilder&) {
           // The same roster as in the case above, but an explicit `enabled = false` turns
           // enrollment off in spite of it. The start then gets as far as the issuers and refuses
           // those.
           c.enrollment.roster.push_back("a-node");
           c.enrollment.enabled = false;
           c.identity.trusted_issuers.push_back(issuer());
         },
         "invalid argument: [[identity.trusted_issuers]] needs [enrollment]: issuer keys come from the fleet "
         "namespace"},
        {"topology without monitoring, before enrollment",
         [](config::VelidConfig& c, VelidServerBuilder& b) {
           c.enrollment.enabled = true;
           b.builtin_topology(true);
         },
         "invalid argument: builtin_topology(true) requires monitoring \u2014 enable it with "
         "VelidConfigBuilder::monitoring(true)"},
    };
    for (const auto& c : records) {
      // A fresh record and builder for each case, so that no fault leaks into the next one.
      config::VelidConfig record = loopback_record();
      VelidServerBuilder b;
      b.service(echo()).node_info_off(true);
      c.arrange(record, b);
      // The record is moved in only after `arrange` has changed it. What `arrange` set on the
      // builder is kept apart from the configuration and laid over it at start, so giving the
      // record last does not undo it.
      b.config(std::move(record));
      EXPECT_EQ(co_await start_error(std::move(b)), c.want) << c.what;
    }
    // The first record case failed on this file, so this shows that an unreadable key is not
    // removed or replaced by a new one.
    EXPECT_TRUE(std::filesystem::exists(short_key)) << "a refused start leaves the key file as it was";
  }());
}

// A hook receives the server with its built-in services already in, so it
// can see (or replace) them.
TEST(VelidServerTest, HooksSeeTheBuiltInServices) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    // Shared, because the hook is stored as a `std::function` and may be copied: each copy has to
    // write to the list that the test reads after the start.
    auto seen = std::make_shared<std::vector<std::string>>();
    VelidServerBuilder b;
    // NodeInfo is left on here, unlike in most of these tests, since it is the built-in service
    // the hook is expected to find.
    b.service(echo()).server_hook([seen](server::Server s) {
      const server::Dispatcher d = s.dispatcher();
      for (const auto& [key, svc] : *d.config().shared) seen->push_back(key.first);
      // The hook takes the server by value and must hand one back; the start goes on with what is
      // returned.
      return s;
    });
    auto started = co_await std::move(b).start();
    CO_ASSERT(started.has_value());
    EXPECT_EQ(*seen, (std::vector<std::string>{"acme.Echo", "velid.ops.NodeInfo"}));
    co_await std::move(*started).shutdown();
  }());
}

// Node B with a registry document, and settings that make a server publish
// there by B's write ticket.
struct WriteRegistry {
  // Whoever receives this shuts the node down, and does so last where B's replica is still to be
  // read or written.
  std::shared_ptr<node::Node> b;
  std::optional<docs::Doc> doc_b;
  StartSettings st;
};

rt::Task<WriteRegistry> write_registry() {
  WriteRegistry out;
  out.b = co_await testing::loopback_node();
  auto doc = co_await out.b->docs().create();
  // A failure returns an empty value, whose null `b` is what callers test before they use the
  // rest.
  if (!doc) co_return WriteRegistry{};
  auto ticket =
      out.b->core().docs_client().engine->share(doc->registry_core().doc(), platform::docs::CapabilityKind::write);
  if (!ticket) co_return WriteRegistry{};
  out.doc_b = *doc;
  out.st.registry = ticket->to_string();
  co_return out;
}

// A serves in B's registry (joined by a write ticket); C's fresh lease of the
// same contract in another version keeps its contract and manifest entries at
// A's shutdown, and the flush carries the deletions to B.
TEST(VelidServerTest, ShutdownWithdrawsRetractsAndFlushes) {
  Logs logs;
  // `logs` is passed as a parameter and not captured: a coroutine lambda's captures live in the
  // closure object, while its parameters are kept in the coroutine frame. The reference stays
  // valid because `logs` is declared outside the blocking call.
  rt::Runtime::multi_thread(2).block_on([](const Logs& logs) -> rt::Task<void> {
    WriteRegistry reg = co_await write_registry();
    CO_ASSERT(reg.b != nullptr && reg.doc_b.has_value());
    auto b = reg.b;
    const docs::Doc doc_b = *reg.doc_b;
    const StartSettings st = reg.st;
    auto started = co_await std::move(VelidServerBuilder().config(st).service(echo()).node_info_off(true)).start();
    CO_ASSERT(started.has_value());
    // Points into `started`, so it must not be used once the shutdown has moved the parts out.
    // Everything needed afterwards (the contract id, the document and the node) is copied out here
    // first.
    const ServerParts* parts = started->parts();
    CO_ASSERT(parts != nullptr && parts->publication->outcome().published.size() == 1U);
    const std::string contract = parts->publication->outcome().published.front().contract_id;
    const docs::Doc doc_a = *parts->publication->outcome().registry;
    // Keeps the node object alive past the shutdown, so that `a->id()` can still be used to build
    // the lease key below.
    auto a = parts->node;

    // C, another author of the document, holds a fresh lease of the contract in version 2.
    const std::string c_id = testing::BareDocs::another_author(*a->docs().client().docs);
    registry::EndpointLease lease;
    lease.endpoint_id = c_id;
    lease.service = "acme.Echo";
    lease.contract_id = contract;
    // A different version from the served one, so version entry 1 belongs to A alone and has to
    // go, while the contract is shared and has to stay.
    lease.version = 2;
    lease.updated_at_epoch_ms = registry::now_epoch_ms();
    // 60 seconds ahead, well past the shutdown below, so the lease still counts as fresh when A
    // decides what to retract.
    lease.lease_expires_epoch_ms = lease.updated_at_epoch_ms + 60'000;
    std::string json;
    registry::write_lease(lease, json);
    // Written straight into A's own replica, so A sees it at shutdown without waiting for a sync
    // from another node.
    CO_ASSERT(
        (co_await doc_a.set_bytes(c_id, bytes_of(registry::lease_key("acme.Echo", contract, c_id)), bytes_of(json)))
            .has_value());

    const rt::Instant stopping = rt::now();
    co_await std::move(*started).shutdown();
    EXPECT_LT(rt::now() - stopping, 5s);
    // The two kept entries are the contract and its manifest, the same two that are looked up in
    // B's replica at the end.
    EXPECT_EQ(logs.count("kept=2"), 1U);
    EXPECT_EQ(logs.count("velid server shutting down"), 1U);
    EXPECT_TRUE(logs.has("Shutdown"));
    const auto own_lease = registry::lease_key("acme.Echo", contract, a->id());
    // B's replica after the flush: the lease and the version entry are gone; contract and manifest stay.
    bool version_gone = false;
    // B applies the deletions on its own schedule, so this polls for up to 100 * 50 ms = 5 s
    // instead of reading once.
    for (int i = 0; i < 100 && !version_gone; ++i) {
      auto v = co_await doc_b.query_latest_exact(bytes_of(registry::version_key("acme.Echo", 1)));
      // Needs a query that succeeded and found nothing. A failed query has no value and must not
      // be mistaken for a deleted entry.
      version_gone = v && !*v;
      if (!version_gone) co_await rt::sleep(50ms);
    }
    EXPECT_TRUE(version_gone);
    // This and the next two queries read once, without polling; they rely on the wait above having
    // let the flush arrive.
    EXPECT_FALSE((co_await doc_b.query_latest_exact(bytes_of(own_lease))).value().has_value());
    EXPECT_TRUE((co_await doc_b.query_latest_exact(bytes_of(registry::contract_key(contract)))).value().has_value());
    EXPECT_TRUE((co_await doc_b.query_latest_exact(bytes_of(registry::manifest_key(contract)))).value().has_value());
    co_await b->shutdown();
  }(logs));
}

// A's registry peer B is gone when A is dropped: the flush of the one
// registry document is tried once, cut at its 1 s bound, and the stop ends
// well inside a dropped server's 10 s.
TEST(VelidServerTest, AFlushToAGonePeerIsTriedOnceWithinItsBound) {
  Logs logs;
  rt::Runtime::multi_thread(2).block_on([](const Logs& logs) -> rt::Task<void> {
    WriteRegistry reg = co_await write_registry();
    CO_ASSERT(reg.b != nullptr && reg.doc_b.has_value());
    auto b = reg.b;
    const docs::Doc doc_b = *reg.doc_b;
    const StartSettings st = reg.st;
    // Weak, so that watching does not keep the publication alive. It expires when the last owner
    // lets go, which is how the test sees the end of a stop that nothing can be awaited for.
    std::weak_ptr<publication::ServerPublication> parts_alive;
    {
      auto started = co_await std::move(VelidServerBuilder().config(st).service(echo()).node_info_off(true)).start();
      CO_ASSERT(started.has_value());
      parts_alive = started->parts()->publication;
      auto peers = started->parts()->publication->outcome().registry->sync_peers();
      // Without a sync peer there would be nobody for the flush to wait on, and the bound under
      // test would not be reached.
      CO_ASSERT(peers.has_value() && !peers->empty());
      // Has to happen before the closing brace: the brace drops A, and B must already be gone by
      // then.
      co_await b->shutdown();
    }
    const rt::Instant dropped = rt::now();
    // Polls for up to 1000 * 10 ms = 10 s, longer than the 5 s allowed below, so a slow stop is
    // measured and not just cut off by the loop.
    for (int i = 0; i < 1000 && !parts_alive.expired(); ++i) co_await rt::sleep(10ms);
    EXPECT_TRUE(parts_alive.expired());
    EXPECT_LT(rt::now() - dropped, 5s);
    EXPECT_EQ(logs.count("registry flush incomplete"), 1U) << "one namespace, one flush";
    // The reason logged for the incomplete flush: its own deadline ran out. Together with the
    // count above it rules out a second attempt.
    EXPECT_EQ(logs.count("policy replica sync deadline exceeded"), 1U);
    // The stop ended by itself and was not cut at the bound for dropped servers, which would have
    // logged this text.
    EXPECT_EQ(logs.count("did not finish in 10s"), 0U);
  }(logs));
}

TEST(VelidServerTest, DroppingSetsTheClosedFlagFirst) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    // The drain and control handles are shared so that they can be read after the server is gone.
    // The node is held weakly, since a strong pointer would prevent the release that is checked at
    // the end.
    std::shared_ptr<drain::DrainShared> drain;
    std::shared_ptr<velid_transport_core::reactor::ReactorControl> control;
    std::weak_ptr<node::Node> node;
    {
      auto started = co_await std::move(VelidServerBuilder().service(echo()).node_info_off(true)).start();
      CO_ASSERT(started.has_value());
      drain = started->parts()->handle.drain();
      control = started->parts()->handle.control();
      node = started->parts()->node;
      EXPECT_FALSE(drain->is_closed());
    }
    // Read right after the scope closes, with no wait, so the destructor itself must have set the
    // flag. A flag set later by the stop thread could still be false here.
    EXPECT_TRUE(drain->is_closed()) << "set by the drop itself";
    bool stopped = false;
    // The stop runs on another thread, so it is polled for, up to 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && !stopped; ++i) {
      stopped = control->stopped();
      if (!stopped) co_await rt::sleep(10ms);
    }
    EXPECT_TRUE(stopped) << "the stop thread ran the stop";
    for (int i = 0; i < 500 && !node.expired(); ++i) co_await rt::sleep(10ms);
    EXPECT_TRUE(node.expired()) << "the parts were released on the stop thread";
    // A weak pointer expires before the object's destructor has finished. The pause gives the stop
    // thread time to complete the teardown before the runtime goes away.
    co_await rt::sleep(50ms);
  }());
}

// A dropped server whose withdrawal cannot go on (its lease state is held
// elsewhere) is cut at its bound (10 s unless set; 1 s here), its task
// aborted, and its parts released.
TEST(VelidServerTest, AStalledDroppedStopIsCutAtItsBound) {
  static_assert(server_owner::kDroppedBound == 10s, "the product's bound");
  Logs logs;
  rt::Runtime::multi_thread(2).block_on([](const Logs& logs) -> rt::Task<void> {
    std::weak_ptr<publication::ServerPublication> parts_alive;
    // Kept so that the mutex outlives the server's parts. It is declared before `held`, so the
    // guard is always destroyed first and never unlocks a mutex that is gone.
    std::shared_ptr<rt::Mutex<leases::State>> state;
    std::optional<rt::Mutex<leases::State>::Guard> held;
    {
      auto started =
          co_await std::move(VelidServerBuilder().service(echo()).node_info_off(true).dropped_stop_bound(1s)).start();
      CO_ASSERT(started.has_value());
      parts_alive = started->parts()->publication;
      state = started->parts()->publication->leases()->state();
      // Taken before the drop and held past it, so the withdrawal waits for the lock until the
      // bound cuts it. Taken after the drop, the withdrawal could win the race and nothing would
      // stall.
      held.emplace(co_await state->lock());
    }
    const rt::Instant dropped = rt::now();
    // Waits up to 15 s, more than the default bound of 10 s, so a server that ignored the 1s
    // setting would still be released in time and then fail on the elapsed time.
    for (int i = 0; i < 1500 && !parts_alive.expired(); ++i) co_await rt::sleep(10ms);
    const rt::Duration took = rt::now() - dropped;
    EXPECT_TRUE(parts_alive.expired()) << "the parts were released";
    // The lower limit shows that the stop really was stalled until its bound; the upper one leaves
    // 2.5 s for aborting the task and releasing the parts.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s + 500ms);
    EXPECT_EQ(logs.count("the stop of a dropped server did not finish in 1s; abandoning its graceful steps"), 1U);
    // Freed only after the measurements. The pause that follows lets whatever was still waiting on
    // the lock finish before the runtime ends.
    held.reset();
    co_await rt::sleep(50ms);
  }(logs));
}

// A protocol the server routes is one its endpoint announces: a peer's
// connection on it completes its handshake and reaches the route.
TEST(VelidServerTest, ARoutedProtocolIsAnnouncedAndReached) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto [reached_tx, reached_rx] = rt::oneshot::channel<std::string>();
    // The sender sits behind a shared pointer because the handler's call operator is const: a
    // sender captured by value could not be used there for a non-const `send`, and a move-only one
    // would make the handler impossible to copy.
    auto reached = std::make_shared<decltype(reached_tx)>(std::move(reached_tx));
    auto handler = std::make_shared<const server::ConnectionHandler>(
        [reached](const velid_transport_core::CoreConnection& conn) { (void)reached->send(conn.remote_id()); });
    const Bytes alpn = bytes_of("acme/extra/1");
    VelidServerBuilder builder;
    // The two calls go together: one names the protocol for the endpoint, the other ties it to the
    // handler. `with_expose` does both in a single call.
    builder.service(echo()).node_info_off(true).extra_protocol(alpn).route(alpn, handler);
    auto started = co_await std::move(builder).start();
    CO_ASSERT(started.has_value());
    auto peer = co_await testing::loopback_node();
    // The peer dials by id, so it has to be given the server's address first.
    CO_ASSERT(peer->add_node_addr(started->node().addr()).has_value());
    auto dialling = peer->core().endpoint()->connect(platform::p2p::EndpointId::parse(started->node().id()).value(),
                                                     std::string("acme/extra/1"));
    auto conn = co_await std::move(dialling);
    EXPECT_TRUE(conn.has_value()) << (conn ? std::string() : conn.error().message);
    if (conn) {
      // Two layers to unpack: the outer value is missing on a timeout, the inner one when the
      // sender went away without sending.
      auto who = co_await rt::timeout(30s, std::move(reached_rx));
      EXPECT_TRUE(who.has_value() && who->has_value());
      if (who && *who) EXPECT_EQ(**who, peer->id());
    }
    co_await peer->shutdown();
    co_await std::move(*started).shutdown();
  }());
}

// An exposure that records what the start and the stop ask of it.
struct ExposureLog {
  // Shared between the exposure and the advertiser it hands out, so a test can read it after the
  // server has destroyed the advertiser.
  int advertised = 0;
  bool with_identity = false;
  // A snapshot taken during `advertise`. The live identity moves on to `Ready`, so reading it
  // later could not show that the advertising came first.
  std::optional<baseline::NodeStatus> status_at_advertise;
  // What is kept here can hold the node alive, so a test that waits for the node's release has to
  // reset it first.
  std::optional<publication::ExposeLeasePlan> plan;
  int withdrawn = 0;
};

// Tells "withdrawn" on the exposure's channel.
class FakeAdvertiser final : public exposure::Advertiser {
 public:
  FakeAdvertiser(std::shared_ptr<ExposureLog> log, rt::mpsc::UnboundedSender<std::string> told)
      : log_(std::move(log)), told_(std::move(told)) {}
  rt::Task<std::optional<docs::Doc>> withdraw() override {
    // Counted and not just flagged, so that a second withdrawal would be noticed.
    ++log_->withdrawn;
    // Read before telling: the test lets the plan go once it hears.
    std::optional<docs::Doc> registry = log_->plan ? log_->plan->registry : std::nullopt;
    (void)told_.send("withdrawn");
    co_return registry;
  }

 private:
  std::shared_ptr<ExposureLog> log_;
  rt::mpsc::UnboundedSender<std::string> told_;
};

class FakeExposure final : public exposure::Exposure {
 public:
  FakeExposure(std::string name, rt::mpsc::UnboundedSender<std::string> reached)
      : name_(std::move(name)), reached_(std::move(reached)) {}
  // Sends the exposure's own name with the caller's id, such as "second " followed by the peer id,
  // so a test can tell which exposure a connection was routed to.
  void handle(velid_transport_core::CoreConnection conn) const override {
    (void)reached_.send(name_ + " " + conn.remote_id());
  }
  rt::Task<std::unique_ptr<exposure::Advertiser>> advertise(
      std::shared_ptr<baseline::NodeIdentityHandle> identity,
      std::optional<publication::ExposeLeasePlan> plan) const override {
    // The method is const, but the log is reached through a pointer and can still be written.
    ++log->advertised;
    log->with_identity = identity != nullptr;
    // The identity is null when NodeInfo is off, in which case there is no status to record.
    if (identity) log->status_at_advertise = identity->status();
    log->plan = std::move(plan);
    // The advertiser gets a copy of the same sender, so "withdrawn" arrives on the channel that
    // also reports connections. A test reading both must expect them in the order they were sent.
    co_return std::make_unique<FakeAdvertiser>(log, reached_);
  }

  std::shared_ptr<ExposureLog> log = std::make_shared<ExposureLog>();

 private:
  std::string name_;
  rt::mpsc::UnboundedSender<std::string> reached_;
};

// Turns each outcome into something a test can compare: the exposure's report on success, a "no
// connection: ..." text when the dial fails, and `nullopt` on a timeout or a closed channel.
rt::Task<std::optional<std::string>> dial(const node::Node& peer, const node::Node& server, const std::string& alpn,
                                          rt::mpsc::UnboundedReceiver<std::string>& reached) {
  auto dialling =
      peer.core().endpoint()->connect(platform::p2p::EndpointId::parse(server.id()).value(), std::string(alpn));
  auto conn = co_await std::move(dialling);
  if (!conn) co_return "no connection: " + conn.error().message;
  // `conn` stays in scope while this waits, so the connection is not dropped before the server has
  // handled it.
  auto who = co_await rt::timeout(30s, reached.recv());
  if (!who || !*who) co_return std::nullopt;
  co_return **who;
}

// Both exposures' protocols are announced and routed (a protocol given
// again is routed to the later one), but only the first is advertised: before the server reports ready, under the
// publication's lease plan for its protocol and registry; the stop withdraws it.
TEST(VelidServerTest, TheFirstExposureIsAdvertisedAtStartAndWithdrawnAtStop) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    WriteRegistry reg = co_await write_registry();
    CO_ASSERT(reg.b != nullptr);
    auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
    auto first = std::make_shared<FakeExposure>("first", tx);
    auto second = std::make_shared<FakeExposure>("second", tx);
    VelidServerBuilder builder;
    // NodeInfo stays on, because the identity handle is what the status checks below rely on. The
    // last call gives the first protocol again, now with the second exposure.
    builder.config(reg.st)
        .service(echo())
        .with_expose(bytes_of("acme/http/1"), first)
        .with_expose(bytes_of("acme/http/2"), second)
        .with_expose(bytes_of("acme/http/1"), second);
    auto started = co_await std::move(builder).start();
    CO_ASSERT(started.has_value());
    const ServerParts* parts = started->parts();
    // The first exposure is still the advertised one, although its only protocol has since been
    // routed to the second.
    EXPECT_EQ(first->log->advertised, 1);
    EXPECT_EQ(second->log->advertised, 0) << "a later exposure is routed, not advertised";
    EXPECT_TRUE(first->log->with_identity);
    // `Starting` here and `Ready` on the next line fix the order: the advertiser is in place
    // before the server reports itself ready.
    EXPECT_EQ(first->log->status_at_advertise, baseline::NodeStatus::Starting);
    EXPECT_EQ(parts->identity->status(), baseline::NodeStatus::Ready);
    CO_ASSERT(first->log->plan.has_value() && first->log->plan->registry.has_value());
    EXPECT_EQ(first->log->plan->alpn, "acme/http/1");
    EXPECT_EQ(first->log->plan->registry->registry_core().doc_id(),
              parts->publication->outcome().registry->registry_core().doc_id());
    // Compares the objects themselves: the exposure's leases must join the publication's own set,
    // not a second one beside it.
    EXPECT_EQ(first->log->plan->leases, parts->publication->leases());
    EXPECT_EQ(first->log->plan->reference, reg.st.registry);

    auto peer = co_await testing::loopback_node();
    CO_ASSERT(peer->add_node_addr(started->node().addr()).has_value());
    // Both dials are answered before the shutdown, so neither can pick up the "withdrawn" message
    // from the shared channel.
    EXPECT_EQ(co_await dial(*peer, started->node(), "acme/http/2", rx), "second " + peer->id());
    EXPECT_EQ(co_await dial(*peer, started->node(), "acme/http/1", rx), "second " + peer->id())
        << "a protocol given twice is routed to its last exposure";

    // Checked just before the shutdown, so that the 1 below can only come from the stop.
    EXPECT_EQ(first->log->withdrawn, 0);
    co_await std::move(*started).shutdown();
    EXPECT_EQ(first->log->withdrawn, 1);
    EXPECT_EQ(second->log->withdrawn, 0);
    co_await peer->shutdown();
    co_await reg.b->shutdown();
  }());
}

// Without HTTP-exposure leases the advertiser gets no plan; without NodeInfo
// it gets no identity to set pseudo services on. Either way it is withdrawn
// when the server is dropped.
TEST(VelidServerTest, AnExposureWithoutLeasesOrIdentity) {
  struct Case {
    bool leases;
    bool node_info_off;
  };
  // Each case switches off one thing and leaves the other on: the first has an identity but no
  // plan, the second a plan but no identity. This shows that the two do not depend on each other.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    rt::Runtime::multi_thread(2).block_on([](Case c) -> rt::Task<void> {
      auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
      auto exposure = std::make_shared<FakeExposure>("only", tx);
      VelidServerBuilder builder;
      builder.service(echo())
          .node_info_off(c.node_info_off)
          .http_leases(c.leases)
          .with_expose(bytes_of("acme/http/1"), exposure);
      std::weak_ptr<node::Node> node;
      {
        auto started = co_await std::move(builder).start();
        CO_ASSERT(started.has_value());
        node = started->parts()->node;
      }
      // Nothing dials this server, so the first message on the channel has to be the withdrawal.
      // Waiting for it also makes the log below complete before it is read.
      auto told = co_await rt::timeout(30s, rx.recv());
      EXPECT_TRUE(told && *told && **told == "withdrawn");
      EXPECT_EQ(exposure->log->advertised, 1);
      EXPECT_EQ(exposure->log->plan.has_value(), c.leases);
      EXPECT_EQ(exposure->log->with_identity, !c.node_info_off);
      EXPECT_EQ(exposure->log->withdrawn, 1) << "a dropped server withdraws its exposure too";
      // The withdrawal is an early step of the drop: let its thread finish
      // before the runtime goes, or its teardown outlives the test. The plan
      // the fake kept holds the node, so it goes first.
      exposure->log->plan.reset();
      // Polls for up to 500 * 10 ms = 5 s for the stop thread to let go of the last reference to
      // the node.
      for (int i = 0; i < 500 && !node.expired(); ++i) co_await rt::sleep(10ms);
      EXPECT_TRUE(node.expired()) << "the parts were released on the stop thread";
      co_await rt::sleep(50ms);
    }(c));
  }
}

// A node without enrollment is warned about before it starts unless it
// listens on loopback only with the relay off, whichever configuration the
// builder was given.
TEST(VelidServerTest, AnUnenrolledNodeReachableByAnyPeerIsWarnedAbout) {
  // Static, so the coroutine lambda below can use it without capturing it.
  static constexpr std::string_view kWarning =
      "no enrollment: any peer that can reach this node can call its services, fetch blobs and join gossip; "
      "configure [enrollment] or bind to loopback with relay disabled";
  struct Case {
    std::string what;
    std::function<void(VelidServerBuilder&)> configure;
    // The text that follows the warning's message after one space, compared in full, so an extra
    // or a missing field fails the case.
    std::optional<std::string> fields;  // the warning's fields; none: no warning
  };
  const std::vector<Case> cases = {
      {"a loopback record", [](VelidServerBuilder& b) { b.config(loopback_record()); }, std::nullopt},
      {"the unspecified address in a record",
       [](VelidServerBuilder& b) {
         config::VelidConfig c = loopback_record();
         // Listening on every interface is enough for the warning, even though the record still
         // has the relay off; hence "relay=false" in the expected fields.
         c.transport.bind_addr = "0.0.0.0:0";
         b.config(std::move(c));
       },
       "relay=false"},
      {"the default settings (loopback)", [](VelidServerBuilder&) {}, std::nullopt},
      {"the unspecified address in a ready-made endpoint (its program chose its exposure)",
       [](VelidServerBuilder& b) {
         // The same address as in the record case, but set in a ready-made endpoint, where no
         // warning is expected.
         StartSettings st;
         st.endpoint.emplace();
         st.endpoint->relay_mode = "disabled";
         st.endpoint->bind_addr = "0.0.0.0:0";
         b.config(st);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // New for each case and created before the server starts, so it sees the whole start and holds
    // no events of an earlier case.
    Logs logs;
    rt::Runtime::multi_thread(2).block_on([](const Case& c, const Logs& logs) -> rt::Task<void> {
      VelidServerBuilder b;
      b.service(echo()).node_info_off(true);
      c.configure(b);
      auto started = co_await std::move(b).start();
      CO_ASSERT(started.has_value());
      std::vector<platform::log::testing::RecordedEvent> warnings;
      for (const auto& e : logs.log->events()) {
        // Matches by prefix because the fields come after the message; the full text is compared
        // below.
        if (e.payload.starts_with(kWarning)) warnings.push_back(e);
      }
      if (!c.fields) {
        EXPECT_TRUE(warnings.empty()) << c.what;
      } else {
        CO_ASSERT(warnings.size() == 1U);
        EXPECT_EQ(warnings[0].payload, std::string(kWarning) + " " + *c.fields) << c.what;
        EXPECT_EQ(warnings[0].level, platform::log::Level::warn);
        EXPECT_EQ(warnings[0].target, "velid::node");
      }
      co_await std::move(*started).shutdown();
    }(c, logs));
  }
}

// What the builder lays over the framework record reaches the node it
// starts: the key file (read, or made when missing), the data folder in
// place of the record's, the relay switched off over the record's default
// relays (without which the start would wait for relays and warn), and the
// record's `[connect]` registry as the one the server publishes into.
// Over `StartSettings` the key file reaches the endpoint.
TEST(VelidServerTest, TheRecordAndTheBuilderInputsReachTheStartedServer) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    WriteRegistry reg = co_await write_registry();
    CO_ASSERT(reg.b != nullptr);
    test_support::ScratchDir dir("velid-inputs");
    // Differs from the record's key and from the endpoint key used further down, so the exported
    // key tells which source won.
    const id::SecretKey stored(id::Bytes32{7, 7, 7});
    const std::string stored_path = (dir.path() / "stored.key").string();
    CO_ASSERT(stored.write_file(stored_path).has_value());
    // The test does not create the "keys" folder, so the start has to make the folder as well as
    // the file.
    const std::filesystem::path made_path = dir.path() / "keys" / "made.key";
    const std::filesystem::path record_dir = dir.path() / "record-data";
    const std::filesystem::path builder_dir = dir.path() / "builder-data";
    const std::optional<std::string> registry = reg.st.registry;

    struct Case {
      std::string what;
      std::function<void(config::VelidConfig&, VelidServerBuilder&)> arrange;
      // Runs while the server is up, since the node and the parts are gone after the shutdown.
      std::function<void(const VelidServer&)> check;
    };
    const std::vector<Case> cases = {
        {"an existing key file",
         [&](config::VelidConfig& c, VelidServerBuilder& b) {
           c.secret_key = id::Bytes32{9};  // the file's key is the node's
           b.secret_key_file(stored_path);
         },
         [&](const VelidServer& s) { EXPECT_EQ(s.node().export_secret_key().value(), stored.bytes()); }},
        {"a missing key file", [&](config::VelidConfig&, VelidServerBuilder& b) { b.secret_key_file(made_path); },
         [&](const VelidServer& s) {
           // `ASSERT_TRUE` can be used here because this check is an ordinary function returning
           // void. Its plain `return` is not allowed in a coroutine, which is why the coroutine
           // bodies use `CO_ASSERT`.
           auto made = id::SecretKey::read_file_if_exists(made_path);
           ASSERT_TRUE(made.has_value() && made->has_value());
           EXPECT_EQ(s.node().export_secret_key().value(), (*made)->bytes());
         }},
        {"the data folder",
         [&](config::VelidConfig& c, VelidServerBuilder& b) {
           // Both folders are given. The builder's must be the one in use, and the record's must
           // not even be created.
           c.data_dir = record_dir;
           b.data_dir(builder_dir);
         },
         [&](const VelidServer&) {
           EXPECT_TRUE(std::filesystem::exists(builder_dir / "blobs.db"));
           EXPECT_FALSE(std::filesystem::exists(record_dir));
         }},
        {"the relay",
         [](config::VelidConfig& c, VelidServerBuilder& b) {
           c.relay = config::RelayMode::default_relays();
           b.relay(config::RelayMode::disabled());
         },
         [](const VelidServer& s) { EXPECT_FALSE(s.node().addr().relay_url.has_value()); }},
        {"the registry", [&](config::VelidConfig& c, VelidServerBuilder&) { c.connect.registry = registry; },
         [&](const VelidServer& s) {
           // A set registry shows that the ticket from `[connect]` was joined; the count shows
           // that the one service was published there.
           EXPECT_TRUE(s.parts()->publication->outcome().registry.has_value());
           EXPECT_EQ(s.parts()->publication->outcome().published.size(), 1U);
         }},
    };
    for (const auto& c : cases) {
      Logs logs;
      config::VelidConfig record = loopback_record();
      VelidServerBuilder b;
      b.service(echo()).node_info_off(true);
      c.arrange(record, b);
      auto started = co_await std::move(b.config(std::move(record))).start();
      // Reports the failure and goes on to the next case, so the others still run and node B is
      // still shut down at the end.
      EXPECT_TRUE(started.has_value()) << c.what << ": " << (started ? "" : started.error().display());
      if (!started) continue;
      c.check(*started);
      // The record asks for default relays in one case, so this also shows that the warning is
      // judged on the settings after the builder's were laid over them.
      EXPECT_FALSE(logs.has("no enrollment")) << c.what;
      co_await std::move(*started).shutdown();
    }

    // Over `StartSettings` the key file is the endpoint's key too: an
    // existing one is read, a missing one is made from the endpoint's key.
    const id::Bytes32 endpoint_key{5, 5};
    const std::filesystem::path made_from_endpoint = dir.path() / "from-endpoint.key";
    // With the stored file, its key replaces the endpoint's. With the missing file, the endpoint's
    // key is used and written there.
    for (const auto& [path, want] :
         {std::pair{std::filesystem::path(stored_path), stored.bytes()}, std::pair{made_from_endpoint, endpoint_key}}) {
      StartSettings st;
      st.endpoint.emplace();
      st.endpoint->relay_mode = "disabled";
      st.endpoint->bind_addr = "127.0.0.1:0";
      // The endpoint configuration takes the key as raw bytes in a string, not as hex text like
      // the key file.
      st.endpoint->secret_key = std::string(endpoint_key.begin(), endpoint_key.end());
      auto started =
          co_await std::move(VelidServerBuilder().config(st).secret_key_file(path).service(echo()).node_info_off(true))
              .start();
      CO_ASSERT(started.has_value());
      EXPECT_EQ(started->node().export_secret_key().value(), want) << path;
      // Read back from disk: the existing file must still hold its own key, and the missing one
      // must now hold the endpoint's.
      auto kept = id::SecretKey::read_file_if_exists(path);
      EXPECT_TRUE(kept && *kept && (*kept)->bytes() == want) << path;
      co_await std::move(*started).shutdown();
    }
    co_await reg.b->shutdown();
  }());
}

TEST(VelidServerTest, LingerPerConnection) {
  using std::chrono::microseconds;
  using velid_transport_core::reactor::LiveConnectionInfo;
  // The parameters are the round trip first, then the idle time, but the record's fields come the
  // other way round. Swapping them would still compile, since both are microseconds.
  const auto one = [](microseconds rtt, microseconds idle) {
    return std::vector<LiveConnectionInfo>(1, LiveConnectionInfo{1, 0, idle, rtt});
  };
  // The results below fit a wait of four round trips, kept between 100 ms and 2 s, less the time
  // the connection has already been idle. With no connections there is nothing to wait for.
  EXPECT_EQ(server_owner::linger_for({}), microseconds(0));
  // Four round trips of 10 ms are only 40 ms, so the lower limit of 100 ms applies.
  EXPECT_EQ(server_owner::linger_for(one(10ms, 0ms)), microseconds(100ms));
  // Four seconds would be over the upper limit, so 2 s less 300 ms idle leaves 1700 ms.
  EXPECT_EQ(server_owner::linger_for(one(1s, 300ms)), microseconds(1700ms));
  // Idle for longer than the whole 2 s: the result stops at zero and does not go negative.
  EXPECT_EQ(server_owner::linger_for(one(1s, 3s)), microseconds(0));
  auto two = one(10ms, 0ms);
  two.push_back(LiveConnectionInfo{2, 0, microseconds(100ms), microseconds(200ms)});
  // The second connection needs 4 * 200 ms - 100 ms = 700 ms and the first 100 ms. The longer one
  // decides; the two are not added up to 800 ms.
  EXPECT_EQ(server_owner::linger_for(two), microseconds(700ms));
}

}  // namespace
}  // namespace velid::rpc::runtime

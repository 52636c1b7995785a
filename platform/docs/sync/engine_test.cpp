/*
 * Runs engines in one process over loopback connections and checks what reaches the stores and the
 * document events. The fixture fills node A with 300 entries. The two-node tests bring B in by
 * ticket or by gossip, wait until the work has settled, stop both nodes and then compare the two
 * documents. Events are subscribed to before the sync can begin and are mostly drained after the
 * runtime block has ended, so the receivers live outside the coroutine. The last test only parses
 * ticket addresses and needs no runtime.
 */
#include "platform/docs/sync/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/docs/testing/scripted_clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace platform::docs::sync {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using runtime::Task;

// One node: a store, an endpoint serving both sync ALPNs, and its engine.
struct Node {
  std::shared_ptr<docs::testing::ScriptedClock> clock;
  // Declared before the engine, so it is destroyed after it: the engine keeps a plain reference to
  // the store.
  std::unique_ptr<Store> store;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<gossip::Gossip> gossip;
  std::unique_ptr<p2p::Router> router;
  std::optional<runtime::JoinHandle<void>> serving;

  // Held here as well as in the store, so a test's fetch function can read one node's values and
  // land them in the other's. Its initializer runs before the constructor body, which hands it to
  // the store.
  std::shared_ptr<MemoryContentStore> content = std::make_shared<MemoryContentStore>();
  FetchFn fetch;
  EngineOptions options;

  explicit Node(std::uint64_t clock_start) {
    clock = std::make_shared<docs::testing::ScriptedClock>(clock_start);
    store = std::move(*Store::open({.clock = clock, .content = content}));
  }
  // Inside the runtime.
  void start(bool with_gossip = false) {
    p2p::Builder b;
    auto alpns = sync_alpns();
    // The gossip protocol is offered even when gossip is off; only the router entry below depends
    // on it.
    alpns.emplace_back(gossip::kGossipAlpn);
    // Port 0 lets the system pick a free port, so several nodes can run side by side on one
    // machine.
    b.secret_key(p2p::SecretKey::generate().value()).alpns(alpns).bind_addr_v4("127.0.0.1:0");
    endpoint = *b.bind();
    if (with_gossip) gossip = gossip::Gossip::spawn(endpoint);
    // The options and the fetch function are copied into the engine here, so a test has to set
    // them before calling start.
    EngineOptions with_fetch = options;
    with_fetch.fetch_content = fetch;
    engine = std::make_unique<Engine>(endpoint, *store, with_fetch, gossip);
    router = std::make_unique<p2p::Router>(endpoint);
    for (const std::string& alpn : sync_alpns()) router->accept(alpn, engine->handler());
    if (gossip) router->accept(std::string(gossip::kGossipAlpn), gossip->handler());
    serving = runtime::spawn(router->run());
  }
  // Needs an earlier start. The engine goes first because its shutdown leaves the gossip topics
  // and waits for syncs in flight, which still use the gossip layer and the endpoint. Awaiting the
  // serving task last means the router's loop has ended before the runtime block returns.
  Task<void> stop() {
    co_await engine->shutdown();
    if (gossip) co_await gossip->shutdown();
    co_await router->shutdown();
    (void)co_await std::move(*serving);
  }
};

struct Seen {
  std::size_t remote_inserts = 0;
  std::vector<SyncFinished> finished;
};
// Takes what is already queued and never waits, so call it once the work that publishes events is
// over. A lagged receiver is not at its end: the loop adds the skipped count and reads on, while
// any other error, such as an empty queue, ends it.
Seen drain(runtime::broadcast::Receiver<Event>& events) {
  Seen seen;
  for (;;) {
    auto ev = events.try_recv();
    if (!ev) {
      if (ev.error().is_lagged()) {
        seen.remote_inserts += ev.error().skipped;  // only RemoteInsert come in such numbers
        continue;
      }
      return seen;
    }
    if (std::holds_alternative<RemoteInsert>(*ev)) ++seen.remote_inserts;
    if (auto* f = std::get_if<SyncFinished>(&*ev)) seen.finished.push_back(*f);
  }
}

// Gives the tests two nodes that are not started yet and a document on A. Members are destroyed in
// reverse order, so the document goes first, then the nodes, and the runtime last.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_a.emplace(*a.store->create_namespace());
    const AuthorId me = *a.store->default_author();
    std::vector<KeyValue> items;
    for (int k = 0; k < 300; ++k) {
      const std::string key = "k" + std::to_string(k);
      // The last byte wraps at 256, so k0 and k256 start out with the same value. After the
      // deletion below the highest key left is k199, so the 189 values still named are distinct.
      items.push_back({Bytes(key.begin(), key.end()), Bytes{1, 2, static_cast<std::uint8_t>(k)}});
    }
    ASSERT_TRUE(doc_a->set_durable_batch(me, items));
    // Deletion works by key prefix: k2 itself, k20 to k29 and k200 to k299 make 1 + 10 + 100 =
    // 111. That leaves 189 live entries.
    ASSERT_EQ(*doc_a->del(me, as_bytes("k2")), 111u);
  }
  // Lifts the query limit and includes the empty entries that deletions leave, so comparing two
  // documents also compares their deletion markers.
  std::vector<Entry> all(Doc& d) { return *d.query_prefix({}, {.limit = std::nullopt, .include_empty = true}); }

  // Eight workers, so sessions, gossip links and store work really run at once.
  runtime::Runtime rt = runtime::Runtime::multi_thread(8);
  // The clocks start apart, so the tests cover nodes that disagree on the time.
  Node a{5'000'000}, b{1'000'000};
  std::optional<Doc> doc_a;
};

TEST_F(EngineTest, JoinFromAWriteTicketConvergesAndReportsEachEntryAndTheSync) {
  std::optional<Doc> joined;
  std::optional<runtime::broadcast::Receiver<Event>> events;
  std::string ticket_text;
  std::optional<p2p::EndpointId> a_id;
  rt.block_on([&]() -> Task<void> {
    a.start();
    b.start();
    a_id = a.endpoint->id();
    ticket_text = a.engine->share(*doc_a, CapabilityKind::write)->to_string();
    // Subscribed before the sync can begin: the namespace is imported first.
    auto ticket = *DocTicket::parse(ticket_text);
    events.emplace(*(*b.store->import_namespace(ticket.capability)).subscribe());
    auto doc = co_await b.engine->import_ticket(ticket_text);
    // Inside a coroutine only the EXPECT macros work, because ASSERT leaves by a plain return.
    // Checks that must stop the test come after block_on.
    EXPECT_TRUE(doc) << doc.error().message;
    if (doc) joined.emplace(*doc);
    // import_ticket answers before its sync is done. Without this wait the nodes could be stopped
    // before the entries have arrived.
    co_await b.engine->wait_idle();
    co_await b.stop();
    co_await a.stop();
  }());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->capability(), CapabilityKind::write);
  EXPECT_EQ(all(*joined), all(*doc_a));
  const Seen seen = drain(*events);
  // The 189 live entries and the 111 deleted ones travel alike, hence 300 inserts and 300 entries
  // received.
  EXPECT_EQ(seen.remote_inserts, 300u);
  ASSERT_EQ(seen.finished.size(), 1u);
  EXPECT_TRUE(seen.finished[0].outcome.ok()) << seen.finished[0].outcome.error;
  EXPECT_EQ(seen.finished[0].outcome.entries_received, 300u);
  EXPECT_EQ(seen.finished[0].peer, peer_id_of(*a_id));
  // The list of peers can still be read after the engine has shut down.
  EXPECT_EQ(b.engine->sync_peers(doc_a->id()), std::vector<p2p::EndpointId>{*a_id});
}

TEST_F(EngineTest, ValuesTheEntriesNameAreFetchedFromTheSendingPeerAfterTheSync) {
  // Stands in for the blob downloader: takes the value from A's content store.
  std::vector<p2p::EndpointId> asked;
  std::optional<p2p::EndpointId> a_id;
  // Captures the test's locals by reference, which holds because both nodes are stopped before the
  // test returns.
  b.fetch = [&](ContentHash h, p2p::EndpointId from) -> Task<bool> {
    asked.push_back(from);
    auto value = a.content->read_if_complete(h);
    if (!value || !*value) co_return false;
    // Landing the value in B's content store is what makes it complete there; returning true alone
    // would leave the reads below empty.
    co_return static_cast<bool>(b.content->land(**value));
  };
  std::optional<Doc> joined;
  std::optional<runtime::broadcast::Receiver<Event>> events;
  rt.block_on([&]() -> Task<void> {
    a.start();
    b.start();
    a_id = a.endpoint->id();
    const std::string text = a.engine->share(*doc_a, CapabilityKind::read)->to_string();
    events.emplace(*(*b.store->import_namespace(DocTicket::parse(text)->capability)).subscribe());
    auto doc = co_await b.engine->import_ticket(text);
    if (doc) joined.emplace(*doc);
    co_await b.engine->wait_idle();
    co_await b.stop();
    co_await a.stop();
  }());
  ASSERT_TRUE(joined);
  std::set<ContentHash> named;
  for (const Entry& e : all(*doc_a)) {
    // Equal values share one hash, so the set holds what needs fetching rather than one item per
    // entry. Deletion markers have no value and are left out.
    if (!e.empty()) named.insert(e.hash);
  }
  const std::vector<ContentHash> hashes(named.begin(), named.end());
  const auto values = *joined->read_contents_if_complete(hashes);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    ASSERT_TRUE(values[i]) << hashes[i].to_hex();
    EXPECT_EQ(content_hash_of(*values[i]), hashes[i]);
  }
  EXPECT_EQ(asked.size(), named.size());  // each value once, deletion markers never
  for (const auto& from : asked) EXPECT_EQ(from, *a_id);
  std::size_t ready = 0;
  // Overwritten by each event read, so it ends up true only when the very last one is
  // AllPendingContentReady.
  bool all_ready_last = false;
  for (;;) {
    auto ev = events->try_recv();
    if (!ev) {
      if (ev.error().is_lagged()) continue;
      break;
    }
    ready += std::holds_alternative<ContentReady>(*ev) ? 1 : 0;
    all_ready_last = std::holds_alternative<AllPendingContentReady>(*ev);
  }
  // A lagged receiver may have lost some ContentReady events, so the test asks for at least one
  // and not for an exact number. The reads above already prove that the values arrived.
  EXPECT_GT(ready, 0u);
  EXPECT_TRUE(all_ready_last);
}

// Over a lossy path a value's fetch fails now and then, or never answers:
// such a value is asked for again, and the document still hears that every
// value is here.
TEST_F(EngineTest, AFetchThatFailsOrHangsIsTriedAgainAndEveryValueArrives) {
  // Fetches may overlap on the runtime's workers. The lock covers the bookkeeping only and is
  // released before any co_await, since a coroutine may resume on another thread than the one that
  // locked.
  std::mutex mu;
  std::map<ContentHash, int> asks;
  std::set<ContentHash> failed_first;
  std::optional<ContentHash> hung_first;
  // Far below the defaults of 30 s and 500 ms, so the hung fetch is given up and the retries run
  // within a short test.
  b.options.fetch_timeout = std::chrono::milliseconds(200);
  b.options.fetch_retry_delay = std::chrono::milliseconds(10);
  b.fetch = [&](ContentHash h, p2p::EndpointId) -> Task<bool> {
    // The first ask of every third value fails; of the first other one it never answers.
    bool fail = false, hang = false;
    {
      std::lock_guard lock(mu);
      const bool first = ++asks[h] == 1;
      // The size already counts this hash. With 189 distinct values the first asks numbered 3, 6,
      // 9 up to 189 fail, 63 in all.
      fail = first && asks.size() % 3 == 0;
      // The very first ask hangs, since a size of 1 is not a multiple of 3. Once hung_first is set
      // no other fetch hangs.
      hang = first && !fail && !hung_first;
      if (fail) failed_first.insert(h);
      if (hang) hung_first = h;
    }
    if (fail) co_return false;
    // Much longer than fetch_timeout, so the test can only finish if the engine abandons this
    // fetch and asks again.
    if (hang) co_await runtime::sleep(std::chrono::hours(1));
    auto value = a.content->read_if_complete(h);
    if (!value || !*value) co_return false;
    co_return static_cast<bool>(b.content->land(**value));
  };
  std::optional<Doc> joined;
  std::optional<runtime::broadcast::Receiver<Event>> events;
  rt.block_on([&]() -> Task<void> {
    a.start();
    b.start();
    const std::string text = a.engine->share(*doc_a, CapabilityKind::read)->to_string();
    events.emplace(*(*b.store->import_namespace(DocTicket::parse(text)->capability)).subscribe());
    auto doc = co_await b.engine->import_ticket(text);
    if (doc) joined.emplace(*doc);
    co_await b.engine->wait_idle();
    co_await b.stop();
    co_await a.stop();
  }());
  ASSERT_TRUE(joined);
  std::set<ContentHash> named;
  for (const Entry& e : all(*doc_a)) {
    if (!e.empty()) named.insert(e.hash);
  }
  const std::vector<ContentHash> hashes(named.begin(), named.end());
  const auto values = *joined->read_contents_if_complete(hashes);
  ASSERT_TRUE(hung_first);
  ASSERT_FALSE(failed_first.empty());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    ASSERT_TRUE(values[i]) << hashes[i].to_hex();
    const bool flaky = failed_first.contains(hashes[i]) || hashes[i] == *hung_first;
    // A flaky value takes one spoiled ask and one good one, within the default of three attempts.
    // The others must not be asked for twice, so a retry round may cover only what is still
    // missing.
    EXPECT_EQ(asks[hashes[i]], flaky ? 2 : 1) << hashes[i].to_hex();
  }
  bool all_ready_last = false;
  for (;;) {
    auto ev = events->try_recv();
    if (!ev) {
      if (ev.error().is_lagged()) continue;
      break;
    }
    all_ready_last = std::holds_alternative<AllPendingContentReady>(*ev);
  }
  EXPECT_TRUE(all_ready_last);
}

TEST_F(EngineTest, AReadTicketSyncsReadOnlyAndLocalWritesAreRefused) {
  std::optional<Doc> joined;
  rt.block_on([&]() -> Task<void> {
    a.start();
    b.start();
    const std::string text = a.engine->share(*doc_a, CapabilityKind::read)->to_string();
    auto doc = co_await b.engine->import_ticket(text);
    if (doc) joined.emplace(*doc);
    co_await b.engine->wait_idle();
    co_await b.stop();
    co_await a.stop();
  }());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->capability(), CapabilityKind::read);
  // Read access limits local writes only: entries from the peer are still stored, deletion markers
  // included.
  EXPECT_EQ(all(*joined), all(*doc_a));
  auto write = joined->set(*b.store->default_author(), as_bytes("mine"), as_bytes("v"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, ErrorCode::read_only);
  // Nor can it hand on a write ticket it never had.
  EXPECT_FALSE(b.engine->share(*joined, CapabilityKind::write));
}

TEST_F(EngineTest, StartSyncIsAcceptedForAnUnreachablePeerThenFailsAndRefusedOnAClosedDocument) {
  auto events = *doc_a->subscribe();
  // The starting values are failures with a code other than the expected one, so a step that never
  // ran cannot pass the checks after the block.
  Result<void> accepted = fail(ErrorCode::io, "not run");
  Result<void> on_closed = fail(ErrorCode::io, "not run");
  Result<void> after_shutdown = fail(ErrorCode::io, "not run");
  rt.block_on([&]() -> Task<void> {
    p2p::Builder gb;
    gb.secret_key(p2p::SecretKey::generate().value()).alpns(sync_alpns()).bind_addr_v4("127.0.0.1:0");
    // Binding an endpoint and closing it again yields a real id and port where nobody answers any
    // more.
    auto gone = *gb.bind();
    const p2p::EndpointId gone_id = gone->id();
    const std::string gone_addr = "127.0.0.1:" + std::to_string(gone->local_port());
    co_await gone->close();
    p2p::Builder b2;
    b2.secret_key(p2p::SecretKey::generate().value()).alpns(sync_alpns()).bind_addr_v4("127.0.0.1:0");
    auto ep = *b2.bind();
    (void)ep->add_address(gone_id, gone_addr);
    EngineOptions options;
    // Bounds the dial to the closed endpoint, so the accepted sync fails soon instead of holding
    // up wait_idle.
    options.sync.connect_timeout = std::chrono::milliseconds(300);
    // A separate engine on A's store; node A itself is never started in this test. The events
    // subscribed to above belong to the same document, so this engine's reports show up there.
    Engine engine(ep, *a.store, options);
    accepted = engine.start_sync(*doc_a, {gone_id});
    co_await engine.wait_idle();
    Doc closed = *a.store->create_namespace();
    closed.close();
    on_closed = engine.start_sync(closed, {gone_id});
    co_await engine.shutdown();
    after_shutdown = engine.start_sync(*doc_a, {gone_id});
    co_await ep->close();
  }());
  EXPECT_TRUE(accepted);
  ASSERT_FALSE(on_closed);
  EXPECT_EQ(on_closed.error().code, ErrorCode::closed);
  ASSERT_FALSE(after_shutdown);
  EXPECT_EQ(after_shutdown.error().code, ErrorCode::closed);
  const Seen seen = drain(events);
  // Only the accepted call ends in a SyncFinished. The two refused ones answer with an error and
  // publish nothing on this document.
  ASSERT_EQ(seen.finished.size(), 1u);
  EXPECT_FALSE(seen.finished[0].outcome.ok());
  EXPECT_EQ(seen.finished[0].origin, SyncOrigin::dialled);
}

// The next event passing `want` within 10 s, skipping the rest.
template <typename Pred>
Task<bool> wait_for(runtime::broadcast::Receiver<Event>& rx, Pred want) {
  // Fixed once before the loop, so skipped events do not extend the wait. Events read here are
  // consumed: successive waits on one receiver must follow the order in which the events are
  // published.
  const auto deadline = runtime::now() + std::chrono::seconds(10);
  for (;;) {
    // Two layers: the outer result is the timeout's, the inner one the receiver's. Lag is passed
    // over, while a closed channel ends the wait with false.
    auto ev = co_await runtime::timeout_at(deadline, rx.recv());
    if (!ev) co_return false;
    if (!*ev) {
      if ((*ev).error().is_lagged()) continue;
      co_return false;
    }
    if (want(**ev)) co_return true;
  }
}

TEST_F(EngineTest, GossipNeighboursAreReportedAndALocalWriteIsHintedAndSynced) {
  Doc doc_b = *b.store->import_namespace(*doc_a->share_capability(CapabilityKind::write));
  auto events_a = *doc_a->subscribe();
  auto events_b = *doc_b.subscribe();
  bool b_saw_a = false, first_sync = false, hinted = false, a_saw_b_leave = false;
  rt.block_on([&]() -> Task<void> {
    a.start(true);
    b.start(true);
    (void)b.endpoint->add_address(a.endpoint->id(), "127.0.0.1:" + std::to_string(a.endpoint->local_port()));
    const PeerId a_peer = peer_id_of(a.endpoint->id());
    const PeerId b_peer = peer_id_of(b.endpoint->id());
    // A is first in the topic and has nobody to contact. B then joins with A as its bootstrap,
    // having been given A's address above.
    auto joined_a = co_await a.engine->join_gossip(*doc_a, std::vector<p2p::EndpointId>());
    EXPECT_TRUE(joined_a);
    std::vector<p2p::EndpointId> boot;
    boot.push_back(a.endpoint->id());
    auto joined_b = co_await b.engine->join_gossip(doc_b, std::move(boot));
    EXPECT_TRUE(joined_b);
    b_saw_a = co_await wait_for(events_b, [&](const Event& e) {
      const auto* up = std::get_if<NeighbourUp>(&e);
      return up && up->peer == a_peer;
    });
    // The neighbour's arrival starts the sync, so this wait comes second. Failed syncs and those
    // that brought nothing are passed over.
    first_sync = co_await wait_for(events_b, [](const Event& e) {
      const auto* f = std::get_if<SyncFinished>(&e);
      return f && f->outcome.ok() && f->outcome.entries_received > 0;
    });
    (void)doc_a->set(*a.store->default_author(), as_bytes("fresh"), as_bytes("news"));
    const Bytes fresh{'f', 'r', 'e', 's', 'h'};
    // The write on A is followed by no start_sync call in the test, so the entry can reach B only
    // through the hint and the sync it sets off.
    hinted = co_await wait_for(events_b, [&fresh](const Event& e) {
      const auto* r = std::get_if<RemoteInsert>(&e);
      return r && r->key == fresh;
    });
    // B stops while A still runs, because A has to see its neighbour leave. Stopping A first would
    // leave nobody to report the NeighbourDown.
    co_await b.stop();
    a_saw_b_leave = co_await wait_for(events_a, [&](const Event& e) {
      const auto* d = std::get_if<NeighbourDown>(&e);
      return d && d->peer == b_peer;
    });
    co_await a.stop();
  }());
  EXPECT_TRUE(b_saw_a);
  EXPECT_TRUE(first_sync);
  EXPECT_TRUE(hinted);
  EXPECT_TRUE(a_saw_b_leave);
  EXPECT_EQ(all(doc_b), all(*doc_a));
}

TEST(TicketPeers, AnAddressNamesItsPeerByIdAndAnythingElseIsSkipped) {
  const auto id = p2p::SecretKey::generate().value().public_id();
  const std::string hex = id.to_string();
  auto peer = parse_ticket_peer(hex + "@127.0.0.1:4433");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->id, id);
  EXPECT_EQ(peer->address, "127.0.0.1:4433");
  // In turn: no id at all, an empty address, an id that is not hex, and an id cut from 64 to 62
  // digits.
  const std::vector<std::string> bad_ones = {"127.0.0.1:4433", hex + "@", "zz@127.0.0.1:1", hex.substr(2) + "@h:1"};
  for (const std::string& bad : bad_ones) {
    EXPECT_FALSE(parse_ticket_peer(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform::docs::sync

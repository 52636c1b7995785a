// The docs client between two real nodes on loopback: a join by namespace id
// and peer id, stored access, prefix queries and deletes, replica syncs that
// succeed, time out or have nobody to wait for, and rejoins that add nothing.
#include "velid-transport-core/docs_client/docs_client.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex.h"
#include "platform/docs/sync/handler.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace velid_transport_core {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace p2p = platform::p2p;
namespace docs = platform::docs;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Every byte is 7, which gives a well-formed id that neither test store created. A lookup with it
// must succeed and come back empty, not fail.
docs::NamespaceId unknown_namespace() {
  docs::NamespaceId id;
  id.bytes.fill(7);
  return id;
}

// One complete peer inside the test process. The store opens on construction, but start() has to
// run before client(), addr(), own() or stop(), because those use the endpoint, engine or serving
// task that start() fills in.
struct Node {
  // release() hands the opened store to the shared_ptr, so that the clients made by client() can
  // hold it together with the node.
  std::shared_ptr<docs::Store> store{docs::Store::open({}).value().release()};
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<docs::sync::Engine> engine;
  std::unique_ptr<p2p::Router> router;
  std::optional<rt::JoinHandle<void>> serving;
  std::optional<address_book::AddressBook> book;

  // The order matters: the engine and router are both built on the endpoint, and the sync handlers
  // are registered before run() is spawned, so the router never serves without them.
  void start() {
    p2p::Builder b;
    // Port 0 lets the system pick a free port, so two nodes can live in one process; addr() reads
    // the real number back. The ALPNs offered here are the same list that the accept loop below
    // registers, and the two must stay in step.
    b.secret_key(*p2p::SecretKey::generate()).alpns(docs::sync::sync_alpns()).bind_addr_v4("127.0.0.1:0");
    endpoint = *b.bind();
    engine = std::make_shared<docs::sync::Engine>(endpoint, *store);
    router = std::make_unique<p2p::Router>(endpoint);
    for (const std::string& alpn : docs::sync::sync_alpns()) router->accept(alpn, engine->handler());
    serving = rt::spawn(router->run());
    book = *address_book::AddressBook::install(endpoint, 0s);
  }
  CoreDocsClient client() const {
    return {.docs = store,
            .engine = engine,
            .blobs = nullptr,
            .endpoint = endpoint,
            .address_book = book,
            .own_relay_url = {}};
  }
  // Describes the node as a text record holding its id and the loopback address with the port
  // actually bound. core_to_endpoint_addr turns it into the form the other node's address book
  // takes.
  CoreNodeAddr addr() const {
    return {.endpoint_id = endpoint->id().to_string(),
            .direct_addresses = {"127.0.0.1:" + std::to_string(endpoint->local_port())},
            .relay_url = {}};
  }
  // Wraps a document handle from this node's own store without a join, which gives the writing
  // side the same query and delete calls as the joined side. The callback holds its own shared_ptr
  // to the engine, so it does not depend on the Node staying in place, and it reduces an engine
  // error to its message text.
  CoreDoc own(docs::Doc doc) const {
    auto eng = engine;
    return CoreDoc(
        std::move(doc), nullptr, endpoint->secret_key(),
        [eng](const docs::Doc& d, const std::vector<p2p::EndpointId>& p) -> std::expected<void, std::string> {
          auto r = eng->start_sync(d, p);
          if (!r) return std::unexpected(r.error().message);
          return {};
        });
  }
  // The serving task is awaited last because it runs router->run(), which is told to end by the
  // router's shutdown. The handle is moved out, so stop() can be called once per start().
  rt::Task<void> stop() {
    co_await engine->shutdown();
    co_await router->shutdown();
    (void)co_await std::move(*serving);
  }
};

TEST(DocsClient, JoinQueryDeleteAndReplicaSyncBetweenTwoNodes) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    Node a;
    Node b;
    a.start();
    b.start();
    docs::Doc doc_a = *a.store->create_namespace();
    const std::string author_a = a.store->default_author()->to_hex();
    for (std::string_view k : {"svc/1", "svc/2", "other/1"}) {
      EXPECT_TRUE(doc_a.set(*a.store->default_author(), bytes_of(k), bytes_of("value")).has_value());
    }
    // The join further down names A by id alone, so B's book has to know A's loopback address
    // beforehand.
    EXPECT_TRUE(b.book->add(*core_to_endpoint_addr(a.addr())));

    const std::string ns = doc_a.id().to_hex();
    std::string upper = ns;
    // An upper-case id checks that the join accepts hex digits in either case, while doc_id() must
    // still return the lower-case form. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const CoreDocsClient client_a = a.client();
    const CoreDocsClient client_b = b.client();
    auto joined = co_await client_b.join_and_subscribe_namespace(upper, a.endpoint->id().to_string());
    EXPECT_TRUE(joined.has_value()) << (joined ? "" : joined.error().message());
    // gtest's ASSERT macros contain a plain return, which a coroutine may not have, so the body
    // uses EXPECT and leaves by co_return.
    if (!joined) co_return;
    CoreDoc& doc_b = joined->first;
    const std::vector<std::uint8_t> everything;
    EXPECT_FALSE(doc_b.doc().is_closed()) << "closed right after join";
    EXPECT_EQ(doc_b.doc_id(), ns);

    // Joining by the bare namespace id gives B read access only, while A created the namespace and
    // can write. For an unknown namespace the call succeeds with an empty optional.
    auto access_b = co_await client_b.stored_access(doc_a.id());
    EXPECT_EQ(access_b.value(), NamespaceAccess::Read);
    auto access_a = co_await client_a.stored_access(doc_a.id());
    EXPECT_EQ(access_a.value(), NamespaceAccess::Write);
    EXPECT_EQ((co_await client_b.stored_access(unknown_namespace())).value(), std::nullopt);

    // A is listed twice to check that a repeated peer does not keep the wait from finishing.
    const std::vector<std::string> a_twice{a.endpoint->id().to_string(), a.endpoint->id().to_string()};
    const std::vector<std::string> a_once{a.endpoint->id().to_string()};
    auto synced = co_await doc_b.sync_with_timeout(a_twice, 30s);
    EXPECT_TRUE(synced.has_value()) << (synced ? "" : synced.error().message());
    auto svc = co_await doc_b.query_key_prefix(bytes_of("svc/"), std::nullopt);
    EXPECT_EQ(svc.value().size(), 2U);
    if (svc && !svc->empty()) {
      EXPECT_EQ(svc->front().author, author_a);
      // With one author, the first result being svc/1 shows that entries come back in key order.
      // An entry carries the hash and length of its content, here 5 bytes for "value".
      EXPECT_EQ(svc->front().key, bytes_of("svc/1"));
      EXPECT_EQ(svc->front().content_hash, docs::content_hash_of(bytes_of("value")).to_hex());
      EXPECT_EQ(svc->front().content_len, 5U);
    }
    // An empty prefix matches every key, so all three entries return; the second argument caps the
    // count, so a limit of 1 leaves one.
    EXPECT_EQ((co_await doc_b.query_key_prefix(everything, std::nullopt)).value().size(), 3U);
    EXPECT_EQ((co_await doc_b.query_key_prefix(everything, 1)).value().size(), 1U);

    // The writer deletes by prefix; the deletion markers replicate and are left out of queries.
    CoreDoc writer = a.own(doc_a);
    EXPECT_EQ((co_await writer.del(author_a, bytes_of("svc/"))).value(), 2U);
    // Dropping one character leaves 63 hex digits, which is no author id. The empty prefix would
    // match everything, so the single entry counted next (other/1) also proves that the refused
    // call deleted nothing.
    auto short_author = co_await writer.del(author_a.substr(1), everything);
    EXPECT_FALSE(short_author.has_value());
    EXPECT_EQ((co_await writer.query_key_prefix(everything, std::nullopt)).value().size(), 1U);
    // A sync round with A that was under way when the deletions were made can be the one the wait sees finish
    // (the wait counts any round that ends after it began); the round after it carries them.
    std::size_t left = 0;
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE((co_await doc_b.sync_with_timeout(a_once, 30s)).has_value());
      left = (co_await doc_b.query_key_prefix(bytes_of("svc/"), std::nullopt)).value().size();
      if (left == 0) break;
    }
    EXPECT_EQ(left, 0U);

    // The joined document's own event stream saw the syncs.
    bool saw_finished = false;
    // The loop is bounded twice: at most 64 events, and 5 seconds of waiting for each. A timeout
    // or an ended stream breaks out, and the check below then fails instead of the test hanging.
    for (int i = 0; i < 64 && !saw_finished; ++i) {
      auto ev = co_await rt::timeout(5s, joined->second.recv());
      if (!ev || !*ev) break;
      saw_finished = std::holds_alternative<docs::SyncFinished>(**ev);
    }
    EXPECT_TRUE(saw_finished);

    co_await b.stop();
    co_await a.stop();
  }());
}

TEST(DocsClient, RefusalsTimeoutsAndRejoins) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    Node a;
    Node b;
    a.start();
    b.start();
    docs::Doc doc_a = *a.store->create_namespace();
    EXPECT_TRUE(b.book->add(*core_to_endpoint_addr(a.addr())));
    const std::string ns = doc_a.id().to_hex();
    const std::string peer = a.endpoint->id().to_string();
    auto client = b.client();

    struct Case {
      std::string ns;
      std::string peer;
      std::string error;
    };
    // The 62- and 66-digit ids decode cleanly to 31 and 33 bytes and fail on length. The 63-digit
    // and "zz" ids fail in the hex decoder itself, so their expected text is taken from that
    // decoder.
    const std::vector<Case> cases = {
        {ns.substr(0, 62), peer, "namespace_id must be 32 bytes (64 hex chars)"},
        {ns + "ab", peer, "namespace_id must be 32 bytes (64 hex chars)"},
        {ns.substr(0, 63), peer, platform::crypto::hex_decode(ns.substr(0, 63)).error().message},
        {"zz" + ns.substr(2), peer, platform::crypto::hex_decode("zz" + ns.substr(2)).error().message},
        // The namespace id is read before the peer.
        {ns.substr(0, 62), "not-a-peer", "namespace_id must be 32 bytes (64 hex chars)"},
    };
    for (const auto& c : cases) {
      auto r = co_await client.join_and_subscribe_namespace(c.ns, c.peer);
      EXPECT_FALSE(r.has_value()) << c.ns << " " << c.peer;
      if (!r) EXPECT_EQ(r.error().message(), c.error) << c.ns << " " << c.peer;
    }
    // A join refused for its namespace id teaches the address book nothing about its peer.
    const p2p::SecretKey stranger = *p2p::SecretKey::generate();
    const std::string stranger_id = stranger.public_id().to_string();
    auto refused = co_await client.join_and_subscribe_namespace(ns.substr(0, 62), stranger_id);
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(b.book->get(stranger.public_id()).has_value());
    // Here the namespace id is good, so the refusal comes from the peer text.
    auto bad_peer = co_await client.join_and_subscribe_namespace(ns, "not-a-peer");
    EXPECT_FALSE(bad_peer.has_value());

    auto joined = co_await client.join_and_subscribe_namespace(ns, peer);
    EXPECT_TRUE(joined.has_value());
    if (!joined) co_return;
    CoreDoc doc = joined->first;

    const std::vector<std::string> nobody;
    const std::vector<std::string> not_ids{"nope"};
    const std::vector<std::string> peers{peer};
    auto none = co_await doc.sync_with_timeout(nobody, 5s);
    EXPECT_EQ(none.error().message(), "policy publication requires at least one replica");
    // A malformed id must fail with a different error from the empty list. If it were merely
    // dropped, the list would become empty and the first message would appear.
    auto not_id = co_await doc.sync_with_timeout(not_ids, 5s);
    EXPECT_NE(not_id.error().message(), "policy publication requires at least one replica");
    EXPECT_TRUE((co_await doc.sync_with_timeout(peers, 30s)).has_value());

    // A replica that is down: its address is known, nothing answers there.
    const p2p::SecretKey down = *p2p::SecretKey::generate();
    std::string down_addr;
    {
      // Binding to port 0 and closing again yields a port number that was free a moment ago. It is
      // paired with a key that no endpoint uses.
      p2p::Builder probe;
      probe.secret_key(*p2p::SecretKey::generate()).alpns({"probe"}).bind_addr_v4("127.0.0.1:0");
      auto ep = *probe.bind();
      down_addr = "127.0.0.1:" + std::to_string(ep->local_port());
      co_await ep->close();
    }
    (void)b.book->add(*core_to_endpoint_addr(
        {.endpoint_id = down.public_id().to_string(), .direct_addresses = {down_addr}, .relay_url = {}}));
    const std::vector<std::string> down_only{down.public_id().to_string()};
    auto late = co_await doc.sync_with_timeout(down_only, 1s);
    EXPECT_EQ(late.error().message(), "policy replica sync deadline exceeded; publication refused");

    // Rejoining merges the same addresses: the book does not change.
    const auto changes = b.book->changes();
    for (int i = 0; i < 100; ++i) {
      auto again = co_await client.join_and_subscribe_namespace(ns, peer);
      EXPECT_TRUE(again.has_value());
    }
    EXPECT_EQ(b.book->changes(), changes);
    EXPECT_EQ(b.book->get(a.endpoint->id())->addrs.size(), 1U);

    co_await b.stop();
    co_await a.stop();
  }());
}

// The document author is derived from the node's secret key, so its id in hex equals the node's
// public id, and an entry's author can be matched to the node that wrote it.
TEST(DocsClient, NodeAuthorIsTheNodeKey) {
  const p2p::SecretKey key = *p2p::SecretKey::generate();
  auto author = node_docs_author(key.export_secret_key());
  ASSERT_TRUE(author.has_value());
  EXPECT_EQ(author->id().to_hex(), key.public_id().to_string());
}

}  // namespace
}  // namespace velid_transport_core

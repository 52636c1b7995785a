// The keeper between two real nodes: a peer that is down when the sync is
// asked for is retried, and once it is up a sync with it succeeds and the
// keeper forgets it.
#include <gtest/gtest.h>

#include "platform/docs/store.h"
#include "platform/docs/sync/engine.h"
#include "platform/docs/sync/handler.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/doc_sync/keeper.h"

namespace velid_transport_core::doc_sync {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace p2p = platform::p2p;
namespace docs = platform::docs;

struct Node {
  std::unique_ptr<docs::Store> store = std::move(*docs::Store::open({}));
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<docs::sync::Engine> engine;
  std::unique_ptr<p2p::Router> router;
  std::optional<rt::JoinHandle<void>> serving;

  // Inside the runtime. A short idle time-out makes a dial to a node that is
  // down fail within seconds.
  void start(p2p::SecretKey key, const std::string& addr) {
    p2p::Builder b;
    p2p::TransportConfig config;
    config.idle_timeout = 2s;
    b.secret_key(std::move(key)).alpns(docs::sync::sync_alpns()).bind_addr_v4(addr).transport_config(config);
    endpoint = *b.bind();
    engine = std::make_unique<docs::sync::Engine>(endpoint, *store);
    router = std::make_unique<p2p::Router>(endpoint);
    for (const std::string& alpn : docs::sync::sync_alpns()) router->accept(alpn, engine->handler());
    serving = rt::spawn(router->run());
  }
  rt::Task<void> stop() {
    co_await engine->shutdown();
    co_await router->shutdown();
    (void)co_await std::move(*serving);
  }
};

// The next sync-finished event from `peer` with the wanted outcome, within `limit`.
rt::Task<bool> finished(EventStream& events, docs::PeerId peer, bool ok, rt::Duration limit) {
  const rt::Instant deadline = rt::now() + limit;
  for (;;) {
    auto ev = co_await rt::timeout_at(deadline, events.recv());
    if (!ev || !*ev) co_return false;
    const auto* f = std::get_if<docs::SyncFinished>(&**ev);
    if (f != nullptr && f->peer == peer && f->outcome.ok() == ok) co_return true;
  }
}

TEST(KeeperBetweenNodes, APeerThatIsDownIsRetriedAndClearsWithinThirtySecondsOfComingUp) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    // B's key and port, taken and let go: B is down when A asks.
    const p2p::SecretKey b_key = *p2p::SecretKey::generate();
    std::string b_addr;
    {
      p2p::Builder probe;
      probe.secret_key(*p2p::SecretKey::generate()).alpns({"probe"}).bind_addr_v4("127.0.0.1:0");
      auto ep = *probe.bind();
      b_addr = "127.0.0.1:" + std::to_string(ep->local_port());
      co_await ep->close();
    }
    Node a;
    Node b;
    a.start(*p2p::SecretKey::generate(), "127.0.0.1:0");
    docs::Doc doc_a = *a.store->create_namespace();
    const std::uint8_t key[] = {'k'};
    const std::uint8_t value[] = {'v'};
    EXPECT_TRUE(doc_a.set(*a.store->default_author(), key, value).has_value());
    docs::Doc doc_b = *b.store->import_namespace(*doc_a.share_capability(docs::CapabilityKind::write));
    (void)a.endpoint->add_address(b_key.public_id(), b_addr);
    const docs::PeerId b_peer{b_key.public_id().bytes()};

    docs::sync::Engine* engine = a.engine.get();
    StartSyncFn start = [engine](const docs::Doc& doc, const Peers& peers) -> std::expected<void, std::string> {
      auto r = engine->start_sync(doc, peers);
      if (!r) return std::unexpected(r.error().message);
      return {};
    };
    SyncPolicy policy;
    std::string label = a.endpoint->id().to_string();
    auto keeper = co_await SyncKeeper::start(doc_a, std::move(label), std::move(start), policy);
    EXPECT_TRUE(keeper.has_value());
    if (!keeper) co_return;
    auto events = *doc_a.subscribe();
    std::vector<std::string> ask{b_key.public_id().to_string()};
    EXPECT_TRUE((co_await keeper->request(std::move(ask))).has_value());

    const bool failed_first = co_await finished(events, b_peer, false, 30s);
    EXPECT_TRUE(failed_first) << "the dial to a node that is down fails";
    b.start(b_key, b_addr);
    const rt::Instant up = rt::now();
    const bool synced = co_await finished(events, b_peer, true, 40s);
    EXPECT_TRUE(synced);
    EXPECT_LE(rt::now() - up, 30s);
    // The keeper takes the same event: once it has, nothing is left to retry.
    bool cleared = false;
    for (int i = 0; i < 200 && !cleared; ++i) {
      co_await rt::timeout(10ms, rt::sleep_forever());
      std::lock_guard lock(keeper->shared()->mu);
      cleared = keeper->shared()->table.entries().empty();
    }
    EXPECT_TRUE(cleared);
    auto got = doc_b.query_latest_exact(key);
    EXPECT_TRUE(got.has_value() && got->has_value()) << "B holds A's entry";
    co_await b.stop();
    co_await a.stop();
  }());
}

}  // namespace
}  // namespace velid_transport_core::doc_sync

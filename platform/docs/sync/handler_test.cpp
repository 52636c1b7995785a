#include "platform/docs/sync/handler.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/docs/sync/testing/pair.h"
#include "platform/runtime/runtime.h"

namespace platform::docs::sync {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using runtime::Task;
using testing::Replica;

std::shared_ptr<p2p::Endpoint> bind_local(std::vector<std::string> alpns = sync_alpns()) {
  p2p::Builder b;
  b.secret_key(p2p::SecretKey::generate().value()).alpns(std::move(alpns)).bind_addr_v4("127.0.0.1:0");
  auto ep = b.bind();
  EXPECT_TRUE(ep) << ep.error().message;
  return ep ? *ep : nullptr;
}

void teach(p2p::Endpoint& from, const p2p::Endpoint& to) {
  (void)from.add_address(to.id(), "127.0.0.1:" + std::to_string(to.local_port()));
}

std::vector<SyncFinished> finished_of(runtime::broadcast::Receiver<Event>& events) {
  std::vector<SyncFinished> out;
  for (;;) {
    auto ev = events.try_recv();
    if (!ev) {
      // Hundreds of RemoteInsert pass the buffer: skip what was missed.
      if (ev.error().kind == runtime::broadcast::TryRecvError::Kind::lagged) continue;
      return out;
    }
    if (auto* f = std::get_if<SyncFinished>(&*ev)) out.push_back(*f);
  }
}

class SyncOverEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    secret.emplace(*NamespaceSecret::generate());
    a = Replica::open(Capability::write(*secret), 0, 5'000'000);
    b = Replica::open(Capability::write(*secret), 0, 1'000'000);
    for (int i = 0; i < 3; ++i) {
      Author author = *Author::generate();
      ASSERT_TRUE(a.store->import_author(author));
      std::vector<KeyValue> items;
      for (int k = 0; k < 200; ++k) {
        const std::string key = "k" + std::to_string(k);
        items.push_back({Bytes(key.begin(), key.end()), Bytes{static_cast<std::uint8_t>(i), 1}});
      }
      ASSERT_TRUE(a.doc->set_durable_batch(author.id(), items));
      if (i == 1) ASSERT_EQ(*a.doc->del(author.id(), as_bytes("k1")), 111u);
    }
  }
  // Runs `body` with A answering on `alpns` through a router.
  template <typename F>
  void with_answerer(const std::vector<std::string>& alpns, F body, SyncOptions options = {}) {
    rt.block_on([&]() -> Task<void> {
      auto ep_a = bind_local(alpns);
      auto ep_b = bind_local();
      teach(*ep_b, *ep_a);
      auto handler = std::make_shared<SyncHandler>(*a.store, options);
      p2p::Router router(ep_a);
      for (const std::string& alpn : alpns) router.accept(alpn, handler);
      auto running = runtime::spawn(router.run());
      co_await body(ep_a, ep_b);
      co_await router.shutdown();
      (void)co_await running;
      co_await ep_b->close();
    }());
  }

  // Eight workers, so sessions, gossip links and store work really run at once.
  runtime::Runtime rt = runtime::Runtime::multi_thread(8);
  std::optional<NamespaceSecret> secret;
  Replica a, b;
};

TEST_F(SyncOverEndpoint, AnEmptyReplicaConvergesAndBothSidesReportTheSync) {
  auto events_a = *a.doc->subscribe();
  auto events_b = *b.doc->subscribe();
  const std::size_t held = a.all().size();
  std::optional<Result<SessionStats>> got;
  PeerId a_peer, b_peer;
  with_answerer(sync_alpns(), [&](auto ep_a, auto ep_b) -> Task<void> {
    a_peer = peer_id_of(ep_a->id());
    b_peer = peer_id_of(ep_b->id());
    got = co_await sync_with(*ep_b, *b.doc, ep_a->id());
    // Again: nothing left to send either way.
    auto again = co_await sync_with(*ep_b, *b.doc, ep_a->id());
    EXPECT_TRUE(again && again->entries_received == 0 && again->entries_sent == 0);
  });
  ASSERT_TRUE(got && *got) << (got && !*got ? (*got).error().message : "");
  EXPECT_EQ((*got)->entries_received, held);
  EXPECT_EQ(b.all(), a.all());
  const auto fb = finished_of(events_b);
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0].origin, SyncOrigin::dialled);
  EXPECT_TRUE(fb[0].outcome.ok());
  EXPECT_EQ(fb[0].outcome.entries_received, held);
  const auto fa = finished_of(events_a);
  ASSERT_EQ(fa.size(), 2u);
  EXPECT_EQ(fa[0].origin, SyncOrigin::accepted);
  EXPECT_EQ(fa[0].outcome.entries_sent, held);
  EXPECT_EQ(fa[0].peer, b_peer);
  EXPECT_EQ(fb[0].peer, a_peer);
}

TEST_F(SyncOverEndpoint, APeerServingVersion1OnlyIsSyncedOverIt) {
  std::optional<Result<SessionStats>> got;
  with_answerer({std::string(kSyncAlpnV1)},
                [&](auto ep_a, auto ep_b) -> Task<void> { got = co_await sync_with(*ep_b, *b.doc, ep_a->id()); });
  ASSERT_TRUE(got && *got) << (got && !*got ? (*got).error().message : "");
  EXPECT_EQ(b.all(), a.all());
}

TEST_F(SyncOverEndpoint, ADocumentThePeerDoesNotHoldFailsWithTheReason) {
  Replica other = Replica::open(Capability::write(*NamespaceSecret::generate()), 0);
  auto events = *other.doc->subscribe();
  std::optional<Result<SessionStats>> got;
  with_answerer(sync_alpns(),
                [&](auto ep_a, auto ep_b) -> Task<void> { got = co_await sync_with(*ep_b, *other.doc, ep_a->id()); });
  ASSERT_TRUE(got && !*got);
  EXPECT_NE((*got).error().message.find("not held here"), std::string::npos) << (*got).error().message;
  const auto f = finished_of(events);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].outcome.ok());
  EXPECT_EQ(f[0].outcome.entries_received, kSyncFailed);
  EXPECT_EQ(f[0].outcome.error, (*got).error().message);
}

TEST_F(SyncOverEndpoint, AnUnreachablePeerFailsWithinTheConnectTimeout) {
  auto events = *b.doc->subscribe();
  std::optional<Result<SessionStats>> got;
  rt.block_on([&]() -> Task<void> {
    auto ep_b = bind_local();
    auto gone = bind_local();
    teach(*ep_b, *gone);
    const p2p::EndpointId id = gone->id();
    co_await gone->close();  // nothing answers at that address now
    SyncOptions options;
    options.connect_timeout = std::chrono::milliseconds(300);
    got = co_await sync_with(*ep_b, *b.doc, id, options);
    co_await ep_b->close();
  }());
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ((*got).error().code, ErrorCode::io);
  const auto f = finished_of(events);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].outcome.ok());
}

TEST_F(SyncOverEndpoint, AStalledPeerTimesOut) {
  std::optional<Result<SessionStats>> got;
  rt.block_on([&]() -> Task<void> {
    auto ep_b = bind_local();
    auto mute = bind_local();
    teach(*ep_b, *mute);
    // Takes the connection and its stream, and never answers.
    auto silent = runtime::spawn([](std::shared_ptr<p2p::Endpoint> ep) -> Task<void> {
      auto conn = co_await ep->accept();
      if (!conn) co_return;
      auto stream = co_await conn->accept_bi();
      (void)co_await conn->closed();
    }(mute));
    SyncOptions options;
    options.idle_timeout = std::chrono::milliseconds(300);
    got = co_await sync_with(*ep_b, *b.doc, mute->id(), options);
    co_await ep_b->close();
    co_await mute->close();
    (void)co_await silent;
  }());
  ASSERT_TRUE(got && !*got);
  EXPECT_NE((*got).error().message.find("stalled"), std::string::npos) << (*got).error().message;
}

}  // namespace
}  // namespace platform::docs::sync

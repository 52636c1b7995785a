/*
 * Runs real syncs between replicas in one process over loopback endpoints, then compares what each
 * side holds and reports. The fixture fills A and leaves B empty; with_answerer puts A behind a
 * router and hands both endpoints to a test body, while tests that need a dead, mute or dishonest
 * peer build their own. Tests that check events subscribe before the sync starts and drain the
 * receiver after block_on has returned, so those checks wait for nothing.
 */
#include "platform/docs/sync/handler.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/docs/clock.h"
#include "platform/docs/sync/testing/pair.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace platform::docs::sync {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using runtime::Task;
using testing::Replica;

// Port 0 lets the system pick a free port, so several endpoints can be bound at once; teach reads
// the chosen one from local_port. A failed bind is recorded as a test failure and yields null.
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

// Takes what the receiver has buffered, without waiting, and keeps the SyncFinished events in
// arrival order. Lagging is the one error that lets the loop go on; any other ends it.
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

// Both replicas are opened from one namespace secret, so they share a document in two stores. A
// gets 200 keys from each of three authors and B gets nothing, so a first sync has entries to send
// one way.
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
      // The delete takes every key that begins with k1: k1 itself, k10 to k19 and k100 to k199, so
      // 1 + 10 + 100 = 111.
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
      // The accept loop needs a task of its own, since the body dials while it runs. Shutting the
      // router down and awaiting that task before returning keeps the handler from outliving its
      // use of A's store.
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
  // The outer optional stays empty if the body never got as far as the sync; the Result inside
  // tells whether the sync worked. Both are asserted before any dereference.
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
  // One event for each of the two syncs, in the order they ran, so index 0 is the one that carried
  // the entries.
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

// A sync dropped at any point (a time-out, a stopping runtime) may leave a store
// job running on the blocking pool: the job must own what it works on. Under
// the address sanitizer a job reading its dropped caller's frame fails here.
TEST_F(SyncOverEndpoint, SyncsDroppedMidWayLeaveTheirStoreJobsWhatTheyUse) {
  std::optional<Result<SessionStats>> last;
  with_answerer(sync_alpns(), [&](auto ep_a, auto ep_b) -> Task<void> {
    // The time-outs climb from 0 to 39 × 250 = 9750 microseconds, so the drops fall at many
    // different points of a sync.
    for (int i = 0; i < 40; ++i) {
      (void)co_await runtime::timeout(std::chrono::microseconds(250 * i), sync_with(*ep_b, *b.doc, ep_a->id()));
    }
    // With no outer time-out, this sync has to complete from whatever state the dropped ones left
    // in B.
    last = co_await sync_with(*ep_b, *b.doc, ep_a->id());
  });
  ASSERT_TRUE(last && *last) << (last && !*last ? (*last).error().message : "");
  EXPECT_EQ(b.all(), a.all());
}

// B offers version 2 first, so success here shows that the dialler settles for the older name when
// the peer serves no other.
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
  // A failed outcome holds kSyncFailed in place of a count, and the same message that sync_with
  // returned.
  EXPECT_EQ(f[0].outcome.entries_received, kSyncFailed);
  EXPECT_EQ(f[0].outcome.error, (*got).error().message);
}

TEST_F(SyncOverEndpoint, AnUnreachablePeerFailsWithinTheConnectTimeout) {
  auto events = *b.doc->subscribe();
  std::optional<Result<SessionStats>> got;
  rt.block_on([&]() -> Task<void> {
    auto ep_b = bind_local();
    // Binding an endpoint and then closing it gives a genuine id and address with no one behind
    // them.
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
      // The endpoint comes in as a parameter, which the coroutine frame owns. The closure is
      // destroyed when the spawn statement ends, so a capture would dangle here.
      auto conn = co_await ep->accept();
      if (!conn) co_return;
      auto stream = co_await conn->accept_bi();
      (void)co_await conn->closed();
    }(mute));
    SyncOptions options;
    // Shortened from the 30-second default. The connection itself succeeds, so it is the wait for
    // the peer's first bytes that runs out.
    options.idle_timeout = std::chrono::milliseconds(300);
    got = co_await sync_with(*ep_b, *b.doc, mute->id(), options);
    // Closing B first ends the connection the silent task is waiting on, so that task can be
    // awaited last without hanging.
    co_await ep_b->close();
    co_await mute->close();
    (void)co_await silent;
  }());
  ASSERT_TRUE(got && !*got);
  EXPECT_NE((*got).error().message.find("stalled"), std::string::npos) << (*got).error().message;
}

// A dialler that writes `bytes` to B's sync stream and reads what B answers
// until B ends its stream: the reason of B's abort frame, or what went wrong.
Task<std::string> abort_reason_for(const p2p::Endpoint& from, p2p::EndpointId to, Bytes bytes) {
  // The optional is empty on a time-out and the Result inside fails when the connection does,
  // hence the double checks here and on the answer.
  auto conn = co_await runtime::timeout(std::chrono::seconds(10), from.connect(to, std::string(kSyncAlpnV2)));
  if (!conn || !*conn) co_return "no connection";
  auto stream = co_await (*conn)->open_bi();
  if (!stream) co_return "no stream";
  (void)co_await stream->send.write_all(bytes);
  auto answer = co_await runtime::timeout(std::chrono::seconds(10), stream->recv.read_to_end(1u << 20));
  (void)(*conn)->close(0, "done");
  if (!answer || !*answer) co_return "no answer";
  const std::string& got = **answer;
  // The first four bytes are the length, which decode_frame_body does not take. It refuses bytes
  // after a frame's end, so an answer of two frames would come back as "not an abort".
  if (got.size() < 4) co_return "no frame";
  auto frame = decode_frame_body(crypto::as_bytes(got).subspan(4));
  const auto* abort = frame ? std::get_if<AbortFrame>(&*frame) : nullptr;
  co_return abort ? abort->reason : "not an abort";
}

// B answers a dishonest dialler: each bad turn ends the session with an abort
// naming the reason, B's document tells its subscribers of the failure with
// the same text, and B's store is unchanged.
TEST_F(SyncOverEndpoint, ADishonestDiallersBadEntryOrHugeFrameIsRefusedWithTheReasonAndChangesNothing) {
  const Author author = *Author::generate();
  ASSERT_TRUE(b.store->import_author(author));
  ASSERT_TRUE(b.doc->set(author.id(), as_bytes("held"), as_bytes("v")));
  const auto before = b.all();
  // The hash and the length 1 fit the value "v" and the signatures are genuine, so an entry is
  // wrong only in the namespace or timestamp a case passes in.
  auto signed_by = [&author](const NamespaceSecret& ns, std::uint64_t ts) {
    const Entry e{ns.id(), author.id(), Bytes{'k'}, content_hash_of(as_bytes("v")), 1, ts};
    return *sign_entry(e, ns, author);
  };
  SignedEntry forged = signed_by(*secret, 2'000'000);
  forged.namespace_signature[9] ^= 1;
  auto open_then = [&](const std::vector<Part>& parts) {
    Bytes out = encode_frame(OpenFrame{kProtocolVersion, b.doc->id()});
    const Bytes turn = encode_frame(PartsFrame{true, parts});
    out.insert(out.end(), turn.begin(), turn.end());
    return out;
  };
  // A frame announcing 1 GiB, and the start of its body.
  Bytes huge = encode_frame(OpenFrame{kProtocolVersion, b.doc->id()});
  // 0x40000000 is 1,073,741,824 bytes against a limit of 2 MiB, and the 0x02 after it is the parts
  // kind. The four length bytes alone are enough for a refusal.
  const Bytes gib_header{0x40, 0x00, 0x00, 0x00, 0x02};
  huge.insert(huge.end(), gib_header.begin(), gib_header.end());
  huge.resize(huge.size() + (60u << 10), 0);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another namespace",
       open_then({EntryPart{encode_signed_entry(signed_by(*NamespaceSecret::generate(), 2'000'000))}}),
       "another namespace"},
      {"forged signature", open_then({EntryPart{encode_signed_entry(forged)}}), "signature"},
      {"stamped 2 s ahead",
       open_then({EntryPart{encode_signed_entry(signed_by(*secret, SystemClock::wall_micros() + 2'000'000))}}),
       "too far ahead"},
      {"a 1 GiB frame", huge, "limit"},
  };
  auto events = *b.doc->subscribe();
  std::vector<std::string> reasons;
  rt.block_on([&]() -> Task<void> {
    auto ep_b = bind_local();
    auto ep_d = bind_local();
    teach(*ep_d, *ep_b);
    auto handler = std::make_shared<SyncHandler>(*b.store, SyncOptions{});
    p2p::Router router(ep_b);
    for (const std::string& alpn : sync_alpns()) router.accept(alpn, handler);
    auto running = runtime::spawn(router.run());
    // One case at a time, so the events arrive in the order of the cases and can be matched to
    // them by index.
    for (const Case& c : cases) {
      std::string reason = co_await abort_reason_for(*ep_d, ep_b->id(), c.bytes);
      reasons.push_back(std::move(reason));
    }
    co_await router.shutdown();
    (void)co_await running;
    co_await ep_d->close();
  }());
  const auto finished = finished_of(events);
  ASSERT_EQ(reasons.size(), cases.size());
  ASSERT_EQ(finished.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(reasons[i].find(cases[i].reason), std::string::npos) << reasons[i];
    EXPECT_FALSE(finished[i].outcome.ok());
    EXPECT_EQ(finished[i].origin, SyncOrigin::accepted);
    EXPECT_EQ(finished[i].outcome.error, reasons[i]);
  }
  EXPECT_EQ(b.all(), before);
}

}  // namespace
}  // namespace platform::docs::sync

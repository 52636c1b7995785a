// The provider's questions to its owner (connections, requests, throttle
// queries), pushes honest and hostile, and observing a blob, on loopback.
#include "platform/blobs/transfer/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "platform/blobs/testing/random_bytes.h"
#include "platform/blobs/transfer/downloader.h"
#include "platform/blobs/transfer/observe.h"
#include "platform/blobs/transfer/push.h"
#include "platform/blobs/transfer/testing/loopback.h"
#include "platform/runtime/runtime.h"

namespace platform::blobs::transfer {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using runtime::Task;
using test_content::random_bytes;
using namespace test_loopback;  // NOLINT(google-build-using-namespace)
using Kind = ProviderEvent::Kind;

using UpdateKind = TransferUpdate::Kind;

struct Served {
  Node node;
  std::shared_ptr<EventLog> owner;
};

Served provide(std::shared_ptr<Store> store, ProviderOptions options, Policy policy = {}) {
  auto [tx, owner] = event_log(std::move(policy));
  return {serve(std::make_shared<Provider>(std::move(store), tx, options)), owner};
}

// One request on a fresh connection, as a peer sees it.
struct Outcome {
  std::optional<std::string> answer;     // the whole answer, when served
  std::optional<std::uint64_t> reset;    // the stream's reset code
  std::optional<p2p::CloseInfo> closed;  // why the connection ended, when it did
};

Task<Outcome> request_once(std::shared_ptr<p2p::Endpoint> from, p2p::EndpointId to, Bytes wire) {
  Outcome out;
  auto connecting = from->connect(to, std::string(kBlobsAlpn));
  auto conn = co_await std::move(connecting);
  EXPECT_TRUE(conn);
  if (!conn) co_return out;
  auto opening = conn->open_bi();
  auto stream = co_await std::move(opening);
  if (stream) {
    auto writing = stream->send.write_all(wire);
    (void)co_await std::move(writing);
    (void)stream->send.finish();
    auto reading = stream->recv.read_to_end(std::size_t{64} << 20);
    auto got = co_await std::move(reading);
    if (got) out.answer = std::move(*got);
    if (!got) out.reset = got.error().code;
  }
  if (!out.answer && !out.reset) {
    auto ending = conn->closed();
    (void)co_await std::move(ending);
    out.closed = conn->close_reason();
  }
  (void)conn->close(0, "done");
  co_return out;
}

Bytes get_of(const Hash& h) { return encode_request({RequestKind::get, {h}, {0, UINT64_MAX}}); }

using ProviderAnswers = LoopbackTest;

// Each question answered yes, no, or not at all, and each mode: a refused or
// unanswered connection is closed with kRefused before any request is read;
// a refused, unanswered or disabled request has its stream reset with
// kRefused and no transfer reported; notify and none serve without asking.
TEST_F(ProviderAnswers, EachQuestionIsAnsweredAndARefusalEndsWhatItAsked) {
  run([]() -> Task<void> {
    auto store = memory_store();
    const Bytes content = random_bytes(3 * kGroupLen + 5, 11);
    const Hash h = *store->add_bytes(content);
    const auto mask_of = [](ConnectMode connected, RequestMode get) {
      ProviderOptions o;
      o.mask.connected = connected;
      o.mask.get = get;
      return o;
    };
    const auto always = [](std::optional<Permission> p) { return [p](const ProviderEvent&) { return p; }; };
    const struct {
      const char* name;
      ProviderOptions options;
      std::optional<Permission> answer;
      bool served;
      bool connection_refused;
      bool get_reported;
      bool end_reported;
    } cases[] = {
        {"both asked, both permitted", mask_of(ConnectMode::ask, RequestMode::ask), Permission::permitted, true, false,
         true, true},
        {"connection refused", mask_of(ConnectMode::ask, RequestMode::notify_with_updates), Permission::refused, false,
         true, false, false},
        {"connection unanswered", mask_of(ConnectMode::ask, RequestMode::notify_with_updates), std::nullopt, false,
         true, false, false},
        {"get refused", mask_of(ConnectMode::notify, RequestMode::ask), Permission::refused, false, false, true, false},
        {"get unanswered", mask_of(ConnectMode::notify, RequestMode::ask), std::nullopt, false, false, true, false},
        {"get disabled", mask_of(ConnectMode::notify, RequestMode::disabled), Permission::permitted, false, false,
         false, false},
        {"get notified only", mask_of(ConnectMode::notify, RequestMode::notify), Permission::refused, true, false, true,
         false},
        {"get unreported", mask_of(ConnectMode::none, RequestMode::none), Permission::refused, true, false, false,
         false},
    };
    for (const auto& c : cases) {
      Served p = provide(store, c.options, always(c.answer));
      auto b = bind_local();
      teach(*b, *p.node.ep);
      auto asking = request_once(b, p.node.ep->id(), get_of(h));
      const Outcome out = co_await std::move(asking);
      EXPECT_EQ(out.answer.has_value(), c.served) << c.name;
      if (out.answer) EXPECT_GT(out.answer->size(), content.size()) << c.name;
      if (c.connection_refused) {
        EXPECT_TRUE(out.closed && out.closed->kind == p2p::CloseKind::ApplicationClosed && out.closed->code == kRefused)
            << c.name;
      } else if (!c.served) {
        EXPECT_EQ(out.reset, std::optional<std::uint64_t>(kRefused)) << c.name;
      }
      co_await stop(p.node);
      auto closing = b->close();
      co_await std::move(closing);
      if (c.end_reported) {
        auto ended = seen_updates(p.owner, UpdateKind::completed);
        co_await std::move(ended);
        EXPECT_EQ(p.owner->updates(UpdateKind::completed).front().stats.payload_bytes_sent, content.size()) << c.name;
      } else {
        EXPECT_TRUE(p.owner->updates(UpdateKind::completed).empty()) << c.name;
        EXPECT_TRUE(p.owner->updates(UpdateKind::started).empty()) << c.name;
      }
      if (c.get_reported) {
        auto asked = seen_one(p.owner, Kind::get);
        co_await std::move(asked);
      }
      const auto gets = p.owner->of(Kind::get);
      EXPECT_EQ(gets.size(), c.get_reported ? 1u : 0u) << c.name;
      for (const Seen& g : gets) {
        EXPECT_EQ(g.peer, b->id()) << c.name;
        EXPECT_EQ(g.hashes, std::vector<Hash>{h}) << c.name;
        EXPECT_EQ(g.waited, c.options.mask.get == RequestMode::ask) << c.name;
      }
    }

    // Asking with no one to ask is a refusal.
    ProviderOptions ask_all;
    ask_all.mask.get = RequestMode::ask;
    Node lonely = serve(std::make_shared<Provider>(store, std::nullopt, ask_all));
    auto b = bind_local();
    teach(*b, *lonely.ep);
    auto asking = request_once(b, lonely.ep->id(), get_of(h));
    const Outcome out = co_await std::move(asking);
    EXPECT_FALSE(out.answer);
    EXPECT_EQ(out.reset, std::optional<std::uint64_t>(kRefused));
    co_await stop(lonely);
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// Checks one blob's updates: its start with `size`, then progress growing
// to `size`. Yields where the blob's updates end.
std::size_t check_blob_updates(const std::vector<TransferUpdate>& updates, std::size_t at, std::uint64_t index,
                               const Hash& hash, std::optional<std::uint64_t> size, std::uint64_t whole) {
  EXPECT_LT(at, updates.size());
  if (at >= updates.size()) return at;
  EXPECT_EQ(updates[at].kind, UpdateKind::started);
  EXPECT_EQ(updates[at].index, index);
  EXPECT_EQ(updates[at].hash, hash);
  EXPECT_EQ(updates[at].size, size);
  std::uint64_t last = 0;
  std::size_t progress = 0;
  for (++at; at < updates.size() && updates[at].kind == UpdateKind::progress; ++at, ++progress) {
    EXPECT_EQ(updates[at].index, index);
    EXPECT_EQ(updates[at].hash, hash);
    EXPECT_GT(updates[at].end_offset, last);
    last = updates[at].end_offset;
  }
  EXPECT_GE(progress, 2u);  // more than one batch each
  EXPECT_EQ(last, whole);
  return at;
}

// A get-many's owner sees, on the request's own stream, each blob found
// start with its place and size, its progress after each batch up to its
// size, and then the end with the payload and the rest of the answer; the
// blob not there gets no start. A push is seen the same way from the
// receiving side: its start, the bytes stored as they grow, the end.
TEST_F(ProviderAnswers, TransferUpdatesFollowEachBlobFromItsStartToTheEnd) {
  run([]() -> Task<void> {
    auto store = memory_store();
    const Bytes first = random_bytes((std::size_t{1} << 20) + 9, 21);
    const Bytes third = random_bytes((std::size_t{600} << 10) + 3, 22);
    const Hash h1 = *store->add_bytes(first);
    const Hash h3 = *store->add_bytes(third);
    const Hash missing = make_outboard(random_bytes(100, 23)).hash;
    ProviderOptions options;
    options.mask.push = RequestMode::notify_with_updates;
    Served p = provide(store, options);
    auto b = bind_local();
    teach(*b, *p.node.ep);
    auto asking = request_once(b, p.node.ep->id(), encode_request({RequestKind::get_many, {h1, missing, h3}, {}}));
    const Outcome out = co_await std::move(asking);
    EXPECT_TRUE(out.answer);
    auto ended = seen_updates(p.owner, UpdateKind::completed);
    co_await std::move(ended);
    const auto asked = p.owner->of(Kind::get_many);
    EXPECT_EQ(asked.size(), 1u);
    if (asked.empty() || !out.answer) co_return;
    const auto updates = p.owner->updates_of(asked.front().connection_id, asked.front().request_id);
    std::size_t at = check_blob_updates(updates, 0, 0, h1, first.size(), first.size());
    at = check_blob_updates(updates, at, 2, h3, third.size(), third.size());
    EXPECT_EQ(at + 1, updates.size());
    if (at < updates.size()) {
      const TransferStats& stats = updates[at].stats;
      EXPECT_EQ(updates[at].kind, UpdateKind::completed);
      EXPECT_EQ(stats.payload_bytes_sent, first.size() + third.size());
      EXPECT_EQ(stats.other_bytes_sent, out.answer->size() - stats.payload_bytes_sent);
      EXPECT_GE(stats.duration.count(), 0);
    }

    // A push from B into the provider's store.
    auto b_store = memory_store();
    const Bytes pushed_bytes = random_bytes((std::size_t{3} << 20) + 1, 24);
    const Hash pushed = *b_store->add_bytes(pushed_bytes);
    auto connecting = b->connect(p.node.ep->id(), std::string(kBlobsAlpn));
    auto conn = co_await std::move(connecting);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto pushing = push_blob(*conn, b_store, pushed);
    auto sent = co_await std::move(pushing);
    EXPECT_TRUE(sent);
    auto pushed_end = seen_updates(p.owner, UpdateKind::completed, 2);
    co_await std::move(pushed_end);
    const auto push_asked = p.owner->of(Kind::push);
    EXPECT_EQ(push_asked.size(), 1u);
    if (push_asked.empty()) co_return;
    const auto push_updates = p.owner->updates_of(push_asked.front().connection_id, push_asked.front().request_id);
    at = check_blob_updates(push_updates, 0, 0, pushed, std::nullopt, pushed_bytes.size());
    EXPECT_EQ(at + 1, push_updates.size());
    if (at < push_updates.size()) {
      EXPECT_EQ(push_updates[at].kind, UpdateKind::completed);
      EXPECT_EQ(push_updates[at].stats.payload_bytes_sent, pushed_bytes.size());
    }
    co_await stop(p.node);
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// Every batch is put to the owner first: with each permitted the blob
// arrives whole and the queries cover it; refused past half of it, the
// transfer is aborted with what was sent, and the receiver keeps a proven
// prefix of no more than that and never a complete blob.
TEST_F(ProviderAnswers, ThrottleQueriesGateEachBatchAndARefusalAbortsTheTransfer) {
  run([]() -> Task<void> {
    auto a_store = memory_store();
    const Bytes content = random_bytes((std::size_t{1} << 20) + 77, 12);
    const Hash h = *a_store->add_bytes(content);
    ProviderOptions options;
    options.mask.throttle = ThrottleMode::ask;
    auto budget = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX);
    Served p = provide(a_store, options, [budget](const ProviderEvent& ev) -> std::optional<Permission> {
      if (ev.kind != Kind::throttle) return Permission::permitted;
      if (ev.batch_bytes > budget->load()) return Permission::refused;
      budget->fetch_sub(ev.batch_bytes);
      return Permission::permitted;
    });
    auto b = bind_local();
    teach(*b, *p.node.ep);
    DownloaderOptions dl_options;
    dl_options.receive.flush_bytes = kGroupLen;

    auto whole_store = memory_store();
    Downloader whole(b, whole_store, dl_options);
    auto fetching = whole.download(h, peers(p.node.ep->id()));
    auto got = co_await std::move(fetching);
    EXPECT_TRUE(got && got->status == DownloadStatus::complete);
    EXPECT_EQ((*whole_store->get_complete({&h, 1}))[0], content);
    auto completed = seen_updates(p.owner, UpdateKind::completed);
    co_await std::move(completed);
    std::uint64_t queried = 0;
    for (const Seen& q : p.owner->of(Kind::throttle)) {
      EXPECT_TRUE(q.waited);
      EXPECT_EQ(q.peer, b->id());
      queried += q.batch;
    }
    EXPECT_GT(queried, content.size());                 // the content and its tree
    EXPECT_GE(p.owner->of(Kind::throttle).size(), 5u);  // batches of 256 KiB

    budget->store(content.size() / 2);
    auto cut_store = memory_store();
    Downloader cut(b, cut_store, dl_options);
    auto refusing = cut.download(h, peers(p.node.ep->id()));
    auto refused = co_await std::move(refusing);
    EXPECT_FALSE(refused);
    auto aborted = seen_updates(p.owner, UpdateKind::aborted);
    co_await std::move(aborted);
    const std::uint64_t sent = p.owner->updates(UpdateKind::aborted).front().stats.payload_bytes_sent;
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, content.size());
    const auto st = *cut_store->status(h);
    EXPECT_NE(st.status, DownloadStatus::complete);
    EXPECT_LE(st.local_bytes, sent);
    EXPECT_FALSE((*cut_store->get_complete({&h, 1}))[0]);

    auto shut_whole = whole.shutdown();
    (void)co_await std::move(shut_whole);
    auto shut_cut = cut.shutdown();
    (void)co_await std::move(shut_cut);
    co_await stop(p.node);
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// A blob pushed to a provider that permits it is complete there with its
// bytes, reported with the pusher's id and the bytes received; pushing it
// again costs nothing. A refused push, a push to a provider that takes none
// and a push of a blob the pusher lacks all fail and store nothing.
TEST_F(ProviderAnswers, APermittedPushIsStoredWholeAndARefusedOneNotAtAll) {
  run([]() -> Task<void> {
    auto a_store = memory_store();
    auto b_store = memory_store();
    const Bytes content = random_bytes(300 * 1024 + 5, 13);
    const Hash h = *a_store->add_bytes(content);
    const Hash refused_hash = *a_store->add_bytes(random_bytes(5000, 14));
    ProviderOptions options;
    options.mask.push = RequestMode::ask;
    Served b = provide(b_store, options, [refused_hash](const ProviderEvent& ev) -> std::optional<Permission> {
      if (ev.kind == Kind::push && ev.hashes.front() == refused_hash) return Permission::refused;
      return Permission::permitted;
    });
    Node closed_to_pushes = serve(std::make_shared<Provider>(b_store));
    auto a = bind_local();
    teach(*a, *b.node.ep);
    teach(*a, *closed_to_pushes.ep);
    auto connecting = a->connect(b.node.ep->id(), std::string(kBlobsAlpn));
    auto conn = co_await std::move(connecting);
    EXPECT_TRUE(conn);
    if (!conn) co_return;

    auto pushing = push_blob(*conn, a_store, h);
    auto pushed = co_await std::move(pushing);
    EXPECT_TRUE(pushed) << (pushed ? "" : pushed.error().message);
    EXPECT_EQ(pushed.value_or(0), content.size());
    EXPECT_EQ((*b_store->get_complete({&h, 1}))[0], content);
    auto done = seen_updates(b.owner, UpdateKind::completed);
    co_await std::move(done);
    const auto asked = b.owner->of(Kind::push);
    EXPECT_EQ(asked.size(), 1u);
    if (!asked.empty()) {
      EXPECT_EQ(asked.front().peer, a->id());
      EXPECT_TRUE(asked.front().waited);
    }
    EXPECT_EQ(b.owner->updates(UpdateKind::completed).front().stats.payload_bytes_sent, content.size());

    auto again = push_blob(*conn, a_store, h);
    auto pushed_again = co_await std::move(again);
    EXPECT_TRUE(pushed_again);
    // Complete there already: answered at once, nothing stored.
    auto twice = seen_updates(b.owner, UpdateKind::completed, 2);
    co_await std::move(twice);
    EXPECT_EQ(b.owner->updates(UpdateKind::completed)[1].stats.payload_bytes_sent, 0u);

    auto refusing = push_blob(*conn, a_store, refused_hash);
    auto refused = co_await std::move(refusing);
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_EQ(refused.error().code, ErrorCode::network);
    EXPECT_FALSE(b_store->status(refused_hash));

    const Hash missing = make_outboard(random_bytes(100, 15)).hash;
    auto lacking = push_blob(*conn, a_store, missing);
    auto lacked = co_await std::move(lacking);
    EXPECT_FALSE(lacked);
    if (!lacked) EXPECT_EQ(lacked.error().code, ErrorCode::not_found);

    auto other = a->connect(closed_to_pushes.ep->id(), std::string(kBlobsAlpn));
    auto other_conn = co_await std::move(other);
    EXPECT_TRUE(other_conn);
    if (!other_conn) co_return;
    const Hash second = *a_store->add_bytes(random_bytes(4000, 16));
    auto pushing_closed = push_blob(*other_conn, a_store, second);
    auto not_taken = co_await std::move(pushing_closed);
    EXPECT_FALSE(not_taken);
    EXPECT_FALSE(b_store->status(second));

    co_await stop(b.node);
    co_await stop(closed_to_pushes);
    auto closing = a->close();
    co_await std::move(closing);
  });
}

// Hostile pushes: another blob's bytes under a hash, a flipped byte, a cut,
// a wrong size, and a size past the provider's limit each reset the stream
// with kBadRequest; nothing unproven is stored, the blob is never complete,
// and an honest push afterwards completes it.
TEST_F(ProviderAnswers, AHostilePushStoresNothingUnproven) {
  run([]() -> Task<void> {
    const Bytes content = random_bytes(40 * kGroupLen + 77, 17);
    const Outboard ob = make_outboard(content);
    const Hash h = ob.hash;
    const Bytes honest = encode_range(ob, {0, UINT64_MAX}, content);
    const Bytes other = random_bytes(content.size(), 18);
    const Bytes big = random_bytes(std::size_t{2} << 20, 19);
    const auto with = [&](const std::function<void(Bytes&)>& change) {
      Bytes b = honest;
      change(b);
      return b;
    };
    const struct {
      const char* name;
      Hash hash;
      Bytes body;
      std::uint64_t most_kept;  // the proven prefix that may stay
    } cases[] = {
        {"another blob's bytes", h, encode_range(make_outboard(other), {0, UINT64_MAX}, other), 0},
        {"a flipped byte", h, with([](Bytes& b) { b[8 + 20 * kGroupLen] ^= 1; }), 21 * kGroupLen},
        {"cut in half", h, with([](Bytes& b) { b.resize(b.size() / 2); }), 21 * kGroupLen},
        // The groups before the last still prove out against the hash.
        {"a size one larger", h, with([](Bytes& b) { b[0] = static_cast<std::uint8_t>(b[0] + 1); }), 40 * kGroupLen},
        {"past the limit", make_outboard(big).hash, encode_range(make_outboard(big), {0, UINT64_MAX}, big), 0},
    };
    for (const auto& c : cases) {
      auto store = memory_store();
      ProviderOptions options;
      options.mask.push = RequestMode::notify_with_updates;
      options.max_push_size = std::uint64_t{1} << 20;
      Served p = provide(store, options);
      auto a = bind_local();
      teach(*a, *p.node.ep);
      Bytes wire = encode_request({RequestKind::push, {c.hash}, {0, UINT64_MAX}});
      wire.insert(wire.end(), c.body.begin(), c.body.end());
      auto pushing = request_once(a, p.node.ep->id(), wire);
      const Outcome out = co_await std::move(pushing);
      EXPECT_FALSE(out.answer) << c.name;
      EXPECT_EQ(out.reset, std::optional<std::uint64_t>(kBadRequest)) << c.name;
      auto aborted = seen_updates(p.owner, UpdateKind::aborted);
      co_await std::move(aborted);
      const auto st = store->status(c.hash);
      if (c.most_kept == 0) {
        EXPECT_TRUE(!st || st->local_bytes == 0) << c.name;
      } else {
        EXPECT_TRUE(st && st->local_bytes <= c.most_kept && st->status != DownloadStatus::complete) << c.name;
      }
      EXPECT_FALSE((*store->get_complete({&c.hash, 1}))[0]) << c.name;
      if (c.hash == h) {
        // What was kept is proven: the honest rest completes the blob.
        Bytes fine = encode_request({RequestKind::push, {h}, {0, UINT64_MAX}});
        fine.insert(fine.end(), honest.begin(), honest.end());
        auto retry = request_once(a, p.node.ep->id(), fine);
        const Outcome ok = co_await std::move(retry);
        EXPECT_EQ(ok.answer, std::optional<std::string>("\x01")) << c.name;
        EXPECT_EQ((*store->get_complete({&h, 1}))[0], content) << c.name;
      }
      co_await stop(p.node);
      auto closing = a->close();
      co_await std::move(closing);
    }
  });
}

// A push whose head and blob have all arrived before the provider reads
// the stream comes in one read longer than the longest request, and is
// still a push. The owner holds the connection's question until every byte
// pushed is acknowledged, so the provider's first read finds them all.
TEST_F(ProviderAnswers, APushThatArrivedBeforeItWasReadIsStillAPush) {
  run([]() -> Task<void> {
    const Bytes content = random_bytes(48 * 1024 + 3, 21);
    const Outboard ob = make_outboard(content);
    Bytes wire = encode_request({RequestKind::push, {ob.hash}, {0, UINT64_MAX}});
    const Bytes body = encode_range(ob, {0, UINT64_MAX}, content);
    wire.insert(wire.end(), body.begin(), body.end());
    EXPECT_GT(wire.size(), kMaxRequestLen + 1);
    auto store = memory_store();
    auto [tx, rx] = runtime::mpsc::channel<ProviderEvent>(kProviderEventCapacity);
    ProviderOptions options;
    options.mask.connected = ConnectMode::ask;
    options.mask.push = RequestMode::none;
    Node p = serve(std::make_shared<Provider>(store, tx, options));
    auto a = bind_local();
    teach(*a, *p.ep);
    auto connecting = a->connect(p.ep->id(), std::string(kBlobsAlpn));
    auto conn = co_await std::move(connecting);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto opening = conn->open_bi();
    auto stream = co_await std::move(opening);
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    auto writing = stream->send.write_all(wire);
    EXPECT_TRUE(co_await std::move(writing));
    EXPECT_TRUE(stream->send.finish());
    auto acknowledged = stream->send.stopped();
    EXPECT_EQ(co_await std::move(acknowledged), std::nullopt);  // all there, none refused

    auto hello = co_await rx.recv();
    EXPECT_TRUE(hello && hello->kind == Kind::client_connected);
    if (hello) hello->answer(Permission::permitted);
    auto reading = stream->recv.read_to_end(16);
    auto answer = co_await std::move(reading);
    EXPECT_EQ(answer.value_or(""), std::string("\x01")) << (answer ? "" : answer.error().message);
    EXPECT_EQ((*store->get_complete({&ob.hash, 1}))[0], content);

    (void)conn->close(0, "done");
    co_await stop(p);
    auto closing = a->close();
    co_await std::move(closing);
  });
}

// An observer sees the blob unknown, then partly there as it grows, then
// complete, and the stream ends; the provider reports the request and its
// end. A provider that takes no observe requests refuses one.
TEST_F(ProviderAnswers, AnObserverSeesProgressAndTheEnd) {
  run([]() -> Task<void> {
    auto b_store = memory_store();
    const Bytes content = random_bytes(3 * kGroupLen + 5, 20);
    const Hash h = make_outboard(content).hash;
    ProviderOptions options;
    options.mask.observe = RequestMode::notify_with_updates;
    options.observe_interval = std::chrono::milliseconds(5);
    Served b = provide(b_store, options);
    Node closed_to_observers = serve(std::make_shared<Provider>(b_store));
    auto a = bind_local();
    teach(*a, *b.node.ep);
    teach(*a, *closed_to_observers.ep);
    auto connecting = a->connect(b.node.ep->id(), std::string(kBlobsAlpn));
    auto conn = co_await std::move(connecting);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto opening = BlobObserver::open(*conn, h);
    auto watch = co_await std::move(opening);
    EXPECT_TRUE(watch);
    if (!watch) co_return;

    auto first = watch->next();
    auto unknown = co_await std::move(first);
    EXPECT_TRUE(unknown && *unknown && (**unknown).state == ObservedState::State::unknown);
    const ByteView all(content);
    EXPECT_TRUE(b_store->write_verified(h, content.size(), 0, all.first(kGroupLen)));
    auto second = watch->next();
    auto partial = co_await std::move(second);
    EXPECT_TRUE(partial && *partial);
    if (partial && *partial) {
      EXPECT_EQ((**partial).state, ObservedState::State::partial);
      EXPECT_EQ((**partial).size, std::optional<std::uint64_t>(content.size()));
      EXPECT_EQ((**partial).local_bytes, kGroupLen);
    }
    EXPECT_TRUE(b_store->write_verified(h, content.size(), kGroupLen, all.subspan(kGroupLen)));
    auto third = watch->next();
    auto complete = co_await std::move(third);
    EXPECT_TRUE(complete && *complete);
    if (complete && *complete) {
      EXPECT_EQ((**complete).state, ObservedState::State::complete);
      EXPECT_EQ((**complete).local_bytes, content.size());
    }
    auto fourth = watch->next();
    auto ended = co_await std::move(fourth);
    EXPECT_TRUE(ended && !*ended);
    auto reported = seen_updates(b.owner, UpdateKind::completed);
    co_await std::move(reported);
    EXPECT_EQ(b.owner->of(Kind::observe).size(), 1u);

    auto other = a->connect(closed_to_observers.ep->id(), std::string(kBlobsAlpn));
    auto other_conn = co_await std::move(other);
    EXPECT_TRUE(other_conn);
    if (!other_conn) co_return;
    auto refused_opening = BlobObserver::open(*other_conn, h);
    auto refused_watch = co_await std::move(refused_opening);
    EXPECT_TRUE(refused_watch);
    if (!refused_watch) co_return;
    auto refused_next = refused_watch->next();
    auto refused = co_await std::move(refused_next);
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_EQ(refused.error().code, ErrorCode::network);

    co_await stop(b.node);
    co_await stop(closed_to_observers);
    auto closing = a->close();
    co_await std::move(closing);
  });
}

TEST(ObserveUpdates, RoundTripAndRefuseNonsense) {
  const ObservedState states[] = {
      {ObservedState::State::unknown, std::nullopt, 0},
      {ObservedState::State::partial, 100, 40},
      {ObservedState::State::complete, 100, 100},
  };
  for (const ObservedState& s : states) EXPECT_EQ(parse_observed(encode_observed(s)), s);
  Bytes bad_state = encode_observed(states[1]);
  bad_state[0] = 3;
  Bytes too_many = encode_observed({ObservedState::State::partial, 10, 11});
  Bytes cut = encode_observed(states[1]);
  cut.pop_back();
  for (const Bytes& b : {bad_state, too_many, cut}) EXPECT_FALSE(parse_observed(b));
}

}  // namespace
}  // namespace platform::blobs::transfer

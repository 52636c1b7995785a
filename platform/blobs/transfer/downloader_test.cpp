// Two endpoints on loopback: a provider serving its store, a downloader
// fetching into another, and a provider that lies.
#include "platform/blobs/transfer/downloader.h"

#include <gtest/gtest.h>

#include "platform/blobs/testing/random_bytes.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/blobs/transfer/testing/loopback.h"
#include "platform/runtime/runtime.h"

namespace platform::blobs::transfer {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using runtime::Task;
using test_content::random_bytes;
using namespace test_loopback;  // NOLINT(google-build-using-namespace)

// Answers honestly from its store but flips one byte `at` bytes into each answer.
class Liar final : public p2p::ProtocolHandler {
 public:
  Liar(std::shared_ptr<Store> store, std::uint64_t at) : store_(std::move(store)), at_(at) {}
  Task<void> accept(p2p::Connection conn) override {
    for (;;) {
      auto stream = co_await conn.accept_bi();
      if (!stream) co_return;
      auto serving = runtime::spawn(serve(store_, at_, std::move(*stream)));
      (void)co_await std::move(serving);
    }
  }

 private:
  static Task<void> serve(std::shared_ptr<Store> store, std::uint64_t at, p2p::BiStream stream) {
    auto bytes = co_await stream.recv.read_to_end(kMaxRequestLen);
    if (!bytes) co_return;
    auto request = parse_request(ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!request) co_return;
    auto sent = std::make_shared<std::uint64_t>(0);
    const p2p::SendStream send = stream.send;
    ResponseWriter write = [send, sent, at](ByteView piece) -> Task<Result<void>> {
      Bytes copy(piece.begin(), piece.end());
      if (at >= *sent && at < *sent + copy.size()) copy[at - *sent] ^= 0x20;
      *sent += copy.size();
      auto wrote = co_await send.write_all(copy);
      if (!wrote) co_return fail(ErrorCode::network, wrote.error().message);
      co_return Result<void>{};
    };
    auto served = serve_request(store, std::move(*request), write);
    (void)co_await std::move(served);
    (void)send.finish();
  }

  std::shared_ptr<Store> store_;
  std::uint64_t at_;
};

// A zstd-lane provider whose frame goes on with a quarter GiB of zeros
// after its honest answer.
class Expander final : public p2p::ProtocolHandler {
 public:
  explicit Expander(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Task<void> accept(p2p::Connection conn) override {
    for (;;) {
      auto stream = co_await conn.accept_bi();
      if (!stream) co_return;
      auto serving = runtime::spawn(serve(store_, std::move(*stream)));
      (void)co_await std::move(serving);
    }
  }

 private:
  static Task<void> serve(std::shared_ptr<Store> store, p2p::BiStream stream) {
    auto bytes = co_await stream.recv.read_to_end(kMaxRequestLen);
    if (!bytes) co_return;
    auto request = parse_request(ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!request) co_return;
    const p2p::SendStream send = stream.send;
    ResponseWriter plain = [send](ByteView piece) -> Task<Result<void>> {
      auto wrote = co_await send.write_all(piece);
      if (!wrote) co_return fail(ErrorCode::network, wrote.error().message);
      co_return Result<void>{};
    };
    const ZstdTransform transform;
    ResponseWriter write = zstd_writer(transform, plain);
    auto served = serve_request(store, std::move(*request), write);
    (void)co_await std::move(served);
    const Bytes zeros(std::size_t{1} << 20, 0);
    for (int i = 0; i < 256; ++i) {
      auto more = write(zeros);
      if (!co_await std::move(more)) co_return;
    }
    auto ending = write(ByteView{});
    (void)co_await std::move(ending);
    (void)send.finish();
  }

  std::shared_ptr<Store> store_;
};

std::vector<Bytes> test_files() { return {Bytes{}, random_bytes(1, 1), random_bytes(std::size_t{1} << 20, 2)}; }

using Transfer = LoopbackTest;
using UpdateKind = TransferUpdate::Kind;

// A collection of 0, 1 and 1 MiB files, fetched whole: every file arrives
// with its hash, and the provider's events report each transfer completed
// with the payload bytes of its file.
TEST_F(Transfer, ACollectionIsFetchedWholeAndItsTransfersReported) {
  run([]() -> Task<void> {
    auto a_store = memory_store();
    auto b_store = memory_store();
    const std::vector<Bytes> files = test_files();
    std::vector<std::pair<std::string, ByteView>> named;
    for (std::size_t i = 0; i < files.size(); ++i) named.emplace_back("f" + std::to_string(i), files[i]);
    const Hash collection = *a_store->add_collection(named);
    auto [tx, log] = event_log();
    Node a = serve(std::make_shared<Provider>(a_store, tx));
    auto b = bind_local();
    teach(*b, *a.ep);
    Downloader dl(b, b_store);

    auto got = co_await dl.download(collection, peers(a.ep->id()));
    EXPECT_TRUE(got && got->status == DownloadStatus::complete);
    const auto index = (*b_store->get_complete({&collection, 1}))[0];
    EXPECT_TRUE(index);
    if (!index) co_return;
    const auto entries = decode_collection(*index);
    EXPECT_TRUE(entries && entries->size() == files.size());
    if (!entries) co_return;
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const Hash h = (*entries)[i].hash;
      auto fetched = co_await dl.download(h, peers(a.ep->id()));
      EXPECT_TRUE(fetched && fetched->status == DownloadStatus::complete) << i;
      const auto content = (*b_store->get_complete({&h, 1}))[0];
      EXPECT_TRUE(content && *content == files[i]) << i;
      EXPECT_EQ(make_outboard(files[i]).hash, h) << i;
    }
    auto shut = dl.shutdown();
    EXPECT_TRUE(co_await std::move(shut));
    auto again = dl.shutdown();
    EXPECT_FALSE(co_await std::move(again));  // already ended
    co_await stop(a);

    // One connection; the gets and their completed ends in order of
    // request. The empty file is never asked: every store holds it.
    auto ended = seen_updates(log, UpdateKind::completed, 3);
    co_await std::move(ended);
    const auto connected = log->of(ProviderEvent::Kind::client_connected);
    EXPECT_EQ(connected.size(), 1u);
    if (!connected.empty()) EXPECT_EQ(connected.front().peer, b->id());
    std::vector<std::uint64_t> sizes;
    for (const Seen& get : log->of(ProviderEvent::Kind::get)) {
      for (const TransferUpdate& u : log->updates_of(get.connection_id, get.request_id)) {
        if (u.kind == UpdateKind::completed) sizes.push_back(u.stats.payload_bytes_sent);
      }
    }
    std::vector<std::uint64_t> want(1, index->size());
    want.push_back(1);
    want.push_back(std::uint64_t{1} << 20);
    EXPECT_EQ(sizes, want);
    EXPECT_TRUE(log->updates(UpdateKind::aborted).empty());
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// A provider that flips a byte is refused at that group; the proven prefix
// stays, the blob is never complete, and an honest provider finishes it from
// the prefix. A get of nonsense resets its stream, and so does one whose
// request is never finished.
TEST_F(Transfer, ALyingProviderIsRefusedAndAnHonestOneResumesTheBlob) {
  run([]() -> Task<void> {
    auto a_store = memory_store();
    auto b_store = memory_store();
    const Bytes content = random_bytes(40 * kGroupLen + 77, 9);
    const Hash h = *a_store->add_bytes(content);
    Node liar = serve(std::make_shared<Liar>(a_store, 1 + 8 + 20 * kGroupLen));
    auto honest_provider = std::make_shared<Provider>(a_store);
    honest_provider->set_request_timeout(std::chrono::milliseconds(300));
    Node honest = serve(honest_provider);
    auto b = bind_local();
    teach(*b, *liar.ep);
    teach(*b, *honest.ep);
    DownloaderOptions options;
    options.receive.flush_bytes = kGroupLen;
    Downloader dl(b, b_store, options);

    auto refused = co_await dl.download(h, peers(liar.ep->id()));
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().code, ErrorCode::corrupt) << refused.error().message;
    const auto st = *b_store->status(h);
    EXPECT_EQ(st.status, DownloadStatus::no_provider);
    EXPECT_GE(st.local_bytes, 8 * kGroupLen);
    EXPECT_LT(st.local_bytes, 21 * kGroupLen);
    EXPECT_FALSE((*b_store->get_complete({&h, 1}))[0]);

    auto fetched = co_await dl.download(h, peers(liar.ep->id(), honest.ep->id()));
    EXPECT_TRUE(fetched && fetched->status == DownloadStatus::complete);
    EXPECT_EQ((*b_store->get_complete({&h, 1}))[0], content);

    // Nonsense on the honest provider's protocol resets the stream.
    auto conn = co_await b->connect(honest.ep->id(), std::string(kBlobsAlpn));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto stream = co_await conn->open_bi();
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    (void)co_await stream->send.write_all(std::string_view("\x07nonsense"));
    (void)stream->send.finish();
    auto answer = co_await stream->recv.read_to_end(1 << 20);
    EXPECT_FALSE(answer);
    // A request never finished is not waited for past the time-out.
    auto stalled = co_await conn->open_bi();
    EXPECT_TRUE(stalled);
    if (!stalled) co_return;
    (void)co_await stalled->send.write_all(std::string_view("\x01half"));
    auto nothing = co_await stalled->recv.read_to_end(1 << 20);
    EXPECT_FALSE(nothing);

    auto shut = dl.shutdown();
    (void)co_await std::move(shut);
    co_await stop(liar);
    co_await stop(honest);
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// The zstd lane end to end: what A's transform wrote B's read, with no
// decode error; against a provider with no zstd lane the fallback downloader
// uses the plain lane (and keeps to it for the window), the zstd-only one
// fails.
TEST_F(Transfer, TheZstdLaneCarriesABlobAndFallsBackToPlainWhereThereIsNone) {
  run([]() -> Task<void> {
    auto a_store = memory_store();
    Bytes content = random_bytes(std::size_t{1} << 20, 3);
    std::fill(content.begin() + 100000, content.begin() + 600000, 7);
    const Hash h = *a_store->add_bytes(content);
    const ZstdTransform served;
    auto [tx, log] = event_log();
    Node a = serve(std::make_shared<Provider>(a_store), std::make_shared<Provider>(a_store, tx, served));
    Node plain_only = serve(std::make_shared<Provider>(a_store));
    auto b = bind_local();
    teach(*b, *a.ep);
    teach(*b, *plain_only.ep);

    DownloaderOptions zstd_options;
    zstd_options.zstd = ZstdTransform{};
    zstd_options.plain_fallback = std::chrono::seconds(300);
    auto b_store = memory_store();
    Downloader zstd_dl(b, b_store, zstd_options);
    auto got = co_await zstd_dl.download(h, peers(a.ep->id()));
    EXPECT_TRUE(got && got->status == DownloadStatus::complete);
    EXPECT_EQ((*b_store->get_complete({&h, 1}))[0], content);
    const CompressionSnapshot wrote = served.stats->snapshot(), read = zstd_options.zstd->stats->snapshot();
    EXPECT_GT(wrote.compressed_written, 0u);
    EXPECT_EQ(wrote.compressed_written, read.compressed_read);
    EXPECT_EQ(wrote.uncompressed_written, read.uncompressed_read);
    EXPECT_LT(wrote.compressed_written, wrote.uncompressed_written);
    EXPECT_EQ(read.decode_errors, 0u);
    EXPECT_EQ(zstd_dl.plain_fallbacks(), 0u);
    auto ended = seen_updates(log, UpdateKind::completed);
    co_await std::move(ended);
    EXPECT_EQ(log->updates(UpdateKind::completed).front().stats.payload_bytes_sent, content.size());

    // No zstd lane: plain at once, and plain again within the window
    // without trying zstd first.
    const Hash second = *a_store->add_bytes(random_bytes(5000, 8));
    auto fallback_store = memory_store();
    Downloader dl(b, fallback_store, zstd_options);
    for (const Hash& wanted : std::vector<Hash>{h, second}) {
      auto fell_back = co_await dl.download(wanted, peers(plain_only.ep->id()));
      EXPECT_TRUE(fell_back && fell_back->status == DownloadStatus::complete);
      EXPECT_EQ(dl.plain_fallbacks(), 1u);
    }
    EXPECT_EQ((*fallback_store->get_complete({&h, 1}))[0], content);
    auto shut_dl = dl.shutdown();
    (void)co_await std::move(shut_dl);
    DownloaderOptions only = zstd_options;
    only.plain_fallback.reset();
    auto only_store = memory_store();
    Downloader only_dl(b, only_store, only);
    auto refused = co_await only_dl.download(h, peers(plain_only.ep->id()));
    EXPECT_FALSE(refused);
    EXPECT_FALSE((*only_store->get_complete({&h, 1}))[0]);
    EXPECT_EQ(only_store->status(h)->status, DownloadStatus::no_provider);

    auto shut = zstd_dl.shutdown();
    (void)co_await std::move(shut);
    auto shut_only = only_dl.shutdown();
    (void)co_await std::move(shut_only);
    co_await stop(a);
    co_await stop(plain_only);
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// The blob is taken from a frame that expands far past it; the rest is
// left unread, so the receiver decompresses little more than the blob.
TEST_F(Transfer, AZstdFrameExpandingPastTheBlobIsNotReadOn) {
  run([]() -> Task<void> {
    auto a_store = memory_store();
    const Bytes content = random_bytes(5 * kGroupLen, 4);
    const Hash h = *a_store->add_bytes(content);
    Node a = serve(std::make_shared<Provider>(a_store), std::make_shared<Expander>(a_store));
    auto b = bind_local();
    teach(*b, *a.ep);
    DownloaderOptions options;
    options.zstd = ZstdTransform{};
    auto b_store = memory_store();
    Downloader dl(b, b_store, options);
    auto got = co_await dl.download(h, peers(a.ep->id()));
    EXPECT_TRUE(got && got->status == DownloadStatus::complete);
    EXPECT_EQ((*b_store->get_complete({&h, 1}))[0], content);
    EXPECT_LT(options.zstd->stats->snapshot().uncompressed_read, std::uint64_t{4} << 20);
    auto shut = dl.shutdown();
    (void)co_await std::move(shut);
    co_await stop(a);
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// The events heard, a run of progress updates written once.
std::string events_heard(const std::vector<DownloadProgress>& heard) {
  std::string out;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (i > 0 && heard[i].event == DownloadEvent::progress && heard[i - 1].event == DownloadEvent::progress) continue;
    out += (out.empty() ? "" : " ") + std::string(to_string(heard[i].event));
  }
  return out;
}

// A direct caller hears, in order, each provider asked (and on which lane),
// the verified bytes and size after each store write, a provider that failed
// and why, and one end: what a pending-content report and fetch metering
// need without asking the store.
TEST_F(Transfer, ADirectCallerHearsEachProviderTheBlobsProgressAndTheEnd) {
  run([]() -> Task<void> {
    auto a_store = memory_store();
    const Bytes content = random_bytes(40 * kGroupLen + 77, 12);
    const Hash h = *a_store->add_bytes(content);
    Node liar = serve(std::make_shared<Liar>(a_store, 1 + 8 + 20 * kGroupLen));
    Node honest = serve(std::make_shared<Provider>(a_store));
    Node zstd_less = serve(std::make_shared<Provider>(memory_store()));
    auto b = bind_local();
    for (const Node* n : {&liar, &honest, &zstd_less}) teach(*b, *n->ep);
    DownloaderOptions options;
    options.receive.flush_bytes = 4 * kGroupLen;
    options.zstd = ZstdTransform{};
    options.plain_fallback = std::chrono::seconds(300);
    auto b_store = memory_store();
    Downloader dl(b, b_store, options);
    std::vector<DownloadProgress> heard;
    const ProgressFn note = [&heard](const DownloadProgress& p) { heard.push_back(p); };
    // Neither has a zstd lane: each is asked on it, then on the plain lane.
    auto got = co_await dl.download(h, peers(liar.ep->id(), honest.ep->id()), note);
    EXPECT_TRUE(got && got->status == DownloadStatus::complete);
    EXPECT_EQ(events_heard(heard),
              "asking plain_fallback asking progress provider_failed asking plain_fallback asking progress done");
    std::uint64_t last = 0, prefix = 0;
    bool honest_part = false;
    for (const auto& p : heard) {
      EXPECT_EQ(p.hash, h);
      if (p.event == DownloadEvent::asking && p.provider == honest.ep->id() && !p.zstd) {
        honest_part = true;
        prefix = p.status.local_bytes;
        EXPECT_EQ(prefix, last);  // asked from where the liar's proven bytes end
      }
      if (p.event == DownloadEvent::provider_failed) {
        EXPECT_EQ(p.provider, liar.ep->id());
        EXPECT_EQ(p.error.value_or(Error{}).code, ErrorCode::corrupt);
      }
      if (p.event != DownloadEvent::progress) continue;
      EXPECT_FALSE(p.zstd);
      EXPECT_EQ(p.status.size, content.size());
      EXPECT_GT(p.status.local_bytes, last);
      EXPECT_EQ(p.fetched, p.status.local_bytes - (honest_part ? prefix : 0));
      EXPECT_EQ(p.provider, honest_part ? honest.ep->id() : liar.ep->id());
      last = p.status.local_bytes;
    }
    EXPECT_GT(prefix, 0u);
    EXPECT_LT(prefix, 21 * kGroupLen);
    EXPECT_EQ(last, content.size());
    EXPECT_EQ(heard.back().status, (BlobStatus{DownloadStatus::complete, content.size(), content.size()}));
    EXPECT_EQ(heard.back().provider, honest.ep->id());
    EXPECT_FALSE(heard.back().error);

    // Nobody has it: the provider's not-found, then the end with its error.
    heard.clear();
    const Hash nowhere = *memory_store()->add_bytes(random_bytes(3000, 13));
    auto missing = co_await dl.download(nowhere, peers(zstd_less.ep->id()), note);
    EXPECT_FALSE(missing);
    EXPECT_EQ(events_heard(heard), "asking plain_fallback asking provider_failed done");
    EXPECT_EQ(heard.back().error.value_or(Error{}).code, ErrorCode::not_found);
    EXPECT_EQ(heard.back().status.status, DownloadStatus::no_provider);
    EXPECT_EQ(heard.back().status.local_bytes, 0u);
    // A blob complete here already: nobody is asked.
    heard.clear();
    auto again = co_await dl.download(h, peers(honest.ep->id()), note);
    EXPECT_TRUE(again && again->status == DownloadStatus::complete);
    EXPECT_EQ(events_heard(heard), "done");

    auto shut = dl.shutdown();
    (void)co_await std::move(shut);
    for (Node* n : {&liar, &honest, &zstd_less}) co_await stop(*n);
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// In virtual time: the plain lane is used without trying zstd for 300 s
// after a provider's zstd lane failed, and zstd is tried again once the
// window has passed.
TEST(ZstdFallback, ThePlainWindowExpiresAfterThreeHundredSeconds) {
  auto rt = runtime::Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto a_store = memory_store();
    std::vector<Hash> hashes;
    for (std::uint64_t i = 0; i < 3; ++i) hashes.push_back(*a_store->add_bytes(random_bytes(5000, 30 + i)));
    Node plain_only = serve(std::make_shared<Provider>(a_store));
    auto b = bind_local();
    teach(*b, *plain_only.ep);
    DownloaderOptions options;
    options.zstd = ZstdTransform{};
    options.plain_fallback = std::chrono::seconds(300);
    auto b_store = memory_store();
    Downloader dl(b, b_store, options);
    const struct {
      std::chrono::seconds wait;  // before the download, since the fallback
      std::uint64_t fallbacks;    // after it
    } steps[] = {{std::chrono::seconds(0), 1}, {std::chrono::seconds(299), 1}, {std::chrono::seconds(2), 2}};
    const runtime::Instant start = runtime::now();
    for (std::size_t i = 0; i < 3; ++i) {
      co_await runtime::sleep(steps[i].wait);
      auto fetching = dl.download(hashes[i], peers(plain_only.ep->id()));
      auto got = co_await std::move(fetching);
      EXPECT_TRUE(got && got->status == DownloadStatus::complete) << i;
      EXPECT_EQ(dl.plain_fallbacks(), steps[i].fallbacks) << i;
    }
    EXPECT_GE(runtime::now() - start, std::chrono::seconds(301));
    auto shut = dl.shutdown();
    (void)co_await std::move(shut);
    co_await stop(plain_only);
    auto closing = b->close();
    co_await std::move(closing);
  }());
}

}  // namespace
}  // namespace platform::blobs::transfer

// Transfers at full size on loopback: a tagged collection with a 200 MiB
// file fetched over the zstd lane and checked by b3sum, and a 64 MiB blob
// offered by providers that flip a byte, cut the answer or misstate the
// size, each resumed by an honest provider from the proven prefix.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/blobs/testing/random_bytes.h"
#include "platform/blobs/testing/scale.h"
#include "platform/blobs/transfer/downloader.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/blobs/transfer/testing/loopback.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::blobs::transfer {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using crypto::ByteView;
using runtime::Task;
using test_content::random_bytes;
using namespace test_loopback;  // NOLINT(google-build-using-namespace)
using UpdateKind = TransferUpdate::Kind;
using FullSize = LoopbackTest;

using test_scale::kMiB;
constexpr std::size_t kScale = test_scale::kCut;
constexpr std::size_t kBigFile = 200 * kMiB / kScale;
constexpr std::size_t kHostileBlob = 64 * kMiB / kScale;

// What b3sum says of each file, in order.
std::vector<std::string> b3sums(const std::vector<std::string>& paths) {
  std::vector<std::string> args{"b3sum", "--no-names"};
  args.insert(args.end(), paths.begin(), paths.end());
  const auto r = test_support::run_command(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < r.out.size()) {
    const std::size_t end = r.out.find('\n', at);
    out.push_back(r.out.substr(at, end - at));
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  return out;
}

// Files of 0 B, 1 B, 1 MiB and 200 MiB as one tagged collection on A, fetched
// by B over the zstd lane: every file b3sums to its hash, A's updates report
// each transfer completed with the file's size, and what A's transform wrote
// B's read, with no decode error.
TEST_F(FullSize, ATaggedCollectionWith200MiBComesOverTheZstdLaneAndB3sumsToItsHashes) {
  if (!test_support::tool_available("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  run([]() -> Task<void> {
    const test_support::ScratchDir scratch("tavric-blobs-full");
    auto a_store = memory_store();
    const std::vector<Bytes> files{Bytes{}, random_bytes(1, 1), random_bytes(kMiB, 2), random_bytes(kBigFile, 3)};
    std::vector<std::pair<std::string, ByteView>> named;
    for (std::size_t i = 0; i < files.size(); ++i) named.emplace_back("f" + std::to_string(i), files[i]);
    const Hash collection = *a_store->add_collection(named);
    EXPECT_TRUE(*a_store->get_tag(collection_tag(collection)));

    const ZstdTransform served;
    auto [tx, log] = event_log();
    Node a = serve(std::make_shared<Provider>(a_store), std::make_shared<Provider>(a_store, tx, served));
    auto b = bind_local();
    teach(*b, *a.ep);
    DownloaderOptions options;
    options.zstd = ZstdTransform{};
    options.plain_fallback = std::chrono::seconds(300);
    auto b_store = memory_store();
    Downloader dl(b, b_store, options);

    auto fetching = dl.download(collection, peers(a.ep->id()));
    auto got = co_await std::move(fetching);
    EXPECT_TRUE(got && got->status == DownloadStatus::complete);
    const auto index = (*b_store->get_complete({&collection, 1}))[0];
    EXPECT_TRUE(index);
    if (!index) co_return;
    const auto entries = decode_collection(*index);
    EXPECT_TRUE(entries && entries->size() == files.size());
    if (!entries || entries->size() != files.size()) co_return;
    std::vector<std::string> paths;
    std::vector<std::uint64_t> want_payload{index->size()};
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const Hash h = (*entries)[i].hash;
      auto one = dl.download(h, peers(a.ep->id()));
      auto fetched = co_await std::move(one);
      EXPECT_TRUE(fetched && fetched->status == DownloadStatus::complete) << i;
      const auto content = (*b_store->get_complete({&h, 1}))[0];
      EXPECT_TRUE(content && content->size() == files[i].size()) << i;
      if (!content) co_return;
      paths.push_back(scratch.write((*entries)[i].name, content->data(), content->size()));
      if (h != empty_hash()) want_payload.push_back(files[i].size());  // every store holds the empty blob
    }
    std::vector<std::string> want_sums;
    for (const auto& e : *entries) want_sums.push_back(to_hex(e.hash));
    EXPECT_EQ(b3sums(paths), want_sums);

    auto ended = seen_updates(log, UpdateKind::completed, want_payload.size());
    co_await std::move(ended);
    std::vector<std::uint64_t> payload;
    for (const Seen& get : log->of(ProviderEvent::Kind::get)) {
      for (const TransferUpdate& u : log->updates_of(get.connection_id, get.request_id)) {
        if (u.kind == UpdateKind::completed) payload.push_back(u.stats.payload_bytes_sent);
      }
    }
    EXPECT_EQ(payload, want_payload);
    EXPECT_TRUE(log->updates(UpdateKind::aborted).empty());
    const CompressionSnapshot wrote = served.stats->snapshot(), read = options.zstd->stats->snapshot();
    EXPECT_GT(wrote.uncompressed_written, kBigFile);
    EXPECT_EQ(wrote.compressed_written, read.compressed_read);
    EXPECT_EQ(wrote.uncompressed_written, read.uncompressed_read);
    EXPECT_EQ(read.decode_errors, 0u);
    EXPECT_EQ(dl.plain_fallbacks(), 0u);

    auto shut = dl.shutdown();
    (void)co_await std::move(shut);
    co_await stop(a);
    auto closing = b->close();
    co_await std::move(closing);
  });
}

// Serves honestly from its store through a change to the answer's bytes:
// `change(at, piece)` sees each piece at its offset in the answer (the found
// byte is offset 0) and may alter it or cut the answer by shortening it.
class Tampering final : public p2p::ProtocolHandler {
 public:
  using Change = std::function<void(std::uint64_t at, Bytes& piece)>;
  Tampering(std::shared_ptr<Store> store, Change change) : store_(std::move(store)), change_(std::move(change)) {}
  Task<void> accept(p2p::Connection conn) override {
    for (;;) {
      auto stream = co_await conn.accept_bi();
      if (!stream) co_return;
      auto serving = runtime::spawn(serve(store_, change_, std::move(*stream)));
      (void)co_await std::move(serving);
    }
  }

 private:
  static Task<void> serve(std::shared_ptr<Store> store, Change change, p2p::BiStream stream) {
    auto bytes = co_await stream.recv.read_to_end(kMaxRequestLen);
    if (!bytes) co_return;
    auto request = parse_request(ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!request) co_return;
    auto at = std::make_shared<std::uint64_t>(0);
    const p2p::SendStream send = stream.send;
    ResponseWriter write = [send, at, change](ByteView piece) -> Task<Result<void>> {
      Bytes copy(piece.begin(), piece.end());
      const std::size_t whole = copy.size();
      change(*at, copy);
      *at += whole;
      auto wrote = co_await send.write_all(copy);
      if (!wrote) co_return fail(ErrorCode::network, wrote.error().message);
      if (copy.size() < whole) co_return fail(ErrorCode::network, "cut");
      co_return Result<void>{};
    };
    auto served = serve_request(store, std::move(*request), write);
    (void)co_await std::move(served);
    (void)send.finish();
  }

  std::shared_ptr<Store> store_;
  Change change_;
};

// The answer's claimed size (8 bytes after the found byte) replaced by `size`.
Tampering::Change claim_size(std::uint64_t size) {
  return [size](std::uint64_t at, Bytes& piece) {
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint64_t pos = 1 + i;
      if (pos >= at && pos < at + piece.size()) piece[pos - at] = static_cast<std::uint8_t>(size >> (8 * i));
    }
  };
}

Tampering::Change cut_at(std::uint64_t end) {
  return [end](std::uint64_t at, Bytes& piece) {
    if (at + piece.size() > end) piece.resize(end > at ? end - at : 0);
  };
}

// A 64 MiB blob from providers that lie: one serving a content file with a
// byte flipped, one cutting its answer, two claiming another size. Each is
// refused at its first bad group with the groups before it kept (exactly
// those for the flip), the blob is never complete, and an honest provider
// then sends only the rest.
TEST_F(FullSize, A64MiBBlobFromLyingProvidersKeepsItsProvenPrefixAndAnHonestOneSendsOnlyTheRest) {
  run([]() -> Task<void> {
    const test_support::ScratchDir scratch("tavric-blobs-full");
    const Bytes content = random_bytes(kHostileBlob + 5, 4);
    const std::uint64_t size = content.size();
    auto honest_store = memory_store();
    const Hash h = *honest_store->add_bytes(content);
    // A store whose content file has one byte flipped; its outboard is honest.
    auto flipped_store = Store::open({.dir = scratch.path() / "flipped"});
    EXPECT_TRUE(flipped_store);
    if (!flipped_store) co_return;
    std::shared_ptr<Store> flipped(std::move(*flipped_store));
    EXPECT_TRUE(flipped->add_bytes(content));
    const std::uint64_t flip_at = kHostileBlob / 3 + 123;
    {
      FILE* f = std::fopen((scratch.path() / "flipped" / "data" / to_hex(h)).c_str(), "r+b");
      EXPECT_TRUE(f != nullptr);
      if (f == nullptr) co_return;
      std::fseek(f, static_cast<long>(flip_at), SEEK_SET);
      std::fputc(content[flip_at] ^ 0x01, f);
      std::fclose(f);
    }
    const std::uint64_t cut = kHostileBlob / 2 + 7;
    const struct {
      const char* name;
      std::function<std::shared_ptr<p2p::ProtocolHandler>()> provider;
      ErrorCode refusal;
      std::uint64_t least_kept;
      std::uint64_t most_kept;
    } cases[] = {
        {"a flipped byte", [&] { return std::make_shared<Provider>(flipped); }, ErrorCode::corrupt,
         flip_at - flip_at % kGroupLen, flip_at - flip_at % kGroupLen},
        // The tree before the cut has taken a little room in the answer.
        {"cut", [&] { return std::make_shared<Tampering>(honest_store, cut_at(cut)); }, ErrorCode::truncated,
         cut - kMiB, cut},
        // One more byte leaves the tree's shape: all but the last group
        // prove out, and the last is one byte short.
        {"a size one larger", [&] { return std::make_shared<Tampering>(honest_store, claim_size(size + 1)); },
         ErrorCode::truncated, size - size % kGroupLen, size - size % kGroupLen},
        {"half the size", [&] { return std::make_shared<Tampering>(honest_store, claim_size(size / 2)); },
         ErrorCode::corrupt, 0, 0},
    };
    for (const auto& c : cases) {
      auto [tx, log] = event_log();
      Node liar = serve(c.provider());
      Node honest = serve(std::make_shared<Provider>(honest_store, tx));
      auto b = bind_local();
      teach(*b, *liar.ep);
      teach(*b, *honest.ep);
      auto b_store = memory_store();
      Downloader dl(b, b_store);

      auto refusing = dl.download(h, peers(liar.ep->id()));
      auto refused = co_await std::move(refusing);
      EXPECT_FALSE(refused) << c.name;
      if (!refused) EXPECT_EQ(refused.error().code, c.refusal) << c.name << ": " << refused.error().message;
      const BlobStatus kept = *b_store->status(h);
      EXPECT_EQ(kept.status, DownloadStatus::no_provider) << c.name;
      EXPECT_GE(kept.local_bytes, c.least_kept) << c.name;
      EXPECT_LE(kept.local_bytes, c.most_kept) << c.name;
      EXPECT_EQ(kept.local_bytes % kGroupLen, 0u) << c.name;
      EXPECT_FALSE((*b_store->get_complete({&h, 1}))[0]) << c.name;

      auto resuming = dl.download(h, peers(honest.ep->id()));
      auto resumed = co_await std::move(resuming);
      EXPECT_TRUE(resumed && resumed->status == DownloadStatus::complete) << c.name;
      EXPECT_TRUE((*b_store->get_complete({&h, 1}))[0] == content) << c.name;
      auto ended = seen_updates(log, UpdateKind::completed);
      co_await std::move(ended);
      EXPECT_EQ(log->updates(UpdateKind::completed).front().stats.payload_bytes_sent, size - kept.local_bytes)
          << c.name;

      auto shut = dl.shutdown();
      (void)co_await std::move(shut);
      co_await stop(liar);
      co_await stop(honest);
      auto closing = b->close();
      co_await std::move(closing);
    }
  });
}

}  // namespace
}  // namespace platform::blobs::transfer

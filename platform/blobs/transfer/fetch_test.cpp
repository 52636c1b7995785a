// The request/response path without a network: a provider's answer from one
// store, tampered with or not, read into another store.
#include "platform/blobs/transfer/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/blobs/testing/random_bytes.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace platform::blobs::transfer {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using runtime::Task;
using test_content::random_bytes;

std::shared_ptr<Store> open_store(const std::optional<std::filesystem::path>& dir = std::nullopt) {
  auto store = Store::open({.dir = dir});
  EXPECT_TRUE(store) << store.error().message;
  return std::shared_ptr<Store>(std::move(*store));
}

// The whole answer a provider gives to `request` from `store`.
Task<Bytes> answer(std::shared_ptr<Store> store, Request request, std::uint64_t* payload = nullptr) {
  auto out = std::make_shared<Bytes>();
  ResponseWriter write = [out](ByteView piece) -> Task<Result<void>> {
    out->insert(out->end(), piece.begin(), piece.end());
    co_return Result<void>{};
  };
  const ServeOutcome o = co_await serve_request(store, std::move(request), write, 40000);
  EXPECT_FALSE(o.error) << o.error->message;
  if (payload) *payload = o.payload_bytes;
  co_return *out;
}

Request get(const Hash& h, std::uint64_t from = 0) { return {RequestKind::get, {h}, {from, UINT64_MAX}}; }

// A reader handing `bytes` out in pieces of 1,000 to 70,000 bytes.
ResponseReader reader_of(Bytes bytes) {
  auto state = std::make_shared<std::pair<Bytes, std::size_t>>(std::move(bytes), 0);
  return ResponseReader([state]() -> Task<Result<std::optional<AnswerPiece>>> {
    auto& [all, at] = *state;
    if (at >= all.size()) co_return std::optional<AnswerPiece>{};
    const std::size_t n = std::min<std::size_t>(all.size() - at, 1000 + (at * 7919) % 69000);
    Bytes piece(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    co_return std::optional<AnswerPiece>(std::move(piece));
  });
}

class Fetch : public testing::Test {
 protected:
  template <typename F>
  void run(F body) {
    rt_.block_on(body());
  }
  runtime::Runtime rt_ = runtime::Runtime::multi_thread(2);
  test_support::ScratchDir scratch_{"tavric-blobs-fetch"};
};

TEST_F(Fetch, HonestAnswersFillTheStoreWholeForEverySize) {
  run([this]() -> Task<void> {
    auto provider = open_store();
    auto receiver = open_store(scratch_.path() / "b");
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kGroupLen, kGroupLen + 1, std::size_t{1} << 20}) {
      const Bytes content = random_bytes(size, size);
      const Hash h = *provider->add_bytes(content);
      std::uint64_t payload = 0;
      ResponseReader reader = reader_of(co_await answer(provider, get(h), &payload));
      auto got = co_await receive_blob(receiver, h, 0, reader);
      EXPECT_TRUE(got) << size << ": " << got.error().message;
      if (!(got)) co_return;
      EXPECT_EQ(got->status, DownloadStatus::complete) << size;
      EXPECT_EQ(payload, size);
      EXPECT_EQ(*(*receiver->get_complete({&h, 1}))[0], content) << size;
    }
  });
}

// A lying provider is refused at its first bad group; what it proved before
// is kept and the blob is not complete; an honest provider then sends only
// the rest, from the kept prefix.
TEST_F(Fetch, HostileAnswersKeepTheProvenPrefixAndAnHonestPeerResumesIt) {
  constexpr std::size_t kSize = 64 * kGroupLen + 5;
  const Bytes content = random_bytes(kSize, 11);
  const Bytes other = random_bytes(kSize, 12);
  // The answer's layout: 1 found byte, 8 size bytes, then groups and pairs.
  const struct {
    const char* name;
    std::function<void(Bytes&)> tamper;
    ErrorCode code;  // a size whose tree has the blob's shape is cut short, not wrong
    bool keeps_some = false;
  } cases[] = {
      {"a flipped byte in group 20", [](Bytes& a) { a[a.size() / 3] ^= 0x40; }, ErrorCode::corrupt, true},
      {"cut inside group 40", [](Bytes& a) { a.resize(a.size() * 5 / 8); }, ErrorCode::truncated, true},
      {"cut after the size", [](Bytes& a) { a.resize(9); }, ErrorCode::truncated},
      {"a size one larger", [](Bytes& a) { a[1] += 1; }, ErrorCode::truncated, true},
      {"a size one group smaller", [](Bytes& a) { a[2] -= kGroupLen >> 8; }, ErrorCode::truncated},
      {"a size of half the blob", [](Bytes& a) { a[3] -= 8; }, ErrorCode::corrupt},
      {"a size twice the blob", [](Bytes& a) { a[3] += 16; }, ErrorCode::corrupt},
      {"a size past the limit", [](Bytes& a) { a[8] = 0x40; }, ErrorCode::too_large},
  };
  for (const auto& c : cases) {
    run([&]() -> Task<void> {
      auto provider = open_store();
      auto liar = open_store();
      auto receiver = open_store(scratch_.path() / c.name);
      const Hash h = *provider->add_bytes(content);
      (void)*liar->add_bytes(other);
      Bytes lie = co_await answer(provider, get(h));
      c.tamper(lie);
      ResponseReader bad = reader_of(lie);
      ReceiveOptions options;
      options.flush_bytes = 3 * kGroupLen;
      auto refused = co_await receive_blob(receiver, h, 0, bad, options);
      EXPECT_FALSE(refused) << c.name;
      if (refused) co_return;
      EXPECT_EQ(refused.error().code, c.code) << c.name << ": " << refused.error().message;
      auto st = receiver->status(h);
      const std::uint64_t kept = st ? st->local_bytes : 0;
      EXPECT_TRUE(!st || st->status != DownloadStatus::complete) << c.name;
      EXPECT_EQ(kept % kGroupLen, 0u) << c.name;
      if (c.keeps_some) EXPECT_GE(kept, 16 * kGroupLen) << c.name;
      EXPECT_FALSE((*receiver->get_complete({&h, 1}))[0]) << c.name;
      // Every kept byte is the blob's own: the honest rest completes it.
      std::uint64_t payload = 0;
      ResponseReader honest = reader_of(co_await answer(provider, get(h, kept), &payload));
      auto done = co_await receive_blob(receiver, h, kept, honest);
      EXPECT_TRUE(done) << c.name << ": " << done.error().message;
      if (!(done)) co_return;
      EXPECT_EQ(done->status, DownloadStatus::complete) << c.name;
      EXPECT_EQ(payload, kSize - kept) << c.name;
      EXPECT_EQ(*(*receiver->get_complete({&h, 1}))[0], content) << c.name;
      // Another blob's answer proves nothing of this one.
      auto fresh = open_store();
      ResponseReader wrong = reader_of(co_await answer(liar, get(*liar->add_bytes(other))));
      auto r = co_await receive_blob(fresh, h, 0, wrong);
      EXPECT_FALSE(r) << c.name;
      EXPECT_FALSE(fresh->status(h)) << c.name;
    });
  }
}

TEST_F(Fetch, AFlippedByteKeepsExactlyTheGroupsBeforeIt) {
  run([]() -> Task<void> {
    constexpr std::size_t kSize = 32 * kGroupLen;
    const Bytes content = random_bytes(kSize, 5);
    auto provider = open_store();
    auto receiver = open_store();
    const Hash h = *provider->add_bytes(content);
    Bytes a = co_await answer(provider, get(h));
    // Find group 9's bytes in the answer and flip one of them.
    const Bytes group9(content.begin() + 9 * kGroupLen, content.begin() + 10 * kGroupLen);
    const auto at = std::search(a.begin(), a.end(), group9.begin(), group9.end());
    EXPECT_NE(at, a.end());
    if (at == a.end()) co_return;
    *(at + 100) ^= 1;
    ResponseReader bad = reader_of(a);
    // The default batch is larger than the blob: the prefix is written when
    // the bad group is refused, not before.
    auto r = co_await receive_blob(receiver, h, 0, bad);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().code, ErrorCode::corrupt);
    EXPECT_EQ(receiver->status(h)->local_bytes, 9 * kGroupLen);
    EXPECT_EQ(receiver->status(h)->status, DownloadStatus::downloading);
  });
}

std::vector<ByteRange> hostile_ranges(std::uint64_t size) {
  return {{0, 0}, {UINT64_MAX, UINT64_MAX}, {UINT64_MAX - 1, 2}, {size, 1}, {3, UINT64_MAX}, {1ull << 63, 1}};
}

// Ranges and sizes a hostile requester may ask: each answer is a valid proof
// of what it covers, and never more than the blob's own groups.
TEST_F(Fetch, HostileRangesAreClippedToTheBlob) {
  run([]() -> Task<void> {
    auto provider = open_store();
    const Bytes content = random_bytes(5 * kGroupLen + 3, 8);
    const Hash h = *provider->add_bytes(content);
    const std::vector<ByteRange> ranges = hostile_ranges(content.size());
    for (const ByteRange range : ranges) {
      std::uint64_t payload = 0;
      Request request = get(h);
      request.range = range;
      const Bytes a = co_await answer(provider, request, &payload);
      EXPECT_LE(payload, content.size());
      RangeDecoder decoder(h, range, 1 << 20);
      std::uint64_t delivered = 0;
      EXPECT_EQ(a[0], 1);
      if (a[0] != 1) co_return;
      auto fed = decoder.feed(ByteView(a).subspan(1), [&](std::uint64_t, ByteView g) { delivered += g.size(); });
      EXPECT_TRUE(fed && decoder.finish()) << range.offset << "+" << range.length;
      EXPECT_EQ(delivered, payload);
    }
  });
}

// A get-many answers every hash in order, each blob's answer after the
// previous one on the same stream, a missing blob with "not here".
TEST_F(Fetch, GetManyAnswersInOrderWithMissingBlobsMarked) {
  run([]() -> Task<void> {
    auto provider = open_store();
    auto receiver = open_store();
    const Bytes a = random_bytes(3 * kGroupLen, 1), b = random_bytes(10, 2);
    const Hash ha = *provider->add_bytes(a), hb = *provider->add_bytes(b);
    const Hash missing = make_outboard(random_bytes(99, 3)).hash;
    Request request;
    request.kind = RequestKind::get_many;
    for (const Hash& h : {ha, missing, empty_hash(), hb}) request.hashes.push_back(h);
    ResponseReader reader = reader_of(co_await answer(provider, request));
    EXPECT_EQ((co_await receive_blob(receiver, ha, 0, reader))->status, DownloadStatus::complete);
    auto none = co_await receive_blob(receiver, missing, 0, reader);
    EXPECT_FALSE(none);
    if (none) co_return;
    EXPECT_EQ(none.error().code, ErrorCode::not_found);
    EXPECT_EQ((co_await receive_blob(receiver, empty_hash(), 0, reader))->status, DownloadStatus::complete);
    EXPECT_EQ((co_await receive_blob(receiver, hb, 0, reader))->status, DownloadStatus::complete);
    EXPECT_TRUE((co_await reader.peek())->empty());
    std::vector<Hash> both(1, ha);
    both.push_back(hb);
    const auto got = *receiver->get_complete(both);
    EXPECT_EQ(*got[0], a);
    EXPECT_EQ(*got[1], b);
  });
}

}  // namespace
}  // namespace platform::blobs::transfer

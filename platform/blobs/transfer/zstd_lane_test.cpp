#include "platform/blobs/transfer/zstd_lane.h"

#include <gtest/gtest.h>

#include "platform/blobs/testing/random_bytes.h"
#include "platform/blobs/transfer/fetch.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/runtime/runtime.h"

namespace platform::blobs::transfer {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using runtime::Task;
using test_content::random_bytes;

std::shared_ptr<Store> new_store() {
  auto store = Store::open({});
  EXPECT_TRUE(store) << store.error().message;
  return std::shared_ptr<Store>(std::move(*store));
}

// Everything written, as one compressed stream.
struct Wire {
  std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>();
  ResponseWriter writer() const {
    return [out = bytes](ByteView piece) -> Task<Result<void>> {
      out->insert(out->end(), piece.begin(), piece.end());
      co_return Result<void>{};
    };
  }
};

ResponseReader::Next source_of(const std::shared_ptr<Bytes>& bytes, std::size_t piece = 5000) {
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at, piece]() -> Task<Result<std::optional<AnswerPiece>>> {
    if (*at >= bytes->size()) co_return std::optional<AnswerPiece>{};
    const std::size_t n = std::min(piece, bytes->size() - *at);
    Bytes out(bytes->begin() + static_cast<std::ptrdiff_t>(*at), bytes->begin() + static_cast<std::ptrdiff_t>(*at + n));
    *at += n;
    co_return std::optional<AnswerPiece>(std::move(out));
  };
}

// A store's answer for `hash`, compressed by `transform`.
Task<std::shared_ptr<Bytes>> compressed_answer(std::shared_ptr<Store> store, Hash hash, ZstdTransform transform,
                                               Bytes tail = {}) {
  Wire wire;
  ResponseWriter write = zstd_writer(transform, wire.writer());
  Request request;
  request.hashes.push_back(hash);
  auto serving = serve_request(store, request, write);
  const ServeOutcome served = co_await std::move(serving);
  EXPECT_FALSE(served.error);
  // A hostile sender may go on inside the same frame.
  for (std::size_t at = 0; at < tail.size(); at += std::size_t{1} << 20) {
    const ByteView part = ByteView(tail).subspan(at, std::min(tail.size() - at, std::size_t{1} << 20));
    auto more = write(part);
    (void)co_await std::move(more);
  }
  auto ending = write(ByteView{});
  (void)co_await std::move(ending);
  co_return wire.bytes;
}

class ZstdLane : public testing::Test {
 protected:
  template <typename F>
  void run(F body) {
    rt_.block_on(body());
  }
  runtime::Runtime rt_ = runtime::Runtime::multi_thread(2);
};

TEST_F(ZstdLane, ACompressedAnswerFillsTheStoreAndBothSidesCountTheSameBytes) {
  run([]() -> Task<void> {
    auto a = new_store();
    auto b = new_store();
    Bytes content = random_bytes(std::size_t{1} << 20, 4);
    std::fill(content.begin(), content.begin() + 300000, 0);  // something to compress
    const Hash h = *a->add_bytes(content);
    const ZstdTransform sender{kDefaultZstdLevel, std::make_shared<CompressionStats>()};
    const ZstdTransform receiver{kDefaultZstdLevel, std::make_shared<CompressionStats>()};
    auto wire = co_await compressed_answer(a, h, sender);
    ResponseReader reader(zstd_reader(receiver, source_of(wire)));
    auto got = co_await receive_blob(b, h, 0, reader);
    EXPECT_TRUE(got && got->status == DownloadStatus::complete);
    EXPECT_TRUE((co_await reader.peek())->empty());
    EXPECT_EQ(*(*b->get_complete({&h, 1}))[0], content);
    const CompressionSnapshot s = sender.stats->snapshot(), r = receiver.stats->snapshot();
    EXPECT_EQ(s.compressed_written, wire->size());
    EXPECT_EQ(r.compressed_read, s.compressed_written);
    EXPECT_EQ(r.uncompressed_read, s.uncompressed_written);
    EXPECT_GT(s.uncompressed_written, content.size());  // the size and the tree too
    EXPECT_LT(s.compressed_written, s.uncompressed_written);
    EXPECT_EQ(r.decode_errors, 0u);
  });
}

// A frame that goes on far past the blob is read only as far as the blob's
// answer and one more piece of at most 64 KiB: memory and work stay bounded.
TEST_F(ZstdLane, AFrameExpandingFarPastTheAnswerIsReadOnlyAsFarAsNeeded) {
  run([]() -> Task<void> {
    auto a = new_store();
    auto b = new_store();
    const Bytes content = random_bytes(3 * kGroupLen, 5);
    const Hash h = *a->add_bytes(content);
    const ZstdTransform receiver{kDefaultZstdLevel, std::make_shared<CompressionStats>()};
    const ZstdTransform sender;
    Bytes zeros(std::size_t{256} << 20, 0);
    auto wire = co_await compressed_answer(a, h, sender, std::move(zeros));
    EXPECT_LT(wire->size(), std::size_t{1} << 20);  // a quarter GiB of zeros in a small frame
    ResponseReader reader(zstd_reader(receiver, source_of(wire, 1 << 16)));
    auto got = co_await receive_blob(b, h, 0, reader);
    EXPECT_TRUE(got && got->status == DownloadStatus::complete);
    auto rest = co_await reader.peek();
    EXPECT_TRUE(rest && !rest->empty() && rest->size() <= std::size_t{64} << 10);
    EXPECT_LT(receiver.stats->snapshot().uncompressed_read, std::size_t{4} << 20);
  });
}

// A corrupted frame is counted as a decode error or refused at its group;
// the blob is never complete unless every group was proven before the fault.
TEST_F(ZstdLane, ACorruptedFrameNeverCompletesTheBlob) {
  run([]() -> Task<void> {
    auto a = new_store();
    const Bytes content = random_bytes(8 * kGroupLen, 6);
    const Hash h = *a->add_bytes(content);
    const ZstdTransform sender;
    auto wire = co_await compressed_answer(a, h, sender);
    std::vector<std::size_t> spots(1, 0);
    spots.push_back(5);
    spots.push_back(wire->size() / 2);
    spots.push_back(wire->size() - 2);
    for (const std::size_t at : spots) {
      auto b = new_store();
      auto bad = std::make_shared<Bytes>(*wire);
      (*bad)[at] ^= 0x55;
      const ZstdTransform receiver{kDefaultZstdLevel, std::make_shared<CompressionStats>()};
      ResponseReader reader(zstd_reader(receiver, source_of(bad)));
      auto got = co_await receive_blob(b, h, 0, reader);
      const auto held = (*b->get_complete({&h, 1}))[0];
      if (at + 2 == wire->size()) {
        // Past the last group the blob is proven already: whole and right, or absent.
        EXPECT_TRUE(!held || *held == content);
      } else {
        EXPECT_FALSE(got && got->status == DownloadStatus::complete) << at;
        EXPECT_FALSE(held) << at;
      }
    }
    // Cut inside the frame: a decode error, not a quiet end.
    auto cut = std::make_shared<Bytes>(wire->begin(), wire->begin() + static_cast<std::ptrdiff_t>(wire->size() / 2));
    const ZstdTransform receiver{kDefaultZstdLevel, std::make_shared<CompressionStats>()};
    ResponseReader reader(zstd_reader(receiver, source_of(cut)));
    auto b = new_store();
    auto got = co_await receive_blob(b, h, 0, reader);
    EXPECT_FALSE(got);
    EXPECT_EQ(receiver.stats->snapshot().decode_errors, 1u);
  });
}

}  // namespace
}  // namespace platform::blobs::transfer

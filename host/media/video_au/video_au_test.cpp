/*
 * These tests pin three pieces of the encoder output path: units whose copies share their payload,
 * the mapping from codec string to codec family, and the book that ties frame ids to generations.
 * The book is checked for replacement and removal, then past its bound across a wrap of the id
 * range, and last with one thread reserving while another resolves.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/media/video_au/base_au.h"
#include "host/media/video_au/fid_provenance.h"

namespace tavric_host::video_au {
namespace {

TEST(BaseAu, ClonesSharePayloadAndOutliveEachOther) {
  auto base = std::make_unique<BaseAu>();
  base->data = media_core::frame::SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  base->kind = wire::KIND_KEY;
  base->codec = "avc1.640028";
  base->damage_mask = media_core::frame::DamageMask::full(1920, 1080);
  base->source_work =
      std::make_shared<const native_source_work::Publication>(std::vector<native_source_work::EncodedItem>{{7, 5}});
  // Copying the unit must copy handles, not bytes. Storage is compared for the payload and the
  // mask bits, and the source work must compare equal to the original's.
  const BaseAu clone = *base;
  EXPECT_TRUE(clone.data.shares_storage_with(base->data));
  EXPECT_TRUE(clone.damage_mask->bits.shares_storage_with(base->damage_mask->bits));
  EXPECT_EQ(clone.source_work, base->source_work);
  // Destroying the original first shows that the clone keeps the shared storage alive by itself.
  base.reset();
  EXPECT_EQ(clone.data.size(), 5u);
  EXPECT_EQ(clone.data[4], 0x65);
  EXPECT_TRUE(clone.is_key());
}

TEST(BaseAu, CodecFamilies) {
  EXPECT_EQ(codec_family("avc1.640028"), CodecFamily::H264);
  EXPECT_EQ(codec_family("avc3.42e01f"), CodecFamily::H264);
  EXPECT_EQ(codec_family("hvc1.1.6.L120.90"), CodecFamily::Hevc);
  EXPECT_EQ(codec_family("hev1.1.6.L93.B0"), CodecFamily::Hevc);
  EXPECT_EQ(codec_family(kAv1Codec), CodecFamily::Av1);
  EXPECT_EQ(codec_family("vp09"), CodecFamily::Unknown);
}

TEST(FidProvenance, ReserveResolveDiscard) {
  FidProvenance book;
  EXPECT_EQ(book.resolve(3), 0u) << "never reserved";
  book.reserve(3, 7);
  // A second reservation for the same id overwrites the first, so one resolve empties the slot and
  // the next gives 0.
  book.reserve(3, 9);
  EXPECT_EQ(book.resolve(3), 9u) << "the second reservation wins";
  EXPECT_EQ(book.resolve(3), 0u) << "already resolved";
  book.reserve(4, 7);
  book.discard(4);
  EXPECT_EQ(book.resolve(4), 0u) << "discarded";
  book.discard(99);
  EXPECT_EQ(book.size(), 0u);
}

TEST(FidProvenance, OverflowDropsOnlyTheOldestReservations) {
  FidProvenance book;
  // Fids wrap within one producer: start near the top of the range.
  const std::uint32_t first = 0xFFFF'FF80;
  // The ids wrap at i = 128, where first + 128 is 0. The oldest reservation therefore has a
  // numerically large id, and evicting by smallest id would drop a recent frame instead.
  for (std::uint32_t i = 0; i < 257; ++i) {
    book.reserve(first + i, 5);
  }
  // 257 entries is correct here: the last reservation found 256, which is not more than the bound,
  // so nothing was dropped.
  ASSERT_EQ(book.size(), 257u);
  book.reserve(first + 257, 6);
  EXPECT_EQ(book.size(), 257u) << "the bound holds";
  EXPECT_EQ(book.resolve(first), 0u) << "the oldest reservation made room";
  EXPECT_EQ(book.resolve(first + 1), 5u) << "frames still in flight keep their generation";
  EXPECT_EQ(book.resolve(first + 256), 5u);
  EXPECT_EQ(book.resolve(first + 257), 6u);
}

TEST(FidProvenance, WorkerAndOutputThreads) {
  // A worker keeps a few frames in flight while the output thread resolves them.
  FidProvenance book;
  constexpr std::uint32_t kFrames = 5000;
  constexpr std::uint32_t kInFlight = 8;
  std::atomic<std::uint32_t> submitted{0};
  std::atomic<std::uint32_t> resolved{0};
  std::jthread worker([&] {
    for (std::uint32_t fid = 0; fid < kFrames; ++fid) {
      // The resolved count never passes fid, so the unsigned difference cannot wrap. Fid 8 waits
      // until one frame is resolved, which keeps the book far below its bound and rules out
      // eviction.
      while (fid - resolved.load(std::memory_order_acquire) >= kInFlight) {
        std::this_thread::yield();
      }
      // The entry must exist before the release store publishes it. Generation fid + 1 is never 0,
      // so a missing entry cannot pass as a match.
      book.reserve(fid, fid + 1);
      submitted.store(fid + 1, std::memory_order_release);
    }
  });
  std::uint32_t matched = 0;
  for (std::uint32_t fid = 0; fid < kFrames;) {
    if (fid < submitted.load(std::memory_order_acquire)) {
      matched += book.resolve(fid) == fid + 1 ? 1 : 0;
      resolved.store(++fid, std::memory_order_release);
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(matched, kFrames);
  EXPECT_EQ(book.size(), 0u);
}

}  // namespace
}  // namespace tavric_host::video_au

#include "platform/mac/corevideo/pixel_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace platform::mac::corevideo {
namespace {

TEST(PixelBuffer, BaseAddressOnlyWhileLocked) {
  auto buffer = make(100, 4, kPixelFormat32BGRA, {.bytes_per_row = 448});
  ASSERT_TRUE(buffer);
  EXPECT_EQ(bytes_per_row(buffer->get()), 448u);
  EXPECT_EQ(base_address(buffer->get()), nullptr);
  ASSERT_EQ(lock_base_address(buffer->get(), kLockReadOnly), kReturnSuccess);
  EXPECT_NE(base_address(buffer->get()), nullptr);
  EXPECT_EQ(unlock_base_address(buffer->get(), kLockReadOnly), kReturnSuccess);
  EXPECT_EQ(base_address(buffer->get()), nullptr);
  EXPECT_EQ(unlock_base_address(buffer->get(), kLockReadOnly), kReturnUnlockMismatch);
}

TEST(PixelBuffer, GeometryOfFormats) {
  struct Case {
    OSType format;
    std::uint32_t w, h;
    std::size_t planes, row0, row1, h1;
  };
  const Case cases[] = {
      {kPixelFormat32BGRA, 1920, 1080, 0, 7680, 0, 0},
      {kPixelFormat32BGRA, 100, 2, 0, 448, 0, 0},
      {kPixelFormat420YpCbCr8BiPlanarFullRange, 101, 51, 2, 128, 128, 26},
      {kPixelFormat420YpCbCr8BiPlanarVideoRange, 64, 64, 2, 64, 64, 32},
  };
  for (const auto& c : cases) {
    auto buffer = make(c.w, c.h, c.format);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(plane_count(buffer->get()), c.planes);
    EXPECT_EQ(bytes_per_row(buffer->get()), c.row0);
    EXPECT_EQ(bytes_per_row_of_plane(buffer->get(), 1), c.row1);
    EXPECT_EQ(height_of_plane(buffer->get(), 1), c.h1);
  }
  PixelBufferRef ref = nullptr;
  EXPECT_EQ(create(10, 10, 0x79757679, {}, &ref), kReturnInvalidPixelFormat);
  EXPECT_EQ(create(10, 10, kPixelFormat32BGRA, {.bytes_per_row = 39}, &ref), kReturnInvalidArgument);
}

TEST(PixelBuffer, SurfacesHaveDistinctIds) {
  PixelBufferPool pool(64, 64, kPixelFormat32BGRA);
  PixelBufferRef a = nullptr;
  PixelBufferRef b = nullptr;
  ASSERT_EQ(pool.create_pixel_buffer(&a), kReturnSuccess);
  ASSERT_EQ(pool.create_pixel_buffer(&b), kReturnSuccess);
  ASSERT_NE(io_surface(a), nullptr);
  ASSERT_NE(io_surface(b), nullptr);
  EXPECT_NE(io_surface(a)->id(), 0u);
  EXPECT_NE(io_surface(a)->id(), io_surface(b)->id());
  release(a);
  release(b);
  auto plain = make(8, 8, kPixelFormat32BGRA);
  EXPECT_EQ(io_surface(plain->get()), nullptr);
}

TEST(PixelBuffer, ScriptedFailures) {
  auto buffer = make(8, 8, kPixelFormat32BGRA);
  testing::set_lock_fails(buffer->get(), true);
  EXPECT_NE(lock_base_address(buffer->get(), kLockReadOnly), kReturnSuccess);
  EXPECT_EQ(testing::lock_count(buffer->get()), 0u);
  testing::set_lock_fails(buffer->get(), false);
  testing::set_null_base_address(buffer->get(), true);
  ASSERT_EQ(lock_base_address(buffer->get(), 0), kReturnSuccess);
  EXPECT_EQ(base_address(buffer->get()), nullptr);
  EXPECT_EQ(testing::write_locks_taken(buffer->get()), 1u);
  unlock_base_address(buffer->get(), 0);
}

TEST(PixelBuffer, ReferenceCountsAcrossThreads) {
  const auto before = testing::live_buffers();
  auto buffer = make(16, 16, kPixelFormat32BGRA);
  PixelBufferRef ref = buffer->get();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([ref] {
        for (int i = 0; i < kRounds; ++i) {
          PixelBufferHandle copy = PixelBufferHandle::share(ref);
          retain(ref);
          release(ref);
        }
      });
    }
  }
  EXPECT_EQ(retain_count(ref), 1u);
  buffer.reset();
  EXPECT_EQ(testing::live_buffers(), before);
}

PixelBufferHandle from(const PixelBufferPool& pool) {
  PixelBufferRef ref = nullptr;
  EXPECT_EQ(pool.create_pixel_buffer(&ref), kReturnSuccess);
  return PixelBufferHandle::adopt(ref);
}

TEST(PixelBufferPool, ReusesReleasedStorageAsANewBuffer) {
  const auto before = testing::live_buffers();
  PixelBufferPool pool(16, 4, kPixelFormat32BGRA);
  auto first = from(pool);
  ASSERT_EQ(lock_base_address(first.get(), 0), kReturnSuccess);
  std::uint8_t* const storage = base_address(first.get());
  std::memset(storage, 0x5a, std::size_t{16} * 4 * 4);
  const SurfaceId first_surface = io_surface(first.get())->id();
  // Left locked and scripted to fail: none of it may reach the next buffer.
  testing::set_lock_fails(first.get(), true);
  testing::set_null_base_address(first.get(), true);
  first = {};
  EXPECT_EQ(testing::live_buffers(), before);
  EXPECT_EQ(testing::pooled_storage(pool), 1u);

  auto second = from(pool);
  EXPECT_EQ(testing::pooled_storage(pool), 0u);
  EXPECT_EQ(retain_count(second.get()), 1u);
  ASSERT_NE(io_surface(second.get()), nullptr);
  EXPECT_NE(io_surface(second.get())->id(), first_surface);
  EXPECT_EQ(testing::lock_count(second.get()), 0u);
  EXPECT_EQ(testing::write_locks_taken(second.get()), 0u);
  ASSERT_EQ(lock_base_address(second.get(), kLockReadOnly), kReturnSuccess);
  const std::uint8_t* again = base_address(second.get());
  EXPECT_EQ(again, storage);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[(std::size_t{16} * 4 * 4) - 1], 0x5a);  // as it was left: not cleared
  unlock_base_address(second.get(), kLockReadOnly);
}

// A picture's note is read back while nobody wrote the bytes after it:
// reading them keeps it; a write lock, or the same bytes in the pool's next
// buffer, has none.
TEST(PixelBufferPool, APicturesNoteHoldsUntilItsBytesAreWritten) {
  PixelBufferPool pool(16, 4, kPixelFormat32BGRA);
  auto a = from(pool);
  EXPECT_FALSE(picture_note(a.get()));
  const std::uint64_t source = new_picture_source();
  EXPECT_NE(source, 0U);
  EXPECT_NE(new_picture_source(), source);
  note_picture(a.get(), {source, 4, {{4, false, {{1, 3}}}}});
  ASSERT_EQ(lock_base_address(a.get(), kLockReadOnly), kReturnSuccess);
  unlock_base_address(a.get(), kLockReadOnly);
  const auto note = picture_note(a.get());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->source, source);
  EXPECT_EQ(note->picture, 4U);
  ASSERT_EQ(note->steps.size(), 1U);
  EXPECT_EQ(note->steps[0].rows, (std::vector<RowBand>{{1, 3}}));
  ASSERT_EQ(lock_base_address(a.get(), 0), kReturnSuccess);
  unlock_base_address(a.get(), 0);
  EXPECT_FALSE(picture_note(a.get())) << "written after the note";

  note_picture(a.get(), {source, 5, {}});
  a = {};
  auto again = from(pool);
  EXPECT_FALSE(picture_note(again.get())) << "a new buffer over the same bytes";
}

// The mark names the bytes, not the buffer: reused storage keeps its mark
// until someone locks it for writing; bytes freed and allocated again (past
// the pool's few) are new bytes with a new mark, even at the same address.
TEST(PixelBufferPool, StorageMarksFollowTheBytesAndTheirWrites) {
  PixelBufferPool pool(16, 4, kPixelFormat32BGRA);
  auto a = from(pool);
  auto b = from(pool);
  const StorageMark a_mark = storage_mark(a.get());
  EXPECT_NE(a_mark.storage, 0u);
  EXPECT_NE(a_mark.storage, storage_mark(b.get()).storage);
  ASSERT_EQ(lock_base_address(a.get(), 0), kReturnSuccess);
  unlock_base_address(a.get(), 0);
  const StorageMark written = storage_mark(a.get());
  EXPECT_EQ(written.storage, a_mark.storage);
  EXPECT_EQ(written.writes, a_mark.writes + 1);
  ASSERT_EQ(lock_base_address(a.get(), kLockReadOnly), kReturnSuccess);  // reading writes nothing
  unlock_base_address(a.get(), kLockReadOnly);
  EXPECT_EQ(storage_mark(a.get()), written);

  a = {};
  auto again = from(pool);
  EXPECT_EQ(storage_mark(again.get()), written) << "the same bytes, as they were left";
  ASSERT_EQ(lock_base_address(again.get(), 0), kReturnSuccess);
  unlock_base_address(again.get(), 0);
  EXPECT_NE(storage_mark(again.get()), written);

  // More released than the pool keeps: the rest are freed, and what the
  // pool makes after them is new storage.
  std::vector<PixelBufferHandle> many;
  std::vector<std::uint64_t> seen;
  seen.reserve(PixelBufferPool::kMaxFree + 2);
  for (std::size_t i = 0; i < PixelBufferPool::kMaxFree + 2; ++i) many.push_back(from(pool));
  for (const auto& h : many) seen.push_back(storage_mark(h.get()).storage);
  many.clear();
  for (std::size_t i = 0; i < PixelBufferPool::kMaxFree + 2; ++i) many.push_back(from(pool));
  std::size_t reused = 0;
  for (const auto& h : many)
    if (std::find(seen.begin(), seen.end(), storage_mark(h.get()).storage) != seen.end()) ++reused;
  EXPECT_EQ(reused, PixelBufferPool::kMaxFree);
  auto alone = make(16, 4, kPixelFormat32BGRA);
  ASSERT_TRUE(alone);
  EXPECT_NE(storage_mark(alone->get()).storage, 0u);
  EXPECT_EQ(storage_mark(nullptr), StorageMark{});
}

TEST(PixelBufferPool, KeepsAFewAndSharesThemAcrossCopies) {
  const auto before = testing::live_buffers();
  PixelBufferPool pool(8, 8, kPixelFormat420YpCbCr8BiPlanarVideoRange);
  const PixelBufferPool copy = pool;
  std::vector<PixelBufferHandle> out;
  for (std::size_t i = 0; i < PixelBufferPool::kMaxFree + 2; ++i) out.push_back(from(i % 2 == 0 ? pool : copy));
  EXPECT_EQ(testing::live_buffers(), before + PixelBufferPool::kMaxFree + 2);
  EXPECT_EQ(plane_count(out[0].get()), 2u);
  out.clear();
  EXPECT_EQ(testing::live_buffers(), before);
  EXPECT_EQ(testing::pooled_storage(pool), PixelBufferPool::kMaxFree);
  auto taken = from(copy);
  EXPECT_EQ(testing::pooled_storage(pool), PixelBufferPool::kMaxFree - 1);
}

TEST(PixelBufferPool, BuffersOutliveTheirPool) {
  const auto before = testing::live_buffers();
  PixelBufferHandle survivor;
  {
    PixelBufferPool pool(32, 2, kPixelFormat32BGRA);
    survivor = from(pool);
    auto released = from(pool);  // returns to a pool that is about to go
  }
  ASSERT_EQ(lock_base_address(survivor.get(), 0), kReturnSuccess);
  ASSERT_NE(base_address(survivor.get()), nullptr);
  std::memset(base_address(survivor.get()), 1, bytes_per_row(survivor.get()) * 2);
  unlock_base_address(survivor.get(), 0);
  survivor = {};  // frees its storage: nothing is left to take it
  EXPECT_EQ(testing::live_buffers(), before);
}

// Buffers shared by every thread go on whichever thread drops the last
// reference, while the others take storage from the same pool and write it.
TEST(PixelBufferPool, ReleasesFromManyThreadsRecycleSafely) {
  constexpr std::uint32_t kW = 32, kH = 8;
  constexpr std::size_t kBytes = std::size_t{kW} * 4 * kH;
  constexpr int kThreads = 6;
  constexpr int kShared = 200;
  const auto before = testing::live_buffers();
  PixelBufferPool pool(kW, kH, kPixelFormat32BGRA);
  std::vector<PixelBufferRef> shared;
  for (int i = 0; i < kShared; ++i) {
    PixelBufferRef ref = nullptr;
    ASSERT_EQ(pool.create_pixel_buffer(&ref), kReturnSuccess);
    ASSERT_EQ(lock_base_address(ref, 0), kReturnSuccess);
    std::memset(base_address(ref), i % 251, kBytes);
    unlock_base_address(ref, 0);
    for (int t = 1; t < kThreads; ++t) retain(ref);  // one reference per thread
    shared.push_back(ref);
  }
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kShared; ++i) {
          PixelBufferRef ref = shared[i];
          if (lock_base_address(ref, kLockReadOnly) == kReturnSuccess) {
            const std::uint8_t* p = base_address(ref);
            if (p == nullptr || p[0] != i % 251 || p[kBytes - 1] != i % 251) wrong.fetch_add(1);
            unlock_base_address(ref, kLockReadOnly);
          }
          release(ref);
          auto own = from(pool);
          if (lock_base_address(own.get(), 0) == kReturnSuccess && base_address(own.get()) != nullptr) {
            std::memset(base_address(own.get()), 0x80 + t, kBytes);
            unlock_base_address(own.get(), 0);
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(testing::live_buffers(), before);
  EXPECT_LE(testing::pooled_storage(pool), PixelBufferPool::kMaxFree);
}

}  // namespace
}  // namespace platform::mac::corevideo

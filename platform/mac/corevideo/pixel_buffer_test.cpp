#include "platform/mac/corevideo/pixel_buffer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::mac::corevideo

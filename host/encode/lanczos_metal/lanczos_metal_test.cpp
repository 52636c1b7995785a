/*
 * Checks the scaler's error messages, pool reuse, picture content and timing log on small
 * pictures. `bgra` paints a source from a per-pixel function, `scale` processes it, and `at` reads
 * single pixels back. Platform failures are injected through fault settings that outlive a single
 * call, so the fixture clears them after each test. The last test also replaces the global log
 * receiver and depends on a timing budget shared by the whole process.
 */
#include "host/encode/lanczos_metal/lanczos_metal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/policy/base_au_diag/base_au_diag.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::lanczos_metal {
namespace {

namespace cv = platform::mac::corevideo;
namespace mtl = platform::mac::metal;

class LanczosTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a fault set there cannot leak into the next
  // test.
  void TearDown() override { mtl::testing::clear_faults(); }
};

cv::PixelBufferHandle bgra(std::uint32_t w, std::uint32_t h,
                           const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& px) {
  // A Metal texture cache can wrap only buffers backed by an IOSurface, so the source must ask for
  // that.
  auto pb = cv::make(w, h, cv::kPixelFormat32BGRA, {.surface_backed = true});
  EXPECT_TRUE(pb);
  cv::lock_base_address(pb->get(), 0);
  std::uint8_t* base = cv::base_address(pb->get());
  const std::size_t stride = cv::bytes_per_row(pb->get());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto p = px(x, y);
      // Steps rows by the stride, because rows may carry padding after the last pixel.
      std::copy(p.begin(), p.end(), base + y * stride + std::size_t{4} * x);
    }
  }
  cv::unlock_base_address(pb->get(), 0);
  return std::move(*pb);
}

std::array<std::uint8_t, 4> at(const cv::PixelBufferHandle& pb, std::uint32_t x, std::uint32_t y) {
  cv::lock_base_address(pb.get(), cv::kLockReadOnly);
  const std::uint8_t* p = cv::base_address(pb.get()) + y * cv::bytes_per_row(pb.get()) + std::size_t{4} * x;
  // Copied out before the unlock, since the base address is valid only while the buffer is locked.
  const std::array<std::uint8_t, 4> out{p[0], p[1], p[2], p[3]};
  cv::unlock_base_address(pb.get(), cv::kLockReadOnly);
  return out;
}

TEST_F(LanczosTest, ConstructionFailuresNameTheStep) {
  using F = mtl::testing::Faults;
  struct Case {
    F faults;
    std::uint32_t w, h;
    const char* error;
  };
  // The rows follow the order of the steps in `make`, each failing one step later than the row
  // before. The first needs no fault, because a zero width is refused before any device is
  // requested.
  for (const auto& c : std::vector<Case>{
           {F{}, 0, 10, "LanczosScaler: bad dims 0×10"},
           {F{.no_device = true}, 8, 8, "MTLCreateSystemDefaultDevice nil"},
           {F{.no_queue = true}, 8, 8, "newCommandQueue nil"},
           {F{.no_lanczos_class = true}, 8, 8, "MPSImageLanczosScale class not found"},
           {F{.lanczos_init_nil = true}, 8, 8, "MPSImageLanczosScale initWithDevice returned nil"},
           {F{.texture_cache_status = -6660}, 8, 8, "CVMetalTextureCacheCreate failed: -6660"},
       }) {
    mtl::testing::set_faults(c.faults);
    auto s = LanczosScaler::make(c.w, c.h);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST_F(LanczosTest, ScaleFailuresNameTheStep) {
  auto s = LanczosScaler::make(8, 8);
  ASSERT_TRUE(s);
  auto src = bgra(16, 16, [](auto, auto) { return std::array<std::uint8_t, 4>{1, 2, 3, 255}; });
  mtl::testing::set_faults({.command_buffer_nil = true});
  EXPECT_EQ(s->scale(src.get(), 16, 16, 8, 8).error(), "commandBuffer nil");
  // Setting faults replaces the whole earlier set. If this texture fault remained, the next case
  // would stop here and never reach its command buffer.
  mtl::testing::set_faults({.texture_status = -6661});
  EXPECT_EQ(s->scale(src.get(), 16, 16, 8, 8).error(), "CVMetalTextureCacheCreateTextureFromImage failed: -6661");
  // A GPU pass that failed leaves the destination stale: never handed out.
  mtl::testing::set_faults({.command_buffer_error = true});
  EXPECT_EQ(s->scale(src.get(), 16, 16, 8, 8).error(), "Lanczos command buffer did not complete");
  mtl::testing::clear_faults();
  EXPECT_FALSE(s->scale(src.get(), 32, 16, 8, 8));  // claims more pixels than the buffer holds
  // Succeeds on the same scaler after the failures above, so a failed call must not leave it
  // unusable.
  EXPECT_TRUE(s->scale(src.get(), 16, 16, 8, 8));
}

TEST_F(LanczosTest, PoolIsRemadeOnlyOnASizeChange) {
  auto s = LanczosScaler::make(8, 8);
  ASSERT_TRUE(s);
  auto src = bgra(32, 32, [](auto x, auto y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0, 255};
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->scale(src.get(), 32, 32, 8, 8));
  // The count is already 1 after `make`, whose pool has this size; the three calls add none. The
  // first 16×12 call below raises it to 2 and the other two reuse that pool.
  EXPECT_EQ(s->pools_made(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto out = s->scale(src.get(), 32, 32, 16, 12);
    ASSERT_TRUE(out);
    EXPECT_EQ(cv::width(out->get()), 16u);
    EXPECT_EQ(cv::height(out->get()), 12u);
  }
  EXPECT_EQ(s->pools_made(), 2u);
  EXPECT_EQ(s->pool_width(), 16u);
}

TEST_F(LanczosTest, PicturesSurviveScaling) {
  auto s = LanczosScaler::make(8, 8);
  ASSERT_TRUE(s);
  // A flat colour stays that colour at any scale.
  auto flat = bgra(37, 23, [](auto, auto) { return std::array<std::uint8_t, 4>{40, 90, 200, 255}; });
  // Covers halving, equal size, doubling and a strong reduction with uneven factors (37/5 = 7.4,
  // 23/3 ≈ 7.7). An exact match up to the borders requires the filter weights to sum to one there
  // as well.
  for (auto [w, h] : {std::pair{18u, 11u}, std::pair{37u, 23u}, std::pair{74u, 46u}, std::pair{5u, 3u}}) {
    auto out = s->scale(flat.get(), 37, 23, w, h);
    ASSERT_TRUE(out);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        EXPECT_EQ(at(*out, x, y), (std::array<std::uint8_t, 4>{40, 90, 200, 255})) << w << "x" << h;
      }
    }
  }
  // The same size is the identity.
  auto noisy = bgra(20, 10, [](auto x, auto y) {
    // Neighbouring pixels differ sharply, with the first channel jumping by 37 per column modulo
    // 256, so even a slight blur or shift would break the exact comparison.
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 37 + y * 11), static_cast<std::uint8_t>(x ^ y),
                                       static_cast<std::uint8_t>(y * 25), 255};
  });
  auto same = s->scale(noisy.get(), 20, 10, 20, 10);
  ASSERT_TRUE(same);
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 20; ++x) EXPECT_EQ(at(*same, x, y), at(noisy, x, y));
  }
  // Halving a smooth ramp lands on the average of each pair.
  auto ramp = bgra(64, 8, [](auto x, auto) {
    // The largest value is 63 * 3 = 189, so the ramp never wraps and stays linear.
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 3), 0, 0, 255};
  });
  auto half = s->scale(ramp.get(), 64, 8, 32, 4);
  ASSERT_TRUE(half);
  // Four columns at each end are left out, because the filter reaches past the picture's border
  // there. Output x covers source columns 2x and 2x + 1, with values 6x and 6x + 3: x = 10
  // averages 60 and 63 to 61.5, so 61 and 62 both pass.
  for (std::uint32_t x = 4; x < 28; ++x) {
    EXPECT_NEAR(at(*half, x, 2)[0], (6 * x + 6 * x + 3) / 2.0, 1.0) << x;
  }
}

// The stage timings are logged only with the base-unit diagnostics on, and
// for no more than 512 scale calls in the whole process.
TEST_F(LanczosTest, StageTimingIsBoundedAndSwitched) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  auto s = LanczosScaler::make(2, 2);
  ASSERT_TRUE(s);
  auto src = bgra(4, 4, [](auto x, auto y) {
    return std::array<std::uint8_t, 4>{std::uint8_t(x), std::uint8_t(y), 0, 255};
  });
  const char* line = "BASE Lanczos cumulative stage diag";
  {
    // Runs before the enabled part, so the recorder is still empty. This call must not use up
    // budget either, or the final count would fall one short.
    base_au_diag::testing::ScopedEnabled off(false);
    ASSERT_TRUE(s->scale(src.get(), 4, 4, 2, 2));
    EXPECT_EQ(log->count(line), 0u);
  }
  {
    base_au_diag::testing::ScopedEnabled on(true);
    // 600 calls exceed the budget of 512, so the last 88 must succeed without a log line.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(s->scale(src.get(), 4, 4, 2, 2));
  }
  // An exact count holds only if nothing earlier in the process has spent part of the timing
  // budget.
  EXPECT_EQ(log->count(line), base_au_diag::kStageTimings);
  // Takes the first recorded line, so no other line at info level may be logged before the stage
  // timing.
  const std::string first = log->lines().front();
  for (const char* field :
       {"sw=4", "sh=4", "tw=2", "th=2", "wrapped_us=", "encoded_us=", "committed_us=", "completed_us=", "flushed_us=",
        "gpu_start_s=", "gpu_end_s=", "kernel_start_s=", "kernel_end_s="}) {
    EXPECT_NE(first.find(field), std::string::npos) << field;
  }
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::lanczos_metal

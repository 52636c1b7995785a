/*
 * Runs the GPU packer on small synthetic pictures and checks its output planes, its agreement with
 * the CPU packer and the exact text of its errors. One helper paints a source buffer from a colour
 * function and another copies a plane out without row padding, so the tests compare plain byte
 * vectors. Platform failures are produced by setting faults in the Metal layer, which stay in
 * force across calls until replaced, used up or cleared.
 */
#include "host/encode/chroma_pack_metal/chroma_pack_metal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "host/encode/chroma_pack/chroma_pack.h"

namespace tavric_host::chroma_pack_metal {
namespace {
namespace cv = platform::mac::corevideo;
namespace mtl = platform::mac::metal;

// Fields are in r, g, b order, while the buffer is B, G, R, A; the helper below swaps them as it
// writes.
struct Rgb {
  std::uint8_t r, g, b;
};

cv::PixelBufferHandle bgra(std::uint32_t w, std::uint32_t h,
                           const std::function<Rgb(std::uint32_t, std::uint32_t)>& f) {
  // Surface backing is what lets the texture cache wrap the buffer for Metal.
  auto pb = cv::make(w, h, cv::kPixelFormat32BGRA, {.bytes_per_row = 0, .surface_backed = true});
  EXPECT_TRUE(pb);
  cv::lock_base_address(pb->get(), 0);
  std::uint8_t* base = cv::base_address(pb->get());
  // The stride is read back from the buffer because rows may be padded beyond 4 × w bytes.
  const std::size_t stride = cv::bytes_per_row(pb->get());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgb c = f(x, y);
      std::uint8_t* px = base + y * stride + 4 * std::size_t{x};
      px[0] = c.b;
      px[1] = c.g;
      px[2] = c.r;
      px[3] = 255;
    }
  }
  cv::unlock_base_address(pb->get(), 0);
  return std::move(*pb);
}

// A plane's samples, row after row without padding.
std::vector<std::uint8_t> plane_bytes(cv::PixelBufferRef pb, std::size_t plane) {
  cv::lock_base_address(pb, cv::kLockReadOnly);
  const std::uint8_t* base = cv::base_address_of_plane(pb, plane);
  const std::size_t stride = cv::bytes_per_row_of_plane(pb, plane);
  // The chroma plane's width counts Cb and Cr pairs, so a row holds twice that many bytes.
  const std::size_t row = cv::width_of_plane(pb, plane) * (plane == 0 ? 1 : 2);
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y < cv::height_of_plane(pb, plane); ++y)
    out.insert(out.end(), base + y * stride, base + y * stride + row);
  cv::unlock_base_address(pb, cv::kLockReadOnly);
  return out;
}

class PackerTest : public ::testing::Test {
 protected:
  // Faults are not tied to a packer, so clearing them here keeps one test's failures out of the
  // next, even when an assertion ends the test early.
  void TearDown() override { mtl::testing::clear_faults(); }
};

TEST_F(PackerTest, BadDimensionsFailConstruction) {
  struct Case {
    std::uint32_t w, h;
    const char* message;
  };
  // One case each for zero width, zero height and odd width; the size is checked before any Metal
  // call.
  for (const Case& c : {Case{0, 4, "MetalChromaPacker: bad dims 0×4 (w must be even, non-zero)"},
                        Case{4, 0, "MetalChromaPacker: bad dims 4×0 (w must be even, non-zero)"},
                        Case{5, 4, "MetalChromaPacker: bad dims 5×4 (w must be even, non-zero)"}}) {
    const auto made = MetalChromaPacker::make(c.w, c.h);
    ASSERT_FALSE(made) << c.w << "x" << c.h;
    EXPECT_EQ(made.error(), c.message);
  }
}

TEST_F(PackerTest, PlatformFailuresFailConstruction) {
  struct Case {
    mtl::testing::Faults faults;
    std::string_view source;
    const char* message;
  };
  mtl::testing::Faults no_device, no_queue, compile, pipeline, cache;
  no_device.no_device = true;
  no_queue.no_queue = true;
  compile.compile_error = "expected ';'";
  pipeline.pipeline_error = "unsupported";
  cache.texture_cache_status = -6660;
  // This source has the first kernel but not the second, so the lookup gets past pack_chroma and
  // stops at fill_uv.
  const std::string_view only_pack = "kernel void pack_chroma(uint2 gid [[thread_position_in_grid]]) {}";
  // Two kernels are present, but the second has another name, which shows that lookup goes by name
  // and not by count.
  const std::string_view other = "kernel void pack_chroma() {}\nkernel void fill_chroma() {}";
  for (const Case& c :
       {Case{no_device, kKernelSource, "MTLCreateSystemDefaultDevice returned nil (no Metal device)"},
        Case{no_queue, kKernelSource, "newCommandQueue failed"},
        Case{compile, kKernelSource, "MSL compile failed: expected ';'"},
        Case{{}, "", "MSL function pack_chroma not found"}, Case{{}, only_pack, "MSL function fill_uv not found"},
        Case{{}, other, "MSL function fill_uv not found"},
        Case{pipeline, kKernelSource, "pack pipeline failed: unsupported"},
        Case{cache, kKernelSource, "CVMetalTextureCacheCreate failed: -6660"}}) {
    // Replaces the whole fault set, so cases with an empty set test their kernel source alone. The
    // pipeline fault shows up as the pack pipeline's error because that one is built first.
    mtl::testing::set_faults(c.faults);
    const auto made = MetalChromaPacker::make_from_source(8, 4, c.source);
    ASSERT_FALSE(made) << c.message;
    EXPECT_EQ(made.error(), c.message);
  }
}

TEST_F(PackerTest, UniformColoursPackToTheirCbAndCr) {
  struct Case {
    Rgb colour;
    std::uint8_t cb, cr;
  };
  // Red gives Cb = 128 − 0.1146 × 255 = 98.8, stored as 99, and Cr = 255.5, clamped to 255. Greys
  // land on 128 because the weights of each formula cancel.
  for (const Case& c : {Case{{0, 0, 0}, 128, 128}, Case{{77, 77, 77}, 128, 128}, Case{{255, 255, 255}, 128, 128},
                        Case{{255, 0, 0}, 99, 255}, Case{{0, 0, 255}, 255, 116}}) {
    auto packer = MetalChromaPacker::make(6, 4);
    ASSERT_TRUE(packer) << packer.error();
    const auto src = bgra(6, 4, [&](auto, auto) { return c.colour; });
    const auto packed = packer->pack(src.get());
    ASSERT_TRUE(packed) << packed.error();
    const auto luma = plane_bytes(packed->as_ptr(), 0);
    ASSERT_EQ(luma.size(), 6u * 8);
    for (std::size_t i = 0; i < luma.size(); ++i) {
      // The luma plane is 6 × 8 samples: the first 24 are Cb and the other 24 are Cr.
      EXPECT_EQ(luma[i], i < 24 ? c.cb : c.cr)
          << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b) << " sample " << i;
    }
  }
}

TEST_F(PackerTest, OutputIsTallBiPlanarWithNeutralChroma) {
  // None of 10, 12, 5 and 6, the sides of the two output planes, is a multiple of 8, so both
  // dispatches reach past their plane and rely on the kernels' bounds checks.
  auto packer = MetalChromaPacker::make(10, 6);
  ASSERT_TRUE(packer);
  // A coloured gradient, so a neutral chroma plane cannot simply come from a grey source. The
  // largest values, 180 and 200, fit in a byte.
  const auto src = bgra(10, 6, [](std::uint32_t x, std::uint32_t y) {
    return Rgb{std::uint8_t(20 * x), std::uint8_t(40 * y), 9};
  });
  const auto packed = packer->pack(src.get());
  ASSERT_TRUE(packed) << packed.error();
  cv::PixelBufferRef out = packed->as_ptr();
  EXPECT_EQ(cv::pixel_format(out), cv::kPixelFormat420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(cv::width(out), 10u);
  EXPECT_EQ(cv::height(out), 12u);
  EXPECT_EQ(cv::width_of_plane(out, 1), 5u);
  EXPECT_EQ(cv::height_of_plane(out, 1), 6u);
  const auto uv = plane_bytes(out, 1);
  ASSERT_EQ(uv.size(), 5u * 6 * 2);
  // Covers Cb and Cr bytes alike, as the pairs are interleaved.
  for (auto v : uv) EXPECT_EQ(v, 128);
}

TEST_F(PackerTest, PatternMatchesTheCpuPackerWithinOneCode) {
  constexpr std::uint32_t w = 34, h = 18;
  // Varies each channel differently in x and y, so swapped channels, rows or columns would show up
  // as large differences.
  const auto colour = [](std::uint32_t x, std::uint32_t y) {
    return Rgb{std::uint8_t((x * 37 + y * 11) & 0xff), std::uint8_t((x * 5 + y * 71) & 0xff),
               std::uint8_t((x * y * 13 + 3) & 0xff)};
  };
  const auto src = bgra(w, h, colour);
  auto packer = MetalChromaPacker::make(w, h);
  ASSERT_TRUE(packer);
  const auto packed = packer->pack(src.get());
  ASSERT_TRUE(packed) << packed.error();
  const auto gpu = plane_bytes(packed->as_ptr(), 0);

  cv::lock_base_address(src.get(), cv::kLockReadOnly);
  const std::size_t stride = cv::bytes_per_row(src.get());
  // Spans whole rows including padding; the CPU packer skips the padding by the same stride.
  std::span<const std::uint8_t> bytes(cv::base_address(src.get()), stride * h);
  std::vector<std::uint8_t> cpu;
  ASSERT_TRUE(chroma_pack::pack_chroma_luma(bytes, stride, w, h, cpu));
  // Unlocked after the CPU pass, since the base address is valid only while the lock is held.
  cv::unlock_base_address(src.get(), cv::kLockReadOnly);
  ASSERT_EQ(gpu.size(), cpu.size());
  for (std::size_t i = 0; i < gpu.size(); ++i) {
    // One code of slack because the kernel works in floating point with four-decimal weights and
    // the CPU form in 14-bit fixed point.
    EXPECT_LE(std::abs(int(gpu[i]) - int(cpu[i])), 1) << "sample " << i;
  }
  // Row H + y comes from the same source row as row y.
  EXPECT_NE(gpu[0], gpu[std::size_t{w} * h]);
}

TEST_F(PackerTest, FailedCommandBufferFailsThatFrameOnly) {
  auto packer = MetalChromaPacker::make(4, 2);
  ASSERT_TRUE(packer);
  const auto red = bgra(4, 2, [](auto, auto) { return Rgb{255, 0, 0}; });
  mtl::testing::Faults once;
  // Fails one command buffer and then no more, so the second pack on the same packer shows that it
  // survives a failed frame.
  once.command_buffer_errors_next = 1;
  mtl::testing::set_faults(once);
  const auto failed = packer->pack(red.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "command buffer did not complete (status error)");
  const auto next = packer->pack(red.get());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(plane_bytes(next->as_ptr(), 0)[0], 99);
}

TEST_F(PackerTest, PackErrorsNameTheStep) {
  auto packer = MetalChromaPacker::make(4, 2);
  ASSERT_TRUE(packer);
  EXPECT_EQ(packer->pack(nullptr).error(), "pack: null source pixel buffer");
  // Narrower than the packer's 4 pixels, so wrapping the source fails at plane 0 before any output
  // buffer is taken.
  const auto small = bgra(2, 2, [](auto, auto) { return Rgb{1, 2, 3}; });
  EXPECT_EQ(packer->pack(small.get()).error(), "CVMetalTextureCacheCreateTextureFromImage(plane 0) failed: -6661");
  const auto src = bgra(4, 2, [](auto, auto) { return Rgb{1, 2, 3}; });
  mtl::testing::Faults f;
  f.command_buffer_nil = true;
  mtl::testing::set_faults(f);
  EXPECT_EQ(packer->pack(src.get()).error(), "commandBuffer nil");
  // Resets the earlier fault first; otherwise the nil command buffer would end the call before an
  // encoder is requested.
  f = {};
  f.compute_encoder_nil = true;
  mtl::testing::set_faults(f);
  EXPECT_EQ(packer->pack(src.get()).error(), "computeCommandEncoder nil");
  mtl::testing::clear_faults();
  // The same packer and source succeed once the faults are gone, so the early returns above left
  // nothing broken behind.
  EXPECT_TRUE(packer->pack(src.get()));
}

}  // namespace
}  // namespace tavric_host::chroma_pack_metal

#include "platform/mac/videotoolbox/internal/block_diff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::mac::videotoolbox::internal {
namespace {

// What the marks must come to: each block looked at byte by byte.
struct Expected {
  std::vector<std::uint8_t> marks;
  bool any = false;
};

Expected reference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t block,
                   std::vector<std::uint8_t> marks) {
  Expected e{std::move(marks), false};
  for (std::size_t x = 0; x < a.size(); ++x) {
    const std::size_t i = x / block;
    if (i >= e.marks.size() - 1) break;  // the last mark is a sentinel no call may touch
    if (a[x] != b[x]) {
      e.marks[i] = 0;
      e.any = true;
    }
  }
  return e;
}

std::string path_name(ConvertPath p) { return p == ConvertPath::fastest ? "fastest" : "portable"; }

// Every single-byte difference, and differences in several blocks at once,
// over widths around the vector path's 32-byte steps, for both paths: the
// marks cleared are exactly the blocks the differing bytes fall in, a byte
// in the row's last, short block included, and nothing past `count` blocks
// is looked at or written.
TEST(BlockDiffTest, ClearsExactlyTheBlocksADifferingByteFallsIn) {
  const std::size_t widths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 961};
  const std::size_t blocks[] = {8, 16, 5};
  for (const ConvertPath path : {ConvertPath::fastest, ConvertPath::portable}) {
    for (const std::size_t width : widths) {
      for (const std::size_t block : blocks) {
        const std::size_t count = (width + block - 1) / block;
        std::vector<std::uint8_t> a(width);
        for (std::size_t x = 0; x < width; ++x) a[x] = static_cast<std::uint8_t>((x * 37) + 11);
        // Single bytes, then pairs far apart (two blocks of one 32-byte step,
        // and the first and last byte).
        std::vector<std::vector<std::size_t>> diffs;
        for (std::size_t x = 0; x < width; ++x) diffs.push_back({x});
        diffs.push_back({0, width - 1});
        if (width > 20) diffs.push_back({3, 19});
        diffs.push_back({});
        for (const auto& at : diffs) {
          std::vector<std::uint8_t> b = a;
          for (const std::size_t x : at) b[x] ^= 0x40;
          // All set but one already clear (it stays clear), and a sentinel past
          // the row's blocks.
          std::vector<std::uint8_t> marks(count + 1, 1);
          if (count > 1) marks[1] = 0;
          const Expected want = reference(a, b, block, marks);
          const bool any = clear_differing_blocks(a.data(), b.data(), width, block, marks.data(), count, path);
          const std::string where = path_name(path) + " width " + std::to_string(width) + " block " +
                                    std::to_string(block) + " differing at " +
                                    (at.empty() ? std::string("none") : std::to_string(at.front()));
          EXPECT_EQ(any, want.any) << where;
          EXPECT_EQ(marks, want.marks) << where;
        }
      }
    }
  }
}

// With fewer blocks than the row holds, the bytes past them are neither
// compared nor answered for.
TEST(BlockDiffTest, BytesPastTheBlocksCountedAreNotLookedAt) {
  for (const ConvertPath path : {ConvertPath::fastest, ConvertPath::portable}) {
    for (const std::size_t block : {std::size_t{8}, std::size_t{16}}) {
      std::vector<std::uint8_t> a(200, 7);
      std::vector<std::uint8_t> b = a;
      b[4 * block] = 9;  // in block 4, past the 4 counted
      std::vector<std::uint8_t> marks(5, 1);
      EXPECT_FALSE(clear_differing_blocks(a.data(), b.data(), a.size(), block, marks.data(), 4, path))
          << path_name(path);
      EXPECT_EQ(marks, std::vector<std::uint8_t>(5, 1)) << path_name(path);
      b[(4 * block) - 1] = 9;  // the last counted block's last byte
      EXPECT_TRUE(clear_differing_blocks(a.data(), b.data(), a.size(), block, marks.data(), 4, path))
          << path_name(path);
      EXPECT_EQ(marks, (std::vector<std::uint8_t>{1, 1, 1, 0, 1})) << path_name(path);
    }
  }
}

}  // namespace
}  // namespace platform::mac::videotoolbox::internal

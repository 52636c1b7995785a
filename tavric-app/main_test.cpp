// The self-test switch: its run length, and when it is not asked for.
#include "tavric-app/main.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace tavric_app {
namespace {

TEST(TwochainProbeSwitchTest, RunLengthFromTheVariable) {
  struct Case {
    std::optional<std::string> bytes;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string("\xff\xfe"), std::nullopt},
      {std::string(""), 10},
      {std::string("abc"), 10},
      {std::string("30"), 30},
      {std::string("+5"), 5},
      {std::string("0"), 0},
      {std::string("5s"), 10},
      {std::string("-1"), 10},
      {std::string("+"), 10},
      {std::string("18446744073709551616"), 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(twochain_probe_seconds(::platform::env::Value::of(c.bytes)), c.seconds) << c.bytes.value_or("<unset>");
  }
}

// A large buffer freed goes back to the system, and the next one is mapped on
// its own again rather than carved from a heap that keeps it resident.
TEST(AllocatorTest, LargeBlocksStayMappedAfterOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
#endif
  keep_large_blocks_mapped();
  using Block = std::unique_ptr<void, decltype(&std::free)>;
  constexpr std::size_t kFrame = std::size_t{4} << 20;  // about one picture of a large display
  for (int round = 0; round < 3; ++round) {
    const std::size_t mapped_before = ::mallinfo2().hblkhd;
    Block block(std::malloc(kFrame), &std::free);
    ASSERT_NE(block, nullptr);
    std::memset(block.get(), 1, kFrame);
    EXPECT_GE(::mallinfo2().hblkhd, mapped_before + kFrame) << "round " << round;
    block.reset();
    EXPECT_EQ(::mallinfo2().hblkhd, mapped_before) << "round " << round;
  }
  // Below the bound a block still comes from the heap.
  const std::size_t mapped_before = ::mallinfo2().hblkhd;
  const Block small(std::malloc(kMappedBlockBytes / 4), &std::free);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(::mallinfo2().hblkhd, mapped_before);
}

// A buffer that asks for huge pages, as libx264's picture buffers do, gets
// small ones: only the pages it touches are resident.
TEST(AllocatorTest, HugePagesAskedForAreNotGiven) {
  keep_huge_pages_off();
  EXPECT_EQ(::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 1);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kSpan = 4 * kHuge;
  void* raw = ::mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(raw);
  // Two whole huge pages inside the mapping, asked for and written to.
  auto* aligned = base + (kHuge - reinterpret_cast<std::uintptr_t>(base) % kHuge) % kHuge;
  (void)::madvise(aligned, 2 * kHuge, MADV_HUGEPAGE);
  std::memset(aligned, 1, 2 * kHuge);
  // The mapping's huge pages, from the process's own account of it.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  std::optional<long> huge_kb;
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    // A mapping's first line: its address range.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      ours = from <= start && start < to;
      continue;
    }
    long kb = 0;
    if (ours && std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kb) == 1) huge_kb = huge_kb.value_or(0) + kb;
  }
  ::munmap(raw, kSpan);
  ASSERT_TRUE(huge_kb.has_value()) << "no account of the mapping";
  EXPECT_EQ(*huge_kb, 0);
}

}  // namespace
}  // namespace tavric_app

#include "host/platform/velid_id/velid_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crypto/base64.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::velid_id {
namespace {

Seed seed_of(std::uint8_t v) {
  Seed s{};
  s.fill(v);
  return s;
}

TEST(PersistedNodeSeed, CreatesOnceOwnerOnlyAndReadsItBack) {
  test_support::ScratchDir dir("tavric-velid");
  auto first = persisted_node_seed(dir.path(), std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto again = persisted_node_seed(dir.path(), std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  const std::string text = dir.read("node.key");
  EXPECT_EQ(text.size(), 44U);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "node.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(PersistedNodeSeed, FileForms) {
  const Seed s = seed_of(7);
  const std::string b64 = platform::crypto::base64_encode(s);
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {b64 + "\n", true},
      {"  " + b64 + "  ", true},
      {b64.substr(0, 43), false},  // unpadded
      {platform::crypto::base64_encode(std::vector<std::uint8_t>(31, 1)), false},
      {platform::crypto::base64_encode(std::vector<std::uint8_t>(33, 1)), false},
      {"not base64 at all!!", false},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir dir("tavric-velid");
    dir.write("node.key", c.content);
    auto got = persisted_node_seed(dir.path(), std::nullopt);
    EXPECT_EQ(got.has_value(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(*got, s);
    } else {
      EXPECT_EQ(got.error().message,
                "invalid node key at " + (dir.path() / "node.key").string() + "; restore it from backup");
    }
  }
}

TEST(PersistedNodeSeed, SuppliedSeedIsStoredAndAConflictingOneRefused) {
  test_support::ScratchDir dir("tavric-velid");
  EXPECT_EQ(persisted_node_seed(dir.path(), seed_of(1)).value(), seed_of(1));
  EXPECT_EQ(persisted_node_seed(dir.path(), seed_of(1)).value(), seed_of(1));
  auto other = persisted_node_seed(dir.path(), seed_of(2));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "the supplied node key differs from the saved node key");
}

TEST(HexLower, TwoLowercaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_lower(bytes), "00ab0f");
}

}  // namespace
}  // namespace tavric_host::velid_id

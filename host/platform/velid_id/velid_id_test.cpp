#include "host/platform/velid_id/velid_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/platform/velid_id/device_link.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ed25519.h"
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

platform::crypto::Ed25519PrivateKey key_of(std::uint8_t v) {
  const Seed seed = seed_of(v);
  return platform::crypto::Ed25519PrivateKey::from_seed(seed).value();
}

LinkedAccount account(std::string_view subject, const platform::crypto::Ed25519PrivateKey& bound_to) {
  return LinkedAccount{.bound_node_key = hex_lower(bound_to.public_key()),
                       .issuer = "https://accounts.example",
                       .subject = std::string(subject),
                       .email = std::string(subject) + "@example.com"};
}

TEST(DeviceLinkFile, TheSavedLinkIsReadBackOnlyForItsOwnNodeAndWithinItsSize) {
  const auto key = key_of(3);
  const std::string node = hex_lower(key.public_key());
  test_support::ScratchDir dir("tavric-velid");
  const auto path = dir.path() / "device-link.json";
  auto none = device_link_at(path, node);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, std::nullopt) << "no file is no link, not an error";

  ASSERT_TRUE(save_device_link_at(path, key, account("owner", key), 1'700'000'000).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const std::string saved = test_support::read_file(path);
  auto read = device_link_at(path, node);
  ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "none" : read.error().message);
  EXPECT_EQ((*read)->email, "owner@example.com");
  EXPECT_EQ((*read)->linked_at_unix, 1'700'000'000U);

  std::string upper_key = saved;
  const auto at = upper_key.find(node);
  for (std::size_t i = at; i < at + node.size(); ++i) {
    upper_key[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_key[i])));
  }
  struct Case {
    std::string what;
    std::string file;
    std::string node;
    std::string error;  // empty: read
  } cases[] = {
      {"exactly at the limit", saved + std::string(kMaxDeviceLinkBytes - saved.size(), ' '), node, ""},
      {"one byte over", saved + std::string(kMaxDeviceLinkBytes + 1 - saved.size(), ' '), node,
       "device link exceeds its size limit"},
      {"another node's", saved, hex_lower(key_of(4).public_key()), "invalid host device link"},
      {"its key in upper case", upper_key, node, "invalid host device link"},
      {"no link at all", "{}", node, "missing field `host_public_key` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    dir.write("device-link.json", c.file);
    auto got = device_link_at(path, c.node);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value() && got->has_value()) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
    }
  }
}

TEST(DeviceLinkFile, TheFirstAccountLinkedStays) {
  const auto key = key_of(5);
  test_support::ScratchDir dir("tavric-velid");
  const auto path = dir.path() / "device-link.json";
  ASSERT_TRUE(save_device_link_at(path, key, account("first", key), 10).has_value());
  const std::string first = test_support::read_file(path);

  auto other = save_device_link_at(path, key, account("second", key), 20);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "the device link belongs to a different account or host");
  EXPECT_TRUE(save_device_link_at(path, key, account("first", key), 30).has_value()) << "the same account again";
  EXPECT_EQ(test_support::read_file(path), first) << "the link was rewritten";

  auto foreign = save_device_link_at(dir.path() / "other.json", key, account("first", key_of(6)), 10);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message, "device link belongs to another host");
  LinkedAccount no_email = account("first", key);
  no_email.email.clear();
  auto unsigned_link = save_device_link_at(dir.path() / "blank.json", key, no_email, 10);
  ASSERT_FALSE(unsigned_link.has_value());
  EXPECT_EQ(unsigned_link.error().message, "account information cannot be signed as a device link");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blank.json")) << "a refused link left a file";
}

// The watch a tick reads each period: every change to the link's file is
// seen on the next read, and a settled file is not read (nor its node key
// asked for) again.
TEST(DeviceLinkWatch, SeesEachChangeOfTheFileOnTheNextRead) {
  const auto key = key_of(8);
  const std::string node = hex_lower(key.public_key());
  test_support::ScratchDir dir("tavric-velid");
  const auto path = dir.path() / "device-link.json";
  int reads = 0;
  const auto node_key = [&] {
    ++reads;
    return node;
  };
  DeviceLinkWatch watch;
  const auto saved_as = [&](const char* subject) {
    std::filesystem::remove(path);
    ASSERT_TRUE(save_device_link_at(path, key, account(subject, key), 10).has_value());
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> email;
  } steps[] = {
      {"no file", [] {}, std::nullopt},
      {"an approval saved one", [&] { saved_as("first"); }, "first@example.com"},
      {"it was replaced by another account's", [&] { saved_as("other"); }, "other@example.com"},
      {"rewritten in place, same size, no longer signed",
       [&] {
         std::string text = test_support::read_file(path);
         text.replace(text.find("other@"), 6, "othex@");
         dir.write("device-link.json", text);
       },
       std::nullopt},
      {"restored", [&] { saved_as("first"); }, "first@example.com"},
      {"removed", [&] { std::filesystem::remove(path); }, std::nullopt},
      {"saved again", [&] { saved_as("first"); }, "first@example.com"},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(watch.owner_email_at(path, node_key), step.email) << step.what;
  }

  // Settled: the next reads cost a stat only, until the file changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  EXPECT_EQ(watch.owner_email_at(path, node_key), "first@example.com");
  const int settled = reads;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watch.owner_email_at(path, node_key), "first@example.com");
  EXPECT_EQ(reads, settled) << "an unchanged link was read again";
  saved_as("later");
  EXPECT_EQ(watch.owner_email_at(path, node_key), "later@example.com");
  EXPECT_EQ(reads, settled + 1);
}

}  // namespace
}  // namespace tavric_host::velid_id

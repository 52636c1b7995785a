// The installation state a desktop host start prepares in a private folder:
// created once, kept afterwards, and a damaged root refused before anything
// is written.
#include "tavric-app/install_state/install_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/crypto/hex.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_app::install_state {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777U;
}

class InstallStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("install-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InstallStateTest, AFreshHostGetsANodeKeyAndAStandaloneRootThatStay) {
  ASSERT_TRUE(prepare(dir_));
  const auto root = slurp(dir_ / kRootFile);
  const auto key = slurp(dir_ / "node.key");
  ASSERT_TRUE(root && key);
  ASSERT_EQ(root->size(), std::string(R"({"secret_key":""})").size() + 64) << *root;
  EXPECT_TRUE(root->starts_with(R"({"secret_key":")") && root->ends_with(R"("})")) << *root;
  EXPECT_EQ(root->find_first_not_of("0123456789abcdef", 15), root->size() - 2) << "lowercase hex: " << *root;
  EXPECT_EQ(mode_of(dir_ / kRootFile), 0600U);
  EXPECT_EQ(mode_of(dir_ / "node.key"), 0600U);
  ASSERT_TRUE(prepare(dir_)) << "a second start";
  EXPECT_EQ(slurp(dir_ / kRootFile), root) << "the root is never replaced";
  EXPECT_EQ(slurp(dir_ / "node.key"), key) << "the node key is never replaced";
}

TEST_F(InstallStateTest, SavedRootsAreKeptOrRefusedBeforeAnythingIsWritten) {
  const std::string hex(64, 'A');
  struct Case {
    std::string_view name;
    std::string saved;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"installer's root, upper case", R"({"public_key":")" + hex + R"("})", std::nullopt},
      {"standalone seed", R"({ "secret_key" : ")" + std::string(64, 'f') + "\" }", std::nullopt},
      {"short key", R"({"public_key":"abc"})", "Velid root keys must contain 64 hex characters"},
      {"not hex", R"({"secret_key":")" + std::string(64, 'g') + R"("})",
       "Velid root keys must contain 64 hex characters"},
      {"no member", "{}", "invalid saved Velid root"},
      {"two members", R"({"public_key":")" + hex + R"(","secret_key":")" + hex + R"("})", "invalid saved Velid root"},
      {"the same member twice", R"({"public_key":")" + hex + R"(","public_key":")" + hex + R"("})",
       "invalid saved Velid root"},
      {"another member", R"({"private_key":")" + hex + R"("})", "invalid saved Velid root"},
      {"a number", R"({"public_key":12})", "invalid saved Velid root"},
      {"not JSON", "public_key", "invalid saved Velid root"},
      {"trailing text", R"({"public_key":")" + hex + R"("} x)", "invalid saved Velid root"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / kRootFile, std::ios::binary) << c.saved;
    const auto r = prepare(dir_);
    EXPECT_EQ(slurp(dir_ / kRootFile), c.saved) << c.name << ": a saved root is never rewritten";
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_TRUE(fs::exists(dir_ / "node.key")) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, *c.error) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "node.key")) << c.name << ": nothing is created beside a damaged root";
  }
}

TEST_F(InstallStateTest, ADamagedNodeKeyFailsAndNoRootIsMade) {
  std::ofstream(dir_ / "node.key") << "not a key";
  const auto r = prepare(dir_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("invalid node key"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(dir_ / kRootFile));
  initialize(dir_);  // logged; the host goes on
  initialize(std::nullopt);
}

}  // namespace
}  // namespace tavric_app::install_state

namespace tavric_app::install_state {
namespace {

// RFC 8032, section 7.1, test 1: a standalone root's public key comes from its seed.
TEST(CheckRoot, ComparesTheSuppliedRootWithTheSavedOne) {
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const std::string pub = "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
  RootKey key{};
  auto bytes = *platform::crypto::hex_decode(pub);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  RootKey other = key;
  other[0] ^= 1;
  const std::string differs = "the supplied Velid root differs from the saved root";
  for (const std::string& saved : {R"({"secret_key":")" + seed + R"("})", R"({"public_key":")" + pub + R"("})"}) {
    EXPECT_TRUE(check_root(saved)) << saved;
    EXPECT_TRUE(check_root(saved, key)) << saved;
    auto r = check_root(saved, other);
    ASSERT_FALSE(r) << saved;
    EXPECT_EQ(r.error().message, differs);
  }
  auto seed_as_public = check_root(R"({"public_key":")" + seed + R"("})", key);
  ASSERT_FALSE(seed_as_public);
  EXPECT_EQ(seed_as_public.error().message, differs);
}

// A saved root of the wrong length leaves the organisation unavailable: every
// start says so at warning level, naming what is wrong, and goes on.
TEST_F(InstallStateTest, ASavedRootOfTheWrongLengthIsWarnedAtEveryStart) {
  { std::ofstream(dir_ / kRootFile) << R"({"public_key":")" << std::string(63, 'a') << R"("})"; }
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  initialize(dir_);
  initialize(dir_);
  platform::log::testing::reset_global();
  int warned = 0;
  for (const auto& e : log->events()) {
    if (e.level != platform::log::Level::warn) continue;
    EXPECT_TRUE(e.payload.starts_with("could not initialize Tavric installation state")) << e.payload;
    EXPECT_NE(e.payload.find("64 hex characters"), std::string::npos) << e.payload;
    ++warned;
  }
  EXPECT_EQ(warned, 2) << "one warning at each start";
  EXPECT_FALSE(fs::exists(dir_ / "node.key")) << "nothing written beside a refused root";
}

}  // namespace
}  // namespace tavric_app::install_state

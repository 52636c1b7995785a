/*
 * Checks the installer run at two levels: the JSON reader alone, then whole runs against a scratch
 * state folder. The run tests write a settings file, call handle_install_options through the
 * fixture or directly, and compare the outcome, the error text and the files left in the state
 * folder. Error texts are matched literally, so rewording a message in the reader or in the apply
 * step breaks these tests. Several tests run more than once on the same state folder, because what
 * an earlier run saved decides whether a later one is accepted.
 */
#include "tavric-app/install_options/install_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/platform/install_settings/edge_url.h"
#include "host/platform/install_settings/owner_root.h"
#include "platform/crypto/base64.h"
#include "tests/support/scratch_dir.h"

namespace tavric_app::install_options {
namespace {

namespace is = tavric_host::install_settings;

TEST(InstallSettingsReaderTest, TakesTheThreeMembersAbsentOrNull) {
  struct Case {
    std::string_view text;
    InstallSettings want;
  };
  // The last case writes the slash as \/, so it also shows that JSON escapes are decoded: the
  // setting must come out as k/n.
  const Case cases[] = {
      {"{}", {}},
      {R"({"edge_url": null, "root_public_key": null})", {}},
      {R"({"root_public_key": "ab", "edge_url": "https://edge.example", "node_key_file": "k\/n"})",
       {"ab", "https://edge.example", "k/n"}},
  };
  for (const auto& c : cases) {
    auto s = parse_install_settings(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

TEST(InstallSettingsReaderTest, RefusesOtherShapes) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {R"({"theme": "dark"})", "unknown field `theme`"},
      {R"({"edge_url": "a", "edge_url": "b"})", "duplicate field `edge_url`"},
      {R"({"edge_url": 5})", "expected a string"},
      {R"(["a"])", "struct InstallSettings"},
      {R"({} {})", "unexpected data after the value"},
      {R"({"edge_url": )", "input ended"},
  };
  for (const auto& c : cases) {
    auto s = parse_install_settings(c.text);
    ASSERT_FALSE(s) << c.text;
    // The message also carries the reader's position, so only the telling part is looked for.
    EXPECT_NE(s.error().find(c.reason), std::string::npos) << c.text << " -> " << s.error();
  }
}

// state_ is built from dir_, so dir_ must stay declared first. The fixture only names the state
// folder and does not create it; a test that needs it beforehand makes it itself.
class InstallRunTest : public ::testing::Test {
 protected:
  test_support::ScratchDir dir_{"tavric-install"};
  std::optional<std::filesystem::path> state_ = dir_.path() / "state";

  std::expected<Outcome, Failure> run(std::vector<std::string_view> args) const {
    return handle_install_options(args, state_);
  }
};

// The last case has the option and a good file, but one place too late, so it must still count as
// a normal start.
TEST_F(InstallRunTest, OnlyTheFirstArgumentAsksForTheRun) {
  const std::string file = dir_.write("ok.json", "{}");
  for (const auto& args :
       std::vector<std::vector<std::string_view>>{{"tavric-app"},
                                                  {"tavric-app", "--build-info"},
                                                  {"tavric-app", "--build-info", "--configure-install", file}}) {
    auto r = run(args);
    ASSERT_TRUE(r) << args.size();
    EXPECT_EQ(*r, Outcome::not_requested);
  }
}

// The cases follow the order of the checks. The first ones that name a file use the bad one, so a
// usage or state folder error shows that the file's content was not reached.
TEST_F(InstallRunTest, FailuresInTheOrderTheyAreChecked) {
  const std::string bad = dir_.write("bad.json", R"({"edge_url": 1})");
  const std::string missing = (dir_.path() / "absent.json").string();
  struct Case {
    std::vector<std::string_view> args;
    bool has_state;
    std::string want_prefix;
  };
  const Case cases[] = {
      {{"tavric-app", "--configure-install"}, true, "usage: --configure-install <file>"},
      {{"tavric-app", "--configure-install", bad, "--build-info"}, true, "usage: --configure-install <file>"},
      {{"tavric-app", "--configure-install", bad}, false, "Tavric host state directory is unavailable"},
      {{"tavric-app", "--configure-install", missing}, true, "read " + missing + ": No such file or directory"},
      {{"tavric-app", "--configure-install", bad},
       true,
       "read installation settings JSON: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = handle_install_options(c.args, c.has_state ? state_ : std::nullopt);
    ASSERT_FALSE(r) << c.want_prefix;
    EXPECT_TRUE(r.error().long_form().starts_with(c.want_prefix)) << r.error().long_form();
  }
}

// Gives 0 when the file cannot be read by stat, so a missing file fails a comparison with 0600
// instead of passing unnoticed. The mask drops the file type bits.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777U;
}

// Base64 of `size` equal bytes. The default 32 bytes give 44 characters ending in one "=", the
// form the tests expect in node.key; other sizes make keys that must be refused.
std::string seed_text(std::uint8_t fill, std::size_t size = 32) {
  return platform::crypto::base64_encode(std::vector<std::uint8_t>(size, fill));
}

// With no settings at all the run still creates a node key and a root of the host's own, which is
// saved under secret_key rather than public_key.
TEST_F(InstallRunTest, EmptySettingsMakeAStandaloneHost) {
  const std::string file = dir_.write("s.json", "{}");
  auto r = run({"tavric-app", "--configure-install", file});
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(*r, Outcome::applied);
  const auto root = test_support::read_file(*state_ / "velid-root.json");
  EXPECT_TRUE(root.starts_with(R"({"secret_key":")")) << root;
  // 15 characters of opening text up to the value's first quote, a 64-character key, and the
  // closing quote and brace: 81 in all.
  EXPECT_EQ(root.size(), 15u + 64u + 2u);
  EXPECT_FALSE(std::filesystem::exists(*state_ / "edge-url"));
  for (const char* name : {"node.key", "velid-root.json"}) EXPECT_EQ(mode_of(*state_ / name), 0600u) << name;
  EXPECT_EQ(is::organisation_status(state_), tavric_tray_ipc::OrganisationStatus::standalone);
}

// The inputs are untidy on purpose: an upper-case root, an upper-case letter in the edge host, and
// a key file with white space around the key. The saved files must hold the lower-case root, the
// lower-case host with its port and the added path, and the bare key.
TEST_F(InstallRunTest, RootEdgeAndNodeKeyAreSaved) {
  const std::string upper(64, 'A');
  std::filesystem::create_directories(dir_.path() / "keys");
  dir_.write("keys/node.key", "\n " + seed_text(7) + "\r\n");
  const std::string file =
      dir_.write("keys/s.json", R"({"root_public_key":")" + upper +
                                    R"(","edge_url":"https://Edge.Example:8443","node_key_file":"node.key"})");
  // The second pass meets the files saved by the first, so it shows that applying the same
  // settings again succeeds.
  for (int pass = 0; pass < 2; ++pass) {
    auto r = run({"tavric-app", "--configure-install", file});
    ASSERT_TRUE(r) << pass << ": " << r.error().long_form();
  }
  EXPECT_EQ(test_support::read_file(*state_ / "velid-root.json"),
            R"({"public_key":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(test_support::read_file(*state_ / "edge-url"), "https://edge.example:8443/_velid/node.json");
  EXPECT_EQ(test_support::read_file(*state_ / "node.key"), seed_text(7));
  for (const char* name : {"node.key", "velid-root.json", "edge-url"})
    EXPECT_EQ(mode_of(*state_ / name), 0600u) << name;
  EXPECT_EQ(is::organisation_status(state_), tavric_tray_ipc::OrganisationStatus::root_configured);
  EXPECT_EQ(*is::saved_edge_bootstrap_url(state_), "https://edge.example:8443/_velid/node.json");

  // Another root: refused before "node.key" or "edge-url" is touched.
  const std::string other = dir_.write(
      "other.json", R"({"root_public_key":")" + std::string(64, 'b') + R"(","edge_url":"https://other.example"})");
  // These settings name no key file, and such a run makes a node.key when it succeeds. Removing
  // the old one first means that a run which got past the root check would leave a new file to be
  // seen.
  std::filesystem::remove(*state_ / "node.key");
  auto r = run({"tavric-app", "--configure-install", other});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "the supplied Velid root differs from the saved root");
  EXPECT_FALSE(std::filesystem::exists(*state_ / "node.key"));
  EXPECT_EQ(test_support::read_file(*state_ / "edge-url"), "https://edge.example:8443/_velid/node.json");
}

// The first run gives the host its own root, so any root supplied later counts as a different one
// and is refused with the same message as a changed organisation root.
TEST_F(InstallRunTest, AStandaloneHostRefusesAnInstallersRoot) {
  ASSERT_TRUE(run({"tavric-app", "--configure-install", dir_.write("s.json", "{}")}));
  auto r = run({"tavric-app", "--configure-install",
                dir_.write("r.json", R"({"root_public_key":")" + std::string(64, 'c') + R"("})")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "the supplied Velid root differs from the saved root");
}

TEST_F(InstallRunTest, BadSettingsFailAndWriteNothing) {
  std::string loose = platform::crypto::base64_encode(std::vector<std::uint8_t>(31, 1));  // "...AQE="
  // The text now ends in "AQF=": 44 characters that decode to 32 bytes with 01 in the two unused
  // bits. A check of the decoded length alone would accept it.
  loose[loose.size() - 2] = 'F';  // nonzero padding bits: not canonical
  dir_.write("short.key", seed_text(1, 31));
  dir_.write("long.key", seed_text(1, 33));
  dir_.write("loose.key", loose);
  // The 43 characters hold all 32 bytes and lack only the final "=", so this case shows that the
  // padding is required.
  dir_.write("bare.key", seed_text(1).substr(0, 43));
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string rule = "edge_url must be an HTTPS edge origin or its /_velid/node.json URL";
  // The two root cases differ in what is wrong: the first is one character short, the second has
  // 64 characters but ends in g, which is not a hex digit. An address with no scheme fails with a
  // different message from one that parses but breaks the rule.
  for (const auto& c : std::vector<Case>{
           {R"({"root_public_key":")" + std::string(63, 'a') + R"("})",
            "Velid root keys must contain 64 hex characters"},
           {R"({"root_public_key":")" + std::string(63, 'a') + R"(g"})",
            "Velid root keys must contain 64 hex characters"},
           {R"({"edge_url":"http://edge.example"})", rule},
           {R"({"edge_url":"https://edge.example/?"})", rule},
           {R"({"edge_url":"edge.example"})", "invalid Tavric edge URL: "},
           {R"({"node_key_file":"short.key"})", "node_key_file must contain a Tavric node.key"},
           {R"({"node_key_file":"long.key"})", "node_key_file must contain a Tavric node.key"},
           {R"({"node_key_file":"loose.key"})", "node_key_file must contain a Tavric node.key"},
           {R"({"node_key_file":"bare.key"})", "node_key_file must contain a Tavric node.key"},
           {R"({"node_key_file":"absent.key"})", "read " + (dir_.path() / "absent.key").string()},
           {R"({"theme":"dark"})", "read installation settings JSON: unknown field `theme`"},
       }) {
    auto r = run({"tavric-app", "--configure-install", dir_.write("bad.json", c.json)});
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().long_form().starts_with(c.error)) << c.json << " -> " << r.error().long_form();
    // The state folder is shared by all the cases, so a file written by one of them would also
    // fail those after it.
    EXPECT_FALSE(std::filesystem::exists(*state_ / "node.key")) << c.json;
    EXPECT_FALSE(std::filesystem::exists(*state_ / "velid-root.json")) << c.json;
  }
}

TEST_F(InstallRunTest, ARelativeKeyFileIsTakenFromTheSettingsFolder) {
  std::filesystem::create_directories(dir_.path() / "conf");
  dir_.write("conf/node.key", seed_text(9));
  const std::string file = dir_.write("conf/s.json", R"({"node_key_file":"node.key"})");
  auto r = run({"tavric-app", "--configure-install", file});
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(test_support::read_file(*state_ / "node.key"), seed_text(9));
  // This settings file lies outside conf, so the key is found only if an absolute path is used as
  // it stands and not joined to the settings folder.
  const std::string absolute =
      dir_.write("s2.json", R"({"node_key_file":")" + (dir_.path() / "conf/node.key").string() + R"("})");
  EXPECT_TRUE(run({"tavric-app", "--configure-install", absolute}));
}

// The saved root has 63 digits. Even empty settings must then fail: the run may not replace a
// damaged root with a new one, nor write a node key beside it.
TEST_F(InstallRunTest, ASavedRootOfTheWrongLengthIsUnavailable) {
  std::filesystem::create_directories(*state_);
  dir_.write("state/velid-root.json", R"({"public_key":")" + std::string(63, 'a') + R"("})");
  EXPECT_EQ(is::organisation_status(state_), tavric_tray_ipc::OrganisationStatus::unavailable);
  auto r = run({"tavric-app", "--configure-install", dir_.write("s.json", "{}")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "Velid root keys must contain 64 hex characters");
  EXPECT_FALSE(std::filesystem::exists(*state_ / "node.key"));
}

}  // namespace
}  // namespace tavric_app::install_options

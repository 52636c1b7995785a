#include "tavric-app/install_options/install_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace tavric_app::install_options {
namespace {

TEST(InstallSettingsReaderTest, TakesTheThreeMembersAbsentOrNull) {
  struct Case {
    std::string_view text;
    InstallSettings want;
  };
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
    EXPECT_NE(s.error().find(c.reason), std::string::npos) << c.text << " -> " << s.error();
  }
}

class InstallRunTest : public ::testing::Test {
 protected:
  test_support::ScratchDir dir_{"tavric-install"};
  std::optional<std::filesystem::path> state_ = dir_.path() / "state";

  std::expected<Outcome, Failure> run(std::vector<std::string_view> args) const {
    return handle_install_options(args, state_);
  }
};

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

TEST_F(InstallRunTest, AWellFormedFileIsRefusedAndNothingIsWritten) {
  const std::string file = dir_.write("ok.json", R"({"edge_url": "https://edge.example"})");
  auto r = run({"tavric-app", "--configure-install", file});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().long_form().find("does not apply them yet"), std::string::npos) << r.error().long_form();
  EXPECT_FALSE(std::filesystem::exists(*state_));
}

}  // namespace
}  // namespace tavric_app::install_options

#include "tavric-app/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace tavric_app::command_line {
namespace {

TEST(CommandLineTest, OptionsAreReadAsTheProgramTakesThem) {
  struct Case {
    std::vector<std::string_view> args;
    Kind kind;
    std::string_view unknown;
  };
  const Case cases[] = {
      {{"tavric-app"}, Kind::run, ""},
      {{"tavric-app", "--supervised"}, Kind::run, ""},
      {{"tavric-app", "--build-info"}, Kind::run, ""},
      {{"tavric-app", "--configure-install", "-odd-name.json"}, Kind::run, ""},
      {{"tavric-app", "--help"}, Kind::help, ""},
      {{"tavric-app", "-h"}, Kind::help, ""},
      {{"tavric-app", "--nonsense", "--help"}, Kind::help, ""},
      {{"tavric-app", "--version"}, Kind::version, ""},
      {{"tavric-app", "--release-environment"}, Kind::release_environment, ""},
      {{"tavric-app", "--nonsense", "--release-environment"}, Kind::unknown, "--nonsense"},
      {{"tavric-app", "--nonsense"}, Kind::unknown, "--nonsense"},
      {{"tavric-app", "-x", "--also"}, Kind::unknown, "-x"},
      {{"tavric-app", "--version", "--nonsense"}, Kind::unknown, "--nonsense"},
  };
  for (const Case& c : cases) {
    const Reading r = read(c.args);
    EXPECT_EQ(r.kind, c.kind) << c.args.back();
    EXPECT_EQ(r.unknown, c.unknown) << c.args.back();
  }
}

// Every switch --help names is a row of docs/running.md's table, with the
// same value when unset.
TEST(CommandLineTest, HelpsSwitchesAreTheDocsTableRows) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/running.md");
  ASSERT_TRUE(in) << "docs/running.md is missing";
  std::stringstream doc;
  doc << in.rdbuf();
  const std::string text = doc.str();
  for (const Switch& s : user_switches()) {
    const std::regex row("\\n\\| `" + std::string(s.name) + "` \\| ([^|]*) \\|");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, row)) << s.name << " has no row in docs/running.md";
    const std::string fallback = m[1].str();
    EXPECT_NE(fallback.find(std::string(s.fallback)), std::string::npos)
        << s.name << ": --help says unset means \"" << s.fallback << "\", the docs \"" << fallback << "\"";
    EXPECT_NE(usage().find(std::string(s.name)), std::string::npos);
  }
}

}  // namespace
}  // namespace tavric_app::command_line

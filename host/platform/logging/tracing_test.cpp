#include "host/platform/logging/tracing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/log/log.h"
#include "platform/log/receiver.h"

#include "tests/support/scratch_dir.h"

namespace tavric_host::logging {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;

using test_support::read_file;

tavric_tray_ipc::logs::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs `setup` as the global receiver with standard output going to a scratch
// file, emits one info and one debug event, and returns what the console got.
std::string run_events(const TracingSetup& setup) {
  std::FILE* console = std::tmpfile();
  platform::log::testing::replace_global(make_receiver(setup, console), setup.filter);
  TAVRIC_INFO("tavric_host::registration", "registered", {"host", "studio"});
  TAVRIC_DEBUG("tavric_host::registration", "detail");
  TAVRIC_WARN("platform::p2p::udp", "socket noise");
  platform::log::testing::reset_global();
  if (setup.file) setup.file->drain();
  std::fflush(console);
  std::rewind(console);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, console)) > 0;) text.append(buffer, n);
  std::fclose(console);
  return text;
}

TEST(TracingTest, OverrideFileInAMissingFolderIsCreatedAndAppendedAcrossRestarts) {
  test_support::ScratchDir tmp("tavric-tracing");
  const fs::path file = tmp.path() / "not" / "yet" / "host.log";
  const auto env = env_of({{"HOME", tmp.path().string()}, {"TAVRIC_LOG_FILE", file.string()}, {"NO_COLOR", "1"}});
  const std::string first = run_events(plan_tracing(env));
  const std::string second = run_events(plan_tracing(env));

  const std::string logged = read_file(file);
  EXPECT_EQ(logged, first + second) << "the file gets exactly the console's lines, without colour";
  EXPECT_NE(logged.find("registered host=\"studio\""), std::string::npos);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);
  EXPECT_FALSE(fs::exists(tmp.path() / "Library" / "Logs")) << "no daily files when a file is named";
}

TEST(TracingTest, EmptyOverrideUsesDailyFilesInTheHomeLogsFolder) {
  test_support::ScratchDir tmp("tavric-tracing");
  const auto env = env_of({{"HOME", tmp.path().string()}, {"TAVRIC_LOG_FILE", ""}});
  const auto setup = plan_tracing(env);
  ASSERT_NE(setup.file, nullptr);
  // The day may turn while the events are written: the file is one of the two.
  const auto day_of = [](auto at) {
    return platform::log::RollingDailyWriter::file_name_for("tavric-desktop", "log", at);
  };
  const auto before = day_of(std::chrono::system_clock::now());
  run_events(setup);
  const auto after = day_of(std::chrono::system_clock::now());
  const fs::path folder = tmp.path() / "Library" / "Logs";
  const std::string logged = read_file(folder / (fs::exists(folder / after) ? after : before));
  EXPECT_NE(logged.find("registered"), std::string::npos);
  EXPECT_EQ(logged.find("\x1b["), std::string::npos) << "files never get colour codes";
}

TEST(TracingTest, FilterComesFromTheEnvironmentElseInfo) {
  struct Case {
    std::optional<std::string> filter;
    bool debug_passes;
  };
  const Case cases[] = {{std::nullopt, false},
                        {"debug", true},
                        {"not a filter!", false},
                        {"", false},
                        {"tavric_host::registration=debug", true}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.filter) vars["TAVRIC_LOG"] = *c.filter;
    const auto setup = plan_tracing(env_of(vars));
    EXPECT_TRUE(setup.filter.allows("tavric_host::registration", Level::info));
    EXPECT_EQ(setup.filter.allows("tavric_host::registration", Level::debug), c.debug_passes)
        << c.filter.value_or("<unset>");
  }
}

TEST(TracingTest, UdpSocketLayerLogsOnlyErrors) {
  const auto setup = plan_tracing(env_of({{"TAVRIC_LOG", "trace"}}));
  EXPECT_TRUE(setup.filter.allows("platform::p2p::udp", Level::error));
  EXPECT_FALSE(setup.filter.allows("platform::p2p::udp", Level::warn));
  EXPECT_TRUE(setup.filter.allows("platform::p2p", Level::trace));
}

TEST(TracingTest, NoColorDecidesColourCodes) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  for (const Case& c : {Case{"1", false}, Case{"", true}, Case{std::nullopt, true}}) {
    std::map<std::string, std::string> vars;
    if (c.no_color) vars["NO_COLOR"] = *c.no_color;
    const std::string console = run_events(plan_tracing(env_of(vars)));
    ASSERT_NE(console.find("registered"), std::string::npos);
    EXPECT_EQ(console.find("\x1b[") != std::string::npos, c.coloured) << c.no_color.value_or("<unset>");
  }
}

TEST(TracingTest, WithoutHomeOnlyStandardOutputIsWritten) {
  const auto setup = plan_tracing(env_of({}));
  EXPECT_EQ(setup.file, nullptr);
  const std::string console = run_events(setup);
  EXPECT_NE(console.find("registered"), std::string::npos);
  EXPECT_EQ(console.find("detail"), std::string::npos);
  EXPECT_EQ(console.find("socket noise"), std::string::npos);
}

TEST(TracingTest, AnUnopenableFileFallsBackToStandardOutputOnly) {
  test_support::ScratchDir tmp("tavric-tracing");
  const auto setup = plan_tracing(env_of({{"HOME", tmp.path().string()}, {"TAVRIC_LOG_FILE", tmp.path().string()}}));
  EXPECT_EQ(setup.file, nullptr);
  EXPECT_NE(run_events(setup).find("registered"), std::string::npos);
}

}  // namespace
}  // namespace tavric_host::logging

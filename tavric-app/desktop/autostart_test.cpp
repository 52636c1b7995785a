// "Start at Login" against the fake launchctl and PlistBuddy and the
// login-items stand-in: the property list byte for byte, and which tool runs
// each switch makes, in order.
#include "tavric-app/desktop/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/mac/servicemanagement/servicemanagement.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/process.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "tray-ipc/settings.h"

namespace tavric_app::autostart {
namespace {

namespace fake = ::platform::mac::tools::testing;
namespace sm = ::platform::mac::servicemanagement;
using fake::LogEntry;

constexpr std::string_view kExe = "/Applications/Tavric & <Desktop>.app/Contents/MacOS/tavric-app";

class LoginAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sm::testing::reset();
    record_launch(std::vector<std::string_view>{"tavric-app"});
  }
  void TearDown() override {
    sm::testing::reset();
    record_launch(std::vector<std::string_view>{});
  }
  void approve(sm::AppServiceStatus status) const { sm::testing::set_status(imp::plist_path().string(), status); }
  static std::string target() { return "gui/" + std::to_string(::getuid()) + "/com.ilvex.tavric-desktop"; }
  static std::string plist() { return imp::plist_path().string(); }
  static std::string exe_body() { return imp::plist_body(*::platform::runtime::current_exe()); }
  static void write_plist(const std::string& text) {
    std::filesystem::create_directories(imp::plist_path().parent_path());
    std::FILE* f = std::fopen(plist().c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // The tool runs other than PlistBuddy's (the launch environment), in order.
  std::vector<LogEntry> launchctl_runs() const {
    std::vector<LogEntry> out;
    for (auto& e : tools_.log())
      if (e.tool == "launchctl") out.push_back(e);
    return out;
  }

  fake::FakeTools tools_;
  test_support::ScratchDir home_{"tavric-agent"};
  ::platform::env::ScopedVar home_var_{"HOME", home_.path().string()};
};

TEST_F(LoginAgentTest, PropertyListIsByteExact) {
  EXPECT_EQ(imp::plist_path(), home_.path() / "Library/LaunchAgents/com.ilvex.tavric-desktop.plist");
  EXPECT_EQ(imp::plist_body(std::string(kExe), {{"TAVRIC_LOG", "debug"}, {"A&B", "<x>"}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.ilvex.tavric-desktop</string>\n"
            "  <key>AssociatedBundleIdentifiers</key><array><string>com.ilvex.tavric-desktop</string></array>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/Applications/Tavric &amp; &lt;Desktop&gt;.app/Contents/MacOS/tavric-app</string>"
            "<string>--supervised</string></array>\n"
            "  <key>EnvironmentVariables</key>\n"
            "  <dict>\n"
            "    <key>TAVRIC_LOG</key><string>debug</string>\n"
            "    <key>A&amp;B</key><string>&lt;x&gt;</string>\n"
            "  </dict>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "  <key>ThrottleInterval</key><integer>10</integer>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
            "</dict>\n"
            "</plist>\n");
  const std::string bare = imp::plist_body(std::string(kExe), {});
  EXPECT_EQ(bare.find("EnvironmentVariables"), std::string::npos);
  EXPECT_THAT(bare, ::testing::HasSubstr("  <key>ProgramArguments</key>\n  <array>"));
}

TEST_F(LoginAgentTest, APathThatIsNotTextIsWrittenWithReplacementCharacters) {
  struct Case {
    std::string path;
    std::string written;
  };
  const Case cases[] = {
      {"/a/\xFF\xFE/b", "/a/\xEF\xBF\xBD\xEF\xBF\xBD/b"},
      {"/a/\xE2\x82/b", "/a/\xEF\xBF\xBD/b"},                          // a cut-off character is one replacement
      {"/a/\xED\xA0\x80", "/a/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not text
      {"/a/\xC3\xA9", "/a/\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(imp::plist_body(c.path, {}), ::testing::HasSubstr("<string>" + c.written + "</string><string>"))
        << ::testing::PrintToString(c.path);
  }
}

TEST_F(LoginAgentTest, PythonsPlistReaderReadsIt) {
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "no python3";
  const std::string path = home_.write(
      "agent.plist", imp::plist_body(std::string(kExe) + "\xFF", {{"TAVRIC_LOG", "a = b & <c>"}, {"X", "1"}}));
  auto r = test_support::run_command(
      {"python3", "-c",
       "import plistlib,sys,json; d=plistlib.load(open(sys.argv[1],'rb')); print(json.dumps(d, sort_keys=True))",
       path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"AssociatedBundleIdentifiers\": [\"com.ilvex.tavric-desktop\"], "
            "\"EnvironmentVariables\": {\"TAVRIC_LOG\": \"a = b & <c>\", \"X\": \"1\"}, \"KeepAlive\": true, "
            "\"Label\": \"com.ilvex.tavric-desktop\", \"LimitLoadToSessionType\": \"Aqua\", "
            "\"ProcessType\": \"Interactive\", "
            "\"ProgramArguments\": [\"/Applications/Tavric & <Desktop>.app/Contents/MacOS/tavric-app\\ufffd\", "
            "\"--supervised\"], \"RunAtLoad\": true, \"ThrottleInterval\": 10}\n");
}

TEST_F(LoginAgentTest, TheLaunchEnvironmentComesFromTheBundlesInfoPlist) {
  tools_.set_state(R"({"plistbuddy": {":LSEnvironment": {"TAVRIC_LOG": "debug", "TAVRIC_WEB_WT": "40123"}}})");
  using Vars = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(imp::launch_environment(std::string(kExe)), (Vars{{"TAVRIC_LOG", "debug"}, {"TAVRIC_WEB_WT", "40123"}}));
  EXPECT_EQ(tools_.log().back(),
            (LogEntry{"PlistBuddy",
                      {"-c", "Print :LSEnvironment", "/Applications/Tavric & <Desktop>.app/Contents/Info.plist"}}));
  EXPECT_THAT(imp::plist_body(std::string(kExe)),
              ::testing::HasSubstr("  <dict>\n    <key>TAVRIC_LOG</key><string>debug</string>\n"
                                   "    <key>TAVRIC_WEB_WT</key><string>40123</string>\n  </dict>\n"));
  const std::size_t runs = tools_.log().size();
  EXPECT_EQ(imp::launch_environment("/tavric-app"), Vars{}) << "no bundle folder";
  EXPECT_EQ(tools_.log().size(), runs) << "and the tool is not asked";
  tools_.set_state("{}");
  EXPECT_EQ(imp::launch_environment(std::string(kExe)), Vars{}) << "the tool failing means no variables";
}

TEST_F(LoginAgentTest, TheJobStatusQuery) {
  struct Case {
    std::string state;
    std::optional<bool> loaded;  // nothing: an error
    std::string error;
  };
  const Case cases[] = {
      {R"({"launchctl": {"loaded": []}})", false, ""},
      {R"({"launchctl": {"loaded": ["com.ilvex.tavric-desktop"]}})", true, ""},
      {R"({"launchctl": {"print_exit": 5}})", std::nullopt, "launchctl print failed: Bad request."},
  };
  for (const auto& c : cases) {
    tools_.set_state(c.state);
    auto r = imp::job_loaded();
    if (c.loaded) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.loaded);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(tools_.log().back(), (LogEntry{"launchctl", {"print", target()}}));
  tools_.set_state(R"({"launchctl": {"loaded": []}})");
  EXPECT_EQ(imp::check_loaded().error(), "macOS did not load the Tavric Desktop LaunchAgent.");
}

TEST_F(LoginAgentTest, SwitchingOnWritesTheListThenLoadsTheJob) {
  approve(sm::AppServiceStatus::enabled);
  EXPECT_EQ(imp::login_status(), LoginStatus::disabled) << "no list yet";
  auto r = imp::set_enabled(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::read_file(plist()), exe_body());
  EXPECT_EQ(launchctl_runs(), (std::vector<LogEntry>{{"launchctl", {"print", target()}},
                                                     {"launchctl", {"load", "-w", plist()}},
                                                     {"launchctl", {"print", target()}}}));
  EXPECT_EQ(imp::login_status(), LoginStatus::enabled);
  EXPECT_TRUE(imp::is_configured());

  // Loaded already: the list is rewritten, the running job is left alone.
  write_plist("stale");
  ASSERT_TRUE(imp::set_enabled(true));
  EXPECT_EQ(test_support::read_file(plist()), exe_body());
  EXPECT_EQ(launchctl_runs().size(), 4U);
  EXPECT_EQ(launchctl_runs().back(), (LogEntry{"launchctl", {"print", target()}}));
}

TEST_F(LoginAgentTest, SwitchingOnNeedsTheOwnersApproval) {
  write_plist("old");
  approve(sm::AppServiceStatus::requires_approval);
  auto r = imp::set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Allow Tavric Desktop in macOS Login Items first.");
  EXPECT_EQ(test_support::read_file(plist()), "old") << "nothing is written";
  EXPECT_TRUE(tools_.log().empty()) << "no tool runs";
}

TEST_F(LoginAgentTest, SwitchingOnThatMacOsCannotConfirm) {
  struct Case {
    std::string state;
    sm::AppServiceStatus status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"launchctl": {"loaded": ["com.ilvex.tavric-desktop"]}})", sm::AppServiceStatus::not_registered,
       "macOS could not verify that Tavric Desktop can start at login."},
      {R"({"launchctl": {"print_exit": 5}})", sm::AppServiceStatus::enabled, "launchctl print failed: Bad request."},
  };
  for (const auto& c : cases) {
    tools_.set_state(c.state);
    approve(c.status);
    auto r = imp::set_enabled(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(test_support::read_file(plist()), exe_body()) << "the list is complete before launchctl runs";
  }
}

TEST_F(LoginAgentTest, SwitchingOffDisablesRemovesAndBootsOut) {
  write_plist(exe_body());
  tools_.set_state(R"({"launchctl": {"loaded": ["com.ilvex.tavric-desktop"]}})");
  ASSERT_TRUE(imp::set_enabled(false));
  EXPECT_FALSE(std::filesystem::exists(plist()));
  EXPECT_EQ(launchctl_runs(), (std::vector<LogEntry>{{"launchctl", {"disable", target()}},
                                                     {"launchctl", {"print", target()}},
                                                     {"launchctl", {"bootout", target()}}}));
  EXPECT_EQ(imp::login_status(), LoginStatus::disabled);

  // Without a list only a loaded job is booted out.
  ASSERT_TRUE(imp::set_enabled(false));
  EXPECT_EQ(launchctl_runs().size(), 4U) << "print only: nothing is loaded";
}

TEST_F(LoginAgentTest, AFailedDisableKeepsTheAgentConfigured) {
  write_plist(exe_body());
  test_support::ScratchDir empty("tavric-no-tools");
  fake::ScopedRoot missing(empty.path());
  auto r = imp::set_enabled(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_TRUE(std::filesystem::exists(plist()));
}

TEST_F(LoginAgentTest, LoginStatusFollowsTheListAndTheService) {
  struct Case {
    bool list;
    sm::AppServiceStatus service;
    LoginStatus want;
  };
  const Case cases[] = {
      {false, sm::AppServiceStatus::enabled, LoginStatus::disabled},
      {true, sm::AppServiceStatus::enabled, LoginStatus::enabled},
      {true, sm::AppServiceStatus::requires_approval, LoginStatus::approval_required},
      {true, sm::AppServiceStatus::not_registered, LoginStatus::unavailable},
      {true, sm::AppServiceStatus::not_found, LoginStatus::unavailable},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(plist());
    if (c.list) write_plist("x");
    approve(c.service);
    EXPECT_EQ(imp::login_status(), c.want) << to_string(c.want);
  }
  EXPECT_EQ(to_string(LoginStatus::approval_required), "approval_required");
}

TEST_F(LoginAgentTest, StartUpRepairReloadsAStaleAgent) {
  approve(sm::AppServiceStatus::enabled);
  write_plist("stale");
  tools_.set_state(R"({"launchctl": {"loaded": ["com.ilvex.tavric-desktop"]}})");
  imp::ensure_loaded();
  EXPECT_EQ(test_support::read_file(plist()), exe_body());
  EXPECT_EQ(launchctl_runs(), (std::vector<LogEntry>{{"launchctl", {"print", target()}},
                                                     {"launchctl", {"bootout", target()}},
                                                     {"launchctl", {"print", target()}},
                                                     {"launchctl", {"load", plist()}},
                                                     {"launchctl", {"print", target()}}}));
}

TEST_F(LoginAgentTest, StartUpRepairInASupervisedInstanceNeverBootsItself) {
  record_launch(std::vector<std::string_view>{"tavric-app", "--supervised"});
  EXPECT_TRUE(is_supervised_launch());
  approve(sm::AppServiceStatus::enabled);
  write_plist("stale");
  tools_.set_state(R"({"launchctl": {"loaded": ["com.ilvex.tavric-desktop"]}})");
  imp::ensure_loaded();
  EXPECT_EQ(test_support::read_file(plist()), exe_body());
  EXPECT_EQ(launchctl_runs(), (std::vector<LogEntry>{{"launchctl", {"print", target()}}}));
}

TEST_F(LoginAgentTest, StartUpRepairLeavesAnAbsentOrUnapprovedAgent) {
  imp::ensure_loaded();
  write_plist("stale");
  approve(sm::AppServiceStatus::requires_approval);
  imp::ensure_loaded();
  EXPECT_TRUE(tools_.log().empty());
  EXPECT_EQ(test_support::read_file(plist()), "stale");
}

TEST_F(LoginAgentTest, TheFirstRunDefaultHappensOnce) {
  approve(sm::AppServiceStatus::enabled);
  ASSERT_TRUE(::tavric_app::platform::mac::first_run_supervision_default());
  const auto marker = tavric_tray_ipc::settings::dir() / ".supervise-defaulted";
  EXPECT_EQ(test_support::read_file(marker), "1");
  EXPECT_EQ(imp::login_status(), LoginStatus::enabled);

  // The owner switches it off; the next start leaves it off.
  ASSERT_TRUE(imp::set_enabled(false));
  const std::size_t runs = tools_.log().size();
  ASSERT_TRUE(::tavric_app::platform::mac::first_run_supervision_default());
  EXPECT_EQ(tools_.log().size(), runs);
  EXPECT_FALSE(imp::is_configured());
}

TEST_F(LoginAgentTest, TheFirstRunDefaultIsNotRetriedAfterARefusal) {
  // The service never confirms the item, so switching on fails.
  approve(sm::AppServiceStatus::not_registered);
  ASSERT_TRUE(::tavric_app::platform::mac::first_run_supervision_default());
  EXPECT_EQ(test_support::read_file(tavric_tray_ipc::settings::dir() / ".supervise-defaulted"), "1");
  const std::size_t runs = tools_.log().size();
  ASSERT_TRUE(::tavric_app::platform::mac::first_run_supervision_default());
  EXPECT_EQ(tools_.log().size(), runs);
}

TEST_F(LoginAgentTest, SupervisionCheckIsFalseOnError) {
  tools_.set_state(R"({"launchctl": {"print_exit": 5}})");
  EXPECT_FALSE(imp::supervised_active());
  tools_.set_state(R"({"launchctl": {"loaded": ["com.ilvex.tavric-desktop"]}})");
  EXPECT_TRUE(imp::supervised_active());
  imp::open_login_items();
  EXPECT_EQ(sm::testing::settings_opened(), 1U);
}

}  // namespace
}  // namespace tavric_app::autostart

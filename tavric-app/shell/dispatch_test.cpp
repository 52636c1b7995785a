// The page commands through the program's handler: the exact names, the
// argument errors, the settings file, the QR code read back by a real
// decoder, and the jobs that change the host.
#include "tavric-app/shell/dispatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "host/web/wt_cert/wt_cert.h"
#include "platform/env/env.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/servicemanagement/servicemanagement.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "tavric-app/desktop/autostart.h"
#include "tavric-app/desktop/caffeinate.h"
#include "tavric-app/shell/host_actions.h"
#include "tavric-app/shell/host_jobs.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/host_ui.h"
#include "tavric-app/shell/live_shell_testing.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "tray-ipc/settings.h"

namespace tavric_app::shell {
namespace {

namespace ps = ::platform::shell;
namespace ipc = tavric_tray_ipc;

struct Answer {
  bool ok = false;
  std::string body;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << (a.ok ? "ok " : "err ") << a.body; }

// One page call of the host window, answered synchronously or later.
Answer call(const std::string& name, const std::string& args = "{}", bool bytes = false) {
  auto answered = std::make_shared<std::promise<Answer>>();
  auto f = answered->get_future();
  ps::Invocation invocation{
      .name = name,
      .args_json = args,
      .bytes = bytes ? std::optional<std::vector<std::byte>>(std::vector<std::byte>{std::byte{1}}) : std::nullopt,
      .window = "host",
      .origin = "tavric://localhost",
      .reply = ps::Reply(name, [answered](bool ok, std::string body) {
        answered->set_value({ok, std::move(body)});
      })};
  handle_page_call(std::move(invocation));
  return f.get();
}

Answer ok(std::string body) { return {true, std::move(body)}; }
Answer err(std::string body) { return {false, std::move(body)}; }

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ui::testing::reset();
    host_ui::testing::reset_actions();
    host_ui::testing::reset_page();
  }
  void TearDown() override {
    testing::reset_route_controls();
    testing::reset_host_jobs();
    host_ui::testing::reset_actions();
    host_ui::testing::reset();
  }
  test_support::ScratchDir home{"tavric-dispatch"};
  ::platform::env::ScopedVar home_var{"HOME", home.path().string()};
};

TEST_F(DispatchTest, ThirtyNineNamesMatchedExactly) {
  EXPECT_EQ(sync_commands().size() + async_commands().size(), 39u);
  EXPECT_EQ(call("Permissions"), err("Command Permissions not found"));
  EXPECT_EQ(call("permissions "), err("Command permissions  not found"));
  EXPECT_EQ(call("permissions"), ok(R"({"screen":true,"accessibility":true})"));
  EXPECT_EQ(call("screen_picks"), ok("[]"));
  EXPECT_EQ(call("host_ui_page"), ok(R"("overview")"));
  EXPECT_EQ(call("list_encoders"),
            ok(R"js([["videotoolbox","VideoToolbox (hardware)"],["sw","Software (libx264)"]])js"));
}

TEST_F(DispatchTest, ArgumentFailuresNameTheFirstKeyAndRunNothing) {
  const Answer cases[][2] = {
      {call("name_screen_pick"), err("invalid args `id` for command `name_screen_pick`: command name_screen_pick "
                                     "missing required key id")},
      {call("name_screen_pick", R"({"id":3,"selection":"w"})"),
       err("invalid args `name` for command `name_screen_pick`: command name_screen_pick missing required key name")},
      {call("name_screen_pick", R"({"id":3,"selection":"w","name":"n"})"),
       err("Shared window naming is available on Linux.")},
      {call("update_ready", R"({"attempt":"1"})"),
       err("invalid args `attempt` for command `update_ready`: invalid type: string \"1\", expected u64")},
      {call("host_ui_set_passkey_minutes", R"({"minutes":0})"),
       err("invalid args `minutes` for command `host_ui_set_passkey_minutes`: invalid value: integer `0`, expected a "
           "nonzero u16")},
      {call("host_ui_set_route", R"({"route":"wan","on":true})"),
       err(R"(invalid args `route` for command `host_ui_set_route`: )" + ipc::parse_route(R"("wan")").error())},
      {call("host_ui_set_access", "{}", true),
       err("invalid args `on` for command `host_ui_set_access`: command host_ui_set_access expected a value for key "
           "on but the IPC call used a bytes payload")},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(DispatchTest, SavingSettingsKeepsTheStoredSleepChoice) {
  ipc::settings::Settings stored;
  stored.prevent_sleep = false;
  ASSERT_TRUE(ipc::settings::save_at(ipc::settings::file(), stored));
  const std::string before = test_support::read_file(ipc::settings::file());
  EXPECT_EQ(call("save_settings"), err("invalid args `new` for command `save_settings`: command save_settings "
                                       "missing required key new"));
  EXPECT_EQ(test_support::read_file(ipc::settings::file()), before);

  ipc::settings::Settings fresh;
  fresh.video_width = 1280;
  fresh.encoder = "sw";
  fresh.prevent_sleep = true;
  EXPECT_EQ(call("save_settings", R"({"new":)" + ipc::settings::to_compact_json(fresh) + "}"), ok("null"));
  EXPECT_EQ(call("host_ui_set_notify_connections", R"({"on":false})"), ok("null"));
  auto now = ipc::settings::load();
  ASSERT_TRUE(now);
  fresh.prevent_sleep = false;
  fresh.notify_connections = false;
  EXPECT_EQ(*now, fresh);
  EXPECT_EQ(call("get_settings"), ok(ipc::settings::to_compact_json(fresh)));
}

// The SVG's side, and what a real decoder reads from its rendering.
TEST_F(DispatchTest, TheQrCodeIsReadBackAndTooLongIsNull) {
#ifdef TAVRIC_SHELL_NO_QRENCODE
  GTEST_SKIP() << "built without libqrencode";
#endif
  const Answer abc = call("qr_svg", R"({"text":"abc"})");
  ASSERT_TRUE(abc.ok);
  const std::string svg = nlohmann::json::parse(abc.body).get<std::string>();
  EXPECT_NE(svg.find(R"(width="168" height="168" viewBox="0 0 168 168")"), std::string::npos);
  EXPECT_NE(svg.find("M0 0h8v8H0V0"), std::string::npos);
  if (test_support::tool_available("rsvg-convert") && test_support::tool_available("zbarimg")) {
    // The page gives the code its quiet zone; the decoder needs one too.
    std::string framed = svg;
    framed.replace(framed.find(R"(width="168" height="168" viewBox="0 0 168 168")"), 46,
                   R"(width="232" height="232" viewBox="-32 -32 232 232")");
    const std::string file = home.write("abc.svg", framed);
    const std::string png = (home.path() / "abc.png").string();
    ASSERT_EQ(test_support::run_command({"rsvg-convert", "-b", "white", "-w", "464", "-o", png, file}).exit_code, 0);
    auto read = test_support::run_command({"zbarimg", "--raw", "-q", png});
    EXPECT_EQ(read.out, "abc\n") << read.err;
  } else {
    GTEST_SKIP() << "rsvg-convert or zbarimg is missing";
  }
}

TEST_F(DispatchTest, TheLargestCodeHasOnePixelModules) {
#ifdef TAVRIC_SHELL_NO_QRENCODE
  GTEST_SKIP() << "built without libqrencode";
#endif
  const Answer full = call("qr_svg", R"({"text":")" + std::string(2331, 'a') + R"("})");
  ASSERT_TRUE(full.ok);
  EXPECT_NE(full.body.find(R"(width=\"177\" height=\"177\" viewBox=\"0 0 177 177\")"), std::string::npos);
  EXPECT_NE(full.body.find("M0 0h1v1H0V0"), std::string::npos);
  EXPECT_EQ(call("qr_svg", R"({"text":")" + std::string(2332, 'a') + R"("})"), ok("null"));
}

TEST_F(DispatchTest, RouteChangesAskBeforeCuttingViewersOffAndTheSnapshotAnswers) {
  std::vector<std::string> calls;
  set_route_controls(
      {.set_route = [&](ipc::Route r, bool on, bool confirmed) -> std::expected<ipc::RouteChange, std::string> {
        calls.push_back(std::string(ipc::to_string(r)) + (on ? " on" : " off") + (confirmed ? " confirmed" : ""));
        return confirmed ? ipc::RouteChange::applied(2) : ipc::RouteChange::confirm(2);
      }});
  EXPECT_EQ(call("host_ui_set_route", R"({"route":"lan","on":false})"),
            ok(R"({"status":"confirm_required","sessions":2})"));
  EXPECT_EQ(call("host_ui_set_route", R"({"route":"lan","on":false,"confirmed":true})"),
            ok(R"({"status":"applied","disconnected":2})"));
  EXPECT_EQ(calls, (std::vector<std::string>{"lan off", "lan off confirmed"}));
  EXPECT_EQ(call("host_ui_snapshot"), ok(host_ui::to_json(host_ui::snapshot())));
  EXPECT_EQ(call("list_paired"), ok("[]"));  // no always-allow list yet
  EXPECT_EQ(call("add_screen_pick"), ok("null"));
}

TEST_F(DispatchTest, AccessInformationBeforeTheFirstTickAndTheCertificateOnceItIsPublished) {
  EXPECT_EQ(call("get_access_info"),
            ok(R"({"name":null,"remote_url":null,"local_url":"","os":"macos","routes":null})"));
  EXPECT_EQ(call("get_cert_fp"), ok("null"));
  auto published = std::make_shared<tavric_host::wt_cert::CertPublication>();
  set_cert_publication(published);
  EXPECT_EQ(call("get_cert_fp"), ok("null"));  // the server has loaded none yet
  published->publish_cert_fingerprint("AB:CD:\"EF");
  EXPECT_EQ(call("get_cert_fp"), ok(R"("AB:CD:\"EF")"));
}

TEST_F(DispatchTest, AnAccountApprovedInAdvanceListsAsAlwaysAllowedAndIsRecorded) {
  EXPECT_EQ(call("preauthorize_identity", R"({"provider":"google","subject":"42"})"),
            err("invalid args `email` for command `preauthorize_identity`: command preauthorize_identity missing "
                "required key email"));
  EXPECT_EQ(call("preauthorize_identity", R"({"email":"a@example.org","provider":"google","subject":"   "})"),
            err("Provider and subject are both required."));
  EXPECT_EQ(call("preauthorize_identity", R"({"email":" <img src=x onerror=alert(1)> ","provider":"google",)"
                                          R"("subject":" 42 "})"),
            ok("null"));
  EXPECT_EQ(call("list_paired"), ok(R"([{"email":"<img src=x onerror=alert(1)>","provider":"google",)"
                                    R"("subject":"42","status":"Always allowed"}])"));
  const auto log = host_ui::snapshot().activity;
  ASSERT_EQ(log.size(), 1u);  // the refused attempt left no entry
  EXPECT_EQ(log[0].title, "Account preauthorized");
  EXPECT_EQ(log[0].detail, "<img src=x onerror=alert(1)>");
}

TEST_F(DispatchTest, ARevocationAnswersTheHostsTextAndRecordsTheProviderAsSent) {
  std::vector<std::string> asked;
  std::expected<void, std::string> answer = std::unexpected(std::string(
      "Approval removed, but active grants could not be revoked: revoked 2 grant(s) for google:42 before a store "
      "failure"));
  set_identity_controls(
      {.revoke = [&](std::string provider,
                     std::string subject) -> ::platform::runtime::Task<std::expected<void, std::string>> {
        asked.push_back(provider + "|" + subject);
        co_return answer;
      }});
  EXPECT_EQ(call("revoke_paired", R"({"provider":"google"})"),
            err("invalid args `subject` for command `revoke_paired`: command revoke_paired missing required key "
                "subject"));
  EXPECT_EQ(call("revoke_paired", R"({"provider":" google ","subject":" 42 "})"), err(answer.error()));
  EXPECT_TRUE(host_ui::snapshot().activity.empty());
  answer = {};
  EXPECT_EQ(call("revoke_paired", R"({"provider":" google ","subject":" 42 "})"), ok("null"));
  EXPECT_EQ(asked, (std::vector<std::string>{" google | 42 ", " google | 42 "}));
  const auto log = host_ui::snapshot().activity;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].title, "Account approval removed");
  EXPECT_EQ(log[0].detail, " google ");
}

TEST_F(DispatchTest, WithoutRemoteAccessARevocationRemovesTheListEntry) {
  ASSERT_EQ(call("preauthorize_identity", R"({"email":"","provider":"google","subject":"42"})"), ok("null"));
  EXPECT_EQ(call("revoke_paired", R"({"provider":"google","subject":"42"})"), ok("null"));
  EXPECT_EQ(call("list_paired"), ok("[]"));
}

TEST_F(DispatchTest, PausingFromThePageAsksAndAnswersNullOnCancel) {
  bool running = true;
  host_ui::set_host_controls({.active_sessions = [] { return std::uint64_t{2}; },
                              .set_running = [&](bool on) -> std::expected<void, std::string> {
                                running = on;
                                return {};
                              },
                              .is_running = [&] { return running; }});
  LiveShell live;
  live.shell.answer_message(false);
  EXPECT_EQ(call("host_ui_set_access", R"({"on":false})"), ok("null"));
  EXPECT_TRUE(running);
  live.shell.answer_message(true);
  EXPECT_EQ(call("host_ui_set_access", R"({"on":false})"), ok("null"));
  EXPECT_FALSE(running);
  ASSERT_EQ(live.shell.messages().size(), 2u);
  EXPECT_EQ(live.shell.messages()[0].message, "2 viewers are connected. Pausing will disconnect them. Pause anyway?");
}

TEST_F(DispatchTest, SupportAnswersCarryTheReportAndTheReferenceAsText) {
  EXPECT_EQ(call("host_ui_diagnostics"), err("`host_ui_diagnostics` is not part of this build"));
  std::vector<std::optional<std::string>> sent;
  set_support_commands(
      {.send_logs = [&](const std::optional<std::string>& reply) -> std::expected<std::string, std::string> {
         sent.push_back(reply);
         if (reply && *reply == "x")
           return std::unexpected(std::string("Too many uploads. Wait a minute and try again."));
         return std::string("QX-0123456789abcdef0123");
       },
       .diagnostics = []() -> std::expected<std::string, std::string> {
         return std::string("{\n  \"detail\": \"</script><b>\"\n}");
       }});
  EXPECT_EQ(call("host_ui_diagnostics"), ok(R"("{\n  \"detail\": \"</script><b>\"\n}")"));
  EXPECT_EQ(call("host_ui_send_logs"), ok(R"("QX-0123456789abcdef0123")"));
  EXPECT_EQ(call("host_ui_send_logs", R"({"replyEmail":null})"), ok(R"("QX-0123456789abcdef0123")"));
  EXPECT_EQ(call("host_ui_send_logs", R"({"replyEmail":"x"})"), err("Too many uploads. Wait a minute and try again."));
  EXPECT_EQ(call("host_ui_send_logs", R"({"replyEmail":5})"),
            err("invalid args `replyEmail` for command `host_ui_send_logs`: invalid type: integer `5`, expected a "
                "string"));
  EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "x"}));
}

TEST_F(DispatchTest, StartAtLoginReportsTheAgentAndWaitsForTheOwnersApproval) {
  namespace sm = ::platform::mac::servicemanagement;
  const ::platform::mac::tools::testing::FakeTools tools;
  EXPECT_EQ(call("host_ui_start_at_login"), ok(R"("disabled")"));  // no agent file
  std::filesystem::create_directories(autostart::imp::plist_path().parent_path());
  home.write("Library/LaunchAgents/" + std::string(autostart::kLabel) + ".plist", "old");
  sm::testing::set_status(autostart::imp::plist_path().string(), sm::AppServiceStatus::requires_approval);
  EXPECT_EQ(call("host_ui_start_at_login"), ok(R"("approval_required")"));
  EXPECT_EQ(call("host_ui_set_start_at_login", R"({"on":true})"),
            err("Allow Tavric Desktop in macOS Login Items first."));
  EXPECT_EQ(test_support::read_file(autostart::imp::plist_path()), "old");
}

TEST_F(DispatchTest, PreventSleepChangesOnTheMainThreadAndNeedsItsLoop) {
  namespace tool = ::platform::mac::caffeinate;
  tool::testing::reset();
  const ::platform::mac::tools::testing::FakeTools tools;
  EXPECT_EQ(call("host_ui_set_prevent_sleep", R"({"on":"yes"})"),
            err("invalid args `on` for command `host_ui_set_prevent_sleep`: invalid type: string \"yes\", expected a "
                "boolean"));
  {
    LiveShell live;
    EXPECT_EQ(call("host_ui_set_prevent_sleep", R"({"on":true})"), ok("null"));
    EXPECT_TRUE(caffeinate::imp::is_on());
    EXPECT_EQ(call("host_ui_set_prevent_sleep", R"({"on":false})"), ok("null"));
    EXPECT_FALSE(caffeinate::imp::is_on());
    EXPECT_TRUE(tool::testing::live().empty()) << "switching off ends the child";
    auto stored = ipc::settings::load();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->prevent_sleep);
  }
  EXPECT_EQ(call("host_ui_set_prevent_sleep", R"({"on":true})"), err("the app's event loop is not running"));
  EXPECT_FALSE(caffeinate::imp::is_on());
  tool::testing::reset();
}

}  // namespace
}  // namespace tavric_app::shell

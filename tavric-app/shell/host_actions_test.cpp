// The host actions against a fake host and a live headless shell: the pause
// question, the host's refusals, stopping extra screens, the access link,
// the file chooser, and the refresh hand-shake.
#include "tavric-app/shell/host_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/runtime/thread.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/live_shell_testing.h"

namespace tavric_app::host_ui {
namespace {

namespace rt = ::platform::runtime;

// A host whose access flag and viewer count the test sets.
struct FakeHost {
  // What the fake's is_running reports; set_running changes it unless refuse or ignores is set.
  bool running = true;
  std::uint64_t sessions = 0;
  std::optional<std::string> refuse;  // set_running's error
  bool ignores = false;               // accepts and changes nothing
  ExtraStop extra;
  std::vector<std::string> shared;

  // The closures capture this, so the fake must outlive the controls wired from it.
  HostControls controls() {
    return HostControls{
        .active_sessions = [this] { return sessions; },
        .set_running = [this](bool on) -> std::expected<void, std::string> {
          if (refuse) return std::unexpected(*refuse);
          if (!ignores) running = on;
          return {};
        },
        .is_running = [this] { return running; },
        .stop_extra_streams = [this] { return extra; },
        .share_file = [this](const std::string& p) { shared.push_back(p); },
    };
  }
};

// Wires the fake host into the process-wide controls for each test and takes it out again, so
// neither state nor closures carry over to the next one.
class HostActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset();
    // This must come before the wiring below, because it puts the default controls back.
    testing::reset_actions();
    set_host_controls(host.controls());
  }
  void TearDown() override {
    // Drops the closures that point into host before the fixture destroys it.
    testing::reset_actions();
    testing::reset();
  }
  FakeHost host;
};

TEST_F(HostActionsTest, PausingWithViewersAsksFirst) {
  struct Case {
    std::uint64_t sessions;
    // Empty means no answer is scripted, for the case where no question is expected.
    std::optional<bool> answer;
    std::string question;
    bool paused;
  };
  const Case cases[] = {
      {0, {}, "", true},
      {1, true, "1 viewer is connected. Pausing will disconnect it. Pause anyway?", true},
      {3, false, "3 viewers are connected. Pausing will disconnect them. Pause anyway?", false},
  };
  for (const auto& c : cases) {
    // A new shell for each case starts with no recorded messages, so the counts below belong to
    // this case alone.
    shell::LiveShell live;
    host.running = true;
    host.sessions = c.sessions;
    if (c.answer) live.shell.answer_message(*c.answer);
    // True in the declined case as well: with 3 viewers and the answer no, set_access succeeds and
    // running stays true.
    EXPECT_TRUE(set_access(false)) << c.sessions;
    EXPECT_EQ(host.running, !c.paused) << c.sessions;
    const auto asked = live.shell.messages();
    ASSERT_EQ(asked.size(), c.question.empty() ? 0u : 1u) << c.sessions;
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].message, c.question);
      EXPECT_EQ(asked[0].title, "Tavric Desktop");
      EXPECT_EQ(asked[0].confirm_label, "Pause");
    }
    // Resuming with viewers never asks.
    EXPECT_TRUE(set_access(true));
    EXPECT_EQ(live.shell.messages().size(), asked.size());
  }
}

TEST_F(HostActionsTest, TheHostsRefusalsAreSentences) {
  host.refuse = "WorkerUnavailable";
  EXPECT_EQ(set_access(true).error(), "Could not change remote access: WorkerUnavailable");
  host.refuse.reset();
  // The fake now returns success but keeps running at true, so reading the flag back after a pause
  // finds true where false was asked for.
  host.ignores = true;
  EXPECT_EQ(set_access(false).error(), "The host did not apply the requested access state.");
}

TEST_F(HostActionsTest, StoppingExtraScreensRecordsOnlyASuccess) {
  host.extra = {.ok = true, .stopped = 2, .remaining = {}};
  ASSERT_TRUE(stop_extra());
  host.extra = {.ok = false, .stopped = 1, .remaining = {"Display 3"}};
  EXPECT_EQ(stop_extra().error(), "Some extra screens could not be stopped. Check the sharing list.");
  const auto log = snapshot().activity;
  // Two calls but one entry: the second stopped one screen and left "Display 3", which is a
  // failure and records nothing.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].title, "Extra screens stopped");
  EXPECT_EQ(log[0].detail, "2 stopped");
}

TEST_F(HostActionsTest, TheAccessLinkPrefersTheEdgeAndIsNothingWhilePaused) {
  Tick t{.text = "Remote access is on", .sessions = 0, .running = true};
  t.access = tavric_tray_ipc::AccessStatus{};
  t.access->lan = {.enabled = true, .ready = true, .url = "http://10.0.0.5:8080/", .can_change = true};
  t.access->edge = {.enabled = true, .ready = true, .url = "https://edge.example/h/1", .can_change = true};
  update_status(t);
  EXPECT_EQ(access_link(), "https://edge.example/h/1");
  // The edge route keeps its address and stays enabled; losing ready alone is enough to fall back
  // to the local one.
  t.access->edge.ready = false;
  update_status(t);
  EXPECT_EQ(access_link(), "http://10.0.0.5:8080/");
  // The local route is still enabled and ready here, so it is the paused state that removes the
  // link.
  t.running = false;
  update_status(t);
  EXPECT_EQ(access_link(), std::nullopt);
  {
    shell::LiveShell live;
    copy_access_link();
    EXPECT_TRUE(live.shell.clipboard().empty());
  }
}

TEST_F(HostActionsTest, SendingAFileAsksForOneAndACancelSendsNothing) {
  shell::LiveShell live;
  // Answers are taken in order: the first chooser returns the path, the second is cancelled.
  live.shell.answer_file("/tmp/report.pdf");
  live.shell.answer_file(std::nullopt);
  send_file();
  send_file();
  EXPECT_EQ(host.shared, std::vector<std::string>{"/tmp/report.pdf"});
  // Both calls opened a chooser, so the single shared path above comes from the cancel and not
  // from a dialog that was skipped.
  ASSERT_EQ(live.shell.file_dialogs().size(), 2u);
  EXPECT_EQ(live.shell.file_dialogs()[0].title, "Send a file to the connected viewer(s)");
}

TEST_F(HostActionsTest, ARefreshWaitsForThePublishedTickOrGoesOnWithoutAPoller) {
  refresh_status();  // no poller yet: back at once
  RefreshRequests requests = status_refresh_requests();
  std::atomic<bool> published{false};
  auto poller = rt::spawn_thread("poller", [&] {
    // The request may be queued before or after this wait begins; both work, since the wait looks
    // at the queue first. Its 30 seconds outlast the 5 that refresh_status allows.
    auto reply = requests.recv_for(std::chrono::seconds(30));
    if (!reply) return;
    // Set before the reply is fulfilled, so once refresh_status returns on the reply the flag must
    // read true.
    published = true;
    reply->set_value();
  });
  refresh_status();
  EXPECT_TRUE(published.load());
  (void)poller.join();
  // The channel was already made above, so this call panics; on a thread of its own the panic
  // comes back as the join's error and the test goes on.
  auto second = rt::spawn_thread("second-poller", [] { (void)status_refresh_requests(); });
  const auto ended = second.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "one tray status poller");
}

}  // namespace
}  // namespace tavric_app::host_ui

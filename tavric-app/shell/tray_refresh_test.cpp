// The tray refresh on a live headless shell, driven one iteration at a time
// with host facts the test sets: labels, enabled flags, the help item, the
// icon and tooltip, the notifications, and the refresh hand-shake.
#include "tavric-app/shell/tray_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/web/local_control/routes.h"
#include "platform/env/env.h"
#include "platform/runtime/thread.h"
#include "tavric-app/shell/host_actions.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/live_shell_testing.h"
#include "tavric-app/shell/setup.h"
#include "tests/support/scratch_dir.h"
#include "tray-ipc/settings.h"

namespace tavric_app::shell {
namespace {

namespace ps = ::platform::shell;
namespace ipc = tavric_tray_ipc;

// The host as the test has it now.
struct Host {
  std::uint64_t sessions = 0;
  bool running = true;
  std::optional<std::string> error;
  std::vector<std::string> streams;
  ipc::AccessStatus access;
};

TickSources sources_of(const Host& host) {
  return TickSources{
      .access = [&host] { return std::optional<ipc::AccessStatus>(host.access); },
      .active_sessions = [&host] { return host.sessions; },
      .extra_stream_labels = [&host] { return host.streams; },
      .serve_error = [&host] { return host.error; },
      .is_running = [&host] { return host.running; },
      .host_public_key = [] { return std::optional<std::string>("ab12"); },
      .linked_owner_email = [] { return std::optional<std::string>(); },
  };
}

std::vector<std::byte> png_of(int state) {
  const auto bytes = tray_icon(state);
  std::vector<std::byte> png(bytes.size());
  std::ranges::transform(bytes, png.begin(), [](unsigned char b) { return static_cast<std::byte>(b); });
  return png;
}

// Forgets the shared picture and the request channel before the fixture makes its own.
struct FreshState {
  FreshState() {
    host_ui::testing::reset();
    host_ui::testing::reset_actions();
  }
};

class TrayRefreshTest : public ::testing::Test {
 protected:
  TrayRefreshTest() {
    EXPECT_TRUE(live.app().create_tray(ps::TraySpec{.id = std::string(kTrayId),
                                                    .icon_png = png_of(0),
                                                    .icon_is_template = true,
                                                    .tooltip = "Tavric Desktop",
                                                    .menu = tray_menu(false)}));
  }
  ~TrayRefreshTest() override {
    host_ui::testing::reset_actions();
    host_ui::testing::reset();
  }

  ps::headless::TrayRecord tray() const { return *live.shell.tray(std::string(kTrayId)); }
  ps::MenuItem item(const std::string& id) const {
    const auto menu = tray().menu;
    const auto it = std::ranges::find(menu, id, &ps::MenuItem::id);
    return it == menu.end() ? ps::MenuItem{} : *it;
  }
  std::vector<std::pair<std::string, std::string>> notes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : live.shell.notifications()) out.emplace_back(n.title, n.body);
    return out;
  }

  FreshState fresh;
  test_support::ScratchDir home{"tavric-tray-refresh"};
  ::platform::env::ScopedVar home_var{"HOME", home.path().string()};
  LiveShell live;
  Host host;
  TrayRefresh refresh{live.app(), host_ui::status_refresh_requests(), sources_of(host)};
};

TEST(TrayIconState, FollowsErrorPauseAndViewers) {
  struct Case {
    std::optional<std::uint64_t> sessions;
    bool running;
    bool error;
    int state;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {0, true, false, 0, "Remote access is on"},
      {1, true, false, 1, "Remote access is on \u00b7 1 viewer connected"},
      {3, true, false, 1, "Remote access is on \u00b7 3 viewers connected"},
      {2, false, false, 2, "Remote access is on \u00b7 2 viewers connected"},
      {0, false, true, 3, "Remote access is on"},
      {std::nullopt, true, false, 3, "Remote access is on"},
  };
  for (const auto& c : cases) {
    Tick tick{.text = "Remote access is on", .sessions = c.sessions, .running = c.running, .error = c.error};
    EXPECT_EQ(icon_state(tick), c.state) << c.state;
    EXPECT_EQ(tooltip(tick), c.tooltip);
  }
  // Four distinct images; any other state draws the "cannot serve" one.
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) EXPECT_FALSE(std::ranges::equal(tray_icon(a), tray_icon(b))) << a << b;
  }
  EXPECT_TRUE(std::ranges::equal(tray_icon(9), tray_icon(3)));
}

TEST_F(TrayRefreshTest, ViewersComingAndGoingPauseAndFailure) {
  refresh.iterate();
  EXPECT_TRUE(item("toggle-run").enabled);
  EXPECT_EQ(item("toggle-run").label, "Pause access");
  EXPECT_FALSE(item("copy").enabled);  // no route ready
  EXPECT_FALSE(item("send-file").enabled);
  EXPECT_FALSE(item("stop-extra").enabled);
  EXPECT_EQ(tray().icon_png, png_of(0));
  EXPECT_TRUE(tray().icon_is_template);
  EXPECT_EQ(tray().tooltip, "Remote access is on");
  EXPECT_TRUE(notes().empty());  // the first tick is the baseline

  host.sessions = 1;
  host.access.lan = ipc::RouteStatus{.enabled = true, .ready = true, .url = "https://192.168.1.4:9000/"};
  host.streams = {"Display 2"};
  refresh.iterate();
  EXPECT_EQ(tray().icon_png, png_of(1));
  EXPECT_EQ(tray().tooltip, "Remote access is on \u00b7 1 viewer connected");
  EXPECT_TRUE(item("copy").enabled);
  EXPECT_TRUE(item("send-file").enabled);
  EXPECT_TRUE(item("stop-extra").enabled);

  host.sessions = 0;
  refresh.iterate();
  EXPECT_EQ(tray().icon_png, png_of(0));

  host.running = false;
  refresh.iterate();
  EXPECT_EQ(item("toggle-run").label, "Resume access");
  EXPECT_TRUE(item("toggle-run").enabled);
  EXPECT_FALSE(item("copy").enabled);
  EXPECT_EQ(tray().icon_png, png_of(2));
  EXPECT_EQ(tray().tooltip, "Remote access is paused");

  host.error = "Port 9000 is already in use";
  refresh.iterate();
  refresh.iterate();  // the error stays: no second notification
  EXPECT_FALSE(item("toggle-run").enabled);
  EXPECT_FALSE(item("copy").enabled);
  EXPECT_EQ(tray().icon_png, png_of(3));
  EXPECT_EQ(tray().tooltip, "Port 9000 is already in use");

  using Note = std::pair<std::string, std::string>;
  EXPECT_EQ(notes(), (std::vector<Note>{{"Viewer connected", "1 viewer connected"},
                                        {"Viewer disconnected", "No viewers connected"},
                                        {"Tavric Desktop can't serve", "Port 9000 is already in use"}}));
  // The shared picture has the latest tick, with the loopback page as its local address.
  host.error.reset();
  host.access.loopback_url = "http://127.0.0.1:9000/";
  refresh.iterate();
  const auto published = host_ui::status();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->local_url, "http://127.0.0.1:9000/");
  EXPECT_EQ(published->host_public_key, "ab12");
}

TEST_F(TrayRefreshTest, ConnectionNewsFollowsTheSettingAndAnUnreadableFileDoesNotSilenceIt) {
  ipc::settings::Settings quiet;
  quiet.notify_connections = false;
  ASSERT_TRUE(ipc::settings::save_at(ipc::settings::file(), quiet));
  refresh.iterate();
  host.sessions = 2;
  refresh.iterate();
  EXPECT_TRUE(notes().empty());

  std::filesystem::resize_file(ipc::settings::file(), 0);  // no longer a settings file
  ASSERT_FALSE(ipc::settings::load());
  host.sessions = 1;
  refresh.iterate();
  using Note = std::pair<std::string, std::string>;
  EXPECT_EQ(notes(), (std::vector<Note>{{"Viewer disconnected", "1 viewer connected"}}));
}

TEST_F(TrayRefreshTest, TheHelpItemIsThirdOnlyWhileTheOrganisationManagesTheInstallation) {
  refresh.iterate();
  EXPECT_EQ(item("help").id, "");
  host.access.organisation = ipc::OrganisationStatus::root_configured;
  refresh.iterate();
  refresh.iterate();  // shown once, not twice
  const auto menu = tray().menu;
  ASSERT_GE(menu.size(), 3u);
  EXPECT_EQ(menu[2].id, "help");
  EXPECT_EQ(menu[2].label, "Get help\u2026");
  EXPECT_EQ(std::ranges::count(menu, std::string("help"), &ps::MenuItem::id), 1);
  host.access.organisation = ipc::OrganisationStatus::standalone;
  refresh.iterate();
  EXPECT_EQ(item("help").id, "");
  EXPECT_EQ(tray().menu.size(), 11u);
}

// A page command's wait ends only once the tick after its request is out.
TEST_F(TrayRefreshTest, ARefreshRequestIsAnsweredAfterTheNextTick) {
  refresh.iterate();
  std::atomic<bool> returned = false;
  auto waiter = ::platform::runtime::spawn_thread("refresh-waiter", [&returned] {
    host_ui::refresh_status();
    returned = true;
  });
  host.running = false;
  refresh.wait(std::chrono::seconds(30));  // the request arrives
  EXPECT_FALSE(returned.load());
  refresh.iterate();
  (void)waiter.join();
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(host_ui::status());
  EXPECT_FALSE(host_ui::status()->running);
}

// Stopped once the shell's loop has ended: the thread leaves its wait at
// once and ends, so the process never tears down state a tick still reads.
TEST_F(TrayRefreshTest, StoppingEndsTheThreadInsideItsWait) {
  auto thread = ::platform::runtime::spawn_thread("tray-refresh", [this] { refresh.run(); });
  ASSERT_TRUE(live.shell.notifications().empty());
  refresh.stop();
  (void)thread.join();
  ASSERT_TRUE(host_ui::status());  // it ticked before it stopped
}

// The program's tick lists the extra screens the host's stream registry
// holds, by label in id order, and never the primary picture.
TEST(ProgramTickSources, ListTheRegistrysExtraScreens) {
  namespace sm = tavric_host::stream_mgr;
  sm::testing::reset();
  const auto controls =
      std::make_shared<tavric_host::local_control::LocalControl>(tavric_host::local_control::LocalControlOptions{});
  const TickSources sources = tick_sources(controls);
  EXPECT_EQ(in_process_tick(sources).streams, std::vector<std::string>{});
  for (const auto& [sid, label] :
       std::vector<std::pair<std::uint32_t, std::string>>{{0, "Main display"}, {3, "Terminal"}, {2, "Display 2"}}) {
    sm::testing::insert_row(
        sm::StreamDesc{.source = sm::SourceSel::display(sid), .label = label, .sid = sm::StreamId(sid)});
  }
  EXPECT_EQ(in_process_tick(sources).streams, (std::vector<std::string>{"Display 2", "Terminal"}));
  sm::testing::reset();
}

// The program's tick reads the access facts the host left: the edge
// address from the host name and access domain the registration cached, once
// the edge route is on, the edge and its policy are ready and access runs;
// the registered name; and the organisation root the installer configured.
// The copied link is the edge's whenever the tick carries it.
TEST(ProgramTickSources, TheEdgeAddressNeedsTheEdgeReadyAndAccessOn) {
  namespace lc = tavric_host::local_control;
  const FreshState fresh;
  const test_support::ScratchDir home("tavric-tick-edge");
  const ::platform::env::ScopedVar home_var("HOME", home.path().string());
  const auto state = home.path() / "Library/Application Support/com.ilvex.tavric-desktop";
  std::filesystem::create_directories(state);
  const auto put = [&state](const char* name, const std::string& text) {
    std::ofstream(state / name, std::ios::binary) << text;
  };
  bool running = true;
  host_ui::set_host_controls(host_ui::HostControls{.is_running = [&running] { return running; }});

  {
    const TickSources sources = tick_sources(std::make_shared<lc::LocalControl>(lc::LocalControlOptions{}));
    const Tick bare = in_process_tick(sources);
    ASSERT_TRUE(bare.access);
    EXPECT_EQ(bare.access->name, std::nullopt);  // not registered: no name
    EXPECT_EQ(bare.access->organisation, ipc::OrganisationStatus::unavailable);
  }
  put("host-name", "studio\n");
  put("access-domain", "example.net");
  put("velid-root.json", R"({"public_key":")" + std::string(64, 'a') + R"("})");

  struct Case {
    const char* what;
    bool edge_on;
    bool edge_ready;
    bool policy_ready;
    bool running;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"everything ready", true, true, true, true, "https://studio.example.net"},
      {"edge route off", false, true, true, true, std::nullopt},
      {"roster not synced", true, false, true, true, std::nullopt},
      {"policy not ready", true, true, false, true, std::nullopt},
      {"access paused", true, true, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto controls = std::make_shared<lc::LocalControl>(lc::LocalControlOptions{.velid_requested = c.edge_on});
    controls->edge_ready(c.edge_ready);
    controls->edge_policy_ready(c.policy_ready);
    running = c.running;
    const Tick tick = in_process_tick(tick_sources(controls));
    ASSERT_TRUE(tick.access) << c.what;
    EXPECT_EQ(tick.access->edge.url, c.url) << c.what;
    EXPECT_EQ(tick.access->edge.ready, c.url.has_value()) << c.what;
    EXPECT_EQ(tick.access->name, "studio") << c.what;
    EXPECT_EQ(tick.access->organisation, ipc::OrganisationStatus::root_configured) << c.what;
    host_ui::update_status(tick);
    if (c.url) {
      EXPECT_EQ(host_ui::access_link(), c.url) << c.what;
    } else {
      EXPECT_NE(host_ui::access_link(), std::optional<std::string>("https://studio.example.net")) << c.what;
    }
  }
  host_ui::testing::reset_actions();
  host_ui::testing::reset();
}

// The LAN address is probed once, then again only after the network
// check tells of a change, and each probe's answer (none included) is what
// the ticks after it carry.
TEST(LanAddressCache, ProbesAgainOnlyAfterANetworkChange) {
  int probes = 0;
  std::optional<std::string> machine = "192.168.1.20";
  bool changed = false;
  LanAddress lan([&] { return ++probes, machine; }, [&] { return std::exchange(changed, false); });
  struct Step {
    const char* what;
    std::optional<std::string> machine;
    std::optional<std::string> seen;
    int probes;
    bool changed;
  } steps[] = {
      {"first read probes", "192.168.1.20", "192.168.1.20", 1, false},
      {"nothing changed", "192.168.1.20", "192.168.1.20", 1, false},
      {"the address moved", "10.0.0.7", "10.0.0.7", 2, true},
      {"the network went away", std::nullopt, std::nullopt, 3, true},
      {"still away, not probed", std::nullopt, std::nullopt, 3, false},
      {"back", "10.0.0.7", "10.0.0.7", 4, true},
  };
  for (const auto& step : steps) {
    machine = step.machine;
    changed = step.changed;
    EXPECT_EQ(lan.get(), step.seen) << step.what;
    EXPECT_EQ(probes, step.probes) << step.what;
  }
}

// The program's check starts out "changed", so the first tick probes.
TEST(LanAddressCache, TheProgramsNetworkCheckStartsChanged) { EXPECT_TRUE(network_change_check()()); }

#if defined(__linux__)
// Each caller of a folder's watch hears of every change once: a write in
// place, a rename over a file, a removal, and the folder itself going and
// coming back; nothing changed is no change.
TEST(StateFolderChanges, EachCallerHearsOfEveryChangeOnce) {
  const test_support::ScratchDir root("tavric-folder-changes");
  const auto dir = root.path() / "state";
  std::filesystem::create_directories(dir);
  FolderChanges changes(dir);
  std::uint64_t tick = 0;
  std::uint64_t other = 0;
  const auto write = [&](const char* name, const char* text) { std::ofstream(dir / name, std::ios::binary) << text; };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool changed;
  } steps[] = {
      {"first call", [] {}, true},
      {"nothing", [] {}, false},
      {"a file created", [&] { write("host-name", "studio"); }, true},
      {"nothing again", [] {}, false},
      {"rewritten in place", [&] { write("host-name", "stud10"); }, true},
      {"renamed over",
       [&] {
         write("host-name.tmp", "other");
         std::filesystem::rename(dir / "host-name.tmp", dir / "host-name");
       },
       true},
      {"removed", [&] { std::filesystem::remove(dir / "host-name"); }, true},
      {"the folder removed", [&] { std::filesystem::remove_all(dir); }, true},
      {"still missing", [] {}, true},
      {"the folder back", [&] { std::filesystem::create_directories(dir); }, true},
      {"settled again", [] {}, false},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(changes.changed(tick), step.changed) << step.what;
  }
  EXPECT_TRUE(changes.changed(other)) << "a second caller's first call";
  EXPECT_FALSE(changes.changed(other));
}
#endif

// The program's ticks keep what the state folder says between ticks, and
// the tick after the folder changed carries the change: a name rewritten in
// place, the organisation root removed.
TEST(ProgramTickSources, AChangedStateFolderIsSeenOnTheNextTick) {
  namespace lc = tavric_host::local_control;
  const FreshState fresh;
  const test_support::ScratchDir home("tavric-tick-state");
  const ::platform::env::ScopedVar home_var("HOME", home.path().string());
  const auto state = home.path() / "Library/Application Support/com.ilvex.tavric-desktop";
  std::filesystem::create_directories(state);
  const auto put = [&state](const char* name, const std::string& text) {
    std::ofstream(state / name, std::ios::binary) << text;
  };
  put("host-name", "studio");
  put("velid-root.json", R"({"public_key":")" + std::string(64, 'a') + R"("})");
  host_ui::set_host_controls(host_ui::HostControls{.is_running = [] { return true; }});
  const TickSources sources = tick_sources(std::make_shared<lc::LocalControl>(lc::LocalControlOptions{}));
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> name;
    ipc::OrganisationStatus organisation;
  } steps[] = {
      {"as left", [] {}, "studio", ipc::OrganisationStatus::root_configured},
      {"unchanged", [] {}, "studio", ipc::OrganisationStatus::root_configured},
      {"renamed in place", [&] { put("host-name", "attic1"); }, "attic1", ipc::OrganisationStatus::root_configured},
      {"root removed", [&] { std::filesystem::remove(state / "velid-root.json"); }, "attic1",
       ipc::OrganisationStatus::unavailable},
      {"name removed", [&] { std::filesystem::remove(state / "host-name"); }, std::nullopt,
       ipc::OrganisationStatus::unavailable},
  };
  for (const auto& step : steps) {
    step.change();
    const Tick tick = in_process_tick(sources);
    ASSERT_TRUE(tick.access) << step.what;
    EXPECT_EQ(tick.access->name, step.name) << step.what;
    EXPECT_EQ(tick.access->organisation, step.organisation) << step.what;
    EXPECT_EQ(tick.linked_owner_email, std::nullopt) << step.what;
  }
  host_ui::testing::reset_actions();
  host_ui::testing::reset();
}

}  // namespace
}  // namespace tavric_app::shell

#include "host/desktop/window_watch/host_ports/host_ports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/media/chain_api/testing/fake_chains.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/control/input_classify.h"
#include "media-core/frame/wallclock.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::window_watch {
namespace {

namespace cg = platform::mac::coregraphics;
namespace rt = platform::runtime;
using State = stream_mgr::StreamState;
using K = Applied::Kind;

class HostPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cg::testing::reset();
    stream_mgr::testing::reset();
  }
  void TearDown() override {
    cg::testing::reset();
    stream_mgr::testing::reset();
  }
  static void add_stream(std::uint32_t sid, std::uint64_t window, State state, std::uint32_t gen) {
    stream_mgr::StreamDesc row;
    row.source = stream_mgr::SourceSel::window(window);
    row.sid = stream_mgr::StreamId(sid);
    row.state = std::move(state);
    row.confirm_gen = gen;
    stream_mgr::testing::insert_row(row);
  }
  static State state_of(std::uint32_t sid) { return stream_mgr::get(stream_mgr::StreamId(sid))->state; }
  std::shared_ptr<control::AimCache> aims_ = std::make_shared<control::AimCache>();
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace_ =
      std::make_shared<workspace_gen::WorkspaceGeneration>();
  std::shared_ptr<chain_api::testing::FakeChainDirectory> chains_ =
      std::make_shared<chain_api::testing::FakeChainDirectory>();
  HostPorts ports_{aims_, chains_, workspace_};
};

TEST_F(HostPortsTest, ObservesWhatTheWindowListSays) {
  const cg::WindowId shown = cg::testing::add_window({.bounds = {10, 20, 800, 600}});
  const cg::WindowId hidden = cg::testing::add_window({.on_screen = false});
  const cg::WindowId closed = cg::testing::add_window({});
  cg::testing::remove_window(closed);
  struct Case {
    const char* name;
    std::uint64_t window;
    WindowObservation want;
  };
  const std::vector<Case> cases = {
      {"on screen", shown, Visible{{10, 20, 800, 600}}},
      {"not on screen", hidden, Hidden{PauseReason::NotVisible}},
      {"closed", closed, Missing{}},
      {"past 32 bits", (std::uint64_t{1} << 32) + shown, Unreadable{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ports_.observe(c.window), c.want) << c.name;
  cg::testing::set_window_queries_fail(true);
  EXPECT_EQ(ports_.observe(shown), WindowObservation{Unreadable{}});
}

// One sweep over the real registry: each window's fate lands on its stream,
// the aim cache follows a moved window, and the workspace advances once.
TEST_F(HostPortsTest, SweepMovesTheRegistryRows) {
  const cg::WindowId hidden = cg::testing::add_window({.on_screen = false});
  const cg::WindowId back = cg::testing::add_window({});
  const cg::WindowId closed = cg::testing::add_window({});
  const cg::WindowId framed = cg::testing::add_window({});
  const cg::WindowId moved = cg::testing::add_window({.bounds = {50, 60, 640, 480}});
  add_stream(1, hidden, State::active(), 2);
  add_stream(2, back, State::paused(2), 1);
  add_stream(3, closed, State::active(), 4);
  add_stream(4, framed, State::starting(), 1);
  add_stream(5, moved, State::active(), 3);
  add_stream(6, moved, State::failed("capture producer exited"), 0);  // not watched
  cg::testing::remove_window(closed);
  // Stream 4's chain delivered a frame just now.
  chains_->fake(4)->last_base_au.store(media_core::frame::wallclock_us());

  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](HostPorts& ports, control::AimCache& aims, const workspace_gen::WorkspaceGeneration& generation,
                      cg::WindowId moved) -> rt::Task<void> {
    const control::AimRoute route{true, moved, 5, 3};
    aims.put(route, control::AimResolution{{control::GlobalRect{0, 0, 640, 480}}}, rt::now());
    const std::uint64_t workspace = generation.current();
    Permit permit;
    const auto applied = permit.apply(ports, poll_observe(ports));
    EXPECT_EQ(generation.current(), workspace + 1);
    std::vector<std::pair<std::uint32_t, Applied>> got;
    for (const auto& [r, a] : applied.value_or(std::vector<std::pair<WatchRoute, Applied>>{}))
      got.emplace_back(r.stream, a);
    const std::vector<std::pair<std::uint32_t, Applied>> want = {
        {1, Applied::paused(PauseReason::NotVisible)},
        {2, Applied::of(K::Resuming)},
        {3, Applied::of(K::Gone)},
        {4, Applied::of(K::Resumed)},
        {5, Applied::moved({50, 60, 640, 480})},
    };
    EXPECT_EQ(got, want);
    const auto cached = aims.find(route);
    EXPECT_TRUE(cached && *cached);
    if (cached && *cached) {
      EXPECT_EQ((*cached)->resolved.aim, (control::ResolvedAim{control::GlobalRect{50, 60, 640, 480}}.aim));
    }
    co_return;
  }(ports_, *aims_, *workspace_, moved));

  EXPECT_EQ(state_of(1), State::paused(static_cast<std::uint8_t>(PauseReason::NotVisible)));
  EXPECT_EQ(state_of(2), State::starting());
  EXPECT_EQ(state_of(3), State::failed(kWindowClosed));
  EXPECT_EQ(state_of(4), State::active());
  EXPECT_EQ(state_of(5), State::active());
  EXPECT_EQ(state_of(6), State::failed("capture producer exited"));
}

// A stream retargeted between the sweep's look and its apply keeps its new
// state: every transition asks for the generation the look saw.
TEST_F(HostPortsTest, RetargetBetweenLookAndApplyIsLeftAlone) {
  const cg::WindowId hidden = cg::testing::add_window({.on_screen = false});
  const cg::WindowId closed = cg::testing::add_window({});
  add_stream(1, hidden, State::active(), 2);
  add_stream(2, closed, State::active(), 5);
  cg::testing::remove_window(closed);
  const auto observations = poll_observe(ports_);
  add_stream(1, hidden, State::active(), 3);
  add_stream(2, closed, State::active(), 6);
  const std::uint64_t workspace = workspace_->current();
  Permit permit;
  const auto applied = permit.apply(ports_, observations);
  ASSERT_TRUE(applied);
  for (const auto& [route, a] : *applied) EXPECT_EQ(a, Applied::of(K::Nothing)) << route.stream;
  EXPECT_EQ(workspace_->current(), workspace);
  EXPECT_EQ(state_of(1), State::active());
  EXPECT_EQ(state_of(2), State::active());
}

}  // namespace
}  // namespace tavric_host::window_watch

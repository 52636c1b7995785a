// The reference host's streams beside the primary over the scripted screen
// (a second display and a window beside the main one, their frames ticking
// in real time as in a scripted host run): a session's stream opens on a
// capture chain of its own, its lane reads it, and the session's end gives
// it back.
#include "host/assembly/reference_host/host_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/session_shutdown/session_shutdown.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::reference_host {
namespace {

namespace cg = platform::mac::coregraphics;
namespace sck = platform::mac::screencapturekit;
namespace rt = platform::runtime;
namespace sm = stream_mgr;
using namespace std::chrono_literals;

struct HostStreamsTest : ::testing::Test {
  void SetUp() override {
    cg::testing::reset();
    sck::testing::reset();
    sm::testing::reset();
    cg::testing::add_display(
        {.id = 1, .bounds = {0, 0, 640, 352}, .pixel_width = 640, .pixel_height = 352, .main = true});
    cg::testing::add_display({.id = 2, .bounds = {640, 0, 320, 192}, .pixel_width = 320, .pixel_height = 192});
    window = cg::testing::add_window(
        {.owner_pid = 4242, .owner_name = "Scripted notes", .title = "Notes", .bounds = {40, 40, 288, 160}});
    frames.emplace(30);
    streams.emplace(capture_mac::chain::ChainRegistry::make());
  }
  void TearDown() override {
    // Whatever a failed check left open goes before the screen does.
    if (streams) (void)streams->stop();
    streams.reset();
    frames.reset();
    sck::testing::reset();
    cg::testing::reset();
    sm::testing::reset();
  }

  cg::WindowId window = 0;
  std::optional<sck::testing::FrameClock> frames;
  std::optional<HostStreams> streams;
};

// Each source a viewer may open: the stream goes Active on its own capture
// chain, a lane's subscription to it names its source, opening the source
// again names the open stream, another session's end leaves it, and the
// owner's end closes it, stops its capture and tells the viewers' workspace.
TEST_F(HostStreamsTest, ASessionsStreamOpensOnItsSourceAndItsEndGivesTheStreamBack) {
  struct Case {
    std::string kind;
    bool is_window;
    std::uint64_t id;
  };
  const std::vector<Case> cases = {{"display", false, 2}, {"window", true, window}};
  const std::uint64_t owner = 41;
  const std::uint64_t other = 42;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    session_shutdown::SessionShutdown shutdown(streams->owned());
    shutdown.owner().store(owner);
    const auto opened = control::apply_stream_add(streams->ports(), c.kind, c.id, owner);
    ASSERT_TRUE(opened) << opened.error().debug();
    const auto row = sm::get(*opened);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, sm::StreamState::active());
    EXPECT_EQ(sck::testing::running_streams(), 1u) << "one capture stream for the extra stream";

    const auto sub = streams->au_source()->subscribe_bound(opened->value(), row->confirm_gen);
    ASSERT_TRUE(sub) << "the lane reads the stream's chain";
    ASSERT_TRUE(sub->source);
    EXPECT_EQ(sub->source->window, c.is_window);
    EXPECT_EQ(sub->source->id, c.id);
    EXPECT_TRUE(streams->ports().subscribe_base(*opened)) << "a swap's confirmation reads the same chain";

    const auto again = control::apply_stream_add(streams->ports(), c.kind, c.id, other);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, sm::StreamError::Kind::AlreadyOpen);
    EXPECT_EQ(again.error().sid, *opened);

    session_shutdown::SessionShutdown bystander(streams->owned());
    bystander.owner().store(other);
    EXPECT_TRUE(bystander.release(true).empty());
    EXPECT_TRUE(sm::get(*opened)) << "another session's end closed the stream";

    const std::uint64_t before = streams->workspace()->current();
    EXPECT_EQ(shutdown.release(true), std::vector<sm::StreamId>{*opened});
    EXPECT_FALSE(sm::get(*opened));
    EXPECT_EQ(sck::testing::running_streams(), 0u) << "the closed stream's capture still runs";
    EXPECT_EQ(sm::extra_stream_count(), 0u);
    EXPECT_GT(streams->workspace()->current(), before) << "the viewers' workspace was not told";
    EXPECT_TRUE(shutdown.release(true).empty()) << "a settled session released again";
  }
}

// A stream whose lane saw its chain end is marked Failed at its generation;
// a later generation is not touched.
TEST_F(HostStreamsTest, AnEndedChainFailsItsStreamOnlyAtTheGenerationTheLaneRead) {
  const auto opened = control::apply_stream_add(streams->ports(), "display", 2, 7);
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::uint32_t gen = sm::get(*opened)->confirm_gen;
  const auto mark_failed = streams->mark_failed();
  mark_failed(opened->value(), "its capture chain ended", gen + 1);
  EXPECT_EQ(sm::get(*opened)->state, sm::StreamState::active());
  mark_failed(opened->value(), "its capture chain ended", gen);
  EXPECT_EQ(sm::get(*opened)->state.kind, sm::StreamState::Kind::Failed);
}

// Serving's end closes every extra stream, whoever owns it.
TEST_F(HostStreamsTest, StoppingClosesEveryExtraStream) {
  ASSERT_TRUE(control::apply_stream_add(streams->ports(), "display", 2, 7));
  ASSERT_TRUE(control::apply_stream_add(streams->ports(), "window", window, 8));
  const sm::StopOutcome stopped = streams->stop();
  EXPECT_TRUE(stopped.complete);
  EXPECT_EQ(stopped.stopped, 2u);
  EXPECT_EQ(sm::extra_stream_count(), 0u);
  EXPECT_EQ(sck::testing::running_streams(), 0u);
}

// The primary's row, registered by its capture after the first workspace
// went out, is published once it is there; without it nothing is.
TEST(PublishWhenPrimaryRegistered, PublishesOnceThePrimarysRowIsThereAndNotWithoutIt) {
  struct Case {
    const char* name;
    bool registers;
    std::uint64_t publications;
  };
  for (const Case c : {Case{"registered later", true, 1}, Case{"never registered", false, 0}}) {
    SCOPED_TRACE(c.name);
    sm::testing::reset();
    auto workspace = std::make_shared<workspace_gen::WorkspaceGeneration>();
    const std::uint64_t before = workspace->current();
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
    runtime.block_on([](std::shared_ptr<workspace_gen::WorkspaceGeneration> w, bool registers) -> rt::Task<void> {
      auto watching = rt::spawn(publish_when_primary_registered(w, 2s, 5ms));
      co_await rt::sleep(30ms);
      if (registers) sm::register_primary(sm::SourceSel::display(1), "Display 1");
      (void)co_await watching;
    }(workspace, c.registers));
    EXPECT_EQ(workspace->current() - before, c.publications);
  }
  // Already registered: nothing to tell.
  auto workspace = std::make_shared<workspace_gen::WorkspaceGeneration>();
  const std::uint64_t before = workspace->current();
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
  runtime.block_on(publish_when_primary_registered(workspace, 2s, 5ms));
  EXPECT_EQ(workspace->current(), before);
  sm::testing::reset();
}

}  // namespace
}  // namespace tavric_host::reference_host

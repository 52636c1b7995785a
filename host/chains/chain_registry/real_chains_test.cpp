// The stream manager over real capture chains: the Mac spawner's capture
// runs on the scripted screen (a second display and a window beside the
// main one, their frames ticking in real time as in a scripted host run).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_registry/capture_backend.h"
#include "host/chains/chain_registry/registry.h"
#include "host/chains/chain_registry/stream_chains.h"
#include "host/chains/chain_spawn/chain_spawn.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "tests/support/command.h"

namespace tavric_host::chain_registry {
namespace {

namespace cg = platform::mac::coregraphics;
namespace sck = platform::mac::screencapturekit;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using stream_mgr::StreamId;
using stream_mgr::StreamOwner;

// What a stream's broadcast carried from its first key frame on, or why
// that could not be had.
struct Collected {
  std::vector<video_au::BaseAu> units;
  std::string failure;
};

// Units from the first key frame on, until `count` were taken. A lag drops
// what was taken and starts over at the next key; the bound only turns a
// stream that stopped sending into a failure instead of a hang.
rt::Task<Collected> collect_from_key(chain_core::BaseReceiver rx,
                                     std::shared_ptr<capture_mac::chain::CaptureChain> chain, std::size_t count) {
  Collected out;
  const rt::Instant give_up = rt::now() + 30s;
  chain->arm_force_kf();
  while (out.units.size() < count) {
    auto got = co_await rt::timeout_at(give_up, rx.recv());
    if (!got) {
      out.failure = "no unit within the bound after " + std::to_string(out.units.size());
      co_return out;
    }
    if (!*got) {
      if (!got->error().is_lagged()) {
        out.failure = "the stream's broadcast closed";
        co_return out;
      }
      out.units.clear();
      chain->arm_force_kf();
      continue;
    }
    if (out.units.empty() && !(*got)->is_key()) continue;
    out.units.push_back(std::move(**got));
  }
  co_return out;
}

struct ProbedSize {
  std::string text;  // "<width>,<height>" as ffprobe printed it
  std::string error;
};

// The stream ffprobe reads from `units` written as one Annex B file.
ProbedSize probe_size(const std::vector<video_au::BaseAu>& units, const std::string& name) {
  // The process's own file: the same test may run beside this one in
  // another build tree.
  const std::string path = ::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".h264";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const auto& u : units)
      file.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
  }
  const auto probe = test_support::run_command({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0",
                                                "-show_entries", "stream=width,height", "-of", "csv=p=0", path});
  std::remove(path.c_str());
  if (probe.exit_code != 0) return {{}, probe.err};
  std::string text = probe.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return {text, {}};
}

struct RealChains : ::testing::Test {
  void SetUp() override {
    cg::testing::reset();
    sck::testing::reset();
    stream_mgr::testing::reset();
    // The scripted host's screen with workspaces on: the main display, a
    // second display and a window beside the primary, told apart by size.
    // The window's sides are not multiples of the encoders' blocks, so its
    // stream shows the crop.
    cg::testing::add_display(
        {.id = 1, .bounds = {0, 0, 640, 352}, .pixel_width = 640, .pixel_height = 352, .main = true});
    cg::testing::add_display({.id = 2, .bounds = {640, 0, 320, 192}, .pixel_width = 320, .pixel_height = 192});
    window = cg::testing::add_window(
        {.owner_pid = 4242, .owner_name = "Scripted notes", .title = "Notes", .bounds = {40, 40, 300, 170}});
    stream_mgr::testing::reserve_ids_from(430);
    frames.emplace(30);
  }
  void TearDown() override {
    // Whatever a failed check left open goes before the screen does.
    (void)manager.stop_extra_streams_authoritative();
    frames.reset();
    sck::testing::reset();
    cg::testing::reset();
    stream_mgr::testing::reset();
  }

  cg::WindowId window = 0;
  std::optional<sck::testing::FrameClock> frames;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  // The capture chains the streams run on.
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains = capture_mac::chain::ChainRegistry::make();
  std::shared_ptr<chain_spawn::MacSpawner> spawner = std::make_shared<chain_spawn::MacSpawner>(chains);
  stream_mgr::StreamManager manager{std::make_shared<RegistryStreamChains>(registry, spawner)};
};

TEST_F(RealChains, ADisplayAndAWindowOpenedBesideThePrimaryGoActiveAndCarryUnitsAtTheirSourcesSize) {
  if (!test_support::tool_available("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  struct Case {
    stream_mgr::SourceSel source;
    chain_api::SourceSel captured;  // the same source as the capture chain holds it
    std::string label;
    std::string size;  // the source's size in pixels, as ffprobe prints it
  };
  const std::vector<Case> cases = {
      {stream_mgr::SourceSel::display(2), chain_api::SourceSel::display(2), "Display 2", "320,192"},
      {stream_mgr::SourceSel::window(window), chain_api::SourceSel::window(window), "Notes", "300,170"},
  };
  const StreamOwner owner{5, 1};

  std::vector<StreamId> opened;
  for (const auto& c : cases) {
    const auto sid = manager.open_stream_ticketed(c.source, c.label, 2'000'000, owner, stream_mgr::stop_state(), false);
    ASSERT_TRUE(sid) << c.label << ": " << sid.error().debug();
    const auto row = stream_mgr::get(*sid);
    ASSERT_TRUE(row) << c.label;
    EXPECT_EQ(row->state, stream_mgr::StreamState::active()) << c.label;
    EXPECT_EQ(row->source, c.source) << c.label;
    opened.push_back(*sid);
  }
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_EQ(stream_mgr::encoders_reserved(), 2u);
  EXPECT_EQ(sck::testing::running_streams(), 2u) << "one capture stream per extra stream";

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto live = registry->get(opened[i]);
    ASSERT_NE(live, nullptr) << c.label;
    // Active only once the chain's watch saw its first unit.
    EXPECT_EQ(live->chain()->readiness(), chain_spawn::Readiness::ready()) << c.label;
    // Each stream runs on a capture chain of its own, on its own source.
    const auto capture = chains->chain(opened[i].value());
    ASSERT_EQ(capture->sid(), opened[i].value()) << c.label;
    EXPECT_EQ(capture->source(), c.captured) << c.label;
    const auto got = runtime.block_on(collect_from_key(live->subscribe(), capture, 8));
    ASSERT_TRUE(got.failure.empty()) << c.label << ": " << got.failure;
    const auto& first = got.units.front();
    EXPECT_EQ(std::to_string(first.width) + "," + std::to_string(first.height), c.size) << c.label;
    const auto probed = probe_size(got.units, "real_chains_" + std::to_string(opened[i].value()));
    ASSERT_TRUE(probed.error.empty()) << c.label << ": " << probed.error;
    EXPECT_EQ(probed.text, c.size) << c.label;
  }

  for (std::size_t i = 0; i < opened.size(); ++i) {
    const auto closed = manager.close_stream_inner(opened[i], owner, false, 0);
    EXPECT_FALSE(closed) << cases[i].label << ": " << closed->debug();
    EXPECT_FALSE(stream_mgr::get(opened[i])) << cases[i].label;
    EXPECT_EQ(registry->get(opened[i]), nullptr) << cases[i].label;
  }
  EXPECT_EQ(stream_mgr::encoders_reserved(), 0u);
  EXPECT_EQ(stream_mgr::extra_stream_count(), 0u);
  EXPECT_EQ(sck::testing::running_streams(), 0u) << "a closed stream's capture keeps running";
}

// The host's catalog is empty until the platform's is installed; then it
// offers the screen's displays and windows, and the primary's source.
TEST_F(RealChains, TheInstalledCatalogOffersTheScreensSourcesAndThePrimarysSource) {
  stream_mgr::SourceCatalog catalog;
  EXPECT_TRUE(catalog.current_catalog().empty());
  EXPECT_EQ(catalog.current_snapshot().primary, stream_mgr::SourceSel::display(0));
  EXPECT_TRUE(catalog.current_snapshot().entries.empty());

  catalog.install(platform_catalog(chains));
  const auto entries = catalog.current_catalog();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].sel, stream_mgr::SourceSel::display(1));
  EXPECT_EQ(entries[1].sel, stream_mgr::SourceSel::display(2));
  EXPECT_EQ(std::pair(entries[1].w, entries[1].h), std::pair(320u, 192u));
  EXPECT_EQ(entries[2].sel, stream_mgr::SourceSel::window(window));
  EXPECT_EQ(std::pair(entries[2].w, entries[2].h), std::pair(300u, 170u));
  for (const auto& e : entries) EXPECT_FALSE(e.presentation) << e.sel.debug();

  chains->set_capture_source(chain_api::SourceSel::window(window));
  const auto snap = catalog.current_snapshot();
  EXPECT_EQ(snap.primary, stream_mgr::SourceSel::window(window));
  EXPECT_EQ(snap.entries, entries);
  chains->set_capture_source(chain_api::SourceSel::display(1));
}

}  // namespace
}  // namespace tavric_host::chain_registry

// The primary start-up under its stop signal, on virtual time: a stop ends it
// wherever it waits with nothing written and no key asked; a seeded or
// seedless start-up is followed by exactly one "pump-start-resume" key
// request, after the seed; a failed one asks for nothing.
#include "host/lanes/stream_supervisor/primary_startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
namespace dp = lane_pump::dc_primary;
using namespace std::chrono_literals;

struct StartupLane {
  std::vector<std::uint8_t> bytes;
  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
  rt::Task<std::expected<void, carrier::LaneIoError>> flush() { co_return std::expected<void, carrier::LaneIoError>{}; }
};

struct Startup {
  dp::CapsHandshake handshake;
  StartupLane lane;
  bool with_key = true;
  int keys_asked = 0;
  // Each forced key, with how many bytes the lane had been given by then.
  std::vector<std::pair<std::string, std::size_t>> forced;

  dp::SeedInputs inputs() {
    return dp::SeedInputs{
        .handshake = &handshake,
        .hooks = {.wants_hevc = [] { return false; },
                  .hevc_built = [] { return false; },
                  .force_key = [this](std::string_view why) { forced.emplace_back(why, lane.bytes.size()); },
                  .cached_key = [this]() -> std::optional<video_au::BaseAu> {
                    ++keys_asked;
                    if (!with_key) return std::nullopt;
                    video_au::BaseAu key;
                    key.kind = wire::KIND_KEY;
                    key.fid = 9;
                    key.width = 64;
                    key.height = 32;
                    const std::vector<std::uint8_t> data(40, 1);
                    key.data = media_core::frame::SharedBytes::copy_of(data);
                    return key;
                  }}};
  }
  KeyForcer forcer() {
    return [this](std::string_view why) { forced.emplace_back(why, lane.bytes.size()); };
  }
  void caps_came() {
    handshake.control_open = true;
    handshake.hello_received = true;
    handshake.caps_received = true;
  }
};

TEST(PrimaryStartupRace, AStopSetBeforeTheRaceTouchesNothing) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Startup s;
    s.caps_came();
    auto stop = StopSignal::create();
    stop->trigger();
    auto raced = co_await race_primary_startup(*stop, dp::seed_primary(s.lane, s.inputs()), s.forcer());
    EXPECT_FALSE(raced.has_value());
    EXPECT_TRUE(s.lane.bytes.empty());
    EXPECT_EQ(s.keys_asked, 0) << "the start-up was never polled";
    EXPECT_TRUE(s.forced.empty());
  }());
}

TEST(PrimaryStartupRace, AStopWhileTheViewersCapabilitiesAreAwaitedEndsItAtOnce) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Startup s;
    s.handshake.control_open = true;
    auto stop = StopSignal::create();
    const rt::Instant began = rt::now();
    rt::JoinHandle<void> stopper = rt::spawn([](std::shared_ptr<StopSignal> stop) -> rt::Task<void> {
      co_await rt::sleep(1s);
      stop->trigger();
    }(stop));
    auto raced = co_await race_primary_startup(*stop, dp::seed_primary(s.lane, s.inputs()), s.forcer());
    EXPECT_FALSE(raced.has_value());
    EXPECT_LE(rt::now() - began, 1s + 10ms) << "not at the 20 s caps bound";
    EXPECT_TRUE(s.lane.bytes.empty());
    EXPECT_TRUE(s.forced.empty()) << "no key is forced for a retired start-up";
    (void)co_await std::move(stopper);
  }());
}

TEST(PrimaryStartupRace, OneStartResumeKeyFollowsASeedOrItsAbsenceAndNoneAFailure) {
  struct Row {
    std::string_view what;
    bool caps;
    bool with_key;
    bool ok;
    std::size_t forced;
  };
  const std::vector<Row> rows = {{"a seeded viewer", true, true, true, 1},
                                 {"no cached key: the live key starts the viewer", true, false, true, 1},
                                 {"the capabilities never came", false, true, false, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what));
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Row& r) -> rt::Task<void> {
      Startup s;
      s.with_key = r.with_key;
      s.handshake.control_open = true;
      if (r.caps) s.caps_came();
      auto stop = StopSignal::create();
      auto raced = co_await race_primary_startup(*stop, dp::seed_primary(s.lane, s.inputs()), s.forcer());
      if (!raced) {
        ADD_FAILURE() << "the stop never fired";
        co_return;
      }
      EXPECT_EQ(raced->has_value(), r.ok);
      EXPECT_EQ(s.forced.size(), r.forced);
      for (const auto& [why, written] : s.forced) {
        EXPECT_EQ(why, dp::kStartResumeReason);
        EXPECT_EQ(written, s.lane.bytes.size()) << "the key is asked for after the seed was written";
      }
      if (r.with_key && r.ok) EXPECT_FALSE(s.lane.bytes.empty());
    }(r));
  }
}

}  // namespace
}  // namespace tavric_host::stream_supervisor

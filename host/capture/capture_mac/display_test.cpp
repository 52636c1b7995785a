#include "host/capture/capture_mac/display.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"

namespace tavric_host::capture_mac::display {
namespace {

namespace cg = platform::mac::coregraphics;
namespace sck = platform::mac::screencapturekit;
namespace env = platform::env;

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cg::testing::reset();
    sck::testing::reset();
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    sck::testing::reset();
    cg::testing::reset();
  }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  env::ScopedVar no_w_{"TAVRIC_MAX_CODED_W", std::nullopt};
  env::ScopedVar no_h_{"TAVRIC_MAX_CODED_H", std::nullopt};
  testing::ScopedCommandLine args_{{"tavric-app"}};
};

// A screen within the ceilings is coded at its own size, every row and column
// of it (the encoders pad to their blocks and crop in the stream); only a
// screen scaled down under them is fitted to whole 16-pixel blocks.
TEST_F(DisplayTest, CapDimsTable) {
  const std::string none = ::testing::TempDir() + "no-knobs";
  struct Case {
    std::uint32_t w, h, cw, ch;
  };
  for (const Case c : {Case{3024, 1964, 3024, 1964}, Case{7680, 3240, 3840, 1616}, Case{10, 10, 16, 16},
                       Case{0, 0, 16, 16}, Case{1920, 1080, 1920, 1080}, Case{1366, 768, 1366, 768},
                       Case{1367, 769, 1367, 769}, Case{3840, 2160, 3632, 2048}}) {
    EXPECT_EQ(cap_dims_from(c.w, c.h, none), std::pair(c.cw, c.ch)) << c.w << "x" << c.h;
  }
}

TEST_F(DisplayTest, WidthCeilingFromArgumentsEnvironmentAndKnobs) {
  const std::string knobs = ::testing::TempDir() + "display_knobs";
  std::remove(knobs.c_str());
  testing::ScopedCommandLine args({"tavric-app", "--width", "1920"});
  EXPECT_EQ(cap_dims_from(3840, 2160, knobs), std::pair(1920u, 1072u));
  {
    std::ofstream f(knobs);
    f << "TAVRIC_MAX_CODED_W = 2560\n";
  }
  EXPECT_EQ(cap_dims_from(3840, 2160, knobs), std::pair(2560u, 1440u));
  env::ScopedVar w("TAVRIC_MAX_CODED_W", " +1280 ");
  EXPECT_EQ(cap_dims_from(3840, 2160, knobs), std::pair(1280u, 720u));
  env::ScopedVar h("TAVRIC_MAX_CODED_H", "1");  // below 2 becomes 2: the smallest coded side
  EXPECT_EQ(cap_dims_from(3840, 2160, knobs), std::pair(16u, 16u));
}

TEST_F(DisplayTest, EnvU32ReadsKnobsAfterAnUnparsableVariable) {
  const std::string knobs = ::testing::TempDir() + "display_knobs_u32";
  {
    std::ofstream f(knobs);
    f << "TAVRIC_X=abc\nTAVRIC_X=5\nTAVRIC_Y=+7\n";
  }
  env::ScopedVar x("TAVRIC_X", " 42 ");
  EXPECT_EQ(env_u32_from("TAVRIC_X", knobs), 42u);
  env::ScopedVar bad("TAVRIC_X", "forty");
  EXPECT_EQ(env_u32_from("TAVRIC_X", knobs), std::nullopt);  // the first line decides, and it is not a number
  EXPECT_EQ(env_u32_from("TAVRIC_Y", knobs), 7u);
}

TEST_F(DisplayTest, EnumerateOffersDisplaysThenWorthyWindows) {
  cg::testing::add_display({.id = 4, .bounds = {0, 0, 1512, 982}, .pixel_width = 3024, .pixel_height = 1964});
  cg::testing::add_display({.id = 8, .bounds = {0, 0, 1281, 721}, .pixel_width = 0, .pixel_height = 0});
  const auto big =
      cg::testing::add_window({.owner_pid = 5, .owner_name = "Mail", .title = "Inbox", .bounds = {0, 0, 96, 96}});
  cg::testing::add_window({.owner_pid = 5, .owner_name = "Thin", .bounds = {0, 0, 95, 400}});
  cg::testing::add_window({.owner_pid = 5, .owner_name = "Menu", .bounds = {0, 0, 300, 300}, .layer = 25});
  cg::testing::add_window({.owner_pid = 5, .owner_name = "Hidden", .bounds = {0, 0, 300, 300}, .on_screen = false});
  cg::testing::add_window({.owner_pid = ::getpid(), .owner_name = "Tavric", .bounds = {0, 0, 300, 300}});
  const auto same =
      cg::testing::add_window({.owner_pid = 6, .owner_name = "Notes", .title = "Notes", .bounds = {0, 0, 200.7, 150}});
  const auto anon = cg::testing::add_window({.owner_pid = 6, .bounds = {0, 0, 200, 150}, .has_owner = false});

  const auto sources = enumerate_sources();
  const std::vector<SourceInfo> want = {
      {"display", 4, "Display 1", "3024 × 1964", 3024, 1964},
      {"display", 8, "Display 2", "1280 × 720", 1280, 720},
      {"window", anon, "Window " + std::to_string(anon), "200 × 150", 200, 150},
      {"window", same, "Notes", "200 × 150", 200, 150},
      {"window", big, "Mail", "Inbox", 96, 96},
  };
  EXPECT_EQ(sources, want);

  cg::testing::set_screen_capture_access(false);
  EXPECT_TRUE(enumerate_sources().empty());
}

TEST_F(DisplayTest, ResolveDisplayPrefersArgumentThenMain) {
  cg::testing::add_display({.id = 4});
  cg::testing::add_display({.id = 8, .main = true});
  EXPECT_EQ(resolve_display_id(), 8u);
  {
    testing::ScopedCommandLine args({"tavric-app", "--display", "0"});
    EXPECT_EQ(resolve_display_id(), 4u);
  }
  testing::ScopedCommandLine args({"tavric-app", "--display", "5"});
  EXPECT_EQ(resolve_display_id(), 8u);
  EXPECT_EQ(log_->count("--display out of range; using main display"), 1u);

  cg::testing::set_screen_capture_access(false);
  EXPECT_EQ(resolve_display_id(), std::nullopt);
  EXPECT_EQ(log_->count("SCK shareable content failed: "), 1u);
  cg::testing::set_screen_capture_access(true);
  cg::testing::reset();
  EXPECT_EQ(resolve_display_id(), std::nullopt);
  EXPECT_EQ(log_->count("SCK: no displays available"), 1u);
}

TEST_F(DisplayTest, LogicalDimsAndBackingScale) {
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 1512, 982}, .pixel_width = 3024, .pixel_height = 1964});
  cg::testing::add_display({.id = 2, .bounds = {0, 0, 1800, 1169}, .pixel_width = 3024, .pixel_height = 1964});
  cg::testing::add_display({.id = 3, .bounds = {0, 0, 1512, 1200}, .pixel_width = 3024, .pixel_height = 1964});
  EXPECT_EQ(display_logical_dims(1, 3024, 1964), std::pair(std::pair(1512u, 982u), 2000u));
  EXPECT_EQ(display_logical_dims(2, 3024, 1964), std::pair(std::pair(1800u, 1169u), 1680u));
  EXPECT_EQ(display_logical_dims(3, 3024, 1964), std::nullopt);
  EXPECT_EQ(display_logical_dims(99, 3024, 1964), std::nullopt);
  EXPECT_DOUBLE_EQ(main_backing_scale(), 2.0);
  EXPECT_EQ(pixel_dims(1, 1, 1), std::pair(3024u, 1964u));
}

TEST_F(DisplayTest, ScreenRecordingAccess) {
  cg::testing::set_screen_capture_access(false);
  cg::testing::set_request_grants(false);
  EXPECT_FALSE(has_screen_recording());
  EXPECT_EQ(cg::testing::access_requests(), 0u);
  EXPECT_FALSE(ensure_screen_recording());
  EXPECT_EQ(cg::testing::access_requests(), 1u);
  cg::testing::set_request_grants(true);
  EXPECT_TRUE(ensure_screen_recording());
  EXPECT_TRUE(has_screen_recording());
  EXPECT_EQ(cg::testing::access_requests(), 2u);
}

TEST_F(DisplayTest, DesktopFloorSwitchValues) {
  EXPECT_TRUE(desktop_floor_from(env::Value::of(std::nullopt)));
  EXPECT_TRUE(desktop_floor_from(env::Value::of("1")));
  for (const char* off : {"0", "true", ""}) EXPECT_FALSE(desktop_floor_from(env::Value::of(off))) << off;
  EXPECT_FALSE(desktop_floor_from(env::Value::of(std::string("\xff"))));
}

TEST_F(DisplayTest, CaptureEnvironmentEvent) {
  cg::testing::add_display({.id = 3});
  log_capture_environment();
  const auto events = log_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tavric_support");
  EXPECT_NE(events[0].payload.find("Tavric capture environment"), std::string::npos);
  EXPECT_NE(events[0].payload.find("display_count=1"), std::string::npos);
}

}  // namespace
}  // namespace tavric_host::capture_mac::display
